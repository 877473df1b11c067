// Cancellation tokens with children.
//
//   runtime::CancellationToken stop;
//   auto session = stop.child();          // cancelled with `stop`, or on its own
//   co_await session.cancelled();         // or use it as a select source
//   stop.cancel();                        // reaches every descendant
//
// Copies of a token share one state. Destroying a handle never cancels; when
// the last handle of a child (and of all its own children) is gone the child
// is removed from its parent, so making one child per attempt leaves nothing
// behind.
#pragma once

#include <cstddef>
#include <memory>

#include "runtime/awaitable.hpp"
#include "runtime/detail/wait.hpp"

namespace runtime {

namespace detail {
class TokenNode;
}

class CancellationToken {
 public:
  // A new root token, not cancelled.
  CancellationToken();

  // A token cancelled when this one is (at once if it already is), and
  // cancellable on its own without touching this one.
  CancellationToken child() const;

  // Cancels this token and every descendant. Any thread; idempotent.
  void cancel() const;
  bool is_cancelled() const noexcept;

  // Completes once cancelled (at once if already).
  Task<void> cancelled() const;

  // Children currently registered (children whose handles are all gone are not).
  std::size_t child_count() const;

  // Ready once cancelled; never closed.
  SelectSource& select_source() const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenNode> node);
  std::shared_ptr<detail::TokenNode> node_;
};

}  // namespace runtime
