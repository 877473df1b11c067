#include "shell/web_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "protocol/page_message.hpp"
#include "shell/page_assets.hpp"

#include <clocale>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "runtime/version.hpp"
#include "updates/updates.hpp"

namespace shell {

namespace {

constexpr std::string_view kEmitScript = "if (typeof window.__wf_emit === 'function') window.__wf_emit(event, payload);";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool is_page_uri(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view text(uri);
  return starts_with(text, "sorn://localhost/") || text == "sorn://localhost";
}

// One request of a page. Answered once; a request dropped unanswered (its
// task ended with the runtime) fails at the transport level, so the page
// shows its own text and its promise does not wait forever.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* js) : reply_(reply), js_(js) {
    webkit_script_message_reply_ref(reply_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* js = js_;
    const bool answered = answered_;
    // The last holder may be a task on the runtime's threads; WebKit is the
    // main thread's.
    g_main_context_invoke(
        nullptr,
        +[](gpointer data) -> gboolean {
          auto* parts = static_cast<std::tuple<WebKitScriptMessageReply*, JSCContext*, bool>*>(data);
          auto [reply, js, answered] = *parts;
          if (!answered) webkit_script_message_reply_return_error_message(reply, "the program did not answer");
          webkit_script_message_reply_unref(reply);
          g_object_unref(js);
          delete parts;
          return G_SOURCE_REMOVE;
        },
        new std::tuple<WebKitScriptMessageReply*, JSCContext*, bool>(reply, js, answered));
  }

  void answer(const std::string& text) {
    if (answered_) return;
    answered_ = true;
    JSCValue* value = jsc_value_new_string(js_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  bool answered_ = false;
};

struct Window {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
};

}  // namespace

struct WebShell::Impl {
  PageSource pages;
  Hooks hooks;
  WebKitWebContext* context = nullptr;
  std::map<std::string, Window, std::less<>> windows;

  Window* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() || it->second.window == nullptr ? nullptr : &it->second;
  }

  static void serve(WebKitURISchemeRequest* request, gpointer data);
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer);
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  Window make_window(const std::string& label, const char* page, WebKitWebView* related = nullptr);
  static void input_method_changed(GObject*, GParamSpec*, gpointer data);

  WebKitHardwareAccelerationPolicy default_drawing = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  GtkSettings* gtk_settings = nullptr;
  gulong input_method_watch = 0;
};

namespace {

bool names_x_input_method(const char* modules) {
  if (modules == nullptr) return false;
  gchar** names = g_strsplit(modules, ":", -1);
  bool found = false;
  for (gchar** name = names; *name != nullptr; ++name) found = found || std::string_view(*name) == "xim";
  g_strfreev(names);
  return found;
}

// Whether GTK may give a view the X input method: GTK_IM_MODULE or the
// gtk-im-module setting names it, or the locale is one GTK gives it by
// default (Japanese, Korean, Chinese, Thai; also when a named module is
// missing and GTK falls back to the locale's).
bool x_input_method_possible() {
  if (names_x_input_method(g_getenv("GTK_IM_MODULE"))) return true;
  gchar* setting = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-im-module", &setting, nullptr);
  const bool named = names_x_input_method(setting);
  g_free(setting);
  if (named) return true;
  const char* locale = setlocale(LC_CTYPE, nullptr);
  const std::string_view language = locale == nullptr ? "" : std::string_view(locale).substr(0, 2);
  return language == "ja" || language == "ko" || language == "zh" || language == "th";
}

}  // namespace

void WebShell::Impl::input_method_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (!x_input_method_possible()) return;
  // Before any view asks the new input method for a context.
  for (auto& [label, window] : self->windows) {
    if (window.window != nullptr)
      webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(window.view), self->default_drawing);
  }
}

