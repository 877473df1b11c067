#include <boost/asio/ip/address_v4.hpp>

#include "application/state.hpp"
#include "database/settings.hpp"
#include "database/trusted_devices.hpp"

namespace application {
namespace {

using protocol::Action;
using protocol::Body;
using protocol::DeviceState;

constexpr std::uint8_t kOk = status::kSuccess;
constexpr std::uint8_t kState = static_cast<std::uint8_t>(UserErrorKind::State);
constexpr auto kDialLimit = std::chrono::seconds(10);

std::uint8_t byte_of(const VoidResult& r) { return status::from_result(r); }

// Runs one store operation. Callers name the operation first: g++ 12 destroys
// a temporary with a non-trivial destructor (a closure holding a string)
// twice when it is part of a co_await expression.
template <class F>
runtime::Task<std::uint8_t> save(ControllerState& state, F operation) {
  const auto result = co_await state.database->call(std::move(operation));
  co_return byte_of(result);
}

boost::asio::ip::address ip_address_of(const SocketAddressV4& a) {
  return boost::asio::ip::address_v4(a.octets);
}

runtime::Task<std::uint8_t> connect_address(ControllerState& state, const std::string& text) {
  const auto locals = state.services->lan_addresses();
  if (!locals) co_return status::from_kind(locals.error());
  const auto address = parse_peer_address(text, *locals);
  if (!address) co_return status::from_kind(address.error());
  if (state.children.size() >= MAX_CHILD_TASKS) co_return kState;
  if (find_active_peer_by_address(state.peers, ip_address_of(*address))) co_return kState;
  // The dial gives up when the program stops, so a stop request is never
  // held back by an unanswering address.
  auto stream = co_await state.services->dial(*address, kDialLimit, state.root_token);
  if (!stream) co_return status::from_kind(UserErrorKind::Network);
  const auto ip = ip_address_of(*address);
  for (auto& [id, peer] : state.peers) {
    if (peer.view.state == DeviceState::Blocked) continue;
    const bool same_ip = peer.last_ip && *peer.last_ip == ip;
    const bool same_endpoint = peer.endpoint && peer.endpoint->address == *address;
    if (same_ip || same_endpoint) peer.closed_by_user = false;
  }
  start_session_on_stream(state, std::move(*stream), true);
  co_return kOk;
}

std::uint8_t approve(ControllerState& state, const Action::Approve& a) {
  Peer* peer = state.find_peer(a.id);
  if (!peer || !peer->view.generation || *peer->view.generation != a.generation || !peer->view.pairing_code ||
      *peer->view.pairing_code != a.code || !peer->session_commands)
    return kState;
  if (!peer->session_commands->try_send(SessionCommand{SessionCommand::Approve{a.code}})) return kState;
  peer->view.approved = true;
  return kOk;
}

std::uint8_t deny(ControllerState& state, const Action::Deny& a) {
  Peer* peer = state.find_peer(a.id);
  if (!peer || !peer->view.generation || *peer->view.generation != a.generation) return kState;
  if (peer->session_commands) (void)peer->session_commands->try_send(SessionCommand{SessionCommand::Deny{}});
  peer->closed_by_user = true;
  return kOk;
}

bool is_incoming_peer(const ControllerState& state, const std::string& id) {
  return state.incoming_from && state.incoming_from->first == id;
}

std::uint8_t disconnect(ControllerState& state, const std::string& id) {
  if (is_incoming_peer(state, id)) cancel_transfers(state);
  Peer* peer = state.find_peer(id);
  if (!peer) return kState;
  mark_peer_offline(*peer);
  peer->closed_by_user = true;
  if (state.ui.input.target && *state.ui.input.target == id) end_remote_control(state);
  return kOk;
}

runtime::Task<std::uint8_t> forget_or_block(ControllerState& state, const std::string& id, bool block) {
  if (is_incoming_peer(state, id)) cancel_transfers(state);
  Peer* peer = state.find_peer(id);
  if (!peer || (block && !peer->view.trusted)) co_return kState;
  mark_peer_offline(*peer);
  peer->closed_by_user = true;
  auto operation = [id, block](database::Connection& c) { return database::block_or_forget_device(c, id, block); };
  const std::uint8_t saved = co_await save(state, std::move(operation));
  if (saved != kOk) co_return saved;
  peer = state.find_peer(id);
  if (peer) {
    if (block) {
      peer->view.state = DeviceState::Blocked;
    } else {
      peer->view.trusted = false;
      const bool recent = peer->endpoint && state.now() - peer->last_seen < std::chrono::seconds(15);
      peer->view.state = recent ? DeviceState::Discovered : DeviceState::Offline;
    }
  }
  if (state.ui.input.target && *state.ui.input.target == id) {
    if (co_await state.input->start(false, protocol::ScreenSide::Right))
      co_return status::from_kind(UserErrorKind::Permission);
    end_remote_control(state);
    state.ui.input.enabled = false;
    state.ui.input.target.reset();
    const protocol::InputPreferences prefs = state.ui.input;
    auto store_prefs = [prefs](database::Connection& c) { return database::save_input_preferences(c, prefs); };
    const std::uint8_t r = co_await save(state, std::move(store_prefs));
    if (r != kOk) co_return r;
  }
  co_return kOk;
}

runtime::Task<std::uint8_t> sync(ControllerState& state, bool enabled) {
  const std::uint8_t saved =
      co_await save(state, [enabled](database::Connection& c) { return database::save_clipboard_sync(c, enabled); });
  if (saved != kOk) co_return saved;
  state.ui.enabled = enabled;
  if (enabled) co_return kOk;
  cancel_transfers(state);
  const std::uint8_t off = co_await clipboard::request_set_enabled(*state.clipboard, false);
  if (off != kOk) co_return off;
  state.sync_active = false;
  if (!state.ui.input.enabled)
    for (auto& [id, peer] : state.peers) mark_peer_offline(peer);
  co_return kOk;
}

runtime::Task<std::uint8_t> input_action(ControllerState& state, const Action::Input& a) {
  const auto side = parse_screen_side(a.side);
  const auto feel = protocol::parse_crossing_feel(a.feel);
  if (!side || !feel) co_return kState;
  Peer* peer = state.find_peer(a.id);
  if (!peer || !peer->view.trusted) co_return kState;
  if (a.enabled && peer->view.state == DeviceState::Connected && !peer->view.input_capable) co_return kState;
  const protocol::InputPreferences old = state.ui.input;
  if (old.enabled && old.target && !(a.enabled && *old.target == a.id && old.side == a.side))
    send_or_drop_peer(state, *old.target, Body{Body::InputPause{}});
  state.input->feel.send_replace(*feel);
  if (co_await state.input->start(a.enabled, *side)) co_return status::from_kind(UserErrorKind::Permission);
  protocol::InputPreferences next;
  next.enabled = a.enabled;
  next.target = a.id;
  next.side = a.side;
  next.feel = a.feel;
  auto operation = [next](database::Connection& c) { return database::save_input_preferences(c, next); };
  const std::uint8_t saved = co_await save(state, std::move(operation));
  if (saved != kOk) {
    state.input->feel.send_replace(crossing_feel_from_name(old.feel));
    const auto old_side = parse_screen_side(old.side);
    (void)co_await state.input->start(old.enabled && old_side.has_value(),
                                      old_side.value_or(protocol::ScreenSide::Right));
    co_return saved;
  }
  state.ui.input = next;
  if (!a.enabled) end_remote_control(state);
  co_return kOk;
}

runtime::Task<std::uint8_t> effects(ControllerState& state, const protocol::EffectsPreferences& p) {
  if (!p.follow_system) co_return kState;
  const std::uint8_t saved =
      co_await save(state, [p](database::Connection& c) { return database::save_crossing_effects(c, p); });
  if (saved != kOk) co_return saved;
  state.effects->set_effect_settings(effect_settings_word(p));
  state.ui.effects = p;
  co_return kOk;
}

runtime::Task<std::uint8_t> settings(ControllerState& state, const protocol::Settings& next) {
  const bool login_changes = next.start_with_windows != state.ui.settings.start_with_windows;
  if (login_changes) {
    const auto r = state.services->autostart->set_start_at_login(next.start_with_windows);
    if (!r) co_return status::from_kind(r.error());
  }
  auto operation = [next](database::Connection& c) { return database::save_desktop_preferences(c, next); };
  const std::uint8_t saved = co_await save(state, std::move(operation));
  if (saved != kOk) {
    if (login_changes) (void)state.services->autostart->set_start_at_login(state.ui.settings.start_with_windows);
    co_return saved;
  }
  state.ui.settings = next;
  co_return kOk;
}

runtime::Task<std::uint8_t> language(ControllerState& state, const std::string& tag) {
  auto operation = [tag](database::Connection& c) { return database::save_interface_language(c, tag); };
  const std::uint8_t saved = co_await save(state, std::move(operation));
  if (saved != kOk) co_return saved;
  state.ui.language = tag;
  co_return kOk;
}

// One handler per kind of action, chosen by an exhaustive visit: a new kind of
// action does not compile until it has its handler here.
runtime::Task<std::uint8_t> handle(ControllerState& state, const Action::ConnectAddress& a) {
  co_return co_await connect_address(state, a.address);
}
runtime::Task<std::uint8_t> handle(ControllerState& state, const Action::Connect& a) {
  co_return connect_peer(state, a.id);
}
runtime::Task<std::uint8_t> handle(ControllerState& state, const Action::Approve& a) { co_return approve(state, a); }
runtime::Task<std::uint8_t> handle(ControllerState& state, const Action::Deny& a) { co_return deny(state, a); }
runtime::Task<std::uint8_t> handle(ControllerState& state, const Action::Disconnect& a) {
  co_return disconnect(state, a.id);
}
runtime::Task<std::uint8_t> handle(ControllerState& state, const Action::Forget& a) {
  co_return co_await forget_or_block(state, a.id, false);
}
runtime::Task<std::uint8_t> handle(ControllerState& state, const Action::Block& a) {
  co_return co_await forget_or_block(state, a.id, true);
}
runtime::Task<std::uint8_t> handle(ControllerState& state, const Action::Sync& a) {
  co_return co_await sync(state, a.enabled);
}
runtime::Task<std::uint8_t> handle(ControllerState& state, const Action::Input& a) {
  co_return co_await input_action(state, a);
}
runtime::Task<std::uint8_t> handle(ControllerState& state, const Action::Effects& a) {
  co_return co_await effects(state, a.preferences);
}
runtime::Task<std::uint8_t> handle(ControllerState& state, const Action::Settings& a) {
  co_return co_await settings(state, a.settings);
}
runtime::Task<std::uint8_t> handle(ControllerState& state, const Action::Language& a) {
  co_return co_await language(state, a.language);
}

}  // namespace

runtime::Task<std::uint8_t> apply_action(ControllerState& state, const protocol::Action& action) {
  const bool is_language = action.is<Action::Language>();
  if (!is_language) state.ui.notice.reset();
  auto handler = std::visit([&](const auto& a) { return handle(state, a); }, action.value);
  const std::uint8_t outcome = co_await std::move(handler);
  if (outcome != kOk) state.ui.notice = std::string(user_error_message(failure_kind(outcome, action.tag())));
  co_return outcome;
}

}  // namespace application
