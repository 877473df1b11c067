#include "input/controller.hpp"

namespace input::controller {

InputController::InputController(protocol::CrossingFeel initial_feel, runtime::Sender<OutboundInput> queue,
                                 crossing_fx::CrossingFx fx)
    : feel(runtime::watch<protocol::CrossingFeel>(initial_feel).first),
      target_ready(runtime::watch<bool>(false).first),
      returns(runtime::broadcast<ReturnNotice>(RETURN_NOTICE_CAPACITY).first),
      crossing_ended(runtime::watch<std::uint64_t>(0).first),
      input_queue(std::move(queue)),
      generation(std::make_shared<std::atomic<std::uint64_t>>(1)),
      effects(std::move(fx)),
      returns_anchor_(returns.subscribe()) {}

bool InputController::set_target_ready(bool ready) {
  const bool changed = target_ready.send_if_modified([ready](bool& value) {
    if (value == ready) return false;
    value = ready;
    return true;
  });
  if (changed && !ready) advance_generation();
  return changed;
}

}  // namespace input::controller
