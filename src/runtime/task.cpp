/*
 * Starts tasks on strands, reports JoinSet and CompletionFlag readiness, and runs blocking jobs on
 * a thread pool. For the pool, every accepted job leaves its never_ran callback in a map under a
 * fresh key. The posted wrapper and stop() race to erase that key, and only the side that removes
 * it acts. That is how exactly one of job or never_ran runs.
 */
#include "runtime/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <unordered_map>
#include <vector>

#include "runtime/log.hpp"

namespace asio = boost::asio;

namespace runtime {

namespace detail {

void spawn_with(Executor ex, Task<void> task, std::function<void(std::exception_ptr)> done) {
  asio::co_spawn(serialized(std::move(ex)), std::move(task),
                 [done = std::move(done)](std::exception_ptr e) { done(e); });
}

Readiness JoinSetCore::poll() {
  std::lock_guard lock(mutex);
  // For example, running = 2 and finished = 0 gives Pending, while running = 0 and finished = 0
  // gives Closed.
  if (finished > 0) return Readiness::Ready;
  return running == 0 ? Readiness::Closed : Readiness::Pending;
}

}  // namespace detail

void CompletionFlag::set() {
  {
    std::lock_guard lock(mutex_);
    // The flag is stored before the wake, so a woken waiter that polls again sees Ready.
    set_ = true;
  }
  // Waiters are woken outside the lock, because firing may post work.
  waiters_.wake_all();
}

bool CompletionFlag::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

Readiness CompletionFlag::poll() { return is_set() ? Readiness::Ready : Readiness::Pending; }

namespace {
std::string describe(std::exception_ptr e) {
  try {
    // The exception is rethrown only to reach what(); any type not derived from std::exception
    // gets the fixed text.
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace

std::string describe(const JoinError& error) {
  if (error.kind == JoinError::Kind::NeverRan) return "never ran";
  return error.exception ? describe(error.exception) : "unknown exception";
}

void spawn(Executor ex, Task<void> task) {
  detail::spawn_with(std::move(ex), std::move(task), [](std::exception_ptr e) {
    if (e) logging::warn("gromwellcap_sorn::runtime", "Task ended with an exception", {{"error", describe(e)}});
  });
}

struct BlockingPool::Impl {
  // A request for zero threads still gets one.
  explicit Impl(std::size_t threads) : pool(threads ? threads : 1) {}
  asio::thread_pool pool;
  std::mutex mutex;
  bool stopped = false;
  std::uint64_t next_key = 0;
  // Jobs submitted and not started, with what to call if they never start.
  std::unordered_map<std::uint64_t, std::move_only_function<void()>> pending;
};

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads)) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::submit(std::move_only_function<void()> job, std::move_only_function<void()> never_ran) {
  std::uint64_t key = 0;
  bool accepted = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->stopped) {
      key = impl_->next_key++;
      impl_->pending.emplace(key, std::move(never_ran));
      accepted = true;
    }
  }
  // The job is posted outside the lock; the key is already in pending, so stop() can see it.
  if (accepted) {
    // A raw pointer is enough here: the destructor calls stop(), which joins the pool before Impl
    // goes away.
    Impl* impl = impl_.get();
    asio::post(impl->pool, [impl, key, job = std::move(job)]() mutable {
      {
        std::lock_guard lock(impl->mutex);
        // The job runs outside the lock, so it may call submit() itself.
        if (impl->pending.erase(key) == 0) return;  // the pool stopped first
      }
      job();
    });
    return;
  }
  // If the pool has already stopped, the job is refused at once.
  never_ran();
}

void BlockingPool::stop() {
  std::unordered_map<std::uint64_t, std::move_only_function<void()>> abandoned;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    // Once the keys are taken, every queued wrapper finds nothing to erase and returns without
    // running its job.
    abandoned.swap(impl_->pending);
  }
  // Jobs taken out of `pending` can no longer start: end them now rather
  // than after the running ones.
  for (auto& [key, never_ran] : abandoned) never_ran();
  impl_->pool.stop();
  // Running jobs finish here; queued ones were already answered through never_ran.
  impl_->pool.join();
}

}  // namespace runtime
