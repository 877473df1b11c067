/*
 * Keeps keyboard-and-mouse sharing for the controller: the stored preferences, the input
 * controller that captures and sends this PC's input, the injection worker that replays a peer's
 * input, and the crossing effects. Outbound messages go through forward to the target's session
 * queue, with a record of the current crossing so that refusals can be counted. Incoming input is
 * queued to the injection worker tagged with control_epoch_, and its outcomes come back through
 * injected, which ignores an outcome from an older epoch. set_preferences starts or stops capture
 * first, then saves, and rolls capture back when the save fails; stop finishes, closes and joins
 * in that order.
 */
#include "application/input_sharing.hpp"

#include "application/fingerprint.hpp"
#include "database/settings.hpp"
#include "runtime/log.hpp"

namespace application {
namespace {

using protocol::Body;
using protocol::DeviceState;

using OutcomeQueue = std::pair<runtime::Sender<input::InjectionOutcome>, runtime::Receiver<input::InjectionOutcome>>;

OutcomeQueue outcome_queue() { return runtime::channel<input::InjectionOutcome>(input::INJECTION_OUTCOME_CAPACITY); }

// The page is told Permission whatever the cause; the log keeps the cause.
void log_start_failure(const Error& error) {
  logging::warn("gromwellcap_sorn::application", "Keyboard and mouse sharing could not start",
                {{"cause", describe(error)}});
}

}  // namespace

InputSharing::InputSharing(Context& context, UiBoard& board, PeerSessions& peers,
                           input::controller::SharedInputController input,
                           std::unique_ptr<input::InputInjector> injector, crossing_fx::CrossingFx effects,
                           protocol::InputPreferences preferences, protocol::EffectsPreferences effects_preferences)
    : context_(context),
      board_(board),
      peers_(peers),
      input_(std::move(input)),
      effects_(std::move(effects)),
      preferences_(std::move(preferences)),
      effects_preferences_(std::move(effects_preferences)) {
  // outcomes_ keeps the receiving end whether or not an injector exists.
  auto queue = outcome_queue();
  outcomes_.emplace(std::move(queue.second));
  // Without an injector the queue stays open and empty.
  if (!injector) idle_outcomes_.emplace(std::move(queue.first));
  else injection_ = std::make_unique<input::InjectionWorker>(std::move(injector), std::move(queue.first));
}

bool InputSharing::is_target(const std::string& peer_id) const {
  return preferences_.target && *preferences_.target == peer_id;
}

// An unreadable stored side counts as a failed start: sharing is turned off in memory only, and
// the page gets a notice.
runtime::Task<void> InputSharing::start_as_stored() {
  if (!preferences_.enabled) co_return;
  const auto side = parse_screen_side(preferences_.side);
  bool started = false;
  if (side) {
    const auto outcome = co_await input_->start(true, *side);
    started = outcome.has_value();
    if (!outcome) log_start_failure(outcome.error());
  }
  if (!started) {
    preferences_.enabled = false;
    board_.notice(notices::kSharingStartFailed);
  }
}

bool InputSharing::send_or_drop(const std::string& peer_id, protocol::Body body) {
  if (peers_.send_or_drop(peer_id, std::move(body))) return true;
  // A failed send to the known target also voids the effects still pending for it.
  if (peers_.find(peer_id) && is_target(peer_id)) effects_->invalidate_pending();
  return false;
}

void InputSharing::crossing_ended() {
  // A crossing that ended here before the target refused any of it went
  // through; one it has refused part of goes on counting the answers still
  // on their way.
  if (crossing_.open && crossing_.paused == 0) {
    crossing_.open = false;
    refusal_noticed_ = false;
  }
  // input.return goes to the target whatever the state of the crossing.
  if (preferences_.target) send_or_drop(*preferences_.target, Body{Body::InputReturn{}});
}

void InputSharing::forward(input::controller::OutboundInput message,
                           runtime::WatchReceiver<std::uint64_t>& crossing_ended) {
  auto& sharing = *input_;
  if (crossing_ended.has_changed() && !crossing_ended.is_closed()) {
    crossing_ended.mark_seen();
    this->crossing_ended();
  }
  if (!sharing.check_outbound(message)) return;
  if (!preferences_.target) {
    sharing.set_target_ready(false);
    return;
  }
  const std::string target = *preferences_.target;
  Peer* peer = peers_.find(target);
  const bool begin = message.body.is<Body::InputBegin>();
  if (peer && peer->view.state == DeviceState::Connected && peer->view.input_capable && peer->session_commands &&
      peer->session_commands->try_send(SessionCommand{SessionCommand::Send{std::move(message.body)}})) {
    // Only a queued input.begin opens a crossing, tied to the session generation; while it is
    // open, each further queued message adds to sent, which the pauses are counted against.
    if (begin) crossing_ = Crossing{peer->view.generation.value_or(""), 1, 0, true};
    else if (crossing_.open) ++crossing_.sent;
    return;
  }
  // With nowhere to send, the peer is marked offline, capture is told the target is not ready, and
  // a return notice with fingerprint 0 is sent, as when control ends.
  if (peer) mark_peer_offline(*peer);
  sharing.set_target_ready(false);
  sharing.advance_generation();
  sharing.returns.send(input::controller::ReturnNotice{false, 0});
}

void InputSharing::end_remote_control() {
  effects_->cancel_effects();
  if (injection_) injection_->end_control();
  // Bumping the epoch makes injected ignore the outcomes of bodies queued before this end.
  ++control_epoch_;
  controlled_ = false;
  if (input_) {
    input_->advance_generation();
    input_->returns.send(input::controller::ReturnNotice{false, 0});
  }
}

// Unlike end_remote_control, it neither tells the injector nor bumps control_epoch_; it serves
// outcomes that the injector itself reported.
void InputSharing::control_ended_here() {
  controlled_ = false;
  effects_->cancel_effects();
  if (input_) {
    input_->advance_generation();
    input_->returns.send(input::controller::ReturnNotice{false, 0});
  }
}

void InputSharing::injected(input::InjectionOutcome& outcome) {
  using Kind = input::InjectionOutcome::Kind;
  // An outcome is current only if no end has bumped control_epoch_ since its body was queued.
  const bool current = outcome.epoch == control_epoch_;
  switch (outcome.kind) {
    case Kind::NotApplied:
      // An end queued after this body has already done the rest.
      if (current) control_ended_here();
      send_or_drop(outcome.peer_id, Body{Body::InputPause{}});
      return;
    case Kind::Began:
      if (!current) return;  // control ended since; its effect would be cancelled at once
      controlled_ = true;
      if (outcome.cursor)
        effects_->play_crossing_effect(true, outcome.side, outcome.cursor->x, outcome.cursor->y,
                                       string_fingerprint(outcome.message_id));
      return;
    // The pointer left this screen: control ends here, input.return goes back, and the leaving
    // effect plays only if that was sent and the cursor position is known.
    case Kind::Crossed:
      if (!current) return;  // control ended here before the pointer was pushed back
      control_ended_here();
      if (send_or_drop(outcome.peer_id, Body{Body::InputReturn{}}) && outcome.cursor)
        effects_->play_crossing_effect(false, outcome.side, outcome.cursor->x, outcome.cursor->y,
                                       string_fingerprint(outcome.message_id));
      return;
  }
}

void InputSharing::session_ended(const std::string& generation) {
  if (!preferences_.target) return;
  const Peer* peer = peers_.find(*preferences_.target);
  // Only the end of the target's current session ends control; the end of an older generation is
  // ignored.
  if (peer && peer->view.generation && *peer->view.generation == generation) end_remote_control();
}

void InputSharing::incoming(const std::string& peer_id, const std::string& generation, const std::string& message_id,
                            const protocol::Body& body) {
  Peer* peer = peers_.find(peer_id);
  if (!is_current_session(peer, generation)) return;
  const bool is_return = body.is<Body::InputReturn>();
  const bool is_pause = body.is<Body::InputPause>();
  const bool target = is_target(peer_id);
  // A refused input.return or input.pause is never answered, so two PCs
  // that both refuse do not trade pauses without end.
  const auto refuse = [&] {
    if (!is_return && !is_pause) send_or_drop(peer_id, Body{Body::InputPause{}});
  };
  if (!(preferences_.enabled && target)) {
    if (target) end_remote_control();
    refuse();
    return;
  }
  if (!peer->view.input_capable) {
    end_remote_control();
    refuse();
    return;
  }
  // A return hands control back: the injector is told, the epoch is bumped, effects are cancelled
  // only if this PC was being controlled, and capture hears a notice with the message's
  // fingerprint before its generation advances.
  if (is_return) {
    refusal_noticed_ = false;  // the target had taken this PC's input
    crossing_.open = false;
    if (injection_) injection_->end_control();
    ++control_epoch_;
    if (controlled_) {
      controlled_ = false;
      effects_->cancel_effects();
    }
    input_->returns.send(input::controller::ReturnNotice{true, string_fingerprint(message_id)});
    input_->advance_generation();
    return;
  }
  if (is_pause) {
    // Each pause in the crossing's generation counts; with input.begin and two more messages sent,
    // the third pause closes the crossing. The notice shows once, until a return, a saved
    // preference change or a crossing that ended with no pauses clears refusal_noticed_.
    if (crossing_.open && crossing_.generation == generation && ++crossing_.paused >= crossing_.sent) {
      // Every message of the crossing was refused, input.begin first.
      crossing_.open = false;
      if (!refusal_noticed_) board_.notice(notices::kPeerRefusedInput);
      refusal_noticed_ = true;
    }
    end_remote_control();
    return;
  }
  // Replayed on the injection thread, in order; a body that cannot even be
  // queued is refused like one the desktop did not take.
  if (!injection_ || !injection_->inject(control_epoch_, peer_id, message_id, body)) {
    end_remote_control();
    refuse();
  }
}

void InputSharing::update_readiness() {
  bool ready = false;
  std::uint64_t token = 0;
  // Not ready without enabled sharing, a target, and a connected, input-capable peer; the token is
  // 0 then, or when the peer has no generation, and otherwise it is the generation's never-zero
  // fingerprint.
  if (preferences_.enabled && preferences_.target) {
    const Peer* target = peers_.find(*preferences_.target);
    ready = target && target->view.state == DeviceState::Connected && target->view.input_capable;
    if (ready && target->view.generation) token = string_fingerprint(*target->view.generation);
  }
  effects_->set_peer_token(token);
  input_->set_target_ready(ready);
}

runtime::Task<std::uint8_t> InputSharing::set_preferences(const protocol::Action::Input& a) {
  constexpr std::uint8_t kState = status::from_kind(UserErrorKind::State);
  const auto side = parse_screen_side(a.side);
  const auto feel = protocol::parse_crossing_feel(a.feel);
  if (!side || !feel) co_return kState;
  Peer* peer = peers_.find(a.id);
  if (!peer || !peer->view.trusted) co_return kState;
  // An offline peer can be chosen, but a connected one that cannot take input cannot be enabled.
  if (a.enabled && peer->view.state == DeviceState::Connected && !peer->view.input_capable) co_return kState;
  const protocol::InputPreferences old = preferences_;
  // The old target is paused when sharing turns off, moves to another peer or changes side.
  if (old.enabled && old.target && !(a.enabled && *old.target == a.id && old.side == a.side))
    send_or_drop(*old.target, Body{Body::InputPause{}});
  input_->feel.send_replace(*feel);
  // A capture that cannot start is reported as Permission, and preferences_ stays as it was.
  const auto started = co_await input_->start(a.enabled, *side);
  if (!started) {
    log_start_failure(started.error());
    co_return status::from_kind(UserErrorKind::Permission);
  }
  protocol::InputPreferences next;
  next.enabled = a.enabled;
  next.target = a.id;
  next.side = a.side;
  next.feel = a.feel;
  const auto saved = co_await context_.database->call(database::save_input_preferences, next);
  if (!saved) {
    // A failed save puts back the old feel and capture state; an unreadable old side keeps capture
    // off.
    input_->feel.send_replace(crossing_feel_from_name(old.feel));
    const auto old_side = parse_screen_side(old.side);
    (void)co_await input_->start(old.enabled && old_side.has_value(), old_side.value_or(protocol::ScreenSide::Right));
    co_return status::from_result(saved);
  }
  preferences_ = next;
  refusal_noticed_ = false;
  crossing_.open = false;
  // Turning sharing off also ends any control this PC is under.
  if (!a.enabled) end_remote_control();
  co_return status::kSuccess;
}

runtime::Task<std::uint8_t> InputSharing::set_effects(const protocol::EffectsPreferences& p) {
  // Only settings that follow the system are accepted, and they are saved before the effects
  // engine gets them.
  if (!p.follow_system) co_return status::from_kind(UserErrorKind::State);
  const auto saved = co_await context_.database->call(database::save_crossing_effects, p);
  if (!saved) co_return status::from_result(saved);
  effects_->set_effect_settings(crossing_fx::settings_word(p));
  effects_preferences_ = p;
  co_return status::kSuccess;
}

runtime::Task<std::uint8_t> InputSharing::target_removed() {
  // Capture stops first; if it cannot, nothing is cleared and Permission is returned. Otherwise
  // control ends and the cleared preferences are saved, and the reply is the save's status.
  const auto stopped = co_await input_->start(false, protocol::ScreenSide::Right);
  if (!stopped) {
    log_start_failure(stopped.error());
    co_return status::from_kind(UserErrorKind::Permission);
  }
  end_remote_control();
  preferences_.enabled = false;
  preferences_.target.reset();
  const auto saved = co_await context_.database->call(database::save_input_preferences, preferences_);
  co_return status::from_result(saved);
}

runtime::Task<void> InputSharing::stop() {
  input_->set_target_ready(false);
  (void)co_await input_->start(false, protocol::ScreenSide::Right);
  if (!injection_) co_return;
  // What is queued runs, then everything held is released, then the thread
  // ends; outcomes no longer matter. The wait is off the loop's threads.
  injection_->finish();
  outcomes_->close();
  auto* injection = injection_.get();
  // Without a pool, the join blocks the calling thread until the injection thread ends.
  if (context_.services->pool)
    (void)co_await runtime::spawn_blocking(*context_.services->pool, [injection] { injection->join(); });
  else
    injection->join();
}

void InputSharing::write_ui(protocol::UiState& ui) const {
  ui.input = preferences_;
  ui.effects = effects_preferences_;
}

}  // namespace application
