// InputInjector: replays the peer's input.* bodies on this desktop, and keeps
// what has been pressed by injection so it can be released when remote
// control ends. Linux: XTest fake events (linux/input_injector.cpp, with the
// X11 desktop work); tests and the headless harness use fake/input_injector.hpp.
#pragma once

#include <cstdint>

#include "protocol/body.hpp"

namespace platform {

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Applies one input.* body: 255 applied, 0 not expected now, 1 failed,
  // 2 refused (too many keys held).
  virtual std::uint8_t inject(const protocol::Body& body) = 0;
  // Releases every key and button still held; 255 when nothing is held any
  // more, else 1.
  virtual std::uint8_t release_all() = 0;
  // Remote control is in progress (input.begin was applied).
  virtual bool active() const = 0;
  virtual void set_active(bool active) = 0;
};

inline std::uint8_t inject_input(InputInjector& injector, const protocol::Body& body) {
  return injector.inject(body);
}
inline std::uint8_t release_all_input(InputInjector& injector) { return injector.release_all(); }

}  // namespace platform
