// A wake signal with a single stored permit.
//
//   auto wake = std::make_shared<runtime::Notify>();
//   wake->notify();             // any thread, also one that does not run Asio
//   co_await wake->notified();  // completes at once when a permit is stored
//
// notify() stores the permit and wakes whoever waits; the first waiter to run
// takes it. Notifications while the permit is already stored add nothing, so
// two notifications with no waiter leave one permit.
#pragma once

#include <memory>

#include "runtime/awaitable.hpp"
#include "runtime/detail/wait.hpp"

namespace runtime {

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Stores the permit and wakes waiters. Never fails; safe from any thread.
  void notify() noexcept;
  // Waits for the permit and takes it. The waiter resumes on its own executor.
  Task<void> notified();
  // Takes the permit if it is stored.
  bool try_take() noexcept;

  // Ready while the permit is stored; never closed. select does not take the
  // permit: the winner calls try_take().
  SelectSource& select_source();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace runtime
