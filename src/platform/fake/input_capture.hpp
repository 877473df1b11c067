// The input capture doubles: the desktop a capture thread offers its sink,
// driven by the test, and a capture thread that runs nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/input_capture.hpp"

namespace platform::fake {

class CaptureDesktop final : public platform::CaptureDesktop {
 public:
  std::optional<ScreenPoint> cursor() override { return at; }
  bool arm_timer(std::chrono::milliseconds) override {
    if (timer_fails) return false;
    timer = true;
    return true;
  }
  void disarm_timer() override { timer = false; }
  bool grab() override { return grabbed = grab_succeeds; }
  void ungrab() override { grabbed = false; }
  void pass_on(const RawInput& record) override { passed.push_back(record); }
  void wake() override {
    ++wakes;
    woken = true;
    if (auto hook = std::exchange(on_wake, nullptr)) hook();
  }

  // What cursor() answers.
  std::optional<ScreenPoint> at = ScreenPoint{500, 500};
  bool timer = false;  // armed
  bool timer_fails = false;
  bool grab_succeeds = true;
  bool grabbed = false;
  std::vector<RawInput> passed;  // every record handed on, in order
  int wakes = 0;
  bool woken = false;  // set by wake(); the test clears it
  // Runs once at the next wake: stands for the capture thread answering it
  // at once, before the caller goes on.
  std::function<void()> on_wake;
};

// Ends like a capture thread: the sink it was given (if any) hears
// on_stopping when it is destroyed.
class CaptureThread final : public platform::CaptureThread {
 public:
  explicit CaptureThread(std::shared_ptr<CaptureSink> sink = nullptr) : sink_(std::move(sink)) {}
  ~CaptureThread() override {
    if (sink_) sink_->on_stopping();
  }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace platform::fake
