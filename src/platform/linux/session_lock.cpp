#include "platform/linux/session_lock.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/thread_name.hpp"

namespace platform::session_lock {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// How long logind has to answer one call; no answer counts as unreadable.
constexpr int kCallTimeoutMs = 5000;
// While the lock cannot be read, logind is asked again this long after a
// read or a lookup of the session fails.
constexpr guint kAskAgainMs = 2000;

// What logind last said of one property.
enum class Reading : std::uint8_t { Unread, Unreadable, False, True };

Reading read_boolean(GVariant* value) {
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return Reading::Unreadable;
  return g_variant_get_boolean(value) ? Reading::True : Reading::False;
}

// A read of the session's properties: which it was asked for (a read that
// fails leaves those unreadable, unless something newer has been heard of
// them meanwhile), and what had been heard of each when it was asked.
struct Asked {
  bool hint = false, active = false;
  unsigned hint_heard = 0, active_heard = 0;
};

}  // namespace

// Everything the watch thread owns; only that thread runs its handlers.
// Every call on the bus is asynchronous and cancelled when the watch stops.
// Each thing GLib may call back later (a call, the connection being made or
// closed, the signal subscriptions, the re-ask timer) holds a reference, so
// this lives until the last of them has called back, however late; the
// thread serves its context until then.
struct Watch::Bus : std::enable_shared_from_this<Bus> {
  Bus(std::shared_ptr<Published> published_, GMainContext* context_, GCancellable* cancellable_)
      : published(std::move(published_)),
        context(g_main_context_ref(context_)),
        cancellable(G_CANCELLABLE(g_object_ref(cancellable_))) {}
  ~Bus() {
    // Its last reference may go on another thread: the thread waiting for
    // that looks again.
    g_main_context_wakeup(context);
    g_main_context_unref(context);
    g_object_unref(cancellable);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  const std::shared_ptr<Published> published;
  GMainContext* const context;
  GCancellable* const cancellable;
  GDBusConnection* bus = nullptr;
  guint owner_watch = 0;
  guint properties_subscription = 0;
  std::string path;  // this process's session, once found
  // Whether logind is on the bus (after it appeared, until it vanished).
  bool present = false;
  // logind said, before it ever answered, that this process has no session.
  bool nobody_to_ask = false;

  // What is known of one property, and when it was learnt: each thing heard
  // of a property (a value, a value that cannot be read, word that it
  // changed) is numbered, so an answer to a read asked before something newer
  // was heard of it is known to be stale.
  struct Property {
    Reading reading = Reading::Unread;
    unsigned heard = 0;
  };
  Property locked_hint, active;
  unsigned heard = 0;
  void learn(Property& property, Reading reading) {
    property.reading = reading;
    property.heard = ++heard;
  }
  static bool readable(const Property& property) {
    return property.reading == Reading::False || property.reading == Reading::True;
  }

  // What logind's last answer meant; it stands when logind goes away.
  std::optional<State> last_answer;
  // Changes whenever logind comes or goes: replies to an older look are
  // dropped.
  unsigned look = 0;
  // Calls out, whatever look they belong to: each ends within its timeout.
  unsigned calls_in_flight = 0;
  // The next time logind is asked again, while the lock cannot be read.
  GSource* ask_again = nullptr;

  bool stopped() const { return g_cancellable_is_cancelled(cancellable) != FALSE; }

  // User data that keeps this alive until GLib lets go of it.
  gpointer held() { return new std::shared_ptr<Bus>(shared_from_this()); }
  static void let_go(gpointer data) { delete static_cast<std::shared_ptr<Bus>*>(data); }
  static Bus& of(gpointer data) { return **static_cast<std::shared_ptr<Bus>*>(data); }

  // Every handler runs through here: nothing is done once the watch has
  // stopped, and each ends by making sure logind will be asked again if the
  // lock still cannot be read.
  template <typename Handler>
  void handle(Handler handler) {
    if (stopped()) return;
    handler();
    keep_asking();
  }

  // Whether logind must be asked: it is there, it has not said this process
  // has no session, and the session is not found or a property not read.
  bool must_ask() const {
    return present && !nobody_to_ask && (path.empty() || !readable(locked_hint) || !readable(active));
  }
  // While logind must be asked, a re-ask is pending or a call is out; a call
  // out ends (answered, failed or timed out) in a handler that comes back
  // here.
  void keep_asking() {
    if (!must_ask() || calls_in_flight > 0 || ask_again != nullptr) return;
    ask_again = g_timeout_source_new(kAskAgainMs);
    g_source_set_callback(ask_again, &Bus::on_ask_again, held(), &Bus::let_go);
    g_source_attach(ask_again, context);
  }
  // Looks at what is the case when it fires, whatever happened since it was
  // set: asks if logind must be asked and nothing is out (a call out asks
  // again when it ends).
  static gboolean on_ask_again(gpointer data) {
    Bus& self = of(data);
    g_source_unref(self.ask_again);
    self.ask_again = nullptr;
    self.handle([&self] {
      if (self.must_ask() && self.calls_in_flight == 0) self.ask();
    });
    return G_SOURCE_REMOVE;
  }
  void ask() {
    if (path.empty()) return look_for_session();
    read({.hint = !readable(locked_hint), .active = !readable(active)});
  }

  // Unlocked only when both properties were read and say so.
  State reading() const {
    return locked_hint.reading == Reading::False && active.reading == Reading::True ? State::Unlocked
                                                                                     : State::Locked;
  }
  void publish() {
    last_answer = reading();
    published->answered.store(true);
    published->set(*last_answer);
  }
  // Neither property can be told: the answer gave no sign which one it was.
  void unreadable() {
    learn(locked_hint, Reading::Unreadable);
    learn(active, Reading::Unreadable);
    publish();
  }

  // Every property of an a{sv} dictionary that the watch follows.
  template <typename Each>
  static void each_followed(GVariant* properties, Each each) {
    GVariantIter iter;
    const char* name = nullptr;
    GVariant* value = nullptr;
    g_variant_iter_init(&iter, properties);
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
      if (std::strcmp(name, "LockedHint") == 0) each(true, read_boolean(value));
      else if (std::strcmp(name, "Active") == 0) each(false, read_boolean(value));
      g_variant_unref(value);
    }
  }

