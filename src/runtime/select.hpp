// Waiting on several sources at once.
//
// select() waits until one of its sources is ready and returns that source's
// index (its position in the argument list). Each wait scans the sources in a
// rotating order that starts at a source chosen with `random`, so none
// starves. select never takes anything from a source: the caller takes the
// value from the winner only, and every other source keeps its data for the
// next wait. A closed source is skipped; when every source is closed select
// returns runtime::kAllClosed.
//
//   for (;;) {
//     switch (co_await runtime::select(random, stop, commands, sessions, second, children)) {
//       case 0: co_return;                                   // stop.is_cancelled()
//       case 1: if (auto r = commands.try_recv()) handle(std::move(*r)); break;
//       case 2: if (auto e = sessions.try_recv()) handle(std::move(*e)); break;
//       case 3: if (second.try_tick()) on_second(); break;
//       case 4: if (auto j = children.try_join_next()) reap(std::move(*j)); break;
//       case runtime::kAllClosed: co_return;
//     }
//   }
//
// How the winner is consumed, by source:
//   Receiver<T>                      try_recv()
//   OneshotReceiver<T>               try_recv() (Closed: the sender was dropped
//                                    unanswered; that news wins a wait too)
//   BroadcastReceiver<T>             try_recv() (may report Lagged)
//   WatchReceiver<T>                 borrow_and_update() or mark_seen()
//   Notify                           try_take()
//   Interval                         try_tick()
//   Deadline                         (stays ready until reset)
//   CancellationToken                (stays ready)
//   JoinSet<T>                       try_join_next()
// A winner that is not consumed is ready again at the next wait.
//
// Readiness is checked without consuming, then one waker is registered per
// source and readiness checked again before suspending, so a wake between the
// two checks is never lost. Any source is `x.select_source()` or a
// SelectSource itself.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <type_traits>

#include "runtime/awaitable.hpp"
#include "runtime/detail/wait.hpp"
#include "runtime/random.hpp"

namespace runtime {

inline constexpr std::size_t kAllClosed = static_cast<std::size_t>(-1);

namespace detail {

Task<std::size_t> select_impl(RandomSource& random, std::span<SelectSource* const> sources);
Task<std::size_t> select_biased_impl(std::span<SelectSource* const> sources);
// The first ready source in rotating order from `start`, without waiting;
// kAllClosed when all are closed, sources.size() when none is ready.
std::size_t select_poll(std::span<SelectSource* const> sources, std::size_t start);

template <class S>
SelectSource* as_source(S& s) {
  if constexpr (std::is_base_of_v<SelectSource, S>) {
    return &s;
  } else {
    return &s.select_source();
  }
}

}  // namespace detail

template <class... S>
Task<std::size_t> select(RandomSource& random, S&... sources) {
  static_assert(sizeof...(S) > 0, "select needs at least one source");
  const std::array<SelectSource*, sizeof...(S)> list{detail::as_source(sources)...};
  co_return co_await detail::select_impl(random, list);
}

// Like select, but the sources are always looked at in argument order (a
// biased choice: an earlier source overtakes a later one), and a closed source
// wins like a ready one, so the caller sees it closing. Returns the index of
// the first source that is Ready or Closed.
template <class... S>
Task<std::size_t> select_biased(S&... sources) {
  static_assert(sizeof...(S) > 0, "select_biased needs at least one source");
  const std::array<SelectSource*, sizeof...(S)> list{detail::as_source(sources)...};
  co_return co_await detail::select_biased_impl(list);
}

}  // namespace runtime
