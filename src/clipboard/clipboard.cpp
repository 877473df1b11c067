/*
 * Wraps the clipboard thread's command queue in request calls for the controller. Each request
 * builds a command around a fresh one-shot reply slot and queues it through submit, which also
 * wakes the thread. It then awaits the reply, turning a failed submit or a dropped reply into an
 * error kind or a status byte. The handle runs its stop callback on destruction or when another
 * handle is moved over it.
 */
#include "clipboard/clipboard.hpp"

#include <chrono>
#include <utility>

namespace clipboard {

// Requests are built as named locals before they are awaited
// (runtime/await_safety.hpp).

ClipboardWorker::ClipboardWorker(runtime::Sender<ClipboardCommand> commands,
                                 std::shared_ptr<std::atomic<bool>> events_dropped, std::function<bool()> wake,
                                 std::function<void()> stop)
    : commands_(std::move(commands)),
      events_dropped_(std::move(events_dropped)),
      wake_(std::move(wake)),
      stop_(std::move(stop)) {}

// The thread this handle already owns is stopped before the other handle's queue and callbacks are
// taken over.
ClipboardWorker& ClipboardWorker::operator=(ClipboardWorker&& other) noexcept {
  if (this != &other) {
    shut_down();
    commands_ = std::move(other.commands_);
    events_dropped_ = std::move(other.events_dropped_);
    wake_ = std::move(other.wake_);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

ClipboardWorker::~ClipboardWorker() { shut_down(); }

void ClipboardWorker::shut_down() {
  if (auto stop = std::exchange(stop_, nullptr)) stop();
}

runtime::Task<VoidResult> ClipboardWorker::submit(ClipboardCommand command) {
  const bool queued = co_await commands_.send(std::move(command));
  if (!queued) co_return fail(UserErrorKind::State);
  // An empty wake callback counts the same as a wake that could not be posted; the command is
  // already queued at this point.
  if (!wake_ || !wake_()) co_return fail(UserErrorKind::Permission);
  co_return VoidResult{};
}

runtime::Task<Result<CopiedFiles>> request_copied_files(ClipboardWorker& worker) {
  auto tx_and_rx = runtime::oneshot<Result<CopiedFiles>>();
  auto& tx = tx_and_rx.first;
  auto& rx = tx_and_rx.second;
  ClipboardCommand command{ClipboardCommand::ReadFiles{std::move(tx)}};
  auto sent = co_await worker.submit(std::move(command));
  if (!sent) co_return fail(sent.error());
  auto reply = co_await rx.recv();
  // A reply slot dropped without an answer is reported as Permission here, while the text and
  // file-offer requests report it as State.
  if (!reply) co_return fail(UserErrorKind::Permission);
  co_return std::move(*reply);
}

runtime::Task<std::uint8_t> request_set_enabled(ClipboardWorker& worker, bool enabled) {
  auto tx_and_rx = runtime::oneshot<std::monostate>();
  auto& tx = tx_and_rx.first;
  auto& rx = tx_and_rx.second;
  ClipboardCommand command{ClipboardCommand::SetEnabled{enabled, std::move(tx)}};
  auto sent = co_await worker.submit(std::move(command));
  if (!sent) co_return status::from_kind(sent.error());
  auto reply = co_await rx.recv();
  if (!reply) co_return status::from_kind(UserErrorKind::Permission);
  co_return status::kSuccess;
}

runtime::Task<std::uint8_t> request_write_text(ClipboardWorker& worker, std::string event_id, std::string text) {
  auto tx_and_rx = runtime::oneshot<std::uint8_t>();
  auto& tx = tx_and_rx.first;
  auto& rx = tx_and_rx.second;
  ClipboardCommand command{ClipboardCommand::WriteText{std::move(event_id), std::move(text), std::move(tx)}};
  auto sent = co_await worker.submit(std::move(command));
  if (!sent) co_return status::from_kind(sent.error());
  auto reply = co_await rx.recv();
  if (!reply) co_return status::from_kind(UserErrorKind::State);
  co_return *reply;
}

runtime::Task<std::uint8_t> request_offer_virtual_files(ClipboardWorker& worker, runtime::Clock& clock,
                                                        std::string origin,
                                                        std::shared_ptr<files::ProgressiveReceive> receive,
                                                        std::uint32_t expected_sequence) {
  using std::chrono::milliseconds;
  constexpr milliseconds waits[] = {milliseconds(0), milliseconds(25), milliseconds(50), milliseconds(100)};
  std::uint8_t result = status::from_kind(UserErrorKind::Permission);
  // Only a Permission reply, the clipboard being busy, is retried; any other reply or a failed
  // submit ends the loop at once. For example, replies of busy, busy, placed wait 0, 25 and 50 ms
  // and return placed after 75 ms in all; four busy replies wait 175 ms and return the last one.
  for (const auto wait : waits) {
    if (wait.count() > 0) co_await runtime::sleep_for(clock, wait);
    auto tx_and_rx = runtime::oneshot<std::uint8_t>();
    auto& tx = tx_and_rx.first;
    auto& rx = tx_and_rx.second;
    // The command is rebuilt on each try because its reply sender is moved into it; origin and
    // receive are copied so they remain for the next try.
    ClipboardCommand command{ClipboardCommand::OfferVirtualFiles{origin, receive, std::move(tx), expected_sequence}};
    auto sent = co_await worker.submit(std::move(command));
    if (!sent) co_return status::from_kind(sent.error());
    auto reply = co_await rx.recv();
    if (!reply) co_return status::from_kind(UserErrorKind::State);
    result = *reply;
    if (result != status::from_kind(UserErrorKind::Permission)) co_return result;
  }
  co_return result;
}

}  // namespace clipboard
