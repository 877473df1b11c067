#include "runtime/detail/wait.hpp"
#include "runtime/task.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <optional>
#include <unordered_map>

namespace asio = boost::asio;
using boost::system::error_code;

namespace runtime::detail {

using Handler = asio::any_completion_handler<void(error_code)>;

class Waiter;

// The waits parked on one execution context. When the context shuts down
// (io_context or thread_pool destroyed) their handlers are destroyed, as Asio
// does with its own pending operations, so the suspended coroutines are
// destroyed rather than leaked.
struct ParkedWaits {
  // Recursive: coroutine frames are destroyed under it (by the shutdown, or
  // by a post to a strand that has shut down, which destroys its handler at
  // once), and a frame going away may complete other waits parked here, on
  // this same thread.
  std::recursive_mutex mutex;
  bool shut_down = false;
  std::unordered_map<Waiter*, std::weak_ptr<Waiter>> waits;
};

class WaitRegistry final : public asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static inline asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), parked(std::make_shared<ParkedWaits>()) {}

  void shutdown() override;

  const std::shared_ptr<ParkedWaits> parked;
};

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  explicit Waiter(Executor ex) : executor(std::move(ex)) {}

  // Completes the wait with `ec` unless it has completed already.
  //
  // A suspended wait is resumed by posting to its coroutine's executor while
  // the registry of its execution context is locked: the context's shutdown
  // takes the same lock before it abandons what is parked, so a completion
  // racing the context's destruction either posts before the shutdown (and
  // the posted handler is destroyed with the context's other work) or finds
  // the wait abandoned. Nothing is ever posted to, or released on, a
  // context that is already gone.
  void complete(error_code ec) noexcept {
    auto self = shared_from_this();  // a wake may drop the last other reference
    std::shared_ptr<ParkedWaits> where;
    {
      std::lock_guard lock(mutex);
      if (fired) return;
      if (!handler) {
        fired = true;  // not suspended yet: suspend() completes at once
        return;
      }
      where = parked;
    }
    std::lock_guard plock(where->mutex);
    std::optional<Handler> h;
    Executor work;
    asio::cancellation_slot slot;
    {
      std::lock_guard lock(mutex);
      if (fired) return;  // abandoned by the shutdown, or completed meanwhile
      fired = true;
      h.swap(handler);
      work = std::move(work_guard);
      slot = cancel_slot;
      parked.reset();
    }
    where->waits.erase(this);
    resume(std::move(*h), std::move(work), slot, ec);
  }

  // The context is shutting down (its registry is locked): drop the
  // suspended coroutine unresumed.
  void abandon() noexcept {
    std::optional<Handler> h;
    Executor work;
    {
      std::lock_guard lock(mutex);
      if (fired) return;
      fired = true;
      h.swap(handler);
      work = std::move(work_guard);
      parked.reset();
    }
  }

  // Posting (never running inline) keeps wakers free of re-entrance; the
  // handler runs on the waiting coroutine's own executor. The slot is cleared
  // there, before the coroutine goes on: when the wait is one side of an
  // `||`, the group may emit cancellation into that slot, which is safe only
  // because every task runs on a strand of its own (runtime::spawn), so the
  // group's handlers and this one never run at the same time.
  static void resume(Handler h, Executor work, asio::cancellation_slot slot, error_code ec) {
    asio::post(work, [h = std::move(h), work, slot, ec]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    });
  }

  const Executor executor;
  std::mutex mutex;
  bool fired = false;
  std::optional<Handler> handler;
  Executor work_guard;
  asio::cancellation_slot cancel_slot;
  std::shared_ptr<ParkedWaits> parked;
};

void WaitRegistry::shutdown() {
  // Abandoned under the lock: a completion racing the shutdown on another
  // thread either posted before (and the context destroys what it posted) or
  // finds its wait abandoned once the lock is free, and never touches the
  // context after it is gone.
  std::lock_guard lock(parked->mutex);
  parked->shut_down = true;
  std::unordered_map<Waiter*, std::weak_ptr<Waiter>> taken;
  taken.swap(parked->waits);
  for (auto& [raw, weak] : taken)
    if (auto w = weak.lock()) w->abandon();
}

