// One thread of a transfer's own that runs jobs in the order they were
// posted, so hashing and file I/O overlap with the transfer's network work
// instead of taking turns with it on one thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/awaitable.hpp"
#include "runtime/task.hpp"

namespace files {

class SerialWorker {
 public:
  using Job = std::move_only_function<void() noexcept>;

  // At most `depth` jobs wait in the queue; post() waits for room beyond that.
  explicit SerialWorker(std::size_t depth);
  // Drops the jobs still queued and waits for the running one.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues `job`, first waiting (without blocking the caller's thread) while
  // the queue is full.
  runtime::Task<void> post(Job job);
  // The same for a caller that may block: another worker's job.
  void post_blocking(Job job);
  // Waits until every job posted so far has run.
  runtime::Task<void> drain();
  // Drops the queued jobs and blocks until the running one has returned; the
  // worker stays usable. For unwinding paths that are about to free what the
  // jobs use.
  void discard() noexcept;

 private:
  void run();
  // The flag that wakes a waiter of post() or drain(), or null when the
  // condition already holds. Called with the lock held.
  std::shared_ptr<runtime::CompletionFlag> wait_for_locked(bool for_room);

  const std::size_t depth_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::condition_variable room_cv_;
  std::deque<Job> queue_;
  bool running_job_ = false;
  bool sleeping_ = false;  // the thread waits on work_
  bool stopping_ = false;
  std::shared_ptr<runtime::CompletionFlag> room_;
  std::shared_ptr<runtime::CompletionFlag> drained_;
  std::thread thread_;
};

// Cancels a worker's queued jobs when an unwinding scope ends early (a failed
// or cancelled coroutine), before the buffers and descriptors they use go.
class DiscardOnExit {
 public:
  explicit DiscardOnExit(SerialWorker& worker) : worker_(worker) {}
  DiscardOnExit(const DiscardOnExit&) = delete;
  DiscardOnExit& operator=(const DiscardOnExit&) = delete;
  ~DiscardOnExit() { worker_.discard(); }

 private:
  SerialWorker& worker_;
};

}  // namespace files
