#include "application/input_sharing.hpp"

#include "application/fingerprint.hpp"
#include "database/settings.hpp"

namespace application {
namespace {

using protocol::Body;
using protocol::DeviceState;

}  // namespace

InputSharing::InputSharing(Context& context, UiBoard& board, PeerSessions& peers,
                           input::controller::SharedInputController input,
                           std::unique_ptr<platform::InputInjector> injector, crossing_fx::CrossingFx effects,
                           protocol::InputPreferences preferences, protocol::EffectsPreferences effects_preferences)
    : context_(context),
      board_(board),
      peers_(peers),
      input_(std::move(input)),
      injector_(std::move(injector)),
      effects_(std::move(effects)),
      preferences_(std::move(preferences)),
      effects_preferences_(std::move(effects_preferences)) {}

bool InputSharing::is_target(const std::string& peer_id) const {
  return preferences_.target && *preferences_.target == peer_id;
}

runtime::Task<void> InputSharing::start_as_stored() {
  if (!preferences_.enabled) co_return;
  const auto side = parse_screen_side(preferences_.side);
  bool started = false;
  if (side) {
    const auto failure = co_await input_->start(true, *side);
    started = !failure.has_value();
  }
  if (!started) {
    preferences_.enabled = false;
    board_.notice(notices::kSharingStartFailed);
  }
}

bool InputSharing::send_or_drop(const std::string& peer_id, protocol::Body body) {
  if (peers_.send_or_drop(peer_id, std::move(body))) return true;
  if (peers_.find(peer_id) && is_target(peer_id)) effects_->invalidate_pending();
  return false;
}

void InputSharing::crossing_ended() {
  // A crossing the target took without refusing it went through.
  if (begin_sent_ && !crossing_refused_) refusal_noticed_ = false;
  begin_sent_ = crossing_refused_ = false;
  if (preferences_.target) send_or_drop(*preferences_.target, Body{Body::InputReturn{}});
}

void InputSharing::forward(input::controller::OutboundInput message,
                           runtime::WatchReceiver<std::uint64_t>& crossing_ended) {
  auto& sharing = *input_;
  if (crossing_ended.has_changed() && !crossing_ended.is_closed()) {
    crossing_ended.mark_seen();
    if (preferences_.target) send_or_drop(*preferences_.target, Body{Body::InputReturn{}});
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
    if (begin) {
      begin_sent_ = true;
      crossing_refused_ = false;
    }
    return;
  }
  if (peer) mark_peer_offline(*peer);
  sharing.set_target_ready(false);
  sharing.advance_generation();
  sharing.returns.send(input::controller::ReturnNotice{false, 0});
}

void InputSharing::end_remote_control() {
  effects_->cancel_effects();
  if (injector_) {
    (void)platform::release_all_input(*injector_);
    injector_->set_active(false);
  }
  controlled_detector_.reset();
  if (input_) {
    input_->advance_generation();
    input_->returns.send(input::controller::ReturnNotice{false, 0});
  }
}

void InputSharing::session_ended(const std::string& generation) {
  if (!preferences_.target) return;
  const Peer* peer = peers_.find(*preferences_.target);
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
  if (is_return) {
    refusal_noticed_ = false;  // the target had taken this PC's input
    if (injector_) (void)platform::release_all_input(*injector_);
    if (controlled_detector_) {
      controlled_detector_.reset();
      effects_->cancel_effects();
    }
    input_->returns.send(input::controller::ReturnNotice{true, string_fingerprint(message_id)});
    input_->advance_generation();
    return;
  }
  if (is_pause) {
    if (begin_sent_ && !crossing_refused_) {
      // The target refused this PC's crossing: it has not chosen this PC.
      crossing_refused_ = true;
      if (!refusal_noticed_) board_.notice(notices::kPeerInputOff);
      refusal_noticed_ = true;
    }
    end_remote_control();
    return;
  }
  if (!injector_ || platform::inject_input(*injector_, body) != platform::InjectStatus::Applied) {
    end_remote_control();
    refuse();
    return;
  }
  if (const auto* begin = body.get_if<Body::InputBegin>()) {
    const auto screen = injector_->primary_screen_size();
    if (!screen) {
      end_remote_control();
      refuse();
      return;
    }
    input::CrossingDetector detector;
    detector.side = input::opposite_side(static_cast<protocol::ScreenSide>(begin->side));
    detector.feel = protocol::CrossingFeel::Instant;
    detector.screen_width = screen->width;
    detector.screen_height = screen->height;
    detector.target_ready = true;
    controlled_detector_ = detector;
    if (const auto at = injector_->cursor_position())
      effects_->play_crossing_effect(true, detector.side, at->x, at->y, string_fingerprint(message_id));
    return;
  }
  if (const auto* move = body.get_if<Body::InputMove>()) {
    const auto at = injector_->cursor_position();
    if (!at || !controlled_detector_) return;
    if (!input::detect_crossing(*controlled_detector_, at->x, at->y, move->dx, move->dy, runtime::Duration::zero()))
      return;
    const protocol::ScreenSide side = controlled_detector_->side;
    end_remote_control();
    if (send_or_drop(peer_id, Body{Body::InputReturn{}}))
      effects_->play_crossing_effect(false, side, at->x, at->y, string_fingerprint(message_id));
  }
}

void InputSharing::update_readiness() {
  bool ready = false;
  std::uint64_t token = 0;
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
  if (a.enabled && peer->view.state == DeviceState::Connected && !peer->view.input_capable) co_return kState;
  const protocol::InputPreferences old = preferences_;
  if (old.enabled && old.target && !(a.enabled && *old.target == a.id && old.side == a.side))
    send_or_drop(*old.target, Body{Body::InputPause{}});
  input_->feel.send_replace(*feel);
  const auto refused = co_await input_->start(a.enabled, *side);
  if (refused) co_return status::from_kind(UserErrorKind::Permission);
  protocol::InputPreferences next;
  next.enabled = a.enabled;
  next.target = a.id;
  next.side = a.side;
  next.feel = a.feel;
  const auto saved = co_await context_.database->call(database::save_input_preferences, next);
  if (!saved) {
    input_->feel.send_replace(crossing_feel_from_name(old.feel));
    const auto old_side = parse_screen_side(old.side);
    (void)co_await input_->start(old.enabled && old_side.has_value(), old_side.value_or(protocol::ScreenSide::Right));
    co_return status::from_result(saved);
  }
  preferences_ = next;
  refusal_noticed_ = false;
  if (!a.enabled) end_remote_control();
  co_return status::kSuccess;
}

runtime::Task<std::uint8_t> InputSharing::set_effects(const protocol::EffectsPreferences& p) {
  if (!p.follow_system) co_return status::from_kind(UserErrorKind::State);
  const auto saved = co_await context_.database->call(database::save_crossing_effects, p);
  if (!saved) co_return status::from_result(saved);
  effects_->set_effect_settings(crossing_fx::settings_word(p));
  effects_preferences_ = p;
  co_return status::kSuccess;
}

runtime::Task<std::uint8_t> InputSharing::target_removed() {
  const auto refused = co_await input_->start(false, protocol::ScreenSide::Right);
  if (refused) co_return status::from_kind(UserErrorKind::Permission);
  end_remote_control();
  preferences_.enabled = false;
  preferences_.target.reset();
  const auto saved = co_await context_.database->call(database::save_input_preferences, preferences_);
  co_return status::from_result(saved);
}

runtime::Task<void> InputSharing::stop() {
  input_->set_target_ready(false);
  (void)co_await input_->start(false, protocol::ScreenSide::Right);
  if (injector_) (void)platform::release_all_input(*injector_);
}

void InputSharing::write_ui(protocol::UiState& ui) const {
  ui.input = preferences_;
  ui.effects = effects_preferences_;
}

}  // namespace application