  // One call to logind; `done` gets its reply or error on this thread, unless
  // the watch stopped or logind came or went meanwhile.
  using Done = void (Bus::*)(GVariant* reply, const GError* error, const Asked& asked);
  struct Call {
    std::shared_ptr<Bus> bus;
    unsigned look;
    Done done;
    Asked asked;
  };
  void call(const char* object, const char* interface, const char* method, GVariant* args, const char* reply_type,
            Done done, Asked asked = {}) {
    ++calls_in_flight;
    g_dbus_connection_call(bus, kLogind, object, interface, method, args, G_VARIANT_TYPE(reply_type),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancellable, &Bus::on_reply,
                           new Call{shared_from_this(), look, done, asked});
  }
  static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Call> call(static_cast<Call*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    Bus& self = *call->bus;
    --self.calls_in_flight;
    // A reply to an older look is dropped, but its end is looked at too.
    self.handle([&] {
      if (call->look == self.look) (self.*call->done)(reply, error, call->asked);
    });
    if (reply != nullptr) g_variant_unref(reply);
    if (error != nullptr) g_error_free(error);
  }

  // This process's session, or the one logind names "auto" for it.
  void look_for_session() {
    call(kManagerPath, kManagerInterface, "GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(getpid())),
         "(o)", &Bus::on_session);
  }
  void on_session(GVariant* reply, const GError*, const Asked&) {
    if (reply != nullptr) return found(reply);
    call("/org/freedesktop/login1/session/auto", kProperties, "Get", g_variant_new("(ss)", kSessionInterface, "Id"),
         "(v)", &Bus::on_auto_id);
  }
  void on_auto_id(GVariant* reply, const GError* error, const Asked&) {
    if (reply == nullptr) return not_found(error);
    GVariant* id = nullptr;
    g_variant_get(reply, "(v)", &id);
    if (g_variant_is_of_type(id, G_VARIANT_TYPE_STRING))
      call(kManagerPath, kManagerInterface, "GetSession", g_variant_new("(s)", g_variant_get_string(id, nullptr)),
           "(o)", &Bus::on_auto_session);
    else
      unreadable();
    g_variant_unref(id);
  }
  void on_auto_session(GVariant* reply, const GError* error, const Asked&) {
    if (reply == nullptr) return not_found(error);
    found(reply);
  }
  void found(GVariant* reply) {
    const char* object = nullptr;
    g_variant_get(reply, "(&o)", &object);
    path = object;
    read({.hint = true, .active = true});
  }
  // No session of ours: when logind itself says so before it ever answered,
  // there is nobody to ask; a logind that does not answer in time, or one
  // that answered before and now cannot say, cannot be read (and is asked
  // again).
  void not_found(const GError* error) {
    const bool refused = error != nullptr && g_dbus_error_is_remote_error(error) &&
                         !g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
    if (refused && !last_answer) {
      nobody_to_ask = true;
      published->set(State::Unknown);
    } else {
      unreadable();
    }
  }