void WebShell::Impl::serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  std::optional<PageAsset> asset;
  if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
    const char* host = g_uri_get_host(uri);
    std::string_view path = g_uri_get_path(uri);
    if (host != nullptr && std::string_view(host) == "localhost" && g_uri_get_port(uri) == -1 &&
        g_uri_get_userinfo(uri) == nullptr) {
      if (path.empty() || path == "/") path = "/index.html";
      if (path.front() == '/') asset = self->pages(path.substr(1));
    }
    g_uri_unref(uri);
  }
  GInputStream* stream = asset ? g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                                    static_cast<gssize>(asset->bytes.size()), nullptr)
                               : g_memory_input_stream_new();
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, asset ? static_cast<gint64>(asset->bytes.size()) : 0);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string csp(CONTENT_SECURITY_POLICY);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (asset) {
    const std::string mime(asset->mime_type.substr(0, asset->mime_type.find(';')));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    soup_message_headers_append(headers, "Content-Type", std::string(asset->mime_type).c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
  } else {
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean WebShell::Impl::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!is_page_uri(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean WebShell::Impl::on_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  std::string label;
  WebKitWebView* view = nullptr;
  for (auto& [name, window] : self->windows) {
    if (window.content == manager) {
      label = name;
      view = window.view;
    }
  }
  // Only the program's own page may command it.
  if (view == nullptr || !is_page_uri(webkit_web_view_get_uri(view))) return FALSE;
  if (!jsc_value_is_string(value)) return FALSE;
  char* text = jsc_value_to_string(value);
  auto message = protocol::read_page_message(text);
  g_free(text);

  auto pending = std::make_shared<PendingReply>(reply, JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
  // Answers as a JSON text: [true, result] or [false, "rejection"].
  Responder respond = [pending](CommandResult result) {
    std::string answer;
    if (result) {
      answer = "[true," + *result + "]";
    } else {
      answer = "[false," + nlohmann::json(result.error()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "]";
    }
    pending->answer(answer);
  };
  if (!message) {
    respond(std::unexpected(unreadable_message_text(message.error())));
    return TRUE;
  }
  self->hooks.invoke(label, message->command, message->args, std::move(respond));
  return TRUE;
}

Window WebShell::Impl::make_window(const std::string& label, const char* page, WebKitWebView* related) {
  Window w;
  w.content = webkit_user_content_manager_new();
  const char* allow[] = {"sorn://localhost/*", nullptr};
  const std::string script(bridge_script());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w.content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(w.content, "wf", nullptr);
  g_signal_connect(w.content, "script-message-with-reply-received::wf", G_CALLBACK(on_message), this);

  // A related view shares the web process of the view it names (one
  // process for both windows) but keeps its own content manager, so that
  // each page's messages still name their window.
  w.view = related != nullptr
               ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                              w.content, nullptr))
               : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              w.content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Idle, the page is drawn on the CPU: compositing keeps the GL driver at
  // work in the web process and a texture for each layer of the page, most
  // of what the window holds while it sits in the tray. But the CPU path
  // draws the view only through the top-level window's frame: once the X
  // input method hands the view's window to Xlib's input context (which gives
  // it an X window of its own), the screen keeps the view's old picture while
  // the page goes on underneath, and changing the policy then does not bring
  // drawing back. So a view that GTK may give the X input method is
  // composited from the start, and every view is composited as soon as the
  // input-method setting changes to allow it.
  default_drawing = webkit_settings_get_hardware_acceleration_policy(settings);
  if (!x_input_method_possible())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(decide_policy), this);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string title(WINDOW_TITLE);
  gtk_window_set_title(GTK_WINDOW(w.window), title.c_str());
  gtk_window_set_role(GTK_WINDOW(w.window), label.c_str());
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  webkit_web_view_load_uri(w.view, (std::string(PAGE_ORIGIN) + "/" + page).c_str());
  return w;
}

WebShell::WebShell(PageSource pages, Hooks hooks) : impl_(std::make_unique<Impl>()) {
  impl_->pages = std::move(pages);
  impl_->hooks = std::move(hooks);
  // The page keeps nothing between runs: the web engine writes no storage
  // or cache of its own to disk.
  impl_->context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(impl_->context, "sorn", &Impl::serve, impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "sorn");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "sorn");
  impl_->gtk_settings = gtk_settings_get_default();
  if (impl_->gtk_settings != nullptr) {
    g_object_ref(impl_->gtk_settings);
    impl_->input_method_watch = g_signal_connect(impl_->gtk_settings, "notify::gtk-im-module",
                                                 G_CALLBACK(&Impl::input_method_changed), impl_.get());
  }
}

WebShell::~WebShell() {
  if (impl_->gtk_settings != nullptr) {
    g_signal_handler_disconnect(impl_->gtk_settings, impl_->input_method_watch);
    g_object_unref(impl_->gtk_settings);
  }
  for (auto& [label, window] : impl_->windows) {
    if (window.window != nullptr) gtk_widget_destroy(window.window);
    if (window.content != nullptr) g_object_unref(window.content);
  }
  g_object_unref(impl_->context);
}

void WebShell::create_main_window() {
  Window w = impl_->make_window(std::string(MAIN_WINDOW), "index.html");
  gtk_window_set_default_size(GTK_WINDOW(w.window), 1040, 720);
  GdkGeometry hints{};
  hints.min_width = 820;
  hints.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<Impl*>(data);
                     return self->hooks.main_close_requested && self->hooks.main_close_requested() ? TRUE : FALSE;
                   }),
                   impl_.get());
  g_signal_connect(w.window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<Impl*>(data);
                     if (self->hooks.main_geometry_changed) self->hooks.main_geometry_changed();
                     return FALSE;
                   }),
                   impl_.get());
  g_signal_connect(w.window, "notify::scale-factor", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     if (self->hooks.main_geometry_changed) self->hooks.main_geometry_changed();
                   }),
                   impl_.get());
  // A main window that hiding could not keep is gone; the program runs on
  // with its tray.
  g_signal_connect(w.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     auto it = self->windows.find(MAIN_WINDOW);
                     if (it != self->windows.end()) it->second.window = nullptr;
                   }),
                   impl_.get());
  gtk_widget_show_all(w.window);
  impl_->windows[std::string(MAIN_WINDOW)] = w;
}

