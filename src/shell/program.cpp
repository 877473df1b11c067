#include "shell/program.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "application/application.hpp"
#include "application/desktop.hpp"
#include "application/services.hpp"
#include "application/stop_bound.hpp"
#include "localization/localization.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop_notifications.hpp"
#include "platform/log_folder.hpp"
#include "platform/open_url.hpp"
#include "platform/session_bus.hpp"
#include "platform/single_instance.hpp"
#include "platform/stop_signals.hpp"
#include "runtime/log.hpp"
#include "runtime/log_file.hpp"
#include "runtime/random.hpp"
#include "runtime/runtime.hpp"
#include "shell/commands.hpp"
#include "tray/icon.hpp"
#include "tray/indicator.hpp"
#include "tray/tray.hpp"
#include "updates/updates.hpp"

namespace shell {

namespace {

namespace asio = boost::asio;

// The notification of a pairing that waits for this PC: the pairing heading,
// the other PC's name (isolated from the text around it) and the code as the
// page shows it, in the page's language, with the launcher's icon.
platform::DesktopNotifications::Notification pairing_notification(const protocol::UiState& state,
                                                                  const PairingAlerts::Alert& alert) {
  const std::string language = tray::tray_language(state.language, state.system_language);
  std::string code_line = localization::translate(language, "pairingCode");
  const std::string shown_code =
      alert.code.size() == 6 ? alert.code.substr(0, 3) + " " + alert.code.substr(3) : alert.code;
  if (auto at = code_line.find("{code}"); at != std::string::npos) code_line.replace(at, 6, shown_code);
  platform::DesktopNotifications::Notification n;
  n.summary = localization::translate(language, "compare");
  n.body = "\u2068" + alert.device_name + "\u2069\n" + code_line;
  n.default_action = localization::translate(language, "trayOpen");
  n.icon = std::string(platform::DESKTOP_ICON_NAME);
  return n;
}

int fail_start(const std::string& why) {
  std::fprintf(stderr, "Sorn could not start: %s\n", why.c_str());
  return 1;
}

// What standard error says of a start that failed: the refusal's own text,
// else the failed step and the system's error.
std::string start_failure_text(const Error& error) {
  if (const auto text = refusal_text(error)) return std::string(*text);
  return describe(error);
}

// Everything the main thread keeps for the program's life.
struct Program {
  asio::io_context io;
  runtime::BlockingPool pool{4};
  std::shared_ptr<application::Services> services;
  std::filesystem::path data_dir;
  std::filesystem::path run_dir;
  std::unique_ptr<platform::InstanceLock> lock;
  // A connection from a later copy being read, with its read watch and its
  // deadline.
  struct PendingRequest {
    std::unique_ptr<platform::InstanceRequest> request;
    guint read_source = 0;
    guint timer_source = 0;
  };
  std::map<int, PendingRequest> requests;
  guint listen_source = 0;
  std::unique_ptr<WebShell> web;
  std::optional<application::Handle> handle;
  std::unique_ptr<tray::Tray> tray;
  std::unique_ptr<platform::DesktopNotifications> notifications = platform::session_notifications();
  PairingAlerts pairing_alerts;
  std::shared_ptr<ExitFlags> flags = std::make_shared<ExitFlags>();
  // A stop asked for by a signal ends the process in time even while code
  // that is not ours holds the main thread.
  application::BoundedStop bounded_stop;
  int exit_code = 0;
  bool quitting = false;

  runtime::Executor executor() { return io.get_executor(); }
  void spawn(runtime::Task<void> task) { runtime::spawn(executor(), std::move(task)); }

  void exit_requested(int code) {
    switch (on_exit_requested(*flags)) {
      case ExitDecision::LetThrough:
        quit(code);
        return;
      case ExitDecision::Hold:
        return;
      case ExitDecision::StartShutdown:
        if (!handle) {  // start-up has not run: nothing is set up, nothing to stop
          mark_stopped_cleanly(*flags);
          quit(code);
          return;
        }
        spawn(watch_shutdown(*handle, flags, [this] { on_main_thread([this] { web->request_exit(0); }); }));
        return;
    }
  }

