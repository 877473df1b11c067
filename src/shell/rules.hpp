// The shell's rules over its windows, apart from GTK so that tests can drive
// them with a double: closing the main window, holding back exit requests
// until the controller has stopped, placing the notice window, and applying
// each new state to the tray and the windows.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "application/application.hpp"
#include "protocol/ui_state.hpp"
#include "runtime/clock.hpp"
#include "runtime/random.hpp"
#include "runtime/runtime.hpp"

namespace shell {

inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr std::string_view NOTICE_WINDOW = "paste-notice";
inline constexpr std::string_view WINDOW_TITLE = "Wickerfrond";
inline constexpr std::string_view STATE_EVENT = "sorn-state";
inline constexpr std::string_view PANEL_EVENT = "wicker-panel";
inline constexpr std::string_view LOG_TARGET = "gromwellcap_sorn::shell";

// What the rules ask of the windows. Main thread only; every call reports
// failure rather than throwing.
class Windows {
 public:
  virtual ~Windows() = default;
  virtual bool exists(std::string_view label) = 0;
  virtual bool show(std::string_view label) = 0;
  virtual bool hide(std::string_view label) = 0;
  virtual bool unminimize(std::string_view label) = 0;
  virtual bool focus(std::string_view label) = 0;
  // Whether the window is shown (a minimised window is); nothing when the
  // query failed.
  virtual std::optional<bool> is_visible(std::string_view label) = 0;
  // Sends a named event with a JSON payload to the window's page.
  virtual bool emit(std::string_view label, std::string_view event, std::string_view json_payload) = 0;
  // Asks the program to exit with `code`; the exit rule decides when.
  virtual void request_exit(int code) = 0;
};

// A monitor's rectangle in logical pixels.
struct MonitorArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// The notice window's top-left corner: 350 by 190 in from the primary
// monitor's bottom-right corner.
Point notice_position(const MonitorArea& primary);

enum class CloseOutcome {
  ExitRequested,  // close prevented; the orderly exit was asked for
  Hidden,         // close prevented; the window is hidden
  Proceeds,       // hiding failed: the window is destroyed, the program keeps running
};

// The main window was asked to close. `handle` is null before setup stored it.
CloseOutcome on_main_close_requested(Windows& windows, const application::Handle* handle);

// The main window was moved, resized or rescaled, or asked to close: a
// running effect preview ends.
void on_main_geometry_changed(const application::Handle* handle);

// The flags of the orderly exit, shared by the run-loop handler, the
// shutdown task and the signals' thread.
struct ExitFlags {
  std::atomic<bool> exiting{false};
  std::atomic<bool> shutdown_started{false};
  // A signal asked for the stop; its exit request may still wait in the main
  // loop's queue.
  std::atomic<bool> stop_heard{false};
};

enum class ExitDecision {
  LetThrough,      // the controller has stopped: the loop may end
  StartShutdown,   // held back; the caller starts the shutdown task
  Hold,            // held back; a shutdown is under way
};

ExitDecision on_exit_requested(ExitFlags& flags);

// The end of every orderly stop: logs that the program stopped cleanly and
// marks it as exiting, so the exit request that follows is let through.
void mark_stopped_cleanly(ExitFlags& flags);

// The shutdown task: cancels the stop token, waits (without limit) until the
// controller has stopped, logs the clean stop, marks the program as exiting
// and then runs `exit_now` (which asks for exit code 0 on the main thread).
runtime::Task<void> watch_shutdown(application::Handle handle, std::shared_ptr<ExitFlags> flags,
                                   std::function<void()> exit_now);

// Applies one new state: the tray, then the notice window's visibility, then
// the state event to the notice window and to the main window.
void apply_ui_state(Windows& windows, const std::function<void(const protocol::UiState&)>& update_tray,
                    const protocol::UiState& state);

// Whether the main window counts as shown: no window counts as hidden, a
// failed query as shown.
bool main_window_visible(Windows& windows);

// A pairing that waits for this PC's approval must reach the user even when
// the main window is closed to the tray: a desktop notification, whatever
// the file notifications setting says. Each pairing, named by its
// generation, is announced at most once, so that no one on the network can
// repeat an alert by repeating a state. Where no notification service takes
// the alert, the main window comes forward instead, at most once a minute
// for each device, so that a device that keeps asking cannot keep pulling
// the window in front of the user's work.
class PairingAlerts {
 public:
  static constexpr std::chrono::seconds BRING_FORWARD_INTERVAL{60};

  struct Alert {
    std::string generation;
    std::string device_id;
    std::string device_name;
    std::string code;
    bool operator==(const Alert&) const = default;
  };
  struct Steps {
    std::vector<Alert> notify;          // notifications to show, keyed by generation
    std::vector<std::string> withdraw;  // notifications of pairings that no longer wait
    bool operator==(const Steps&) const = default;
  };

  Steps next(const protocol::UiState& state, bool main_visible);

  // No notification service took the alert of `device_id` at `now`: whether
  // the main window comes forward for it (not within a minute of the last
  // time it came forward for that device).
  bool bring_forward(const std::string& device_id, runtime::TimePoint now);

 private:
  std::set<std::string> seen_;   // generations of pairings met so far that are still listed
  std::set<std::string> shown_;  // generations whose notification is up
  std::map<std::string, runtime::TimePoint> brought_forward_;  // device id -> when
};

// The UI-state pump: for every change of the state after the one current at
// its start, hands a copy to `apply` (which runs it on the main thread). Ends
// when `stop` fires or the channel closes.
runtime::Task<void> pump_ui_state(runtime::WatchReceiver<protocol::UiState> states, runtime::CancellationToken stop,
                                  runtime::RandomSource& random, std::function<void(protocol::UiState)> apply);

// The current state, copied under the channel's read lock.
protocol::UiState build_ui_state(const application::Handle& handle);

}  // namespace shell
