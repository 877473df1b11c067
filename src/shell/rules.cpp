/*
 * Applies the shell's window rules through the Windows interface. Closing the main window either
 * asks for the orderly exit or hides it to the tray. Exit requests are held back until a shutdown
 * task has cancelled the controller and seen it stop. Each new UI state is pumped from a watch
 * channel and applied to the tray and to both windows. PairingAlerts keeps its sets between calls
 * to next, so each waiting pairing is announced once and withdrawn when it stops waiting.
 */
#include "shell/rules.hpp"

#include "crossing_fx/preview.hpp"
#include "runtime/log.hpp"

namespace shell {

Point notice_position(const MonitorArea& primary) {
  // Example: a 1920 by 1080 primary monitor at 0,0 gives the point 1570,890.
  return Point{primary.x + primary.width - 350, primary.y + primary.height - 190};
}

void on_main_geometry_changed(const application::Handle* handle) {
  if (handle != nullptr && handle->fx_handle) crossing_fx::cancel_preview_command(handle->fx_handle);
}

CloseOutcome on_main_close_requested(Windows& windows, const application::Handle* handle) {
  on_main_geometry_changed(handle);
  // With a null handle the tray setting is never read, and the window is hidden instead.
  if (handle != nullptr && !build_ui_state(*handle).settings.keep_in_tray) {
    windows.request_exit(0);
    return CloseOutcome::ExitRequested;
  }
  return windows.hide(MAIN_WINDOW) ? CloseOutcome::Hidden : CloseOutcome::Proceeds;
}

ExitDecision on_exit_requested(ExitFlags& flags) {
  if (flags.exiting.load()) return ExitDecision::LetThrough;
  // exchange lets only the first held request start the shutdown; later requests find true and
  // hold.
  if (flags.shutdown_started.exchange(true)) return ExitDecision::Hold;
  return ExitDecision::StartShutdown;
}

void mark_stopped_cleanly(ExitFlags& flags) {
  logging::info(LOG_TARGET, "Wickerfrond stopped cleanly");
  flags.exiting.store(true);
}

runtime::Task<void> watch_shutdown(application::Handle handle, std::shared_ptr<ExitFlags> flags,
                                   std::function<void()> exit_now) {
  handle.stop_token.cancel();
  auto stopped = handle.stopped_flag;
  // The flag is checked before any wait, so a stop that came before this task began is not missed.
  // A closed channel (changed() false) also ends the wait, and the exit still goes ahead.
  while (!stopped.borrow_and_update().get()) {
    if (!co_await stopped.changed()) break;
  }
  mark_stopped_cleanly(*flags);
  exit_now();
}

bool main_window_visible(Windows& windows) {
  return windows.exists(MAIN_WINDOW) && windows.is_visible(MAIN_WINDOW).value_or(true);
}

PairingAlerts::Steps PairingAlerts::next(const protocol::UiState& state, bool main_visible) {
  Steps steps;
  std::set<std::string> listed;
  std::set<std::string> waiting;
  for (const auto& device : state.devices) {
    if (!device.generation) continue;
    listed.insert(*device.generation);
    if (device.state != protocol::DeviceState::Pairing || !device.pairing_code || device.approved) continue;
    waiting.insert(*device.generation);
    // A generation already in seen_ fails to insert, so a repeated state never notifies again. A
    // pairing first met while the window is shown is still recorded here, so it will not notify
    // later when the window is hidden.
    if (!seen_.insert(*device.generation).second) continue;
    // A pairing met while the window is shown is seen there.
    if (main_visible) continue;
    steps.notify.push_back(Alert{*device.generation, device.id, device.name, *device.pairing_code});
    shown_.insert(*device.generation);
  }
  // A notification goes away once its pairing no longer waits: it was approved, left the pairing
  // state, or is no longer listed.
  for (auto it = shown_.begin(); it != shown_.end();) {
    if (waiting.contains(*it)) {
      ++it;
    } else {
      steps.withdraw.push_back(*it);
      it = shown_.erase(it);
    }
  }
  // A generation names one session attempt and never comes back: what is no
  // longer listed is forgotten.
  std::erase_if(seen_, [&](const std::string& g) { return !listed.contains(g); });
  return steps;
}

bool PairingAlerts::bring_forward(const std::string& device_id, runtime::TimePoint now) {
  // Only the last minute matters: older entries go, so the map stays small.
  std::erase_if(brought_forward_, [&](const auto& entry) { return now - entry.second >= BRING_FORWARD_INTERVAL; });
  return brought_forward_.emplace(device_id, now).second;
}

void apply_ui_state(Windows& windows, const std::function<void(const protocol::UiState&)>& update_tray,
                    const protocol::UiState& state) {
  if (update_tray) update_tray(state);
  const bool main_visible = main_window_visible(windows);
  if (state.settings.notifications && state.file_status.has_value() && !main_visible) {
    windows.show(NOTICE_WINDOW);
  } else {
    windows.hide(NOTICE_WINDOW);
  }
  std::string payload;
  protocol::serialize_ui_state(state, payload);
  // The state is serialized once, so both windows receive the same payload.
  windows.emit(NOTICE_WINDOW, STATE_EVENT, payload);
  windows.emit(MAIN_WINDOW, STATE_EVENT, payload);
}

runtime::Task<void> pump_ui_state(runtime::WatchReceiver<protocol::UiState> states, runtime::CancellationToken stop,
                                  runtime::RandomSource& random, std::function<void(protocol::UiState)> apply) {
  // The value current at the start is the page's to ask for.
  states.mark_seen();
  for (;;) {
    const std::size_t winner = co_await runtime::select(random, stop, states);
    // Index 1 is the states receiver. A wake with no change means the channel has closed.
    if (winner != 1 || !states.has_changed()) co_return;  // stopped, or the channel closed
    protocol::UiState copy = states.borrow_and_update().get();
    apply(std::move(copy));
  }
}

protocol::UiState build_ui_state(const application::Handle& handle) { return handle.ui_state.borrow().get(); }

}  // namespace shell
