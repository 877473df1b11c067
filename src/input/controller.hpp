// Keyboard-and-mouse sharing as the application controller sees it: the
// shared InputController object, the messages it queues, and the calls that
// start and stop sharing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "crossing_fx/crossing_fx.hpp"
#include "protocol/body.hpp"
#include "protocol/preferences.hpp"
#include "runtime/awaitable.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/watch.hpp"

namespace input::controller {

// Capacity of the broadcast of return notices.
inline constexpr std::size_t RETURN_NOTICE_CAPACITY = 8;

// One outgoing input.* body with the capture time and generation of the input
// it was made from.
struct OutboundInput {
  protocol::Body body;
  runtime::TimePoint at{};
  std::uint64_t generation = 0;
};

// Remote control of the peer ends: from the input replay (the peer handed
// control back) or from the controller (the target cannot take input).
struct ReturnNotice {
  bool play_effect = false;
  std::uint64_t seed = 0;
};

// The sharing controller object, created once at start-up and shared between
// the application controller and the running sharing task.
class InputController {
 public:
  InputController(protocol::CrossingFeel feel, runtime::Sender<OutboundInput> input_queue,
                  crossing_fx::CrossingFx effects);
  virtual ~InputController() = default;
  InputController(const InputController&) = delete;
  InputController& operator=(const InputController&) = delete;

  // Starts sharing towards `side` (enabled) or stops it (not enabled); the
  // failure when the capture cannot start.
  virtual runtime::Task<VoidResult> start(bool enabled, protocol::ScreenSide side) = 0;
  // Whether a queued message may still be sent.
  virtual bool check_outbound(const OutboundInput& message) = 0;

  // Stores `ready` when it differs, and advances the generation when it
  // turns false. Returns whether it changed.
  bool set_target_ready(bool ready);
  bool is_target_ready() const { return target_ready.borrow().get(); }
  // Advances the shared generation by one; returns the new value.
  std::uint64_t advance_generation() { return generation->fetch_add(1) + 1; }

  runtime::WatchSender<protocol::CrossingFeel> feel;
  runtime::WatchSender<bool> target_ready;
  runtime::BroadcastSender<ReturnNotice> returns;
  runtime::WatchSender<std::uint64_t> crossing_ended;
  runtime::Sender<OutboundInput> input_queue;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  crossing_fx::CrossingFx effects;

 private:
  // Keeps the broadcast and watches open while nobody listens yet.
  runtime::BroadcastReceiver<ReturnNotice> returns_anchor_;
};

// The one the controller holds.
using SharedInputController = std::shared_ptr<InputController>;

inline runtime::Task<VoidResult> start_input_controller(InputController& controller, bool enabled,
                                                       protocol::ScreenSide side) {
  return controller.start(enabled, side);
}
inline bool check_outbound(InputController& controller, const OutboundInput& message) {
  return controller.check_outbound(message);
}

}  // namespace input::controller
