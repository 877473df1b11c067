// What g++ 12 gets wrong in coroutines, and the helper that keeps code clear
// of it. Every coroutine in the program follows these rules; this is the one
// place that explains them.
//
// What Debian 12's g++ 12.2 does (1 to 3 are double frees at -O0 and -O1
// alike, checked with a counted type; 4 was a SIGILL under the sanitizers in
// the controller's stop path):
//
//   1. A braced aggregate temporary inside a co_await expression is destroyed
//      twice:   co_await queue.send(Request{std::move(a), std::move(b)});
//   2. A lambda whose captures have a destructor, written inside a co_await
//      expression, is destroyed twice, even when a function in between copies
//      it:      co_await db.call([id](Connection& c) { ... });
//   3. co_await in both arms of ?: destroys the chosen arm's temporaries twice.
//   4. An await inside a loop condition (while (co_await ...)) has left the
//      frame laid out so that resuming it jumped nowhere.
//
// Safe, and what the code uses instead:
//   - a value returned by a function call: co_await queue.send(runtime::made<Request>(std::move(a), std::move(b)));
//   - a function and its arguments where the callee offers that form:
//     co_await db.call(database::check_trusted_peer, id, key);
//     co_await runtime::spawn_blocking(pool, open_database, folder, std::ref(pool));
//   - a named value moved in: auto job = [id] { ... }; co_await run(std::move(job));
//   - loops that await as a statement: for (;;) { auto more = co_await f(); if (!more) break; ... }
// A class prvalue made by a constructor call (std::string(n, 'x')) and a
// lambda capturing only references are safe as they stand.
#pragma once

#include <utility>

namespace runtime {

// `T{parts...}` built inside a function, so that the co_await expression holds
// a function's result instead of a braced temporary (rule 1 above). Nest it for
// an aggregate inside an aggregate: made<Event>(made<Event::Found>(...)).
template <class T, class... Parts>
T made(Parts&&... parts) {
  return T{std::forward<Parts>(parts)...};
}

}  // namespace runtime
