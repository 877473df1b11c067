// The controller as components. Each component owns its state and shows it
// through the UiBoard, the one place the published state is gathered; the
// controller's event loop hands each event to the components it concerns and
// the wiring between them lives in the loop and the actions, not in the
// components.
//
// A new component (the crossing effects and the window shell are next)
// attaches the same way: it becomes a member here, built after what it uses;
// it attaches itself to the board for the fields it shows; its queue becomes
// a source of the event loop with an event kind and a serve overload (the
// loop does not compile until the kind is served); what it does after every
// event goes into the after-event checks; its actions get a handler in the
// action visit.
#pragma once

#include <filesystem>
#include <string>

#include "application/clipboard_sync.hpp"
#include "application/context.hpp"
#include "application/input_sharing.hpp"
#include "application/peers.hpp"
#include "application/transfers.hpp"
#include "application/ui_board.hpp"

namespace application {

// The desktop settings and the display language: stored, shown, and read by
// the other components.
struct DesktopPreferences final : UiPart {
  protocol::Settings settings;
  std::string language;

  void write_ui(protocol::UiState& ui) const override {
    ui.settings = settings;
    ui.language = language;
  }
};

// The queues and handles the components are built with.
struct ControllerLinks {
  runtime::WatchSender<protocol::UiState>* publisher = nullptr;
  clipboard::ClipboardWorker clipboard;
  runtime::Sender<SessionEvent> session_events;
  runtime::Sender<TransferEvent> transfer_events;
  input::controller::SharedInputController input;
  crossing_fx::CrossingFx effects;
  std::filesystem::path paste_cache;
};

// Owned by the controller task alone; its components refer to each other, so
// it stays where it was built.
struct Controller {
  Controller(Services& services, const database::StoredState& stored, runtime::CancellationToken stop,
             ControllerLinks links);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  Context context;
  UiBoard board;
  DesktopPreferences preferences;
  PeerSessions peers;
  ClipboardSync clipboard;
  Transfers transfers;
  InputSharing input;
};

// Serves one action to its end and returns the outcome byte (255 applied).
runtime::Task<std::uint8_t> apply_action(Controller& controller, const protocol::Action& action);

}  // namespace application
