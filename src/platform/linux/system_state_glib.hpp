// The desktop settings that pause animation, the power profile, the session's
// lock (from the session watch: logind's LockedHint and Active) and sleep,
// read through GSettings and the system bus on the calling thread's GLib main
// context (which must be the thread-default one while this lives); every
// callback runs there. Neither making nor destroying one waits for a bus: the
// system bus is reached asynchronously, and given up when this goes.
// A source this desktop does not have counts as permitting animation.
#pragma once

#include <functional>
#include <memory>

#include "platform/system_state.hpp"

namespace platform {

class GlibSystemState final : public SystemState {
 public:
  GlibSystemState(std::function<void()> changed, std::function<void()> power,
                  std::function<void(SessionChange)> session);
  ~GlibSystemState() override;
  GlibSystemState(const GlibSystemState&) = delete;
  GlibSystemState& operator=(const GlibSystemState&) = delete;

  AnimationGates read() override;

  struct Sources;

 private:
  std::unique_ptr<Sources> sources_;
};

}  // namespace platform
