#include "input/injection_worker.hpp"

#include <chrono>

#include "platform/thread_name.hpp"

namespace input {

using protocol::Body;

InjectionWorker::InjectionWorker(std::unique_ptr<InputInjector> injector,
                                 runtime::Sender<InjectionOutcome> outcomes)
    : injector_(std::move(injector)), outcomes_(std::move(outcomes)) {
  thread_ = std::thread([this] { run(); });
}

InjectionWorker::~InjectionWorker() {
  finish();
  join();
}

bool InjectionWorker::inject(std::uint64_t epoch, std::string peer_id, std::string message_id, protocol::Body body) {
  {
    std::lock_guard lock(mutex_);
    if (finishing_ || queued_inputs_ >= INJECTION_QUEUE_CAPACITY) return false;
    jobs_.push_back(Job{false, epoch, std::move(peer_id), std::move(message_id), std::move(body)});
    ++queued_inputs_;
  }
  wake_.notify_one();
  return true;
}

void InjectionWorker::end_control() {
  {
    std::lock_guard lock(mutex_);
    if (finishing_) return;  // the finish releases everything anyway
    jobs_.push_back(Job{true, 0, {}, {}, Body{Body::InputPause{}}});
  }
  wake_.notify_one();
}

void InjectionWorker::finish() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  wake_.notify_one();
}

void InjectionWorker::join() {
  if (thread_.joinable()) thread_.join();
}

void InjectionWorker::run() {
  platform::name_this_thread("wicker-inject");
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return finishing_ || !jobs_.empty(); });
      if (jobs_.empty()) break;  // finishing with nothing left
      job = std::move(jobs_.front());
      jobs_.pop_front();
      if (!job.end) --queued_inputs_;
    }
    apply(job);
  }
  // Nothing stays pressed once the thread ends.
  if (injector_) end_here();
}

void InjectionWorker::end_here() {
  (void)release_all_input(*injector_);
  injector_->set_active(false);
  detector_.reset();
}

void InjectionWorker::report(InjectionOutcome outcome) {
  // The loop takes outcomes quickly; while it is behind this thread waits
  // rather than lose an answer. A closed queue (the loop has stopped) drops it.
  for (;;) {
    auto sent = outcomes_.try_send(std::move(outcome));
    if (sent || sent.error().reason == runtime::SendFailure::Closed) return;
    outcome = std::move(sent.error().value);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void InjectionWorker::apply(Job& job) {
  if (job.end) {
    end_here();
    return;
  }
  InjectionOutcome outcome{InjectionOutcome::Kind::NotApplied, job.epoch, std::move(job.peer_id),
                           std::move(job.message_id), protocol::ScreenSide::Right, std::nullopt};
  if (inject_input(*injector_, job.body) != InjectStatus::Applied) {
    end_here();
    report(std::move(outcome));
    return;
  }
  if (const auto* begin = job.body.get_if<Body::InputBegin>()) {
    const auto screen = injector_->primary_screen_size();
    if (!screen) {
      end_here();
      report(std::move(outcome));
      return;
    }
    CrossingDetector detector;
    detector.side = opposite_side(static_cast<protocol::ScreenSide>(begin->side));
    detector.feel = protocol::CrossingFeel::Instant;
    detector.screen_width = screen->width;
    detector.screen_height = screen->height;
    detector.target_ready = true;
    detector_ = detector;
    outcome.kind = InjectionOutcome::Kind::Began;
    outcome.side = detector.side;
    outcome.cursor = injector_->cursor_position();
    report(std::move(outcome));
    return;
  }
  if (const auto* move = job.body.get_if<Body::InputMove>()) {
    if (!detector_) return;
    const auto at = injector_->cursor_position();
    if (!at || !detect_crossing(*detector_, at->x, at->y, move->dx, move->dy, runtime::Duration::zero())) return;
    outcome.kind = InjectionOutcome::Kind::Crossed;
    outcome.side = detector_->side;
    outcome.cursor = at;
    end_here();
    report(std::move(outcome));
  }
}

}  // namespace input
