// The one way to race a send against cancellation.
//
//   switch (co_await runtime::send_unless_cancelled(events, std::move(event), cancel)) {
//     case runtime::SendOutcome::Sent: ...
//     case runtime::SendOutcome::Closed: ...     // the receiver is gone; value dropped
//     case runtime::SendOutcome::Cancelled: ...  // the token fired first; value dropped
//   }
//
// Waits for room in the channel or for the token, whichever comes first; when
// both are possible at once, the one taken is chosen with `random` (it is a
// runtime::select). A closed channel ends the wait at once.
#pragma once

#include <utility>

#include "runtime/awaitable.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/random.hpp"
#include "runtime/select.hpp"

namespace runtime {

enum class SendOutcome { Sent, Closed, Cancelled };

template <class T>
Task<SendOutcome> send_unless_cancelled(Sender<T>& sender, T value, const CancellationToken& cancel,
                                        RandomSource& random = os_random()) {
  for (;;) {
    if (co_await select(random, cancel, sender.writable()) == 0) co_return SendOutcome::Cancelled;
    auto sent = sender.try_send(std::move(value));
    if (sent) co_return SendOutcome::Sent;
    if (sent.error().reason == SendFailure::Closed) co_return SendOutcome::Closed;
    // Another sender took the room first.
    value = std::move(sent.error().value);
  }
}

}  // namespace runtime
