/*
 * Moves clipboard texts and keyboard-and-mouse input between this controller and its peers, all
 * through the shared ControllerState. A copied text is queued to every connected peer, and its
 * event id is held in that peer's pending_acks until receive_clipboard_ack clears it. A received
 * text is written through the clipboard worker, remembered in applied_ids and acknowledged.
 * Outbound input goes only to the input target, while incoming input is replayed through the
 * injector or refused with an input pause.
 */
#include <chrono>

#include "application/fingerprint.hpp"
#include "application/state.hpp"
#include "network/secure.hpp"
#include "protocol/envelope.hpp"
#include "protocol/rules.hpp"

namespace application {
namespace {

using protocol::Body;
using protocol::DeviceState;

// One attempt to write a received text: 255 written, 4 busy (try again), any
// other value a failure.
runtime::Task<std::uint8_t> write_text_once(clipboard::ClipboardWorker& worker, const std::string& event_id,
                                            const std::string& text) {
  // The worker answers on tx; a submit that fails or a reply channel closed without a value both
  // count as a State failure.
  auto tx_and_rx = runtime::oneshot<std::uint8_t>();
  auto& tx = tx_and_rx.first;
  auto& rx = tx_and_rx.second;
  // Built as a named value: see the note on aggregates in co_await
  // expressions in the clipboard requests.
  clipboard::ClipboardCommand command{clipboard::ClipboardCommand::WriteText{event_id, text, std::move(tx)}};
  auto sent = co_await worker.submit(std::move(command));
  if (!sent) co_return status::from_kind(UserErrorKind::State);
  auto reply = co_await rx.recv();
  if (!reply) co_return status::from_kind(UserErrorKind::State);
  co_return *reply;
}

}  // namespace

void send_clipboard_text(ControllerState& state, std::string event_id, std::string text) {
  // Transfers are cancelled before the enabled check, so even a copy that is not sent ends them.
  cancel_transfers(state);
  if (!state.ui.enabled) return;
  std::string hash = protocol::sha256_hex(text);
  const Body body{Body::Clipboard{event_id, std::move(text), std::move(hash)}};
  // A text whose envelope is larger than one encrypted message can carry
  // would end every session that tried to send it: send it to nobody and say
  // why, as for a copy that could not be read.
  if (protocol::max_serialized_envelope_size(state.identity->device_id, body) > network::secure::MAX_PLAINTEXT) {
    state.ui.notice = std::string(notices::kClipboardUnreadable);
    return;
  }
  // A peer whose pending acks have reached MAX_PENDING_ACKS, that has no session queue, or whose
  // queue refuses the body is marked offline instead of being waited for, and the fell-behind
  // notice is shown.
  for (auto& [id, peer] : state.peers) {
    if (peer.view.state != DeviceState::Connected) continue;
    if (peer.pending_acks.size() < MAX_PENDING_ACKS && peer.session_commands &&
        peer.session_commands->try_send(SessionCommand{SessionCommand::Send{body.clone()}})) {
      peer.pending_acks.insert(event_id);
      continue;
    }
    mark_peer_offline(peer);
    state.ui.notice = std::string(notices::kFellBehind);
  }
}

runtime::Task<void> receive_clipboard_text(ControllerState& state, std::string peer_id, std::string generation,
                                           std::string event_id, std::string text) {
  if (!state.ui.enabled) co_return;
  if (!is_current_session(state.find_peer(peer_id), generation)) co_return;
  cancel_transfers(state);
  // A repeated event id is not written again but is still acknowledged below, so the sender can
  // clear it from its pending acks.
  if (!state.applied_ids.contains(event_id)) {
    bool written = false;
    if (text.size() <= clipboard::MAX_CLIPBOARD_TEXT_BYTES && text.find('\0') == std::string::npos &&
        state.clipboard) {
      using std::chrono::milliseconds;
      // Up to four attempts, the last three after 25, 50 and 100 ms, so 175 ms of waiting in all;
      // only a Permission-kind reply is retried, and any other reply ends the loop.
      for (const auto wait : {milliseconds(0), milliseconds(25), milliseconds(50), milliseconds(100)}) {
        if (wait.count() > 0) co_await runtime::sleep_for(state.clock(), wait);
        const std::uint8_t reply = co_await write_text_once(*state.clipboard, event_id, text);
        if (reply == status::kSuccess) {
          written = true;
          break;
        }
        if (reply != status::from_kind(UserErrorKind::Permission)) break;
      }
    }
    // An unwritten text gets no ack, so it stays pending at the sender.
    if (!written) {
      state.ui.notice = std::string(notices::kClipboardBusy);
      co_return;
    }
    state.applied_ids.insert(event_id);
    ++state.ui.received;
  }
  Peer* peer = state.find_peer(peer_id);
  if (peer && peer->session_commands)
    (void)peer->session_commands->try_send(SessionCommand{SessionCommand::Send{Body{Body::Ack{event_id}}}});
}

void receive_clipboard_ack(ControllerState& state, const std::string& peer_id, const std::string& generation,
                           const std::string& event_id) {
  Peer* peer = state.find_peer(peer_id);
  // Acks from another session are ignored, and a duplicate ack finds nothing to erase, so sent
  // counts each event once.
  if (!peer || !peer->view.generation || *peer->view.generation != generation) return;
  if (peer->pending_acks.erase(event_id) > 0) ++state.ui.sent;
}

void forward_input(ControllerState& state, input::controller::OutboundInput message,
                   runtime::WatchReceiver<std::uint64_t>& crossing_ended) {
  auto& sharing = *state.input;
  // A value not yet seen on the watch means a crossing ended here, so the target hears
  // input.return before this message is checked.
  if (crossing_ended.has_changed() && !crossing_ended.is_closed()) {
    crossing_ended.mark_seen();
    if (state.ui.input.target) send_or_drop_peer(state, *state.ui.input.target, Body{Body::InputReturn{}});
  }
  if (!sharing.check_outbound(message)) return;
  if (!state.ui.input.target) {
    sharing.set_target_ready(false);
    return;
  }
  const std::string target = *state.ui.input.target;
  Peer* peer = state.find_peer(target);
  if (peer && peer->view.state == DeviceState::Connected && peer->view.input_capable && peer->session_commands &&
      peer->session_commands->try_send(SessionCommand{SessionCommand::Send{std::move(message.body)}}))
    return;
  // A failed send marks the peer offline, tells capture that the target is not ready, and sends a
  // return notice that is not from the peer, with fingerprint 0.
  if (peer) mark_peer_offline(*peer);
  sharing.set_target_ready(false);
  sharing.advance_generation();
  sharing.returns.send(input::controller::ReturnNotice{false, 0});
}

void end_remote_control(ControllerState& state) {
  state.effects->cancel_effects();
  if (state.injector) {
    (void)platform::release_all_input(*state.injector);
    state.injector->set_active(false);
  }
  if (state.input) {
    state.input->advance_generation();
    state.input->returns.send(input::controller::ReturnNotice{false, 0});
  }
}

void handle_incoming_input(ControllerState& state, const std::string& peer_id, const std::string& generation,
                           const std::string& message_id, const protocol::Body& body) {
  Peer* peer = state.find_peer(peer_id);
  if (!is_current_session(peer, generation)) return;
  const bool is_return = body.is<Body::InputReturn>();
  const bool is_pause = body.is<Body::InputPause>();
  const auto& prefs = state.ui.input;
  const bool is_target = prefs.target && *prefs.target == peer_id;
  // Input from a peer that is not the enabled target ends any control it had and is refused with a
  // pause, but a return or pause is never answered, so two refusing sides do not loop.
  if (!(prefs.enabled && is_target)) {
    if (is_target) end_remote_control(state);
    if (!is_return && !is_pause) send_or_drop_peer(state, peer_id, Body{Body::InputPause{}});
    return;
  }
  if (!peer->view.input_capable) {
    end_remote_control(state);
    send_or_drop_peer(state, peer_id, Body{Body::InputPause{}});
    return;
  }
  if (is_return) {
    if (state.injector) (void)platform::release_all_input(*state.injector);
    // The notice carries the message id's fingerprint, which is never 0, unlike the 0 sent when
    // control ends here.
    state.input->returns.send(input::controller::ReturnNotice{true, string_fingerprint(message_id)});
    state.input->advance_generation();
    return;
  }
  if (is_pause) {
    end_remote_control(state);
    return;
  }
  if (!state.injector || platform::inject_input(*state.injector, body) != status::kSuccess) {
    end_remote_control(state);
    send_or_drop_peer(state, peer_id, Body{Body::InputPause{}});
  }
}

}  // namespace application
