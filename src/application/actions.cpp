// The user's actions: each is served to its end by the components it
// concerns, and its outcome byte goes back to the one who asked.
#include "application/controller.hpp"
#include "database/settings.hpp"
#include "database/trusted_devices.hpp"

namespace application {
namespace {

using protocol::Action;

// Outcome bytes returned to the caller: kOk for success, and kState for a State user error.
constexpr std::uint8_t kOk = status::kSuccess;
constexpr std::uint8_t kState = status::from_kind(UserErrorKind::State);

// Runs one store operation. Callers name the operation first
// (runtime/await_safety.hpp).
template <class F>
runtime::Task<std::uint8_t> save(Controller& c, F operation) {
  // Any store result is turned into one outcome byte, success or the failure's kind, so every
  // handler reports failures the same way.
  const auto result = co_await c.context.database->call(std::move(operation));
  co_return status::from_result(result);
}

// Cancels an incoming transfer from this peer before closing, and does so even when close then
// reports the peer unknown and kState is returned. Remote control ends only if the closed peer was
// its target.
std::uint8_t disconnect(Controller& c, const std::string& id) {
  if (c.transfers.is_incoming_from(id)) c.transfers.cancel();
  if (!c.peers.close(id)) return kState;
  if (c.input.is_target(id)) c.input.end_remote_control();
  return kOk;
}

// Forgetting works on any known peer, but blocking needs one already trusted; an unknown peer, or
// a block of an untrusted one, gets kState. The session is closed before the store write. If the
// write fails, its byte is returned and peers.forgotten is never called. When the peer was the
// input target, the outcome of target_removed becomes the action's outcome.
runtime::Task<std::uint8_t> forget_or_block(Controller& c, const std::string& id, bool block) {
  if (c.transfers.is_incoming_from(id)) c.transfers.cancel();
  const Peer* peer = c.peers.find(id);
  if (!peer || (block && !peer->view.trusted)) co_return kState;
  c.peers.close(id);
  auto operation = [id, block](database::Connection& connection) {
    return database::block_or_forget_device(connection, id, block);
  };
  const std::uint8_t saved = co_await save(c, std::move(operation));
  if (saved != kOk) co_return saved;
  c.peers.forgotten(id, block);
  if (c.input.is_target(id)) co_return co_await c.input.target_removed();
  co_return kOk;
}

// The preference is stored first and any failure ends here. Enabling stops after the store.
// Disabling cancels transfers and stops the clipboard worker, and when input sharing is also off,
// every peer is marked offline.
runtime::Task<std::uint8_t> sync(Controller& c, bool enabled) {
  const std::uint8_t saved = co_await c.clipboard.store_enabled(enabled);
  if (saved != kOk) co_return saved;
  if (enabled) co_return kOk;
  c.transfers.cancel();
  const std::uint8_t off = co_await c.clipboard.stop_syncing();
  if (off != kOk) co_return off;
  if (!c.input.preferences().enabled) c.peers.mark_all_offline();
  co_return kOk;
}

// The login item changes only when the flag differs from the current settings. If the store write
// then fails, the old flag is put back, ignoring that call's result, and the in-memory settings
// stay unchanged. Settings change only after both steps succeed.
runtime::Task<std::uint8_t> settings(Controller& c, const protocol::Settings& next) {
  auto& autostart = *c.context.services->autostart;
  const bool login_changes = next.start_with_windows != c.preferences.settings.start_with_windows;
  if (login_changes) {
    const auto r = autostart.set_start_at_login(next.start_with_windows);
    if (!r) co_return status::from_kind(r.error());
  }
  auto operation = [next](database::Connection& connection) {
    return database::save_desktop_preferences(connection, next);
  };
  const std::uint8_t saved = co_await save(c, std::move(operation));
  if (saved != kOk) {
    if (login_changes) (void)autostart.set_start_at_login(c.preferences.settings.start_with_windows);
    co_return saved;
  }
  c.preferences.settings = next;
  co_return kOk;
}

// The store write comes first; the in-memory language changes only if it succeeds.
runtime::Task<std::uint8_t> language(Controller& c, const std::string& tag) {
  auto operation = [tag](database::Connection& connection) {
    return database::save_interface_language(connection, tag);
  };
  const std::uint8_t saved = co_await save(c, std::move(operation));
  if (saved != kOk) co_return saved;
  c.preferences.language = tag;
  co_return kOk;
}

// One handler per kind of action, chosen by an exhaustive visit: a new kind of
// action does not compile until it has its handler here.
runtime::Task<std::uint8_t> handle(Controller& c, const Action::ConnectAddress& a) {
  co_return co_await c.peers.connect_address(a.address);
}
// Synchronous peer calls return their byte directly, wrapped in a task so every overload has the
// same type for the visit.
runtime::Task<std::uint8_t> handle(Controller& c, const Action::Connect& a) { co_return c.peers.connect(a.id); }
runtime::Task<std::uint8_t> handle(Controller& c, const Action::Approve& a) { co_return c.peers.approve(a); }
runtime::Task<std::uint8_t> handle(Controller& c, const Action::Deny& a) { co_return c.peers.deny(a); }
runtime::Task<std::uint8_t> handle(Controller& c, const Action::Disconnect& a) { co_return disconnect(c, a.id); }
runtime::Task<std::uint8_t> handle(Controller& c, const Action::Forget& a) {
  co_return co_await forget_or_block(c, a.id, false);
}
runtime::Task<std::uint8_t> handle(Controller& c, const Action::Block& a) {
  co_return co_await forget_or_block(c, a.id, true);
}
runtime::Task<std::uint8_t> handle(Controller& c, const Action::Sync& a) { co_return co_await sync(c, a.enabled); }
runtime::Task<std::uint8_t> handle(Controller& c, const Action::Input& a) {
  co_return co_await c.input.set_preferences(a);
}
runtime::Task<std::uint8_t> handle(Controller& c, const Action::Effects& a) {
  co_return co_await c.input.set_effects(a.preferences);
}
runtime::Task<std::uint8_t> handle(Controller& c, const Action::Settings& a) {
  co_return co_await settings(c, a.settings);
}
runtime::Task<std::uint8_t> handle(Controller& c, const Action::Language& a) {
  co_return co_await language(c, a.language);
}

}  // namespace

// action is held by reference across awaits, and the handlers take their alternative by reference
// into action.value. The caller must keep action alive until this task completes.
runtime::Task<std::uint8_t> apply_action(Controller& c, const protocol::Action& action) {
  // Any action except a language change clears the current notice first. A failed action then
  // replaces it with a message built from its outcome byte and the action's tag.
  if (!action.is<Action::Language>()) c.board.clear_notice();
  // The visit only creates the handler's task; nothing runs until it is awaited on the next line.
  auto handler = std::visit([&](const auto& a) { return handle(c, a); }, action.value);
  const std::uint8_t outcome = co_await std::move(handler);
  if (outcome != kOk) c.board.notice(user_error_message(failure_kind(outcome, action.tag())));
  co_return outcome;
}

}  // namespace application
