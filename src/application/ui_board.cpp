/*
 * Gathers the controller's user-interface state from the attached parts and sends it on the watch
 * channel only when it changed, raising the revision each time.
 */
#include "application/ui_board.hpp"

#include <string>
#include <utility>

namespace application {

UiBoard::UiBoard(protocol::UiState first, runtime::WatchSender<protocol::UiState>* publisher,
                 PublishHook on_publish)
    : ui_(std::move(first)), publisher_(publisher), on_publish_(std::move(on_publish)) {}

void UiBoard::attach(const UiPart& part) { parts_.push_back(&part); }

void UiBoard::notice(std::string_view text) { ui_.notice = std::string(text); }

void UiBoard::clear_notice() { ui_.notice.reset(); }

void UiBoard::clear_notice_if(std::string_view text) {
  if (ui_.notice && *ui_.notice == text) ui_.notice.reset();
}

void UiBoard::count_sent() { ++ui_.sent; }

void UiBoard::count_received() { ++ui_.received; }

void UiBoard::publish() {
  for (const UiPart* part : parts_) part->write_ui(ui_);
  if (!publisher_) return;
  {
    auto current = publisher_->borrow();
    if (*current == ui_) return;
  }
  ++ui_.revision;
  publisher_->send_replace(ui_);
  if (on_publish_) on_publish_(ui_);
}

}  // namespace application