  void quit(int code) {
    if (quitting) return;
    quitting = true;
    exit_code = code;
    gtk_main_quit();
  }

  void invoke(std::string_view window, std::string_view name, const nlohmann::json& args, Responder respond) {
    CommandContext context;
    context.handle = handle ? &*handle : nullptr;
    context.windows = web.get();
    context.window_label = window;
    context.spawn = [this](runtime::Task<void> task) { spawn(std::move(task)); };
    context.on_main = on_main_thread;
    context.pool = &pool;
    context.fetch_release = [] { return updates::fetch_release(); };
    context.open_url = platform::open_url;
    context.open_uninstaller = open_uninstaller;
    context.window_facts = [this](std::string_view label) { return web->preview_facts(label); };
    if (!invoke_handler(context, name, args, respond)) respond(std::unexpected(unknown_command_text(name)));
  }

  // Each new state on the main thread: the tray and the windows, then the
  // pairings that wait for this PC.
  void apply(const protocol::UiState& state) {
    apply_ui_state(*web, [this](const protocol::UiState& s) { tray->update(s); }, state);
    const auto steps = pairing_alerts.next(state, main_window_visible(*web));
    for (const auto& generation : steps.withdraw) notifications->withdraw(generation);
    for (const auto& alert : steps.notify) {
      // With no notification service to take it, the window itself comes
      // forward, as often as the alerts' rule allows.
      notifications->show(alert.generation, pairing_notification(state, alert), [this] { web->present_main(); },
                          [this, device = alert.device_id] {
                            if (pairing_alerts.bring_forward(device, services->clock->now())) web->present_main();
                          });
    }
  }

  VoidResult setup();
  void on_tray_item(std::string_view id);
  void watch_instance_socket();
  void add_request(std::unique_ptr<platform::InstanceRequest> request);
  void end_request(int fd, bool from_read, bool from_timer);
};

// The daily log, in the data folder. Standard error names the folder when it
// cannot be used, as there is no log to name it in.
bool open_log(const std::filesystem::path& data_dir) {
  auto folder = platform::open_log_folder(data_dir);
  const VoidResult logged =
      folder ? logging::install_file_writer(std::move(*folder)) : VoidResult(std::unexpected(folder.error()));
  if (logged) return true;
  const std::error_code code = logged.error().code();
  std::fprintf(stderr, "Failed to setup app: %s: %s\n", (data_dir / platform::LOG_FOLDER_NAME).c_str(),
               (code ? code.message() : describe(logged.error())).c_str());
  return false;
}

VoidResult Program::setup() {
  handle = application::start_application(data_dir, services);
  bounded_stop.attach(*handle);

  web->create_notice_window();
  if (auto monitor = web->primary_monitor()) web->move(NOTICE_WINDOW, notice_position(*monitor));

  const auto state = build_ui_state(*handle);
  tray = WF_TRY(tray::build_tray_menu(tray::tray_language(state.language, state.system_language), run_dir,
                                     [this](std::string_view id) { on_tray_item(id); }));
  tray->update(state);

  spawn(pump_ui_state(handle->ui_state, handle->stop_token, runtime::os_random(), [this](protocol::UiState next) {
    on_main_thread([this, next = std::move(next)] { apply(next); });
  }));
  logging::info(LOG_TARGET, "Wickerfrond window initialized");
  return {};
}

void Program::on_tray_item(std::string_view id) {
  if (!handle) return;
  tray::MenuContext context{*web, *handle, [this](runtime::Task<void> task) { spawn(std::move(task)); },
                            on_main_thread};
  tray::handle_tray_menu_event(context, id);
}

void Program::watch_instance_socket() {
  if (listen_source != 0) return;
  listen_source = g_unix_fd_add(
      lock->listen_fd(), G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<Program*>(data);
        while (self->requests.size() < platform::MAX_INSTANCE_REQUESTS) {
          auto request = self->lock->accept_request();
          if (!request) return G_SOURCE_CONTINUE;
          self->add_request(std::move(request));
        }
        // Full: later connections wait in the backlog until one of these ends.
        self->listen_source = 0;
        return G_SOURCE_REMOVE;
      },
      this);
}

void Program::add_request(std::unique_ptr<platform::InstanceRequest> request) {
  const int fd = request->fd();
  PendingRequest& pending = requests[fd];
  pending.request = std::move(request);
  pending.read_source = g_unix_fd_add(
      fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<Program*>(data);
        auto it = self->requests.find(fd);
        if (it == self->requests.end()) return G_SOURCE_REMOVE;
        const auto status = it->second.request->read_available();
        if (status == platform::RequestStatus::NeedMore) return G_SOURCE_CONTINUE;
        self->end_request(fd, true, false);
        if (status == platform::RequestStatus::Show) self->web->present_main();
        return G_SOURCE_REMOVE;
      },
      this);
  struct Deadline {
    Program* self;
    int fd;
  };
  pending.timer_source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, platform::INSTANCE_REQUEST_TIMEOUT_MS,
      [](gpointer data) -> gboolean {
        const auto* deadline = static_cast<Deadline*>(data);
        deadline->self->end_request(deadline->fd, false, true);
        return G_SOURCE_REMOVE;
      },
      new Deadline{this, fd}, [](gpointer data) { delete static_cast<Deadline*>(data); });
}

