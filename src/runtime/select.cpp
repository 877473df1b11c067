/*
 * Runs the wait behind select and select_biased. Each round looks at every source without taking
 * anything. If none can win, it registers one fresh waiter on every source, looks again, and only
 * then suspends. After a wake the registrations are dropped and the round starts over, so a wake
 * that turns out to be stale just costs another scan. select_poll gives the rotating scan used by
 * select. first_not_pending gives the fixed-order scan used by select_biased, where a closed
 * source also wins.
 */
#include "runtime/select.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace runtime::detail {

std::size_t select_poll(std::span<SelectSource* const> sources, std::size_t start) {
  const std::size_t n = sources.size();
  bool any_open = false;
  for (std::size_t k = 0; k < n; ++k) {
    // With n = 3 and start = 2, the sources are visited in the order 2, 0, 1.
    const std::size_t i = (start + k) % n;
    switch (sources[i]->poll()) {
      case Readiness::Ready:
        return i;
      case Readiness::Pending:
        any_open = true;
        break;
      case Readiness::Closed:
        break;
    }
  }
  // n means "nothing ready, try again", which is distinct from kAllClosed. An empty span skips the
  // loop and counts as all closed.
  return any_open ? n : kAllClosed;
}

Task<std::size_t> select_impl(RandomSource& random, std::span<SelectSource* const> sources) {
  const std::size_t n = sources.size();
  const Executor ex = co_await boost::asio::this_coro::executor;
  std::vector<Registration> registrations;
  registrations.reserve(n);
  for (;;) {
    // A start point is drawn each round, so a busy low index cannot always overtake the others.
    const std::size_t start = n > 1 ? static_cast<std::size_t>(random.below(n)) : 0;
    std::size_t r = select_poll(sources, start);
    if (r != n) co_return r;
    // A waiter fires at most once, so each round needs a new one.
    auto waiter = make_waiter(ex);
    registrations.clear();
    for (SelectSource* s : sources) registrations.push_back(s->subscribe(waiter));
    // This reuses the same start point. Without this second look, a source that became ready after
    // the first poll but before subscribe would wake nobody, and the wait could hang.
    r = select_poll(sources, start);
    if (r != n) co_return r;
    co_await suspend(waiter);
    // Dropping the registrations unsubscribes the fired waiter from every source before the next
    // round.
    registrations.clear();
  }
}

namespace {

std::size_t first_not_pending(std::span<SelectSource* const> sources) {
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (sources[i]->poll() != Readiness::Pending) return i;
  return sources.size();
}

}  // namespace

Task<std::size_t> select_biased_impl(std::span<SelectSource* const> sources) {
  const std::size_t n = sources.size();
  const Executor ex = co_await boost::asio::this_coro::executor;
  std::vector<Registration> registrations;
  registrations.reserve(n);
  for (;;) {
    // Closed wins here. With every source closed, index 0 is returned.
    std::size_t r = first_not_pending(sources);
    if (r != n) co_return r;
    auto waiter = make_waiter(ex);
    registrations.clear();
    for (SelectSource* s : sources) registrations.push_back(s->subscribe(waiter));
    r = first_not_pending(sources);
    if (r != n) co_return r;
    co_await suspend(waiter);
    registrations.clear();
  }
}

}  // namespace runtime::detail
