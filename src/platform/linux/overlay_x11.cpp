// The effects desktop on X11: its own xcb connection and GLib main context on
// the effects thread; an override-redirect window with a 32-bit ARGB visual
// and an empty input shape, fed through MIT-SHM; the compositor watched as the
// owner of _NET_WM_CM_S<screen>, monitors from RandR, the scale from Xft.dpi.
#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/linux/system_state_glib.hpp"
#include "platform/overlay.hpp"

namespace platform {
namespace {

class EventFdSignal final : public WakeSignal {
 public:
  EventFdSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventFdSignal() override {
    if (fd_ >= 0) close(fd_);
  }
  bool raise() noexcept override {
    const std::uint64_t one = 1;
    return fd_ >= 0 && write(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
  }
  void drain() noexcept {
    std::uint64_t value = 0;
    while (read(fd_, &value, sizeof value) > 0) {
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

template <typename T>
struct Reply {
  T* value = nullptr;
  explicit Reply(T* v) : value(v) {}
  ~Reply() { std::free(value); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  T* operator->() const { return value; }
  explicit operator bool() const { return value != nullptr; }
};

xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
  Reply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// "Xft.dpi" from the resource database text, 96 when absent or unusable.
float dpi_from_resources(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("Xft.dpi:", 0) != 0) continue;
    char* stop = nullptr;
    const float dpi = std::strtof(line.c_str() + 8, &stop);
    if (stop != line.c_str() + 8 && std::isfinite(dpi) && dpi > 0.0f) return dpi;
  }
  return 96.0f;
}

class X11Overlay final : public Overlay {
 public:
  X11Overlay(xcb_connection_t* connection, int screen_number, GMainContext* context)
      : c_(connection), screen_number_(screen_number), context_(context), wake_(std::make_shared<EventFdSignal>()) {}

  ~X11Overlay() override {
    release();
    if (timer_ != nullptr) {
      g_source_destroy(timer_);
      g_source_unref(timer_);
    }
    for (GSource* source : {x_source_, wake_source_}) {
      if (source != nullptr) {
        g_source_destroy(source);
        g_source_unref(source);
      }
    }
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    system_.reset();
    if (colormap_ != 0) xcb_free_colormap(c_, colormap_);
    xcb_disconnect(c_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::expected<void, std::string> set_up() {
    if (xcb_connection_has_error(c_)) return std::unexpected(std::string("the X display cannot be opened"));
    const xcb_setup_t* setup = xcb_get_setup(c_);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number_ && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return std::unexpected(std::string("the X screen is missing"));
    screen_ = it.data;
    root_ = screen_->root;

    for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(screen_); d.rem > 0; xcb_depth_next(&d)) {
      if (d.data->depth != 32) continue;
      for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
        if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xff0000) {
          visual_ = v.data->visual_id;
          break;
        }
      }
      if (visual_ != 0) break;
    }
    if (visual_ == 0) return std::unexpected(std::string("the X screen has no 32-bit visual"));
    colormap_ = xcb_generate_id(c_);
    xcb_create_colormap(c_, XCB_COLORMAP_ALLOC_NONE, colormap_, root_, visual_);

    Reply<xcb_shm_query_version_reply_t> shm(xcb_shm_query_version_reply(c_, xcb_shm_query_version(c_), nullptr));
    if (!shm) return std::unexpected(std::string("the X server has no MIT-SHM"));
    const xcb_query_extension_reply_t* shm_ext = xcb_get_extension_data(c_, &xcb_shm_id);
    shm_completion_ = shm_ext != nullptr ? shm_ext->first_event + XCB_SHM_COMPLETION : 0;

    Reply<xcb_xfixes_query_version_reply_t> fixes(
        xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));
    if (!fixes || fixes->major_version < 2) return std::unexpected(std::string("the X server has no XFixes 2"));
    xfixes_first_event_ = xcb_get_extension_data(c_, &xcb_xfixes_id)->first_event;

    compositor_atom_ = intern(c_, "_NET_WM_CM_S" + std::to_string(screen_number_));
    resource_atom_ = intern(c_, "RESOURCE_MANAGER");
    xcb_xfixes_select_selection_input(c_, root_, compositor_atom_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    const std::uint32_t root_events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &root_events);

    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c_, &xcb_randr_id);
    if (randr != nullptr && randr->present) {
      Reply<xcb_randr_query_version_reply_t> version(
          xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
      randr_ = version && (version->major_version > 1 || version->minor_version >= 5);
      if (randr_) {
        randr_first_event_ = randr->first_event;
        xcb_randr_select_input(c_, root_,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
      }
    }
    refresh_compositor();
    refresh_dpi();
    refresh_monitors();
    xcb_flush(c_);

    if (wake_->fd() < 0) return std::unexpected(std::string("the wake signal cannot be made"));
    loop_ = g_main_loop_new(context_, FALSE);
    x_source_ = attach_fd(xcb_get_file_descriptor(c_), &X11Overlay::on_x_ready);
    wake_source_ = attach_fd(wake_->fd(), &X11Overlay::on_wake_ready);
    return {};
  }

  void set_system(std::unique_ptr<GlibSystemState> system) { system_ = std::move(system); }
  void settings_changed() {
    if (events_ != nullptr) events_->on_settings_changed();
  }
  void power_changed() {
    if (events_ != nullptr) events_->on_power_changed();
  }
  void session_changed(SessionChange change) {
    if (events_ != nullptr) events_->on_session(change);
  }

  std::shared_ptr<WakeSignal> wake_signal() override { return wake_; }

  std::expected<void, std::string> run(OverlayEvents& events) override {
    events_ = &events;
    // A quit asked before the loop runs (a stop while the thread was starting)
    // ends it at once.
    dispatch_pending();
    if (!quitting_ && failure_.empty()) g_main_loop_run(loop_);
    events_ = nullptr;
    if (!failure_.empty()) return std::unexpected(failure_);
    return {};
  }

  void quit() override {
    quitting_ = true;
    g_main_loop_quit(loop_);
  }

  bool set_timer(std::uint32_t period_ms) override {
    kill_timer();
    timer_ = g_timeout_source_new(period_ms);
    g_source_set_callback(
        timer_,
        [](gpointer self) -> gboolean {
          auto* overlay = static_cast<X11Overlay*>(self);
          if (overlay->events_ != nullptr) overlay->events_->on_timer();
          overlay->dispatch_pending();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(timer_, context_);
    return true;
  }

  void kill_timer() override {
    if (timer_ == nullptr) return;
    g_source_destroy(timer_);
    g_source_unref(timer_);
    timer_ = nullptr;
  }

  std::optional<MonitorArea> monitor_area_at(std::int32_t x, std::int32_t y) override {
    for (const MonitorArea& m : monitors_) {
      if (x >= m.left && std::int64_t{x} < std::int64_t{m.left} + m.width && y >= m.top &&
          std::int64_t{y} < std::int64_t{m.top} + m.height) {
        if (!(m.scale >= 0.5f && m.scale <= 8.0f)) return std::nullopt;
        return m;
      }
    }
    return std::nullopt;
  }

  bool compositing() override { return compositing_; }

  std::span<std::uint32_t> surface(std::uint32_t width, std::uint32_t height) override {
    if (shm_pixels_ != nullptr && width == width_ && height == height_) return {shm_pixels_, std::size_t{width} * height};
    free_shm();
    const std::size_t bytes = std::size_t{width} * height * 4;
    if (bytes == 0 || !make_window()) return {};
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return {};
    void* memory = shmat(id, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return {};
    }
    shm_segment_ = xcb_generate_id(c_);
    xcb_generic_error_t* error = xcb_request_check(c_, xcb_shm_attach_checked(c_, shm_segment_, id, 0));
    shmctl(id, IPC_RMID, nullptr);  // gone once both sides detach
    if (error != nullptr) {
      std::free(error);
      shmdt(memory);
      shm_segment_ = 0;
      return {};
    }
    shm_pixels_ = static_cast<std::uint32_t*>(memory);
    width_ = width;
    height_ = height;
    return {shm_pixels_, std::size_t{width} * height};
  }

  bool present(const OverlayRect& where) override {
    if (shm_pixels_ == nullptr || window_ == 0 || where.width != static_cast<std::int32_t>(width_) ||
        where.height != static_cast<std::int32_t>(height_))
      return false;
    if (!(where == placed_) || !mapped_) {
      const std::uint32_t values[] = {static_cast<std::uint32_t>(where.left), static_cast<std::uint32_t>(where.top),
                                      width_, height_, XCB_STACK_MODE_ABOVE};
      xcb_configure_window(c_, window_,
                           XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                               XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                           values);
      placed_ = where;
    }
    if (!mapped_) {
      xcb_map_window(c_, window_);
      mapped_ = true;
    }
    xcb_shm_put_image(c_, window_, gc_, static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_), 0, 0,
                      static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_), 0, 0, 32,
                      XCB_IMAGE_FORMAT_Z_PIXMAP, 1, shm_segment_, 0);
    if (xcb_flush(c_) <= 0) return false;
    return wait_for_completion();
  }

  void hide() override {
    if (window_ != 0 && mapped_) {
      xcb_unmap_window(c_, window_);
      xcb_flush(c_);
    }
    mapped_ = false;
  }

  void release() override {
    hide();
    free_shm();
    if (gc_ != 0) xcb_free_gc(c_, gc_);
    if (window_ != 0) xcb_destroy_window(c_, window_);
    gc_ = 0;
    window_ = 0;
    placed_ = {};
    xcb_flush(c_);
  }

 private:
  using Handler = void (X11Overlay::*)();

  GSource* attach_fd(int fd, Handler handler) {
    struct Data {
      X11Overlay* self;
      Handler handler;
    };
    GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
    auto* data = new Data{this, handler};
    GUnixFDSourceFunc ready = [](int, GIOCondition, gpointer p) -> gboolean {
      auto* d = static_cast<Data*>(p);
      (d->self->*(d->handler))();
      return G_SOURCE_CONTINUE;
    };
    // GLib calls an fd source's callback with its own signature.
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(ready)), data,
                          [](gpointer p) { delete static_cast<Data*>(p); });
    g_source_attach(source, context_);
    return source;
  }