  void read(Asked asked) {
    asked.hint_heard = locked_hint.heard;
    asked.active_heard = active.heard;
    call(path.c_str(), kProperties, "GetAll", g_variant_new("(s)", kSessionInterface), "(a{sv})", &Bus::on_all,
         asked);
  }
  void on_all(GVariant* reply, const GError*, const Asked& asked) {
    // What the read says of each property: a property it was asked for and
    // leaves out, or a read that fails, cannot be read.
    std::optional<Reading> hint, is_active;
    if (asked.hint) hint = Reading::Unreadable;
    if (asked.active) is_active = Reading::Unreadable;
    if (reply != nullptr) {
      GVariant* all = nullptr;
      g_variant_get(reply, "(@a{sv})", &all);
      each_followed(all, [&](bool is_hint, Reading value) { (is_hint ? hint : is_active) = value; });
      g_variant_unref(all);
    }
    // Only news: an answer to a read that something newer has overtaken
    // changes nothing.
    if (hint && locked_hint.heard == asked.hint_heard) learn(locked_hint, *hint);
    if (is_active && active.heard == asked.active_heard) learn(active, *is_active);
    publish();
  }

  static void on_properties(GDBusConnection*, const char*, const char* object_path, const char*, const char*,
                            GVariant* parameters, gpointer data) {
    Bus& self = of(data);
    self.handle([&] { self.properties_changed(object_path, parameters); });
  }
  void properties_changed(const char* object_path, GVariant* parameters) {
    if (path.empty() || path != object_path) return;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
      // A change that cannot be read says nothing of either property (their
      // earlier values included): locked until logind is asked again.
      unreadable();
      read({.hint = true, .active = true});
      return;
    }
    const char* interface = nullptr;
    GVariant* changed = nullptr;
    GVariant* invalidated = nullptr;
    g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, &invalidated);
    if (std::strcmp(interface, kSessionInterface) == 0) {
      each_followed(changed,
                    [this](bool is_hint, Reading value) { learn(is_hint ? locked_hint : active, value); });
      // A property logind says changed without its value is unknown (so
      // locked) until it is read again.
      Asked reread;
      GVariantIter iter;
      const char* name = nullptr;
      g_variant_iter_init(&iter, invalidated);
      while (g_variant_iter_next(&iter, "&s", &name)) {
        if (std::strcmp(name, "LockedHint") == 0) {
          learn(locked_hint, Reading::Unread);
          reread.hint = true;
        } else if (std::strcmp(name, "Active") == 0) {
          learn(active, Reading::Unread);
          reread.active = true;
        }
      }
      publish();
      if (reread.hint || reread.active) read(reread);
    }
    g_variant_unref(changed);
    g_variant_unref(invalidated);
  }

  // logind came (or came back): nothing it said before counts until it has
  // answered again.
  static void on_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
    Bus& self = of(data);
    self.handle([&self] {
      ++self.look;
      self.present = true;
      self.nobody_to_ask = false;
      self.path.clear();
      self.learn(self.locked_hint, Reading::Unread);
      self.learn(self.active, Reading::Unread);
      self.published->set(State::Pending);
      self.published->settle();
      self.look_for_session();
    });
  }

  // logind went: nothing is asked until it comes back.
  static void on_vanished(GDBusConnection*, const char*, gpointer data) {
    Bus& self = of(data);
    self.handle([&self] {
      ++self.look;
      self.present = false;
      self.path.clear();
      // Its last word stands; without one, there is nobody to ask.
      self.published->set(self.last_answer.value_or(State::Unknown));
      self.published->settle();
    });
  }

  // A private connection: the shared one ends the process when the bus goes
  // away. Made asynchronously, like every call after it, so the thread is
  // free to stop at any time.
  void connect() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (address == nullptr) {
      published->set(State::Unknown);
      published->settle();
      return;
    }
    g_dbus_connection_new_for_address(address,
                                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, cancellable, &Bus::on_connected, held());
    g_free(address);
  }
  static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
    const std::shared_ptr<Bus> self(std::move(*static_cast<std::shared_ptr<Bus>*>(data)));
    let_go(data);
    GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, nullptr);
    if (self->stopped()) {
      if (connection != nullptr) g_object_unref(connection);
      return;
    }
    self->handle([&] { self->connected(connection); });
  }
  void connected(GDBusConnection* connection) {
    if (connection == nullptr) {
      published->set(State::Unknown);
      published->settle();
      return;
    }
    bus = connection;
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    properties_subscription = g_dbus_connection_signal_subscribe(
        bus, kLogind, kProperties, "PropertiesChanged", nullptr, kSessionInterface, G_DBUS_SIGNAL_FLAGS_NONE,
        &Bus::on_properties, held(), &Bus::let_go);
    owner_watch = g_bus_watch_name_on_connection(bus, kLogind, G_BUS_NAME_WATCHER_FLAGS_NONE, &Bus::on_appeared,
                                                 &Bus::on_vanished, held(), &Bus::let_go);
  }

  // At stop: lets go of what would call back later on its own; the calls
  // still out are cancelled already and call back soon.
  void stop() {
    if (ask_again != nullptr) {
      g_source_destroy(ask_again);
      g_source_unref(ask_again);
      ask_again = nullptr;
    }
    if (bus == nullptr) return;
    if (owner_watch != 0) g_bus_unwatch_name(owner_watch);
    if (properties_subscription != 0) g_dbus_connection_signal_unsubscribe(bus, properties_subscription);
    // Closed without waiting: GLib's D-Bus worker finishes the close and
    // calls back.
    g_dbus_connection_close(
        bus, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          g_dbus_connection_close_finish(G_DBUS_CONNECTION(source), result, nullptr);
          let_go(data);
        },
        held());
    g_object_unref(bus);
    bus = nullptr;
  }

  // The watch thread: serves the context until the watch stops, then until
  // every call and subscription it made has called back (the watch may be
  // gone by then), and ends with the state freed.
  static void run(std::shared_ptr<Bus> self) {
    name_this_thread("sorn-lock-watch");
    GMainContext* const context = g_main_context_ref(self->context);
    g_main_context_push_thread_default(context);
    self->connect();
    while (!self->stopped()) g_main_context_iteration(context, TRUE);
    self->stop();
    const std::weak_ptr<Bus> left = self;
    self.reset();
    while (!left.expired()) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
};

