/*
 * Runs posted jobs one at a time on its own thread, in posting order, with at most depth_ of them
 * queued. Coroutine callers wait for room or for drain on a shared CompletionFlag that run() sets,
 * while blocking callers wait on room_cv_. mutex_ guards the queue and all flags.
 */
#include "files/serial_worker.hpp"

#include <utility>

namespace files {

// A depth of 0 becomes 1, so post can ever enqueue. thread_ is declared last, so run() starts only
// after every other member exists.
SerialWorker::SerialWorker(std::size_t depth) : depth_(depth == 0 ? 1 : depth), thread_([this] { run(); }) {}

SerialWorker::~SerialWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  work_.notify_one();
  room_cv_.notify_all();
  // After join no job runs, so the flags can be set without the lock.
  thread_.join();
  // A coroutine still waiting here would be a caller bug; wake it anyway.
  if (room_) room_->set();
  if (drained_) drained_->set();
}

void SerialWorker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Sleeps while there is nothing to do: the coroutines feeding a worker
    // hand it several pieces per job, so waking up is rare enough, and a
    // spinning worker takes a core from busy machines.
    if (!stopping_ && queue_.empty()) {
      sleeping_ = true;
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      sleeping_ = false;
    }
    // Reached with an empty queue only when stopping_ is set.
    if (queue_.empty()) return;  // stopping
    Job job = std::move(queue_.front());
    queue_.pop_front();
    running_job_ = true;
    // Room has opened, so every coroutine waiting in post is woken through one flag.
    auto room = std::exchange(room_, nullptr);
    lock.unlock();
    room_cv_.notify_one();
    if (room) room->set();
    job();
    // The job's captures are released before the lock is taken back.
    job = nullptr;
    lock.lock();
    running_job_ = false;
    idle_.notify_all();
    if (queue_.empty()) {
      if (auto drained = std::exchange(drained_, nullptr)) {
        lock.unlock();
        drained->set();
        lock.lock();
      }
    }
  }
}

std::shared_ptr<runtime::CompletionFlag> SerialWorker::wait_for_locked(bool for_room) {
  // Room means fewer than depth_ queued; drained means an empty queue and no running job.
  if (for_room ? queue_.size() < depth_ : (queue_.empty() && !running_job_)) return nullptr;
  auto& slot = for_room ? room_ : drained_;
  if (!slot) slot = std::make_shared<runtime::CompletionFlag>();
  return slot;
}

runtime::Task<void> SerialWorker::post(Job job) {
  bool wake = false;
  // Loops because another poster may take the freed room first.
  for (;;) {
    std::shared_ptr<runtime::CompletionFlag> flag;
    {
      std::lock_guard lock(mutex_);
      flag = wait_for_locked(true);
      if (!flag) {
        queue_.push_back(std::move(job));
        wake = sleeping_;
        break;
      }
    }
    co_await runtime::wait_ready(*flag);
  }
  if (wake) work_.notify_one();
}

void SerialWorker::post_blocking(Job job) {
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    room_cv_.wait(lock, [&] { return stopping_ || queue_.size() < depth_; });
    // A job posted after shutdown began is dropped.
    if (stopping_) return;
    queue_.push_back(std::move(job));
    wake = sleeping_;
  }
  if (wake) work_.notify_one();
}

runtime::Task<void> SerialWorker::drain() {
  for (;;) {
    std::shared_ptr<runtime::CompletionFlag> flag;
    {
      std::lock_guard lock(mutex_);
      flag = wait_for_locked(false);
    }
    if (!flag) co_return;
    co_await runtime::wait_ready(*flag);
  }
}

void SerialWorker::discard() noexcept {
  std::unique_lock lock(mutex_);
  queue_.clear();
  idle_.wait(lock, [&] { return !running_job_; });
}

}  // namespace files