namespace {

// The executor a strand runs on, or nothing when `ex` is not one of the
// strands the runtime makes or is given.
std::optional<Executor> strand_inner(const Executor& ex) {
  if (auto* s = ex.target<asio::strand<Executor>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return Executor(s->get_inner_executor());
  if (auto* s = ex.target<asio::strand<asio::thread_pool::executor_type>>()) return Executor(s->get_inner_executor());
  return std::nullopt;
}

// The executor a waiter keeps for arming timers. A waiter may be released by
// another thread after its runtime is gone (the last wake of a blocking job,
// say), so it keeps the context's plain executor, which refers to nothing
// when destroyed, rather than a strand, whose destruction reaches into the
// context's strand service.
Executor plain_executor(Executor ex) {
  while (auto inner = strand_inner(ex)) ex = std::move(*inner);
  return ex;
}

}  // namespace

Executor serialized(Executor ex) {
  if (strand_inner(ex)) return ex;
  return asio::make_strand(std::move(ex));
}

WaiterPtr make_waiter(Executor ex) { return std::make_shared<Waiter>(plain_executor(std::move(ex))); }

void fire(const WaiterPtr& waiter) noexcept { waiter->complete(error_code{}); }

const Executor& waiter_executor(const WaiterPtr& waiter) noexcept { return waiter->executor; }

Task<void> suspend(const WaiterPtr& waiter_ref) {
  // The initiation captures only a raw pointer: it is a lambda inside a
  // co_await expression, and g++ 12 would destroy a capture with a destructor
  // twice (runtime/await_safety.hpp). The caller's reference keeps the waiter
  // alive until the wait ends.
  Waiter* raw = waiter_ref.get();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [raw](auto concrete) {
        Waiter* waiter = raw;
        auto ex = asio::get_associated_executor(concrete);
        Executor work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        // Type-erase first: the erased handler installs its own cancellation
        // state on the coroutine's slot, so ours goes on the erased one's.
        Handler handler(std::move(concrete));
        auto slot = handler.get_cancellation_slot();
        auto& registry = asio::use_service<WaitRegistry>(asio::query(ex, asio::execution::context));
        // Lock order everywhere: the context's registry, then the waiter.
        std::unique_lock plock(registry.parked->mutex);
        std::unique_lock lock(waiter->mutex);
        if (waiter->fired) {
          lock.unlock();
          Waiter::resume(std::move(handler), std::move(work), {}, error_code{});
          return;
        }
        // Dropped, as Asio drops work posted after shutdown.
        if (registry.parked->shut_down) return;
        if (slot.is_connected()) {
          std::weak_ptr<Waiter> weak = waiter->weak_from_this();
          slot.assign([weak](asio::cancellation_type) {
            if (auto w = weak.lock()) w->complete(asio::error::operation_aborted);
          });
          waiter->cancel_slot = slot;
        }
        registry.parked->waits.emplace(waiter, waiter->weak_from_this());
        waiter->parked = registry.parked;
        waiter->handler.emplace(std::move(handler));
        waiter->work_guard = std::move(work);
      },
      asio::use_awaitable);
}

}  // namespace runtime::detail

namespace runtime {

using detail::fire;
using detail::make_waiter;
using detail::suspend;

Registration WaitList::add(const WaiterPtr& waiter) {
  std::uint64_t key;
  {
    std::lock_guard lock(mutex_);
    key = next_key_++;
    waiters_.emplace_back(key, waiter);
  }
  return Registration([this, key] {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->first == key) {
        // Order among waiters does not matter: swap with the last.
        if (it != waiters_.end() - 1) *it = std::move(waiters_.back());
        waiters_.pop_back();
        return;
      }
    }
  });
}

void WaitList::wake_all() noexcept {
  std::vector<std::pair<std::uint64_t, WaiterPtr>> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiters_);
  }
  for (auto& [key, w] : woken) fire(w);
}

std::size_t WaitList::size() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

Task<Readiness> wait_ready(SelectSource& source) {
  const Executor ex = co_await asio::this_coro::executor;
  for (;;) {
    Readiness r = source.poll();
    if (r != Readiness::Pending) co_return r;
    auto waiter = make_waiter(ex);
    Registration reg = source.subscribe(waiter);
    r = source.poll();
    if (r != Readiness::Pending) co_return r;
    co_await suspend(waiter);
  }
}

}  // namespace runtime