  void on_wake_ready() {
    wake_->drain();
    dispatch_pending();  // display changes already sent are seen first
    if (events_ != nullptr) events_->on_wake();
    dispatch_pending();
  }

  void on_x_ready() { dispatch_pending(); }

  void fail(std::string text) {
    failure_ = std::move(text);
    g_main_loop_quit(loop_);
  }

  void dispatch_pending() {
    while (!queued_.empty()) {
      xcb_generic_event_t* event = queued_.front();
      queued_.pop_front();
      handle(event);
      std::free(event);
    }
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
      handle(event);
      std::free(event);
    }
    if (xcb_connection_has_error(c_)) fail("the X connection was lost");
  }

  void handle(xcb_generic_event_t* event) {
    const std::uint8_t type = event->response_type & 0x7f;
    bool display_changed = false;
    if (type == XCB_PROPERTY_NOTIFY) {
      const auto* e = reinterpret_cast<xcb_property_notify_event_t*>(event);
      if (e->window == root_ && e->atom == resource_atom_) display_changed = refresh_dpi();
    } else if (type == xfixes_first_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
      display_changed = refresh_compositor();
    } else if (randr_ && (type == randr_first_event_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                          type == randr_first_event_ + XCB_RANDR_NOTIFY)) {
      display_changed = refresh_monitors();
    }
    if (display_changed && events_ != nullptr) events_->on_display_changed();
  }

