// The effects desktop on X11: its own xcb connection and GLib main context on
// the effects thread, both polled by the toolkit's worker; an override-redirect window with a 32-bit ARGB visual
// and an empty input shape, fed through MIT-SHM; the compositor watched as the
// owner of _NET_WM_CM_S<screen>, monitors from RandR, the scale from Xft.dpi.
#include <glib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/linux/system_state_glib.hpp"
#include "platform/linux/x11_toolkit.hpp"
#include "platform/overlay.hpp"

namespace platform {
namespace {

// Lets the overlay's users wake the worker thread through the shared x11::Wake handle, which stays
// valid for as long as any of them holds it.
class WorkerWake final : public WakeSignal {
 public:
  explicit WorkerWake(std::shared_ptr<x11::Wake> wake) : wake_(std::move(wake)) {}
  bool raise() noexcept override { return wake_->raise(); }

 private:
  std::shared_ptr<x11::Wake> wake_;
};

// The thread's GLib main context (the session and settings watches) polled
// on the worker: prepared and queried before each wait, checked and
// dispatched after it. The context is held for the thread's whole life.
class GlibContextSource final : public x11::PollSource {
 public:
  // The reference and the acquire are held for this source's whole life. GLib's prepare, query,
  // check and dispatch calls need the acquired context.
  explicit GlibContextSource(GMainContext* context) : context_(g_main_context_ref(context)) {
    g_main_context_acquire(context_);
  }
  ~GlibContextSource() override {
    g_main_context_release(context_);
    g_main_context_unref(context_);
  }
  GlibContextSource(const GlibContextSource&) = delete;
  GlibContextSource& operator=(const GlibContextSource&) = delete;

  // Appends the context's descriptors to fds and lowers timeout_ms to GLib's deadline when that
  // deadline comes sooner.
  void prepare(std::vector<pollfd>& fds, int& timeout_ms) override {
    g_main_context_prepare(context_, &priority_);
    gint timeout = -1;
    // query reports how many descriptors it needs. When polled_ is too small, it is grown and the
    // query repeated; for example, with size 0 and 3 needed, the second pass fills all 3.
    for (;;) {
      const gint needed = g_main_context_query(context_, priority_, &timeout, polled_.data(),
                                               static_cast<gint>(polled_.size()));
      if (needed <= static_cast<gint>(polled_.size())) {
        count_ = needed;
        break;
      }
      polled_.resize(static_cast<std::size_t>(needed));
    }
    for (gint i = 0; i < count_; ++i)
      fds.push_back({polled_[i].fd, static_cast<short>(polled_[i].events), 0});
    // GLib's -1 (no deadline) leaves timeout_ms alone. For example, a timeout_ms of 16 and a GLib
    // timeout of 5 give 5, and a timeout_ms of -1 takes GLib's 5.
    if (timeout >= 0 && (timeout_ms < 0 || timeout < timeout_ms)) timeout_ms = timeout;
  }

  // Reads revents from the first count_ entries of fds, in the order prepare appended them, then
  // lets GLib check and dispatch the sources that are ready.
  void dispatch(std::span<const pollfd> fds) override {
    for (gint i = 0; i < count_; ++i) polled_[i].revents = static_cast<gushort>(fds[i].revents);
    if (g_main_context_check(context_, priority_, polled_.data(), count_)) g_main_context_dispatch(context_);
  }

 private:
  GMainContext* context_;
  gint priority_ = 0;
  gint count_ = 0;
  std::vector<GPollFD> polled_;
};

// The effects desktop cannot be used: effects stay off for the process.
std::unexpected<Error> desktop_fail(ErrorCause cause) { return fail(UserErrorKind::State, cause); }

// "Xft.dpi" from the resource database text, 96 when absent or unusable.
float dpi_from_resources(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // rfind at position 0 is a prefix test. Lines are scanned in order, and the first usable value
    // wins.
    if (line.rfind("Xft.dpi:", 0) != 0) continue;
    char* stop = nullptr;
    // The offset 8 skips the eight characters of Xft.dpi:, and strtof skips the whitespace after
    // them. For example, a tab then 144 gives 144, a scale of 1.5.
    const float dpi = std::strtof(line.c_str() + 8, &stop);
    // A line with no number, an infinite or NaN value, or a value of zero or less is skipped, and
    // scanning goes on.
    if (stop != line.c_str() + 8 && std::isfinite(dpi) && dpi > 0.0f) return dpi;
  }
  return 96.0f;
}

// Holds the xcb connection, the window, the shared-memory surface and the screen's compositor,
// scale and monitor state. Every call, and every callback from worker_, runs on the thread that
// runs the loop.
class X11Overlay final : public Overlay {
 public:
  // Owns the context (made the thread's default by the caller) from here.
  explicit X11Overlay(GMainContext* context)
      : context_(context), glib_(context), wake_(std::make_shared<WorkerWake>(worker_.wake_handle())) {}