std::shared_ptr<Watch> Watch::shared() {
  static std::mutex mutex;
  static std::weak_ptr<Watch> current;
  std::lock_guard lock(mutex);
  if (auto watch = current.lock()) return watch;
  auto watch = std::make_shared<Watch>();
  current = watch;
  return watch;
}

Watch::Watch()
    : published_(std::make_shared<Published>()), context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
  std::thread(&Bus::run, std::make_shared<Bus>(published_, context_, cancellable_)).detach();
}

Watch::~Watch() {
  // Ends every call still out, whether logind answers or not, and the
  // thread's wait for news; the thread is not waited for.
  g_cancellable_cancel(cancellable_);
  g_main_context_wakeup(context_);
  g_object_unref(cancellable_);
  g_main_context_unref(context_);
}

void Watch::Published::settle() {
  {
    std::lock_guard lock(mutex);
    settled = true;
  }
  settled_cv.notify_all();
}

bool Watch::settled() const {
  std::lock_guard lock(published_->mutex);
  return published_->settled;
}

void Watch::wait_settled() const {
  std::unique_lock lock(published_->mutex);
  published_->settled_cv.wait_until(lock, started_ + std::chrono::seconds(1), [this] { return published_->settled; });
}

void Watch::Published::set(State next) {
  if (state.exchange(next) == next) return;
  // Held while the listeners run, so a subscription that ends has none
  // running after it.
  std::lock_guard lock(mutex);
  for (const auto& [id, listener] : listeners) listener(next);
}

Watch::Subscription::~Subscription() {
  std::lock_guard lock(watch_->published_->mutex);
  std::erase_if(watch_->published_->listeners, [this](const auto& entry) { return entry.first == id_; });
}

std::unique_ptr<Watch::Subscription> Watch::subscribe(std::shared_ptr<Watch> watch,
                                                      std::function<void(State)> changed) {
  std::size_t id = 0;
  {
    std::lock_guard lock(watch->published_->mutex);
    id = watch->published_->next_id++;
    watch->published_->listeners.emplace_back(id, std::move(changed));
  }
  return std::make_unique<Subscription>(std::move(watch), id);
}

}  // namespace platform::session_lock
