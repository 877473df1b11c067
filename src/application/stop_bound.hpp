// A stop that ends the process within a bound, whoever holds its threads.
//
// The orderly stop waits for the controller and, in the program, for the
// window's main loop. Code that is not the program's (the web engine, GTK's
// accessibility bridge, a bus library) may hold one of those threads in a
// wait of its own; a stop that the user or the system asked for (SIGTERM,
// the harness's quit) still ends the process in time: once the bound has
// passed, the stores still open are closed, the log says the stop did not
// finish in order, and the process ends with exit code 1. The end waits for
// the stores and the log line at most a second, makes no thread, and takes
// no lock another thread can hold: a stream held by a write nobody reads does
// not hold it, nor does a machine too busy to make a thread in time.
#pragma once

#include <chrono>
#include <memory>

#include "application/application.hpp"

namespace application {

// How long an asked-for stop may take before it is ended.
inline constexpr std::chrono::milliseconds STOP_BOUND{4000};

class BoundedStop {
 public:
  explicit BoundedStop(std::chrono::milliseconds limit = STOP_BOUND);

  // The controller to stop; attached once it has started. Any thread.
  void attach(const Handle& handle);

  // Starts the stop: cancels the attached controller's stop token (or the
  // one attached later) from the calling thread, without waiting on any
  // other, and starts the bound. Only the first call counts; any thread.
  void begin();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace application