  // Window resources and the colormap are freed while c_ is still usable, before display_ is
  // dropped. The context is popped and released last, after the system state that was created
  // under it.
  ~X11Overlay() override {
    if (c_ != nullptr) release();
    system_.reset();
    if (colormap_ != 0) xcb_free_colormap(c_, colormap_);
    queued_.clear();
    display_ = {};
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // The display and extensions are checked in order; the first one missing ends set_up with a
  // desktop failure. The starting state is read, and only then is the worker wired up.
  VoidResult set_up(const char* name) {
    auto display = x11::open_display(name);
    if (!display) {
      if (display.error() == x11::DisplayError::CannotOpen)
        return fail(UserErrorKind::State, "the X display cannot be opened",
                    std::make_error_code(std::errc::resource_unavailable_try_again));
      return desktop_fail("the X screen is missing");
    }
    display_ = std::move(*display);
    c_ = display_.get();
    screen_number_ = display_.screen_number;
    screen_ = display_.screen;
    root_ = screen_->root;

    // The first TrueColor visual of depth 32 with a red mask of 0xff0000 is taken, the ARGB
    // arrangement the window is created and drawn with.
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
    if (visual_ == 0) return desktop_fail("the X screen has no 32-bit visual");
    // A window of another depth than its parent needs its own colormap. The window is created with
    // this one.
    colormap_ = xcb_generate_id(c_);
    xcb_create_colormap(c_, XCB_COLORMAP_ALLOC_NONE, colormap_, root_, visual_);

    if (!x11::reply(c_, xcb_shm_query_version_reply, xcb_shm_query_version(c_)))
      return desktop_fail("the X server has no MIT-SHM");
    const xcb_query_extension_reply_t* shm_ext = xcb_get_extension_data(c_, &xcb_shm_id);
    // Stays 0 when the extension data is missing. wait_for_completion then returns at once instead
    // of waiting for an event it cannot recognise.
    shm_completion_ = shm_ext != nullptr ? shm_ext->first_event + XCB_SHM_COMPLETION : 0;

    const auto fixes = x11::reply(c_, xcb_xfixes_query_version_reply, xcb_xfixes_query_version(c_, 5, 0));
    // XFixes 2 brings the regions and the window shape regions used for the empty input shape.
    if (!fixes || fixes->major_version < 2) return desktop_fail("the X server has no XFixes 2");
    xfixes_first_event_ = xcb_get_extension_data(c_, &xcb_xfixes_id)->first_event;

    // When interning fails, both atoms stay XCB_ATOM_NONE.
    const std::string names[] = {"_NET_WM_CM_S" + std::to_string(screen_number_), "RESOURCE_MANAGER"};
    const auto atoms = x11::intern_atoms(c_, names);
    if (atoms) {
      compositor_atom_ = (*atoms)[0];
      resource_atom_ = (*atoms)[1];
    }
    // Any change of owner of the compositor selection, or its owner going away, produces a
    // selection notify that makes handle query the owner again.
    xcb_xfixes_select_selection_input(c_, root_, compositor_atom_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    // Root property changes carry updates of RESOURCE_MANAGER, where Xft.dpi lives.
    const std::uint32_t root_events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &root_events);

    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c_, &xcb_randr_id);
    if (randr != nullptr && randr->present) {
      const auto version = x11::reply(c_, xcb_randr_query_version_reply, xcb_randr_query_version(c_, 1, 5));
      // get_monitors needs RandR 1.5: a major version above 1, or 1 with a minor of 5 or more.
      randr_ = version && (version->major_version > 1 || version->minor_version >= 5);
      if (randr_) {
        randr_first_event_ = randr->first_event;
        xcb_randr_select_input(c_, root_,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
      }
    }
    // refresh_dpi runs before monitors are read so they carry the scale. scale_ starts at 0, so
    // that first call always stores a value.
    refresh_compositor();
    refresh_dpi();
    refresh_monitors();
    xcb_flush(c_);

    // Every worker callback captures this, so the overlay must outlive the worker's loop.
    if (!worker_.ready()) return desktop_fail("the wake signal cannot be made");
    worker_.on_wake([this] { on_wake_ready(); });
    worker_.watch(xcb_get_file_descriptor(c_), [this] { dispatch_pending(); });
    worker_.add_source(glib_);
    // Each tick lets the events act first, then handles whatever display events have arrived.
    frame_timer_ = worker_.add_timer([this] {
      if (events_ != nullptr) events_->on_timer();
      dispatch_pending();
    });
    return {};
  }

  // Keeps the system state, whose callbacks point back at this overlay, alive exactly as long as
  // the overlay.
  void set_system(std::unique_ptr<GlibSystemState> system) { system_ = std::move(system); }
  // The three forwarders do nothing outside run, when events_ is null.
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

  // events_ is set only while the loop runs, which is why every callback checks it for null.
  VoidResult run(OverlayEvents& events) override {
    events_ = &events;
    // A quit asked before the loop runs (a stop while the thread was starting)
    // ends it at once.
    dispatch_pending();
    if (!quitting_ && !failure_) worker_.run();
    events_ = nullptr;
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

  // quitting_ also covers a quit that comes before run, which then never starts the worker.
  void quit() override {
    quitting_ = true;
    worker_.stop();
  }

  bool set_timer(std::uint32_t period_ms) override {
    // A zero period fires on every turn of the loop, as often as it can.
    const std::chrono::milliseconds period{std::max<std::uint32_t>(period_ms, 1)};
    worker_.arm(frame_timer_, period, period);
    return true;
  }

  void kill_timer() override { worker_.disarm(frame_timer_); }

  // The int64 sums keep left plus width from overflowing. The point's first monitor wins, even
  // when a later one also holds it.
  std::optional<MonitorArea> monitor_area_at(std::int32_t x, std::int32_t y) override {
    for (const MonitorArea& m : monitors_) {
      if (x >= m.left && std::int64_t{x} < std::int64_t{m.left} + m.width && y >= m.top &&
          std::int64_t{y} < std::int64_t{m.top} + m.height) {
        // The negated range test also turns away a NaN scale.
        if (!(m.scale >= 0.5f && m.scale <= 8.0f)) return std::nullopt;
        return m;
      }
    }
    return std::nullopt;
  }

  bool compositing() override { return compositing_; }

  // The same size reuses the current segment. Any other size frees it first, so a failure leaves
  // no surface and returns an empty span.
  std::span<std::uint32_t> surface(std::uint32_t width, std::uint32_t height) override {
    if (shm_pixels_ != nullptr && width == width_ && height == height_) return {shm_pixels_, std::size_t{width} * height};
    free_shm();
    const std::size_t bytes = std::size_t{width} * height * 4;
    // width times height times 4 bytes; a zero width or height gives an empty span before anything
    // is made.
    if (bytes == 0 || !make_window()) return {};
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return {};
    void* memory = shmat(id, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return {};
    }
    shm_segment_ = xcb_generate_id(c_);
    // The segment is marked for removal only after the server's attach has answered, because until
    // then the server still needs its id.
    const bool attached = x11::succeeded(c_, xcb_shm_attach_checked(c_, shm_segment_, id, 0));
    shmctl(id, IPC_RMID, nullptr);  // gone once both sides detach
    if (!attached) {
      shmdt(memory);
      shm_segment_ = 0;
      return {};
    }
    shm_pixels_ = static_cast<std::uint32_t*>(memory);
    width_ = width;
    height_ = height;
    return {shm_pixels_, std::size_t{width} * height};
  }

  // where must match the surface's size. A mismatch, or having no surface or window, gives false
  // without drawing.
  bool present(const OverlayRect& where) override {
    if (shm_pixels_ == nullptr || window_ == 0 || where.width != static_cast<std::int32_t>(width_) ||
        where.height != static_cast<std::int32_t>(height_))
      return false;
    // The window is moved and raised only when the rectangle changed or it is about to be mapped
    // again, and each remap restacks it above.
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
    // send_event is 1, so the server sends the MIT-SHM completion event that wait_for_completion
    // waits for.
    xcb_shm_put_image(c_, window_, gc_, static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_), 0, 0,
                      static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_), 0, 0, 32,
                      XCB_IMAGE_FORMAT_Z_PIXMAP, 1, shm_segment_, 0);
    // A flush that fails leaves the connection unusable; dispatch_pending will notice it and stop
    // the loop.
    if (xcb_flush(c_) <= 0) return false;
    return wait_for_completion();
  }