// Closes the connection on `fd` and removes its watches (except the one that
// is calling and removes itself), then takes waiting connections again.
void Program::end_request(int fd, bool from_read, bool from_timer) {
  auto it = requests.find(fd);
  if (it == requests.end()) return;
  if (!from_read) g_source_remove(it->second.read_source);
  if (!from_timer) g_source_remove(it->second.timer_source);
  requests.erase(it);
  watch_instance_socket();
}

// The data folder below `base` (made private, and narrowed if an earlier
// version left it wider) and this desktop session's single-instance lock. Gives the exit
// code when the program goes no further: a failure, or a copy that already
// runs (which was handed the request).
std::optional<int> claim_session(Program& p, const std::string& base) {
  p.data_dir = std::filesystem::path(base) / platform::APP_FOLDER_NAME;
  // A folder left wider by an earlier version is narrowed before anything
  // is written to it; a folder that cannot be made fails later, in setup.
  if (platform::create_private_directories(p.data_dir)) platform::narrow_private_tree(p.data_dir);
  const auto runtime_dir = platform::runtime_dir_from_environment();
  p.run_dir = runtime_dir ? *runtime_dir : p.data_dir / "run";

  auto claim = platform::claim_instance(base, runtime_dir, p.data_dir);
  if (!claim) {
    std::fprintf(stderr, "Sorn could not start: Wickerfrond could not reserve this desktop session. (%s)\n",
                 describe(claim.error()).c_str());
    return 1;
  }
  if (std::holds_alternative<platform::SecondCopy>(*claim)) return 0;
  p.lock = std::move(std::get<std::unique_ptr<platform::InstanceLock>>(*claim));
  return std::nullopt;
}

// GTK on the display, under the program's name and with its icon.
bool start_toolkit(int& argc, char**& argv) {
  // The name the desktop, the window's class (WM_CLASS "Wickerfrond",
  // "Wickerfrond", the launcher's StartupWMClass) and screen readers show.
  g_set_prgname(PROGRAM_NAME);
  g_set_application_name(PROGRAM_NAME);
  if (!gtk_init_check(&argc, &argv)) return false;
  GInputStream* stream = g_memory_input_stream_new_from_data(tray::icon_png().data(),
                                                             static_cast<gssize>(tray::icon_png().size()), nullptr);
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  g_object_unref(stream);
  return true;
}

