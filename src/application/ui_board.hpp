// The one place the controller's state for the user interface is written and
// published. Each component owns its own state and writes its fields into
// the published UiState when the board publishes; what no single component
// owns (the notice, the sent and received counters) is set on the board.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "protocol/ui_state.hpp"
#include "runtime/watch.hpp"

namespace application {

// A part of the controller that shows some of its state. A component attaches
// itself to the board once; every publish then asks it for its fields.
class UiPart {
 public:
  virtual ~UiPart() = default;
  // Writes this part's fields of the state about to be published, and no
  // others.
  virtual void write_ui(protocol::UiState& ui) const = 0;

 protected:
  UiPart() = default;
  UiPart(const UiPart&) = default;
  UiPart& operator=(const UiPart&) = default;
};

class UiBoard {
 public:
  using PublishHook = std::function<void(const protocol::UiState&)>;

  // `first` holds the fields no part writes (phase, names, language of the
  // system); `publisher` may be null when nothing is published (tests of a
  // single component).
  UiBoard(protocol::UiState first, runtime::WatchSender<protocol::UiState>* publisher, PublishHook on_publish);
  UiBoard(const UiBoard&) = delete;
  UiBoard& operator=(const UiBoard&) = delete;

  // Parts write in the order they were attached; each part must outlive the
  // board's last publish.
  void attach(const UiPart& part);

  // The notice replaces the one shown.
  void notice(std::string_view text);
  void clear_notice();
  // Clears the notice only while it is `text` (a notice the live state has
  // just contradicted).
  void clear_notice_if(std::string_view text);
  // A copied text or file set delivered to a peer, or one applied here.
  void count_sent();
  void count_received();

  // Gathers every part's fields and publishes the state as a new revision
  // when it differs from the one last published.
  void publish();

  // The state as last gathered.
  const protocol::UiState& last() const { return ui_; }

 private:
  protocol::UiState ui_;
  runtime::WatchSender<protocol::UiState>* publisher_;
  PublishHook on_publish_;
  std::vector<const UiPart*> parts_;
};

}  // namespace application