  // mapped_ is cleared even when there is no window, so the next present maps and places it again.
  void hide() override {
    if (window_ != 0 && mapped_) {
      xcb_unmap_window(c_, window_);
      xcb_flush(c_);
    }
    mapped_ = false;
  }

  // placed_ is cleared so the next window is configured on its first present. Repeated calls do
  // nothing beyond the flush.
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
  void on_wake_ready() {
    dispatch_pending();  // display changes already sent are seen first
    if (events_ != nullptr) events_->on_wake();
    dispatch_pending();
  }

  // Recorded first, so run returns this error once the worker stops.
  void stop_with(Error failure) {
    failure_ = failure;
    worker_.stop();
  }

  // Events held back by wait_for_completion go first, which keeps their order ahead of newer ones.
  // A broken connection stops the loop with an error.
  void dispatch_pending() {
    while (!queued_.empty()) {
      const x11::Event event = std::move(queued_.front());
      queued_.pop_front();
      handle(event.get());
    }
    while (const x11::Event event{xcb_poll_for_event(c_)}) handle(event.get());
    if (xcb_connection_has_error(c_)) stop_with(Error(UserErrorKind::State, "the X connection was lost"));
  }

  void handle(xcb_generic_event_t* event) {
    // The top bit only marks an event sent by another client, so it is stripped before comparing
    // types.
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

  // While waiting, every other event is queued for dispatch_pending, so nothing is lost. The
  // deadline is two seconds.
  bool wait_for_completion() {
    if (shm_completion_ == 0) return true;
    const auto done = [this](const xcb_generic_event_t& e) {
      // Type 0 is an X error, which must end the wait too.
      return e.response_type == 0 || (e.response_type & 0x7f) == shm_completion_;
    };
    const x11::Event event =
        x11::wait_for_event(c_, std::chrono::steady_clock::now() + std::chrono::seconds(2), done,
                            [this](x11::Event other) { queued_.push_back(std::move(other)); });
    return event && event->response_type != 0;  // zero: an error for one of our requests
  }

  // The window is made only once and then kept until release. Failure leaves window_ at 0, so the
  // next call tries again.
  bool make_window() {
    if (window_ != 0) return true;
    window_ = xcb_generate_id(c_);
    // In the order of the mask bits: background pixel 0, border pixel 0, override-redirect on, no
    // events, the 32-bit colormap.
    const std::uint32_t values[] = {0, 0, 1, 0, colormap_};
    const bool made = x11::succeeded(
        c_, xcb_create_window_checked(c_, 32, window_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual_,
                                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT |
                                          XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
                                      values));
    if (!made) {
      window_ = 0;
      return false;
    }
    // Clicks pass through: an empty input shape.
    const xcb_xfixes_region_t region = xcb_generate_id(c_);
    xcb_xfixes_create_region(c_, region, 0, nullptr);
    xcb_xfixes_set_window_shape_region(c_, window_, XCB_SHAPE_SK_INPUT, 0, 0, region);
    xcb_xfixes_destroy_region(c_, region);
    // sizeof name minus 1 leaves the terminating NUL out of the WM_NAME property.
    static constexpr char name[] = "wickerfrond-crossing-fx";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof name - 1,
                        name);
    // The graphics context is made on the window, so it shares the window's depth for the 32-bit
    // put_image.
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, window_, 0, nullptr);
    return true;
  }