  bool wait_for_completion() {
    if (shm_completion_ == 0) return true;
    const gint64 limit = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
    while (true) {
      xcb_generic_event_t* event = xcb_poll_for_event(c_);
      if (event == nullptr) {
        if (xcb_connection_has_error(c_) || g_get_monotonic_time() > limit) return false;
        GPollFD fd{xcb_get_file_descriptor(c_), G_IO_IN, 0};
        g_poll(&fd, 1, 50);
        continue;
      }
      if (event->response_type == 0) {  // an error for one of our requests
        std::free(event);
        return false;
      }
      if ((event->response_type & 0x7f) == shm_completion_) {
        std::free(event);
        return true;
      }
      queued_.push_back(event);
    }
  }

  bool make_window() {
    if (window_ != 0) return true;
    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {0, 0, 1, 0, colormap_};
    xcb_generic_error_t* error = xcb_request_check(
        c_, xcb_create_window_checked(c_, 32, window_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual_,
                                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT |
                                          XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
                                      values));
    if (error != nullptr) {
      std::free(error);
      window_ = 0;
      return false;
    }
    // Clicks pass through: an empty input shape.
    const xcb_xfixes_region_t region = xcb_generate_id(c_);
    xcb_xfixes_create_region(c_, region, 0, nullptr);
    xcb_xfixes_set_window_shape_region(c_, window_, XCB_SHAPE_SK_INPUT, 0, 0, region);
    xcb_xfixes_destroy_region(c_, region);
    static constexpr char name[] = "wickerfrond-crossing-fx";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof name - 1,
                        name);
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, window_, 0, nullptr);
    return true;
  }

  void free_shm() {
    if (shm_pixels_ == nullptr) return;
    xcb_shm_detach(c_, shm_segment_);
    xcb_flush(c_);
    shmdt(shm_pixels_);
    shm_pixels_ = nullptr;
    shm_segment_ = 0;
    width_ = height_ = 0;
  }

  bool refresh_compositor() {
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, compositor_atom_), nullptr));
    const bool now = owner && owner->owner != XCB_WINDOW_NONE;
    const bool changed = now != compositing_;
    compositing_ = now;
    return changed;
  }

  bool refresh_dpi() {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, root_, resource_atom_, XCB_ATOM_STRING, 0, 1 << 20), nullptr));
    std::string text;
    if (reply && reply->format == 8) {
      text.assign(static_cast<const char*>(xcb_get_property_value(reply.value)),
                  static_cast<std::size_t>(xcb_get_property_value_length(reply.value)));
    }
    const float scale = dpi_from_resources(text) / 96.0f;
    if (scale == scale_) return false;
    scale_ = scale;
    refresh_monitors();
    return true;
  }

  bool refresh_monitors() {
    std::vector<MonitorArea> found;
    if (randr_) {
      Reply<xcb_randr_get_monitors_reply_t> reply(
          xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root_, 1), nullptr));
      if (reply) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.value); it.rem > 0;
             xcb_randr_monitor_info_next(&it))
          found.push_back({it.data->x, it.data->y, it.data->width, it.data->height, scale_});
      }
    }
    if (found.empty())
      found.push_back({0, 0, screen_->width_in_pixels, screen_->height_in_pixels, scale_});
    const bool changed = found != monitors_;
    monitors_ = std::move(found);
    return changed;
  }

  xcb_connection_t* c_;
  int screen_number_;
  GMainContext* context_;
  std::shared_ptr<EventFdSignal> wake_;
  std::unique_ptr<GlibSystemState> system_;
  GMainLoop* loop_ = nullptr;
  GSource* x_source_ = nullptr;
  GSource* wake_source_ = nullptr;
  GSource* timer_ = nullptr;
  OverlayEvents* events_ = nullptr;
  bool quitting_ = false;
  std::string failure_;
  std::deque<xcb_generic_event_t*> queued_;

  xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_visualid_t visual_ = 0;
  xcb_colormap_t colormap_ = 0;
  std::uint8_t shm_completion_ = 0, xfixes_first_event_ = 0, randr_first_event_ = 0;
  bool randr_ = false;
  xcb_atom_t compositor_atom_ = XCB_ATOM_NONE, resource_atom_ = XCB_ATOM_NONE;
  bool compositing_ = false;
  float scale_ = 0.0f;
  std::vector<MonitorArea> monitors_;

  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  bool mapped_ = false;
  OverlayRect placed_;
  xcb_shm_seg_t shm_segment_ = 0;
  std::uint32_t* shm_pixels_ = nullptr;
  std::uint32_t width_ = 0, height_ = 0;
};

// The system state reports through the overlay's events while its loop runs.
class ForwardingSystemState final : public SystemState {
 public:
  explicit ForwardingSystemState(GlibSystemState* inner) : inner_(inner) {}
  AnimationGates read() override { return inner_->read(); }

 private:
  GlibSystemState* inner_;
};

}  // namespace

std::expected<EffectsDesktop, std::string> open_effects_desktop() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return std::unexpected(std::string("no X display is named"));
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(display, &screen);
  auto overlay = std::make_unique<X11Overlay>(connection, screen, context);  // owns the context from here
  if (auto ready = overlay->set_up(); !ready) return std::unexpected(ready.error());
  X11Overlay* raw = overlay.get();
  auto system = std::make_unique<GlibSystemState>([raw] { raw->settings_changed(); }, [raw] { raw->power_changed(); },
                                                  [raw](SessionChange change) { raw->session_changed(change); });
  auto forwarding = std::make_unique<ForwardingSystemState>(system.get());
  raw->set_system(std::move(system));
  return EffectsDesktop{std::move(overlay), std::move(forwarding)};
}

}  // namespace platform
