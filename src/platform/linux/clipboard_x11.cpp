// The clipboard on X11: one thread with its own xcb connection and an
// unmapped window, owner changes of CLIPBOARD through XFixes, conversions
// that never wait on another client (each step is answered by an event or
// times out), INCR in both directions with byte caps, and ownership of the
// text or file lists the listener writes.
#include "platform/clipboard.hpp"

#include <pthread.h>
#include <time.h>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/x11_toolkit.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kStepTimeout = 1000ms;
constexpr auto kResumeCheck = 2000ms;
constexpr std::int64_t kResumeJumpNs = 1'000'000'000;
constexpr auto kOutgoingIdle = 10s;
constexpr auto kOutgoingSweep = 1000ms;
constexpr std::size_t kIncrChunk = 65'536;
constexpr std::size_t kTargetsCap = 65'536;
constexpr const char* kWindowName = "GromwellcapSornClipboard";
constexpr int kConversionProperties = 4;

std::int64_t sleep_offset_ns() {
  timespec boot{}, mono{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  return (static_cast<std::int64_t>(boot.tv_sec) - mono.tv_sec) * 1'000'000'000 + (boot.tv_nsec - mono.tv_nsec);
}

// True when every entry of a text/uri-list names a local file (a file URI
// with an empty host or "localhost"), and there is at least one: only then is
// it a copy of files. Browsers offer a copied link as a uri-list beside its
// text, and such a list is read as the text instead.
bool local_file_uri_list(std::string_view list) {
  const auto starts_nocase = [](std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
  };
  bool any = false;
  while (!list.empty()) {
    auto end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (!starts_nocase(line, "file:///") && !starts_nocase(line, "file://localhost/")) return false;
    any = true;
  }
  return any;
}

class X11Clipboard final : public ClipboardBackend {
 public:
  X11Clipboard() {
    worker_.on_wake([this] { notices_.push_back([this] { host_->on_wake(); }); });
    worker_.on_settle([this] { return settle(); });
    retry_ = worker_.add_timer([this] { notices_.push_back([this] { host_->on_retry_due(); }); });
    step_ = worker_.add_timer([this] {
      if (read_) fail_read();
    });
    resume_ = worker_.add_timer([this] {
      const std::int64_t offset = sleep_offset_ns();
      if (offset - last_offset_ > kResumeJumpNs) notices_.push_back([this] { host_->on_resumed(); });
      last_offset_ = offset;
    });
    check_ = worker_.add_timer([this] { notices_.push_back([this] { host_->on_check_due(); }); });
    sweep_ = worker_.add_timer([this] { expire_outgoing(); });
  }

  ~X11Clipboard() override { stop(); }

  VoidResult start(ClipboardHost& host) override {
    host_ = &host;
    if (!worker_.ready()) return fail(UserErrorKind::Permission);
    std::promise<bool> started;
    auto result = started.get_future();
    try {
      thread_ = std::thread([this, &started] { run(started); });
    } catch (...) {
      return fail(UserErrorKind::Permission);
    }
    if (!result.get()) {
      thread_.join();
      return fail(UserErrorKind::Permission);
    }
    return {};
  }

  bool wake() override { return alive_.load() && worker_.wake(); }

  void stop() override {
    if (!thread_.joinable()) return;
    worker_.stop();
    thread_.join();
  }

  // ---- thread only ----

  std::uint32_t sequence() override {
    if (c_) {
      (void)x11::reply(c_, xcb_get_input_focus_reply, xcb_get_input_focus(c_));
      pump();
    }
    return sequence_;
  }

  void start_read(const ClipboardRead& read) override {
    cancel_read();
    const std::uint64_t id = read_id_;
    read_.emplace();
    read_->request = read;
    const xcb_window_t owner = selection_owner(clipboard_);
    if (owner == XCB_NONE) {
      ClipboardData data;
      data.ok = true;
      finish_read(std::move(data));
      return;
    }
    const xcb_window_t manager = selection_owner(atoms_[kClipboardManager]);
    read_->manager_owned = manager != XCB_NONE && manager == owner;
    if (read_id_ != id || !read_) return;
    convert(atoms_[kTargets], ClipboardFormat::None, kTargetsCap);
  }

  void cancel_read() override {
    ++read_id_;
    read_.reset();
    worker_.disarm(step_);
  }

  void set_retry_timer(std::chrono::milliseconds after) override { worker_.arm(retry_, after); }
  void kill_retry_timer() override { worker_.disarm(retry_); }
  void set_check_timer(std::optional<std::chrono::milliseconds> every) override {
    if (every) worker_.arm(check_, *every, *every);
    else worker_.disarm(check_);
  }

  std::optional<std::uint32_t> write_text(const std::string& utf8) override {
    Own own;
    own.files = false;
    own.text = utf8;
    own.latin1 = latin1_of(utf8);
    return take_ownership(std::move(own));
  }

  std::optional<std::uint32_t> write_files(const std::string& uri_list, const std::string& gnome_files,
                                           const std::string& origin) override {
    Own own;
    own.files = true;
    own.uri_list = uri_list;
    own.gnome = gnome_files;
    own.origin = origin;
    return take_ownership(std::move(own));
  }

  void release_files() override {
    if (!own_ || !own_->files) return;
    if (selection_owner(clipboard_) == window_)
      xcb_set_selection_owner(c_, XCB_NONE, clipboard_, own_->timestamp);
    own_.reset();
    xcb_flush(c_);
  }

 private:
  enum Atom {
    kClipboard,
    kTargets,
    kTimestamp,
    kMultiple,
    kUtf8String,
    kTextPlainUtf8,
    kText,
    kString,
    kInteger,
    kAtom,
    kUriList,
    kGnomeFiles,
    kRemoteOrigin,
    kIncr,
    kClipboardManager,
    kWmName,
    kTimeProperty,
    kConversion0,
    kAtomCount = kConversion0 + kConversionProperties,
  };

  struct Own {
    bool files = false;
    std::string text;
    std::optional<std::string> latin1;
    std::string uri_list, gnome, origin;
    xcb_timestamp_t timestamp = XCB_CURRENT_TIME;
  };

  struct Read {
    ClipboardRead request;
    bool manager_owned = false;
    bool targets_step = true;
    bool incr = false;
    xcb_atom_t target = XCB_NONE;
    xcb_atom_t property = XCB_NONE;
    ClipboardFormat format = ClipboardFormat::None;
    std::size_t cap = 0;
    std::string bytes;
    std::vector<xcb_atom_t> targets;  // what the owner offers
  };

  // One reply being sent in pieces to a requestor.
  struct Outgoing {
    xcb_atom_t type = XCB_NONE;
    std::string data;
    std::size_t offset = 0;
    bool done = false;
    std::chrono::steady_clock::time_point last;
  };

  // ---- the thread ----

  void run(std::promise<bool>& started) {
    pthread_setname_np(pthread_self(), "sorn-clipboard");
    if (!connect()) {
      display_ = {};
      c_ = nullptr;
      started.set_value(false);
      return;
    }
    alive_.store(true);
    worker_.arm(resume_, kResumeCheck, kResumeCheck);
    last_offset_ = sleep_offset_ns();
    started.set_value(true);
    worker_.run();
    alive_.store(false);
    host_->on_stopping();
    xcb_destroy_window(c_, window_);
    xcb_flush(c_);
    display_ = {};
    c_ = nullptr;
  }

  bool connect() {
    auto display = x11::open_display();
    if (!display) return false;
    display_ = std::move(*display);
    c_ = display_.get();
    // The loop takes the connection's events in as it settles.
    worker_.watch(xcb_get_file_descriptor(c_), [] {});
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_xfixes_id);
    if (!ext || !ext->present) return false;
    xfixes_event_ = ext->first_event;
    if (!x11::reply(c_, xcb_xfixes_query_version_reply, xcb_xfixes_query_version(c_, 5, 0))) return false;

    std::vector<std::string> names = {
        "CLIPBOARD",   "TARGETS", "TIMESTAMP",  "MULTIPLE",   "UTF8_STRING", "text/plain;charset=utf-8",
        "TEXT",        "STRING",  "INTEGER",    "ATOM",       "text/uri-list", "x-special/gnome-copied-files",
        "Wickerfrond.RemoteOrigin", "INCR", "CLIPBOARD_MANAGER", "WM_NAME", "WICKERFROND_TIME"};
    for (int i = 0; i < kConversionProperties; ++i) names.push_back("WICKERFROND_SELECTION_" + std::to_string(i));
    const auto interned = x11::intern_atoms(c_, names);
    if (!interned) return false;
    std::copy(interned->begin(), interned->end(), atoms_);
    clipboard_ = atoms_[kClipboard];

    const xcb_setup_t* setup = xcb_get_setup(c_);
    xcb_screen_t* screen = display_.screen;
    incr_threshold_ = static_cast<std::size_t>(setup->maximum_request_length) * 4 - 64;
    window_ = xcb_generate_id(c_);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    const xcb_void_cookie_t made = xcb_create_window_checked(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                                                       XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                                                       XCB_CW_EVENT_MASK, &mask);
    if (!x11::succeeded(c_, made)) return false;
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atoms_[kWmName], atoms_[kString], 8,
                        static_cast<std::uint32_t>(std::strlen(kWindowName)), kWindowName);
    return x11::succeeded(c_, xcb_xfixes_select_selection_input_checked(
                                  c_, window_, clipboard_,
                                  XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE));
  }

  // Before each wait: events already read, then the host's notices, until
  // both are empty. False ends the loop.
  bool settle() {
    for (;;) {
      pump();
      if (notices_.empty()) break;
      auto notice = std::move(notices_.front());
      notices_.pop_front();
      notice();
    }
    if (xcb_connection_has_error(c_)) return false;
    xcb_flush(c_);
    return true;
  }

  // Takes in every event xcb holds or can read now; never calls the host.
  void pump() {
    while (x11::Event e{xcb_poll_for_event(c_)}) dispatch(e.get());
  }

  void dispatch(xcb_generic_event_t* e) {
    const std::uint8_t type = e->response_type & 0x7F;
    if (type == xfixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
      auto* n = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(e);
      // Only a new owner counts: when the copying program exits, what it
      // copied is gone but nothing new was copied.
      if (n->selection == clipboard_ && n->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER) {
        ++sequence_;
        if (!change_noticed_) {
          change_noticed_ = true;
          notices_.push_back([this] {
            change_noticed_ = false;
            host_->on_clipboard_changed();
          });
        }
      }
      return;
    }
    switch (type) {
      case XCB_SELECTION_REQUEST:
        serve(reinterpret_cast<xcb_selection_request_event_t*>(e));
        break;
      case XCB_SELECTION_CLEAR: {
        auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(e);
        if (clear->selection == clipboard_) own_.reset();
        break;
      }
      case XCB_SELECTION_NOTIFY:
        converted(reinterpret_cast<xcb_selection_notify_event_t*>(e));
        break;
      case XCB_PROPERTY_NOTIFY:
        property_changed(reinterpret_cast<xcb_property_notify_event_t*>(e));
        break;
      default:
        break;
    }
  }

  xcb_window_t selection_owner(xcb_atom_t selection) {
    const auto r = x11::reply(c_, xcb_get_selection_owner_reply, xcb_get_selection_owner(c_, selection));
    return r ? r->owner : XCB_NONE;
  }

  // ---- reading ----

  void convert(xcb_atom_t target, ClipboardFormat format, std::size_t cap) {
    read_->target = target;
    read_->format = format;
    read_->cap = cap;
    read_->incr = false;
    read_->bytes.clear();
    read_->property = atoms_[kConversion0 + (next_property_++ % kConversionProperties)];
    xcb_delete_property(c_, window_, read_->property);
    xcb_convert_selection(c_, window_, clipboard_, target, read_->property, XCB_CURRENT_TIME);
    xcb_flush(c_);
    worker_.arm(step_, kStepTimeout);
  }

  void finish_read(ClipboardData data) {
    const std::uint64_t id = read_id_;
    read_.reset();
    worker_.disarm(step_);
    notices_.push_back([this, id, data = std::move(data)]() mutable {
      if (id == read_id_) host_->on_read_done(std::move(data));
    });
  }

  void fail_read() { finish_read(ClipboardData{}); }

  void converted(xcb_selection_notify_event_t* n) {
    if (!read_ || n->requestor != window_ || n->selection != clipboard_ || n->target != read_->target) return;
    if (n->property == XCB_NONE) {
      fail_read();
      return;
    }
    if (n->property != read_->property) return;
    const auto r = x11::reply(c_, xcb_get_property_reply,
                              xcb_get_property(c_, 0, window_, read_->property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                               static_cast<std::uint32_t>(read_->cap / 4 + 2)));
    if (!r) {
      fail_read();
      return;
    }
    if (r->type == atoms_[kIncr]) {
      // The owner sends the value in pieces once the property is deleted.
      read_->incr = true;
      xcb_delete_property(c_, window_, read_->property);
      xcb_flush(c_);
      worker_.arm(step_, kStepTimeout);
      return;
    }
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(r.get()));
    xcb_delete_property(c_, window_, read_->property);
    if (r->bytes_after > 0 || length > read_->cap) {
      fail_read();
      return;
    }
    read_->bytes.assign(static_cast<const char*>(xcb_get_property_value(r.get())), length);
    value_complete(r->type, r->format);
  }

  void property_changed(xcb_property_notify_event_t* n) {
    if (n->window == window_ && read_ && read_->incr && n->atom == read_->property &&
        n->state == XCB_PROPERTY_NEW_VALUE) {
      const std::size_t room = read_->cap - read_->bytes.size();
      const auto r = x11::reply(c_, xcb_get_property_reply,
                                xcb_get_property(c_, 1, window_, read_->property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                                 static_cast<std::uint32_t>(room / 4 + 2)));
      if (!r) {
        fail_read();
        return;
      }
      const auto length = static_cast<std::size_t>(xcb_get_property_value_length(r.get()));
      if (r->bytes_after > 0 || length > room) {
        fail_read();  // past the cap: nothing more is taken
        return;
      }
      if (length == 0) {
        value_complete(r->type, r->format);
        return;
      }
      read_->bytes.append(static_cast<const char*>(xcb_get_property_value(r.get())), length);
      worker_.arm(step_, kStepTimeout);
      return;
    }
    if (n->state == XCB_PROPERTY_DELETE) send_next_piece(n->window, n->atom);
  }

  void value_complete(xcb_atom_t type, std::uint8_t format) {
    if (!read_->targets_step && read_->format == ClipboardFormat::UriList && !local_file_uri_list(read_->bytes)) {
      // Not a copy of files: the text beside it, if any.
      read_text_or_nothing();
      return;
    }
    if (!read_->targets_step) {
      ClipboardData data;
      data.ok = true;
      data.format = read_->format;
      data.bytes = std::move(read_->bytes);
      data.manager_owned = read_->manager_owned;
      finish_read(std::move(data));
      return;
    }
    read_->targets_step = false;
    if (format != 32 || (type != atoms_[kAtom] && type != atoms_[kTargets])) {
      fail_read();
      return;
    }
    std::vector<xcb_atom_t>& targets = read_->targets;
    targets.resize(read_->bytes.size() / 4);
    std::memcpy(targets.data(), read_->bytes.data(), targets.size() * 4);
    auto has = [&](Atom a) { return std::find(targets.begin(), targets.end(), atoms_[a]) != targets.end(); };
    const auto& req = read_->request;
    if (!req.files_only && has(kRemoteOrigin)) {
      ClipboardData data;
      data.ok = true;
      data.format = ClipboardFormat::RemoteOrigin;
      data.manager_owned = read_->manager_owned;
      finish_read(std::move(data));
      return;
    }
    // A file manager's copy is always files; a uri-list only when it names
    // local files alone (value_complete).
    if (has(kGnomeFiles)) return convert(atoms_[kGnomeFiles], ClipboardFormat::GnomeFiles, req.list_cap);
    if (has(kUriList)) return convert(atoms_[kUriList], ClipboardFormat::UriList, req.list_cap);
    read_text_or_nothing();
  }

  // Reads the offered text, or ends the read with neither files nor text.
  void read_text_or_nothing() {
    const auto& targets = read_->targets;
    auto has = [&](Atom a) { return std::find(targets.begin(), targets.end(), atoms_[a]) != targets.end(); };
    const auto& req = read_->request;
    if (!req.files_only) {
      if (has(kUtf8String)) return convert(atoms_[kUtf8String], ClipboardFormat::Utf8Text, req.text_cap);
      if (has(kTextPlainUtf8)) return convert(atoms_[kTextPlainUtf8], ClipboardFormat::Utf8Text, req.text_cap);
      if (has(kString)) return convert(atoms_[kString], ClipboardFormat::Latin1Text, req.text_cap);
    }
    ClipboardData data;
    data.ok = true;
    data.manager_owned = read_->manager_owned;
    finish_read(std::move(data));
  }

  // ---- owning ----

  // A server timestamp: the time of a property change on our own window.
  std::optional<xcb_timestamp_t> server_time() {
    xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, atoms_[kTimeProperty], atoms_[kString], 8, 0, nullptr);
    xcb_flush(c_);
    const auto ours = [this](const xcb_generic_event_t& e) {
      const auto& n = reinterpret_cast<const xcb_property_notify_event_t&>(e);
      return (e.response_type & 0x7F) == XCB_PROPERTY_NOTIFY && n.window == window_ && n.atom == atoms_[kTimeProperty];
    };
    const auto event = x11::wait_for_event(c_, std::chrono::steady_clock::now() + kStepTimeout, ours,
                                           [this](x11::Event other) { dispatch(other.get()); });
    if (!event) return std::nullopt;
    return reinterpret_cast<const xcb_property_notify_event_t*>(event.get())->time;
  }

  std::optional<std::uint32_t> take_ownership(Own own) {
    const auto time = server_time();
    if (!time) return std::nullopt;
    own.timestamp = *time;
    own_ = std::move(own);
    xcb_set_selection_owner(c_, window_, clipboard_, *time);
    if (selection_owner(clipboard_) != window_) {
      own_.reset();
      return std::nullopt;
    }
    return sequence();
  }

  static std::optional<std::string> latin1_of(const std::string& utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
      const auto c = static_cast<unsigned char>(utf8[i]);
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
        out.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F)));
      } else {
        return std::nullopt;
      }
    }
    return out;
  }

  void serve(xcb_selection_request_event_t* r) {
    xcb_atom_t property = r->property == XCB_NONE ? r->target : r->property;
    const bool answered = r->selection == clipboard_ && own_ && answer(r->requestor, property, r->target);
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r->time;
    n.requestor = r->requestor;
    n.selection = r->selection;
    n.target = r->target;
    n.property = answered ? property : XCB_NONE;
    xcb_send_event(c_, 0, r->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(c_);
  }

  bool answer(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t target) {
    const Own& o = *own_;
    if (target == atoms_[kTargets]) {
      std::vector<xcb_atom_t> list = {atoms_[kTargets], atoms_[kTimestamp]};
      if (o.files) {
        list.insert(list.end(), {atoms_[kUriList], atoms_[kGnomeFiles], atoms_[kRemoteOrigin]});
      } else {
        list.insert(list.end(), {atoms_[kUtf8String], atoms_[kTextPlainUtf8], atoms_[kText]});
        if (o.latin1) list.push_back(atoms_[kString]);
      }
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_[kAtom], 32,
                          static_cast<std::uint32_t>(list.size()), list.data());
      return true;
    }
    if (target == atoms_[kTimestamp]) {
      const std::uint32_t t = o.timestamp;
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_[kInteger], 32, 1, &t);
      return true;
    }
    const std::string* data = nullptr;
    xcb_atom_t type = target;
    if (o.files) {
      if (target == atoms_[kUriList]) data = &o.uri_list;
      else if (target == atoms_[kGnomeFiles]) data = &o.gnome;
      else if (target == atoms_[kRemoteOrigin]) data = &o.origin;
    } else if (target == atoms_[kUtf8String] || target == atoms_[kTextPlainUtf8] || target == atoms_[kText]) {
      data = &o.text;
      if (target == atoms_[kText]) type = atoms_[kUtf8String];
    } else if (target == atoms_[kString] && o.latin1) {
      data = &*o.latin1;
    }
    if (!data) return false;
    if (data->size() > incr_threshold_) {
      if (requestor != window_) {
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &mask);
      }
      const auto size = static_cast<std::uint32_t>(data->size());
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_[kIncr], 32, 1, &size);
      outgoing_[{requestor, property}] = Outgoing{type, *data, 0, false, std::chrono::steady_clock::now()};
      if (!worker_.armed(sweep_)) worker_.arm(sweep_, kOutgoingSweep, kOutgoingSweep);
      return true;
    }
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                        static_cast<std::uint32_t>(data->size()), data->data());
    return true;
  }

  void send_next_piece(xcb_window_t window, xcb_atom_t property) {
    auto it = outgoing_.find({window, property});
    if (it == outgoing_.end()) return;
    Outgoing& out = it->second;
    if (out.done) {
      outgoing_.erase(it);
      return;
    }
    const std::size_t n = std::min(kIncrChunk, out.data.size() - out.offset);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, property, out.type, 8, static_cast<std::uint32_t>(n),
                        out.data.data() + out.offset);
    out.offset += n;
    out.done = n == 0;  // the empty piece ends the transfer
    out.last = std::chrono::steady_clock::now();
    xcb_flush(c_);
  }

  void expire_outgoing() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(outgoing_, [&](const auto& entry) { return now - entry.second.last > kOutgoingIdle; });
    if (outgoing_.empty()) worker_.disarm(sweep_);
  }

  // Shared with other threads.
  std::thread thread_;
  std::atomic<bool> alive_{false};
  x11::Worker worker_;

  // Thread only.
  ClipboardHost* host_ = nullptr;
  x11::Display display_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t atoms_[kAtomCount] = {};
  xcb_atom_t clipboard_ = XCB_NONE;
  std::uint8_t xfixes_event_ = 0;
  std::size_t incr_threshold_ = 0;
  x11::Worker::Timer retry_ = 0, step_ = 0, resume_ = 0, check_ = 0, sweep_ = 0;
  std::int64_t last_offset_ = 0;
  std::uint32_t sequence_ = 0;
  bool change_noticed_ = false;
  std::deque<std::function<void()>> notices_;
  std::optional<Read> read_;
  std::uint64_t read_id_ = 0;
  unsigned next_property_ = 0;
  std::optional<Own> own_;
  std::map<std::pair<xcb_window_t, xcb_atom_t>, Outgoing> outgoing_;
};

}  // namespace

std::unique_ptr<ClipboardBackend> make_x11_clipboard() { return std::make_unique<X11Clipboard>(); }

}  // namespace platform
