#include "application/stop_bound.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "database/database.hpp"
#include "runtime/log.hpp"

namespace application {

namespace {

constexpr std::string_view kLogTarget = "gromwellcap_sorn::application";
// How long a store operation under way may still take once the bound has
// passed.
constexpr std::chrono::milliseconds kStoreCloseWait{500};

}  // namespace

struct BoundedStop::State {
  std::chrono::milliseconds limit;
  std::mutex mutex;
  std::optional<Handle> handle;
  bool begun = false;

  std::string_view controller() {
    std::lock_guard lock(mutex);
    if (!handle) return "not started";
    return handle->stopped_flag.borrow().get() ? "stopped" : "still running";
  }
};

BoundedStop::BoundedStop(std::chrono::milliseconds limit) : state_(std::make_shared<State>()) {
  state_->limit = limit;
}

void BoundedStop::attach(const Handle& handle) {
  std::lock_guard lock(state_->mutex);
  state_->handle = handle;
  if (state_->begun) state_->handle->stop_token.cancel();
}

void BoundedStop::begin() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->begun) return;
    state_->begun = true;
    if (state_->handle) state_->handle->stop_token.cancel();
  }
  const auto until = std::chrono::steady_clock::now() + state_->limit;
  // Never joined: in time, the process ends before it wakes.
  std::thread([state = state_, until] {
    std::this_thread::sleep_until(until);
    const std::string_view controller = state->controller();
    const std::size_t left_open = database::close_open_stores(kStoreCloseWait);
    logging::warn(kLogTarget, "The stop did not finish in order in time; Wickerfrond ends now",
                  {{"waited_ms", state->limit.count()},
                   {"controller", controller},
                   {"stores_left_open", left_open}});
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }).detach();
}

}  // namespace application
