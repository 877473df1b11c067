#include "input/sharing.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "runtime/await_safety.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/select.hpp"

namespace input::controller {
namespace {

using capture::CapturedInput;
using protocol::Body;

std::int16_t clamp16(std::int32_t v) { return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, -32768, 32767)); }

void count_crossing_end(InputController& c) {
  c.crossing_ended.send_if_modified([](std::uint64_t& v) {
    ++v;
    return true;
  });
}

}  // namespace

struct SharingController::Running {
  runtime::CancellationToken cancel;
  runtime::JoinSet<void> task;
  protocol::ScreenSide side = protocol::ScreenSide::Right;
};

// The task's own state; the task alone touches it.
struct SharingController::TaskState {
  TaskState(std::shared_ptr<SharingController> owner, std::unique_ptr<capture::CaptureHandle> handle,
            protocol::ScreenSide side, runtime::CancellationToken cancel, ScreenSize screen)
      : owner(owner),
        capture(std::move(handle)),
        side(side),
        feel(owner->feel.subscribe()),
        ready(owner->target_ready.subscribe()),
        returns(owner->returns.subscribe()),
        release(capture->context().subscribe_release()),
        cancel(std::move(cancel)),
        start_screen(screen) {}

  std::shared_ptr<SharingController> owner;
  std::unique_ptr<capture::CaptureHandle> capture;
  protocol::ScreenSide side;
  runtime::WatchReceiver<protocol::CrossingFeel> feel;
  runtime::WatchReceiver<bool> ready;
  runtime::BroadcastReceiver<ReturnNotice> returns;
  runtime::WatchReceiver<std::uint64_t> release;
  runtime::CancellationToken cancel;
  ScreenSize start_screen;
  CrossingDetector detector;
  runtime::TimePoint started_at{};

  enum class Next { Continue, Leave };

  capture::CaptureContext& context() { return capture->context(); }
  std::uint64_t generation() const { return owner->generation->load(); }

  void crossing_over() {
    owner->advance_generation();
    count_crossing_end(*owner);
    owner->effects->cancel_effects();
  }

  void end_crossing() {
    (void)context().set_capturing(false);
    if (!reset_crossing(detector)) return;
    crossing_over();
  }

  void finish_return(const ReturnNotice& notice) {
    const bool was_active = detector.active;
    end_crossing();
    if (!notice.play_effect || !was_active) return;
    if (const auto at = context().cursor())
      owner->effects->play_crossing_effect(true, side, at->x, at->y, notice.seed);
  }

  // A message went stale before it was queued: the peer handed control back
  // (its notice waits, sent before the generation moved) or something else
  // ended the crossing.
  void stale() {
    if (!release.has_changed() && !release.is_closed()) {
      if (auto notice = returns.try_recv()) {
        finish_return(*notice);
        return;
      }
    }
    end_crossing();
  }

  void target_not_ready() {
    detector.target_ready = false;
    if (!reset_crossing(detector)) return;
    (void)context().set_capturing(false);
    crossing_over();
  }

  void on_tick() {
    const auto screen = usable_screen(context().screen());
    if (!screen) {
      end_crossing();
      owner->effects->cancel_effects();
    } else if (screen->width != detector.screen_width || screen->height != detector.screen_height) {
      const bool was_active = reset_crossing(detector);
      detector.screen_width = screen->width;
      detector.screen_height = screen->height;
      if (was_active) {
        (void)context().set_capturing(false);
        crossing_over();
      }
    }
    if (detector.active && !context().capturing_wanted()) {
      end_crossing();
      owner->effects->cancel_effects();
    }
  }

