// The public face of the controller: starting it, the handle the window shell
// keeps, and how a user action reaches it and its outcome comes back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "crossing_fx/crossing_fx.hpp"
#include "protocol/action.hpp"
#include "protocol/ui_state.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/error.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"

namespace application {

struct Services;

// Capacity of the command queue.
inline constexpr std::size_t ACTION_QUEUE_CAPACITY = 32;

// Shown in place of the Identity text when start-up stopped because the
// keyring that holds the identity key stayed locked.
inline constexpr std::string_view KEYRING_LOCKED_TEXT =
    "Wickerfrond could not read this device's identity because your keyring is locked. Unlock your keyring, then "
    "start Wickerfrond again.";

// One user action with the slot for its outcome: 255 applied, otherwise the
// value of a UserErrorKind.
struct ActionRequest {
  protocol::Action action;
  runtime::OneshotSender<std::uint8_t> reply;
};

// What the window shell keeps of the controller; every field is shared, so
// copies are cheap.
struct Handle {
  runtime::Sender<ActionRequest> action_queue;
  runtime::WatchReceiver<protocol::UiState> ui_state;
  runtime::CancellationToken stop_token;
  crossing_fx::CrossingFx fx_handle;
  runtime::WatchReceiver<bool> stopped_flag;
};

// Starts the effects engine and spawns the application task on the services'
// executor; does not block.
Handle start_application(std::filesystem::path data_folder, std::shared_ptr<Services> services);

// Hands one action to the controller and waits for its outcome. State when the
// controller has ended or dropped the request.
runtime::Task<VoidResult> dispatch_action(const Handle& handle, protocol::Action action);

// The state shown before the controller has done anything.
protocol::UiState initial_ui_state(std::string system_language);

// The controller: start-up, then the event loop until the stop token fires.
// 255 after an orderly stop, otherwise the kind that ended start-up.
runtime::Task<std::uint8_t> run_application(std::filesystem::path data_folder,
                                            runtime::Receiver<ActionRequest> commands,
                                            runtime::WatchSender<protocol::UiState>& publisher,
                                            runtime::CancellationToken stop, crossing_fx::CrossingFx effects,
                                            Services& services);

}  // namespace application
