// A controller handle without a controller: the test plays the controller's
// side of the command queue, the state channel and the stopped flag.
#pragma once

#include <memory>
#include <string>

#include "application/application.hpp"
#include "crossing_fx/fake_crossing_fx.hpp"
#include "runtime/runtime.hpp"

namespace shell_test {

struct HandleRig {
  std::pair<runtime::Sender<application::ActionRequest>, runtime::Receiver<application::ActionRequest>> actions =
      runtime::channel<application::ActionRequest>(application::ACTION_QUEUE_CAPACITY);
  std::pair<runtime::WatchSender<protocol::UiState>, runtime::WatchReceiver<protocol::UiState>> state =
      runtime::watch<protocol::UiState>(application::initial_ui_state("en-US"));
  runtime::CancellationToken stop;
  std::shared_ptr<crossing_fx::FakeCrossingFx> fx = std::make_shared<crossing_fx::FakeCrossingFx>();
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> stopped = runtime::watch<bool>(false);

  application::Handle handle() {
    return application::Handle{actions.first, state.second, stop, fx, stopped.second};
  }

  // Publishes a changed state, as the controller does.
  template <class F>
  void publish(F change) {
    protocol::UiState next = state.first.borrow().get();
    ++next.revision;
    change(next);
    state.first.send_replace(next);
  }
};

}  // namespace shell_test