  // Puts one message on the input queue within the age limit, listening
  // meanwhile only to what may overtake it.
  runtime::Task<Next> send(Body body, const CapturedInput& input, ScreenPoint at) {
    runtime::Clock& clock = owner->clock_;
    const bool begin = body.is<Body::InputBegin>();
    OutboundInput message{std::move(body), input.at, input.generation};
    const auto age = clock.now() - input.at;
    runtime::Deadline deadline(clock, age >= MAX_EVENT_AGE ? clock.now() : clock.now() + (MAX_EVENT_AGE - age));
    auto& queue = owner->input_queue;
    for (;;) {
      if (cancel.is_cancelled()) co_return Next::Leave;
      if (generation() != message.generation) {
        stale();
        co_return Next::Continue;
      }
      if (!ready.borrow().get()) {
        end_crossing();
        co_return Next::Continue;
      }
      bool recheck = false;
      while (!recheck) {
        switch (co_await runtime::select_biased(cancel, release, returns, ready, deadline, queue.writable())) {
          case 0: co_return Next::Leave;
          case 1:
            release.mark_seen();
            end_crossing();
            co_return Next::Continue;
          case 2: {
            auto notice = returns.try_recv();
            if (notice) {
              finish_return(*notice);
              co_return Next::Continue;
            }
            if (notice.error().status == runtime::BroadcastStatus::Empty) break;
            end_crossing();
            co_return Next::Continue;
          }
          case 3: {
            const bool now_ready = !ready.is_closed() && ready.borrow_and_update().get();
            detector.target_ready = now_ready;
            if (now_ready) {
              recheck = true;
              break;
            }
            end_crossing();
            co_return Next::Continue;
          }
          case 4: end_crossing(); co_return Next::Continue;
          default: {
            if (generation() != message.generation) {
              stale();
              co_return Next::Continue;
            }
            auto put = queue.try_send(std::move(message));
            if (put) goto queued;
            if (put.error().reason == runtime::SendFailure::Closed) {
              end_crossing();
              co_return Next::Continue;
            }
            message = std::move(put.error().value);
            break;
          }
        }
      }
    }
  queued:
    if (!begin) co_return Next::Continue;
    if (generation() != input.generation) {
      end_crossing();
      co_return Next::Continue;
    }
    (void)context().set_capturing(true);
    if (generation() != input.generation) {
      (void)context().set_capturing(false);
      end_crossing();
      co_return Next::Continue;
    }
    owner->effects->play_crossing_effect(false, side, at.x, at.y, std::nullopt);
    co_return Next::Continue;
  }

  // Input that may not cross, yet a motion in it is still where the free
  // pointer went: moving well away from the edge re-arms it.
  void note_free_position(const CapturedInput& input) {
    if (const auto* motion = std::get_if<capture::Motion>(&input.event); motion && !input.capturing)
      note_position(detector, motion->x, motion->y);
  }

  runtime::Task<Next> handle(const CapturedInput& input) {
    if (input.generation != generation()) {
      // Counted in a crossing that is over (the pointer was let go just
      // before the generation moved on).
      note_free_position(input);
      co_return Next::Continue;
    }
    runtime::Clock& clock = owner->clock_;
    const auto now = clock.now();
    if (now - input.at >= MAX_EVENT_AGE) {
      // Too old to send or to cross with; one late sample (a busy machine)
      // must still not leave the edge disarmed.
      if (detector.active) end_crossing();
      else note_free_position(input);
      co_return Next::Continue;
    }
    if (const auto* motion = std::get_if<capture::Motion>(&input.event)) {
      if (detector.active) {
        if (input.capturing && (motion->dx != 0 || motion->dy != 0))
          co_return co_await send(runtime::made<Body>(Body::InputMove{clamp16(motion->dx), clamp16(motion->dy)}), input,
                                  {});
        co_return Next::Continue;
      }
      if (input.capturing) co_return Next::Continue;
      const auto entry = detect_crossing(detector, motion->x, motion->y, motion->dx, motion->dy, now - started_at);
      if (!entry) co_return Next::Continue;
      const ScreenSize size = usable_screen(context().screen()).value_or(start_screen);
      Body::InputBegin begin{static_cast<std::uint8_t>(side), scale_to_wire(entry->x, size.width),
                             scale_to_wire(entry->y, size.height)};
      co_return co_await send(runtime::made<Body>(begin), input, ScreenPoint{motion->x, motion->y});
    }
    if (std::holds_alternative<capture::Release>(input.event)) {
      end_crossing();
      owner->effects->cancel_effects();
      co_return Next::Continue;
    }
    if (!detector.active || !input.capturing) co_return Next::Continue;
    if (const auto* button = std::get_if<capture::Button>(&input.event))
      co_return co_await send(runtime::made<Body>(Body::InputMouseButton{button->button, button->down}), input, {});
    if (const auto* wheel = std::get_if<capture::Wheel>(&input.event))
      co_return co_await send(runtime::made<Body>(Body::InputWheel{wheel->vertical, wheel->horizontal}), input, {});
    if (const auto* key = std::get_if<capture::Key>(&input.event))
      co_return co_await send(runtime::made<Body>(Body::InputKey{key->scan, key->extended, key->down}), input, {});
    co_return Next::Continue;
  }
};