  // The server detaches first and the flush sends that request, then this side detaches. The
  // segment was already marked for removal, so it goes with the last detach.
  void free_shm() {
    if (shm_pixels_ == nullptr) return;
    xcb_shm_detach(c_, shm_segment_);
    xcb_flush(c_);
    shmdt(shm_pixels_);
    shm_pixels_ = nullptr;
    shm_segment_ = 0;
    width_ = height_ = 0;
  }

  // The compositor is taken as running whenever the selection has an owner; a failed query counts
  // as no owner.
  bool refresh_compositor() {
    const auto owner = x11::reply(c_, xcb_get_selection_owner_reply, xcb_get_selection_owner(c_, compositor_atom_));
    const bool now = owner && owner->owner != XCB_WINDOW_NONE;
    const bool changed = now != compositing_;
    compositing_ = now;
    return changed;
  }

  // A missing or non-8-bit property gives empty text, which means 96 dpi and a scale of 1. The
  // monitors are re-read so they carry the new scale.
  bool refresh_dpi() {
    const auto reply = x11::reply(c_, xcb_get_property_reply,
                                  xcb_get_property(c_, 0, root_, resource_atom_, XCB_ATOM_STRING, 0, 1 << 20));
    std::string text;
    if (reply && reply->format == 8) {
      text.assign(static_cast<const char*>(xcb_get_property_value(reply.get())),
                  static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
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
      // Only active monitors are asked for.
      const auto reply = x11::reply(c_, xcb_randr_get_monitors_reply, xcb_randr_get_monitors(c_, root_, 1));
      if (reply) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
             xcb_randr_monitor_info_next(&it))
          found.push_back({it.data->x, it.data->y, it.data->width, it.data->height, scale_});
      }
    }
    // Without RandR, or with no monitors reported, the whole screen counts as one monitor at the
    // current scale.
    if (found.empty())
      found.push_back({0, 0, screen_->width_in_pixels, screen_->height_in_pixels, scale_});
    const bool changed = found != monitors_;
    monitors_ = std::move(found);
    return changed;
  }

  GMainContext* context_;
  GlibContextSource glib_;
  x11::Worker worker_;
  x11::Worker::Timer frame_timer_ = 0;
  // Declared after worker_ because the constructor builds it from worker_'s wake handle, and
  // members are built in declaration order.
  std::shared_ptr<WorkerWake> wake_;
  x11::Display display_;
  // Borrowed from display_ and valid only while display_ holds the connection.
  xcb_connection_t* c_ = nullptr;
  int screen_number_ = 0;
  std::unique_ptr<GlibSystemState> system_;
  OverlayEvents* events_ = nullptr;
  bool quitting_ = false;
  // Set by stop_with and returned by run.
  std::optional<Error> failure_;
  // Events read while waiting for a completion, handled first by dispatch_pending.
  std::deque<x11::Event> queued_;

  xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_visualid_t visual_ = 0;
  xcb_colormap_t colormap_ = 0;
  // First event codes of the extensions, added to each event's own offset; a shm_completion_ of 0
  // means no completion can be recognised.
  std::uint8_t shm_completion_ = 0, xfixes_first_event_ = 0, randr_first_event_ = 0;
  bool randr_ = false;
  xcb_atom_t compositor_atom_ = XCB_ATOM_NONE, resource_atom_ = XCB_ATOM_NONE;
  bool compositing_ = false;
  float scale_ = 0.0f;
  std::vector<MonitorArea> monitors_;

  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  bool mapped_ = false;
  // The last rectangle the window was configured to; present compares against it to skip repeat
  // moves.
  OverlayRect placed_;
  xcb_shm_seg_t shm_segment_ = 0;
  std::uint32_t* shm_pixels_ = nullptr;
  std::uint32_t width_ = 0, height_ = 0;
};