void WebShell::create_notice_window() {
  // The notice is almost always hidden: its page lives in the main window's
  // web process rather than in one of its own.
  Window* main = impl_->find(MAIN_WINDOW);
  Window w = impl_->make_window(std::string(NOTICE_WINDOW), "index.html?toast=1", main != nullptr ? main->view : nullptr);
  GtkWindow* window = GTK_WINDOW(w.window);
  // Fixed at 330 × 110 by equal minimum and maximum sizes. A window made
  // non-resizable instead takes its content's natural size, which for a web
  // view is the page's height, not the size asked for.
  gtk_widget_set_size_request(GTK_WIDGET(w.view), 330, 110);
  gtk_window_set_default_size(window, 330, 110);
  GdkGeometry fixed{};
  fixed.min_width = fixed.max_width = 330;
  fixed.min_height = fixed.max_height = 110;
  gtk_window_set_geometry_hints(window, nullptr, &fixed, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_widget_show(GTK_WIDGET(w.view));
  impl_->windows[std::string(NOTICE_WINDOW)] = w;
}

std::optional<MonitorArea> WebShell::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  return MonitorArea{area.x, area.y, area.width, area.height};
}

bool WebShell::move(std::string_view label, Point at) {
  Window* w = impl_->find(label);
  if (w == nullptr) return false;
  gtk_window_move(GTK_WINDOW(w->window), at.x, at.y);
  return true;
}

void WebShell::present_main() {
  Window* w = impl_->find(MAIN_WINDOW);
  if (w == nullptr) return;
  gtk_widget_show(w->window);
  gtk_window_deiconify(GTK_WINDOW(w->window));
  gtk_window_present(GTK_WINDOW(w->window));
}

crossing_fx::PreviewWindowFacts WebShell::preview_facts(std::string_view label) {
  crossing_fx::PreviewWindowFacts facts;
  facts.label = std::string(label);
  Window* w = impl_->find(label);
  if (w == nullptr) return facts;
  facts.visible = gtk_widget_get_visible(w->window) != FALSE && gtk_widget_get_mapped(w->window) != FALSE;
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(w->view));
  facts.native_window = native != nullptr;
  if (native == nullptr) return facts;
  gint x = 0;
  gint y = 0;
  gdk_window_get_origin(native, &x, &y);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->view));
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(w->view));
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(w->view));
  if (width > 0 && height > 0) {
    facts.client = crossing_fx::ClientArea{static_cast<std::int64_t>(x) * scale, static_cast<std::int64_t>(y) * scale,
                                           static_cast<std::uint32_t>(width * scale),
                                           static_cast<std::uint32_t>(height * scale)};
  }
  return facts;
}

bool WebShell::exists(std::string_view label) { return impl_->find(label) != nullptr; }

bool WebShell::show(std::string_view label) {
  Window* w = impl_->find(label);
  if (w == nullptr) return false;
  gtk_widget_show(w->window);
  return true;
}

bool WebShell::hide(std::string_view label) {
  Window* w = impl_->find(label);
  if (w == nullptr) return false;
  gtk_widget_hide(w->window);
  return true;
}

bool WebShell::unminimize(std::string_view label) {
  Window* w = impl_->find(label);
  if (w == nullptr) return false;
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return true;
}

bool WebShell::focus(std::string_view label) {
  Window* w = impl_->find(label);
  if (w == nullptr) return false;
  gtk_window_present(GTK_WINDOW(w->window));
  return true;
}

std::optional<bool> WebShell::is_visible(std::string_view label) {
  Window* w = impl_->find(label);
  if (w == nullptr) return false;
  return gtk_widget_get_visible(w->window) != FALSE;
}

bool WebShell::emit(std::string_view label, std::string_view event, std::string_view json_payload) {
  Window* w = impl_->find(label);
  if (w == nullptr) return false;
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  const std::string event_text(event);
  const std::string payload_text(json_payload);
  g_variant_dict_insert(&arguments, "event", "s", event_text.c_str());
  g_variant_dict_insert(&arguments, "payload", "s", payload_text.c_str());
  const std::string body(kEmitScript);
  webkit_web_view_call_async_javascript_function(w->view, body.c_str(), static_cast<gssize>(body.size()),
                                                 g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
  return true;
}

void WebShell::request_exit(int code) {
  if (impl_->hooks.exit_requested) impl_->hooks.exit_requested(code);
}

const std::string& bridge_script() {
  // The program's version and its maker's host go to the page with the bridge.
  static const std::string script = [] {
    std::string text(injected_bridge_source());
    // Each marked string, quotes and all, becomes the value's JSON string.
    auto put = [&text](std::string_view marker, std::string_view value) {
      const std::string token = "\"" + std::string(marker) + "\"";
      text.replace(text.find(token), token.size(), nlohmann::json(std::string(value)).dump());
    };
    put("@WF_VERSION@", runtime::APP_VERSION);
    put("@WF_HOST@", updates::maker_host());
    return text;
  }();
  return script;
}

void on_main_thread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace shell