SharingController::SharingController(protocol::CrossingFeel feel, runtime::Sender<OutboundInput> input_queue,
                                     crossing_fx::CrossingFx effects, runtime::Clock& clock,
                                     capture::CaptureBackend backend)
    : InputController(feel, std::move(input_queue), std::move(effects)), clock_(clock), backend_(std::move(backend)) {
  slot_lock_.notify();  // the slot starts free
}

SharingController::~SharingController() {
  if (running_) running_->cancel.cancel();
}

runtime::Task<VoidResult> SharingController::start(bool enabled, protocol::ScreenSide side) {
  co_await slot_lock_.notified();
  struct Unlock {
    runtime::Notify& lock;
    ~Unlock() { lock.notify(); }
  } unlock{slot_lock_};

  if (running_ && enabled && running_->side == side) co_return VoidResult{};
  if (auto old = std::move(running_)) {
    advance_generation();
    old->cancel.cancel();
    (void)co_await old->task.join_next();
  }
  if (!enabled) co_return VoidResult{};

  WF_CO_TRY_ASSIGN(auto capture, capture::start_input_capture(clock_, generation, backend_));
  const auto screen = usable_screen(capture->context().screen());
  if (!screen) co_return fail(UserErrorKind::Permission, "no usable primary screen");

  auto next = std::make_unique<Running>();
  next->side = side;
  auto state = std::make_shared<TaskState>(shared_from_this(), std::move(capture), side, next->cancel, *screen);
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  next->task.spawn(executor, run(std::move(state)));
  running_ = std::move(next);
  co_return VoidResult{};
}

bool SharingController::check_outbound(const OutboundInput& message) {
  if (message.generation != generation->load()) return false;
  if (clock_.now() - message.at < MAX_EVENT_AGE) return true;
  advance_generation();
  count_crossing_end(*this);
  returns.send(ReturnNotice{false, 0});
  return false;
}

runtime::Task<void> SharingController::run(std::shared_ptr<TaskState> state) {
  TaskState& s = *state;
  s.detector.side = s.side;
  s.detector.feel = s.feel.borrow_and_update().get();
  s.detector.screen_width = s.start_screen.width;
  s.detector.screen_height = s.start_screen.height;
  s.detector.target_ready = s.ready.borrow_and_update().get();
  s.started_at = clock_.now();
  runtime::Interval tick(clock_, TICK_PERIOD);
  auto& events = s.capture->events();
  bool leave = false;
  while (!leave) {
    switch (co_await runtime::select_biased(s.cancel, s.release, s.returns, s.ready, s.feel, tick, events)) {
      case 0: leave = true; break;
      case 1:
        if (s.release.is_closed() && !s.release.has_changed()) {
          leave = true;
          break;
        }
        s.release.mark_seen();
        s.end_crossing();
        break;
      case 2: {
        auto notice = s.returns.try_recv();
        if (notice) s.finish_return(*notice);
        else if (notice.error().status == runtime::BroadcastStatus::Lagged) s.end_crossing();
        else if (notice.error().status == runtime::BroadcastStatus::Closed) leave = true;
        break;
      }
      case 3: {
        if (s.ready.is_closed() && !s.ready.has_changed()) {
          leave = true;
          break;
        }
        const bool ready = s.ready.borrow_and_update().get();
        if (ready) s.detector.target_ready = true;
        else s.target_not_ready();
        break;
      }
      case 4: {
        const auto feel_now = s.feel.borrow_and_update().get();
        if (feel_now != s.detector.feel) {
          s.detector.feel = feel_now;
          s.detector.push_start.reset();
        }
        break;
      }
      case 5:
        (void)tick.try_tick();
        s.on_tick();
        break;
      default: {
        auto input = events.try_recv();
        if (!input) {
          if (input.error() == runtime::RecvFailure::Closed) leave = true;
          break;
        }
        leave = co_await s.handle(*input) == TaskState::Next::Leave;
      }
    }
  }
  s.end_crossing();
  (void)s.context().set_capturing(false);
  effects->cancel_effects();
  s.capture.reset();
}

std::shared_ptr<InputController> create_input_controller(protocol::CrossingFeel feel,
                                                         runtime::Sender<OutboundInput> input_queue,
                                                         crossing_fx::CrossingFx effects, runtime::Clock& clock,
                                                         capture::CaptureBackend backend) {
  return std::make_shared<SharingController>(feel, std::move(input_queue), std::move(effects), clock,
                                             std::move(backend));
}

}  // namespace input::controller