// The system state reports through the overlay's events while its loop runs.
class ForwardingSystemState final : public SystemState {
 public:
  // inner_ belongs to the overlay's system_, so this object must not outlive that overlay.
  explicit ForwardingSystemState(GlibSystemState* inner) : inner_(inner) {}
  AnimationGates read() override { return inner_->read(); }

 private:
  GlibSystemState* inner_;
};

}  // namespace

// Fails without touching GLib when DISPLAY is unset or empty. Otherwise a new context becomes this
// thread's default, and the overlay takes it over.
Result<EffectsDesktop> open_effects_desktop() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return desktop_fail("no X display is named");
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  auto overlay = std::make_unique<X11Overlay>(context);  // owns the context from here
  // On failure the overlay's destructor pops and releases the context pushed just above.
  WF_TRY(overlay->set_up(display));
  X11Overlay* raw = overlay.get();
  // The callbacks capture the raw overlay. They are safe only because the overlay owns the system
  // state that holds them.
  auto system = std::make_unique<GlibSystemState>([raw] { raw->settings_changed(); }, [raw] { raw->power_changed(); },
                                                  [raw](SessionChange change) { raw->session_changed(change); });
  auto forwarding = std::make_unique<ForwardingSystemState>(system.get());
  raw->set_system(std::move(system));
  return EffectsDesktop{std::move(overlay), std::move(forwarding)};
}

}  // namespace platform
