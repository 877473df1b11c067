// The replay of a controlling peer's input on a thread of its own. The
// controller's loop queues each input.* body and never waits on the desktop:
// the thread applies the bodies in the order they were queued, keeps the
// controlled side's crossing detector (the pointer pushed back across the
// edge it came in by), and reports what the loop must answer or show.
//
// When an injection is not applied, or the pointer crosses back, the thread
// itself releases everything held and ends remote control before it takes
// the next body, so input queued behind it is refused exactly as if the loop
// had ended control at once. The session lock is read by the injector as a
// value; nothing here calls the desktop's services from the loop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "input/crossing.hpp"
#include "input/injector.hpp"
#include "runtime/channel.hpp"

namespace input {

// Input bodies that may wait for the injector; ends of control always fit.
inline constexpr std::size_t INJECTION_QUEUE_CAPACITY = 512;
inline constexpr std::size_t INJECTION_OUTCOME_CAPACITY = 1024;

// What the loop hears back, in the order of the bodies. `epoch` is the
// loop's count of the ends of control it had queued when the body was
// queued; an outcome from an older epoch comes after such an end.
struct InjectionOutcome {
  enum class Kind : std::uint8_t {
    NotApplied,  // refused or failed: remote control ended here; the peer is paused
    Began,       // input.begin applied: the pointer is on the entry edge
    Crossed,     // the pointer was pushed back: remote control ended here
  };
  Kind kind = Kind::NotApplied;
  std::uint64_t epoch = 0;
  std::string peer_id;
  std::string message_id;
  protocol::ScreenSide side = protocol::ScreenSide::Right;  // Began, Crossed: the detector's side
  std::optional<platform::ScreenPoint> cursor;             // after the body, when it could be read
};

class InjectionWorker {
 public:
  InjectionWorker(std::unique_ptr<InputInjector> injector, runtime::Sender<InjectionOutcome> outcomes);
  // Finishes as finish() does and waits for the thread.
  ~InjectionWorker();
  InjectionWorker(const InjectionWorker&) = delete;
  InjectionWorker& operator=(const InjectionWorker&) = delete;

  // Queues one input body other than input.return and input.pause; false
  // when the queue is full or finishing (nothing was queued).
  bool inject(std::uint64_t epoch, std::string peer_id, std::string message_id, protocol::Body body);
  // Queues the end of remote control: everything held released, control
  // inactive, the detector dropped. Runs after everything queued before it.
  void end_control();
  // Stops taking work: what is queued runs in order, then everything held is
  // released and the thread ends. Returns at once.
  void finish();
  // Waits for the thread to end (after finish()).
  void join();

 private:
  struct Job {
    bool end = false;
    std::uint64_t epoch = 0;
    std::string peer_id;
    std::string message_id;
    protocol::Body body;
  };
  void run();
  void apply(Job& job);
  void end_here();
  void report(InjectionOutcome outcome);

  std::unique_ptr<InputInjector> injector_;
  runtime::Sender<InjectionOutcome> outcomes_;
  std::optional<CrossingDetector> detector_;  // the thread's alone
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::size_t queued_inputs_ = 0;
  bool finishing_ = false;
  std::thread thread_;
};

}  // namespace input
