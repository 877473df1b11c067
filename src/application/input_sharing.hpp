// Keyboard-and-mouse sharing on the controller's side: the sharing
// preferences, input captured here and forwarded to the target peer, input
// from a controlling peer replayed here, and the crossing effects' settings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "application/context.hpp"
#include "application/peers.hpp"
#include "application/ui_board.hpp"
#include "input/crossing.hpp"
#include "input/injection_worker.hpp"

namespace application {

class InputSharing final : public UiPart {
 public:
  InputSharing(Context& context, UiBoard& board, PeerSessions& peers, input::controller::SharedInputController input,
               std::unique_ptr<input::InputInjector> injector, crossing_fx::CrossingFx effects,
               protocol::InputPreferences preferences, protocol::EffectsPreferences effects_preferences);

  const protocol::InputPreferences& preferences() const { return preferences_; }
  bool is_target(const std::string& peer_id) const;

  // Starts sharing as stored; when it cannot start, sharing is shown off with
  // a notice.
  runtime::Task<void> start_as_stored();

  // Queues a message for a peer as PeerSessions::send_or_drop does; an effect
  // waiting for the target's session is dropped with it.
  bool send_or_drop(const std::string& peer_id, protocol::Body body);

  // A local crossing ended: the target gets its input back.
  void crossing_ended();
  // Sends captured input to the target, or ends the crossing when it cannot.
  void forward(input::controller::OutboundInput message, runtime::WatchReceiver<std::uint64_t>& crossing_ended);
  // Input from a peer that controls this PC. Bodies to replay are queued for
  // the injection thread; what it reports comes back through injected().
  void incoming(const std::string& peer_id, const std::string& generation, const std::string& message_id,
                const protocol::Body& body);
  // What the injection thread reports, in the order the bodies were queued.
  runtime::Receiver<input::InjectionOutcome>& injection_outcomes() { return *outcomes_; }
  void injected(input::InjectionOutcome& outcome);
  // Ends any control of this PC by a peer: effects stop, held keys are
  // released (queued behind the input before it), and the capture
  // generation moves on.
  void end_remote_control();
  // The target's session ended.
  void session_ended(const std::string& generation);

  // After every event: the target is ready when it is connected and takes
  // input; the effects follow its session.
  void update_readiness();

  // ---- Actions ----
  runtime::Task<std::uint8_t> set_preferences(const protocol::Action::Input& action);
  runtime::Task<std::uint8_t> set_effects(const protocol::EffectsPreferences& preferences);
  // The target was forgotten or blocked: sharing stops and is stored off.
  runtime::Task<std::uint8_t> target_removed();

  // At stop: the target is not ready, sharing stops, and every key and
  // button held for a controlling peer is released once what was queued
  // before has run; the injection thread has ended when it returns.
  runtime::Task<void> stop();

  void write_ui(protocol::UiState& ui) const override;

 private:
  Context& context_;
  UiBoard& board_;
  PeerSessions& peers_;
  input::controller::SharedInputController input_;
  // The end of control that the injection thread did not do itself: effects
  // stop, the capture generation moves on, the return notice goes out.
  void control_ended_here();

  // Declared before its outcome queue, which therefore goes first: a thread
  // still reporting at destruction finds the queue closed instead of full.
  std::unique_ptr<input::InjectionWorker> injection_;
  std::optional<runtime::Receiver<input::InjectionOutcome>> outcomes_;
  std::optional<runtime::Sender<input::InjectionOutcome>> idle_outcomes_;
  // The ends of control queued for the injection thread so far.
  std::uint64_t control_epoch_ = 0;
  // A peer's input.begin was applied and control has not ended since, as
  // far as the loop has heard.
  bool controlled_ = false;
  crossing_fx::CrossingFx effects_;
  protocol::InputPreferences preferences_;
  protocol::EffectsPreferences effects_preferences_;
  // This PC's last crossing toward the target, counted to tell a refused
  // input.begin from input refused later. The target answers nothing it
  // replays and one input.pause to each message it refuses, in order; so
  // when every message of the crossing has been answered with a pause,
  // input.begin was refused, and while fewer have, the target took the first
  // ones (a later lock, a failed replay, a full queue, or the pauses that
  // follow its input.return when the user pushed the pointer back).
  struct Crossing {
    std::string generation;    // the target's session it went to
    std::uint64_t sent = 0;    // messages handed to that session, input.begin first
    std::uint64_t paused = 0;  // input.pause answers since
    bool open = false;         // still counting
  };
  Crossing crossing_;
  // One notice per run of refusals, until a crossing goes through or the
  // sharing settings change.
  bool refusal_noticed_ = false;
};

}  // namespace application