// The window shell with the program's hooks, and its main window.
void open_main_window(Program& p, PageSource pages) {
  WebShell::Hooks hooks;
  hooks.invoke = [&p](std::string_view window, std::string_view name, const nlohmann::json& args, Responder respond) {
    p.invoke(window, name, args, std::move(respond));
  };
  hooks.main_geometry_changed = [&p] { on_main_geometry_changed(p.handle ? &*p.handle : nullptr); };
  hooks.main_close_requested = [&p] {
    return on_main_close_requested(*p.web, p.handle ? &*p.handle : nullptr) != CloseOutcome::Proceeds;
  };
  hooks.exit_requested = [&p](int code) { p.exit_requested(code); };
  p.web = std::make_unique<WebShell>(std::move(pages), std::move(hooks));
  p.web->create_main_window();
}

// SIGTERM, SIGINT and SIGHUP ask the program to exit, as the Exit item does,
// and are heard on a thread of their own: the controller is stopped from
// there too, and the stop is bounded, so a main thread held inside the web
// engine or GTK does not keep the process from ending.
// Heard before the toolkit starts: the request waits in the main loop's queue
// (never run on the signals' thread), and the bound counts from the signal.
void exit_on_signals(Program& p) {
  platform::hear_stop_signals([&p](int) {
    p.flags->stop_heard.store(true);
    g_idle_add(
        [](gpointer data) -> gboolean {
          static_cast<Program*>(data)->web->request_exit(0);
          return G_SOURCE_REMOVE;
        },
        &p);
    p.bounded_stop.begin();
  });
}

// The rest of the start (the controller, the tray, the notice window) runs
// once the main loop turns, unless a stop was asked first: then nothing more
// is set up. A signal's exit request may be queued behind this step, so the
// step looks at the flag the signal set as it was heard. A failure there ends
// the process.
void set_up_when_idle(Program& p) {
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Program*>(data);
        if (self->flags->shutdown_started.load() || self->flags->stop_heard.load()) return G_SOURCE_REMOVE;
        if (auto ready = self->setup(); !ready) {
          std::fprintf(stderr, "Failed to setup app: %s\n", start_failure_text(ready.error()).c_str());
          std::fflush(stderr);
          std::_Exit(101);
        }
        return G_SOURCE_REMOVE;
      },
      &p);
}

}  // namespace

int program_main(int argc, char** argv, PageSource pages) {
  // Whatever this process and the web engine's processes create is the
  // user's alone, whichever part creates it.
  platform::keep_created_files_private();
  // A session bus the X display publishes is used; a desktop without one
  // does not get one of ours.
  platform::never_autolaunch_a_session_bus();
  const auto base = platform::data_base_dir();
  if (!base) return fail_start(platform::data_base_dir_failure_text(base.error()));
  // Never destroyed: the signals' thread calls into it for as long as the
  // process lives, after a start that failed too.
  static Program* const program = new Program();
  auto& p = *program;
  if (auto done = claim_session(p, *base)) return *done;
  // The log is open before a stop can be asked, so every stop says in it how
  // it ended.
  if (!open_log(p.data_dir)) return 101;
  exit_on_signals(p);
  if (!start_toolkit(argc, argv)) return fail_start("no graphical display was found (set DISPLAY to an X11 display)");

  p.services = std::make_shared<application::Services>(
      application::default_services(p.executor(), runtime::real_clock(), runtime::os_random(), p.pool));
  if (auto used = application::use_desktop_services(*p.services); !used) return fail_start(describe(used.error()));
  open_main_window(p, std::move(pages));

  auto work = asio::make_work_guard(p.io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&p] { p.io.run(); });

  p.watch_instance_socket();
  set_up_when_idle(p);

  gtk_main();

  const int code = p.exit_code;
  work.reset();
  p.io.stop();
  for (auto& thread : threads) thread.join();
  // Releases the lock and removes its socket: nothing is left to knock on.
  p.lock.reset();
  // The web views' processes and GTK's state end with the process. Nothing
  // waits on a stream here: what the program writes is flushed as written.
  std::_Exit(code);
}

}  // namespace shell
