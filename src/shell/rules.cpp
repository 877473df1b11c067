#include "shell/rules.hpp"

#include "crossing_fx/preview.hpp"
#include "runtime/log.hpp"

namespace shell {

Point notice_position(const MonitorArea& primary) {
  return Point{primary.x + primary.width - 350, primary.y + primary.height - 190};
}

void on_main_geometry_changed(const application::Handle* handle) {
  if (handle != nullptr && handle->fx_handle) crossing_fx::cancel_preview_command(handle->fx_handle);
}

CloseOutcome on_main_close_requested(Windows& windows, const application::Handle* handle) {
  on_main_geometry_changed(handle);
  if (handle != nullptr && !build_ui_state(*handle).settings.keep_in_tray) {
    windows.request_exit(0);
    return CloseOutcome::ExitRequested;
  }
  return windows.hide(MAIN_WINDOW) ? CloseOutcome::Hidden : CloseOutcome::Proceeds;
}

ExitDecision on_exit_requested(ExitFlags& flags) {
  if (flags.exiting.load()) return ExitDecision::LetThrough;
  if (flags.shutdown_started.exchange(true)) return ExitDecision::Hold;
  return ExitDecision::StartShutdown;
}

runtime::Task<void> watch_shutdown(application::Handle handle, std::shared_ptr<ExitFlags> flags,
                                   std::function<void()> exit_now) {
  handle.stop_token.cancel();
  auto stopped = handle.stopped_flag;
  while (!stopped.borrow_and_update().get()) {
    if (!co_await stopped.changed()) break;
  }
  logging::info(LOG_TARGET, "Wickerfrond stopped cleanly");
  flags->exiting.store(true);
  exit_now();
}

void apply_ui_state(Windows& windows, const std::function<void(const protocol::UiState&)>& update_tray,
                    const protocol::UiState& state) {
  if (update_tray) update_tray(state);
  bool main_visible = false;
  if (windows.exists(MAIN_WINDOW)) main_visible = windows.is_visible(MAIN_WINDOW).value_or(true);
  if (state.settings.notifications && state.file_status.has_value() && !main_visible) {
    windows.show(NOTICE_WINDOW);
  } else {
    windows.hide(NOTICE_WINDOW);
  }
  std::string payload;
  protocol::serialize_ui_state(state, payload);
  windows.emit(NOTICE_WINDOW, STATE_EVENT, payload);
  windows.emit(MAIN_WINDOW, STATE_EVENT, payload);
}

runtime::Task<void> pump_ui_state(runtime::WatchReceiver<protocol::UiState> states, runtime::CancellationToken stop,
                                  runtime::RandomSource& random, std::function<void(protocol::UiState)> apply) {
  // The value current at the start is the page's to ask for.
  states.mark_seen();
  for (;;) {
    const std::size_t winner = co_await runtime::select(random, stop, states);
    if (winner != 1 || !states.has_changed()) co_return;  // stopped, or the channel closed
    protocol::UiState copy = states.borrow_and_update().get();
    apply(std::move(copy));
  }
}

protocol::UiState build_ui_state(const application::Handle& handle) { return handle.ui_state.borrow().get(); }

}  // namespace shell
