// The input controller on the controlling PC: the InputController whose task
// reads the capture queue, feeds the crossing detector with local motion and,
// once the pointer crosses, turns captured input into input.* messages on the
// input queue. The application controller forwards them to the target after
// check_outbound says they are still current.
#pragma once

#include <memory>
#include <optional>

#include "input/capture.hpp"
#include "input/controller.hpp"
#include "input/crossing.hpp"
#include "runtime/clock.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"

namespace input::controller {

// The age limit of captured input and of queued messages.
inline constexpr auto MAX_EVENT_AGE = std::chrono::milliseconds(100);
// The task's poll of the screen and of the capture's state.
inline constexpr auto TICK_PERIOD = std::chrono::milliseconds(80);

class SharingController final : public InputController, public std::enable_shared_from_this<SharingController> {
 public:
  SharingController(protocol::CrossingFeel feel, runtime::Sender<OutboundInput> input_queue,
                    crossing_fx::CrossingFx effects, runtime::Clock& clock, capture::CaptureBackend backend);
  ~SharingController() override;

  runtime::Task<VoidResult> start(bool enabled, protocol::ScreenSide side) override;
  bool check_outbound(const OutboundInput& message) override;

  // Whether a task runs (for tests and the state shown).
  bool running() const { return running_ != nullptr; }

 private:
  struct Running;
  struct TaskState;
  runtime::Task<void> run(std::shared_ptr<TaskState> state);

  runtime::Clock& clock_;
  capture::CaptureBackend backend_;
  runtime::Notify slot_lock_;
  std::unique_ptr<Running> running_;
};

std::shared_ptr<InputController> create_input_controller(protocol::CrossingFeel feel,
                                                         runtime::Sender<OutboundInput> input_queue,
                                                         crossing_fx::CrossingFx effects, runtime::Clock& clock,
                                                         capture::CaptureBackend backend);

}  // namespace input::controller
