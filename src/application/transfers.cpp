/*
 * Coordinates file copies between this PC and its peers. Outgoing: prepare_offer builds a manifest
 * on the blocking pool, and the OfferPrepared event that comes back through handle stores it in
 * outgoing_ and serves it to every peer through offer_to. Incoming: on_file passes a peer's offer
 * to accept_offer, which asks the clipboard, answers FileAccept and spawns the receive task, whose
 * ReceiveReady and ReceiveEnded events also come back through handle. All tasks run under token_,
 * and table_ holds one cancellation token per live transfer. cancel bumps epoch_, so events from
 * tasks started before it are ignored.
 */
#include "application/transfers.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "clipboard/clipboard.hpp"
#include "runtime/log.hpp"
#include "runtime/send_unless_cancelled.hpp"

namespace application {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using protocol::Body;
using protocol::DeviceState;

// How long each notice stays in file_status_ before tick clears it.
constexpr auto kFailedStatusFor = std::chrono::seconds(8);
constexpr auto kReceivingStatusFor = std::chrono::seconds(30);
constexpr auto kAvailableStatusFor = std::chrono::seconds(6);

// Puts one message on a peer's session queue, waiting for room; false when
// the session has ended.
runtime::Task<bool> send_on_session(runtime::Sender<SessionCommand> commands, Body body) {
  SessionCommand command{SessionCommand::Send{std::move(body)}};
  const bool sent = co_await commands.send(std::move(command));
  co_return sent;
}

}  // namespace

// token_ is a child of the root token, so stopping the controller also ends every transfer task
// spawned with it.
Transfers::Transfers(Context& context, UiBoard& board, PeerSessions& peers, ClipboardSync& clipboard,
                     runtime::Sender<TransferEvent> events, std::filesystem::path paste_cache)
    : context_(context),
      board_(board),
      peers_(peers),
      clipboard_(clipboard),
      events_(std::move(events)),
      paste_cache_(std::move(paste_cache)),
      token_(context.root_token.child()) {}

// The order matters: token_ is replaced with a fresh child after it is cancelled, so tasks started
// later are not born cancelled. The epoch bump marks the events of tasks still running as stale;
// for example, after epoch 3 becomes 4, an OfferPrepared carrying epoch 3 is dropped in handle.
void Transfers::cancel() {
  if (auto receive = std::exchange(current_receive_, nullptr)) receive->cancel();
  token_.cancel();
  token_ = context_.root_token.child();
  ++epoch_;
  table_.clear();
  outgoing_.reset();
  file_status_.reset();
  file_status_deadline_.reset();
  incoming_event_id_.reset();
  incoming_from_.reset();
}

// Replaces any notice shown; tick clears it once now reaches the deadline.
void Transfers::show_status(std::string text, runtime::Duration for_how_long) {
  file_status_ = std::move(text);
  file_status_deadline_ = context_.now() + for_how_long;
}

void Transfers::paste_failed() { show_status(std::string(notices::kFilePasteFailed), kFailedStatusFor); }

// Only records the source; unlike accept_offer it neither cancels nor touches table_.
void Transfers::record_incoming(std::string event_id, std::string peer_id, std::string generation) {
  incoming_event_id_ = std::move(event_id);
  incoming_from_ = Incoming{std::move(peer_id), std::move(generation)};
}

// Ignores the session generation: any session of this peer matches.
bool Transfers::is_incoming_from(const std::string& peer_id) const {
  return incoming_from_ && incoming_from_->peer_id == peer_id;
}

// The incoming transfer is this peer's, in this session, and still current.
bool Transfers::is_incoming_from(const std::string& peer_id, const std::string& generation) const {
  return incoming_from_ && incoming_from_->peer_id == peer_id && incoming_from_->generation == generation;
}

// cancel clears file_status_, so paste_failed must come after it or its notice would be wiped. The
// same order holds everywhere both are called.
void Transfers::session_ended(const std::string& generation) {
  if (incoming_from_ && incoming_from_->generation == generation) {
    cancel();
    paste_failed();
  }
}

// Removes the entry and hands its token back; callers use a non-empty result to tell that the
// transfer was still listed.
std::optional<runtime::CancellationToken> Transfers::take(const std::string& key) {
  auto it = table_.find(key);
  if (it == table_.end()) return std::nullopt;
  auto token = std::move(it->second);
  table_.erase(it);
  return token;
}

// cancel runs first, so the task below gets the fresh token_ and epoch_ and any earlier build or
// serve ends. The sequence is kept only while sharing is on.
void Transfers::prepare_offer(std::string event_id, std::uint32_t sequence, std::vector<std::string> paths) {
  cancel();
  if (!clipboard_.enabled()) return;
  offer_sequence_ = sequence;
  context_.children.spawn(context_.services->executor,
                          run_offer_task(std::move(paths), std::move(event_id), context_.identity->device_id, token_,
                                         events_, epoch_, *context_.services->pool));
}

// Serves the stored offer, if there is one; used when a peer connects after the offer was built.
void Transfers::offer_to(const std::string& peer_id) {
  if (clipboard_.enabled() && outgoing_) offer_to(peer_id, outgoing_);
}

// Serves the selection to one connected peer, once per live offer.
void Transfers::offer_to(const std::string& peer_id, std::shared_ptr<const files::OutgoingSelection> selection) {
  if (!selection) return;
  // Serve entries are keyed by transfer and peer, for example "t1" and "p2" give "t1:p2". Receive
  // entries use the bare transfer id.
  std::string key = selection->manifest.transfer_id + ":" + peer_id;
  // A live entry means this peer is already served. A cancelled one, for example after its session
  // ended, lets the offer be served again.
  if (auto it = table_.find(key); it != table_.end() && !it->second.is_cancelled()) return;
  Peer* peer = peers_.find(peer_id);
  // Serving needs a connected session with a command queue, a session token and the peer's IP to
  // serve to.
  if (!peer || peer->view.state != DeviceState::Connected || !peer->session_commands || !peer->session_token ||
      !peer->last_ip)
    return;
  // A child of the session token, so the serve ends with the session. run_serve_task also races
  // token_, so cancel ends it too.
  runtime::CancellationToken serve_token = peer->session_token->child();
  table_.insert_or_assign(key, serve_token);

  files::transport::ServeArgs args;
  args.identity = context_.identity;
  args.peer_id = peer_id;
  args.send_offer = [commands = *peer->session_commands](Body body) {
    return send_on_session(commands, std::move(body));
  };
  args.peer_address = *peer->last_ip;
  args.session_token = std::move(serve_token);
  args.selection = std::move(selection);
  args.timeouts = context_.services->transfer_timeouts;
  context_.children.spawn(context_.services->executor,
                          run_serve_task(std::move(args), std::move(key), token_, events_, epoch_));
}

// A stale session or disabled sharing drops the message. stopped always cancels this peer's serve
// of the transfer, but ends the receive only for the peer and session being received from.
runtime::Task<void> Transfers::on_file(SessionEvent::File file) {
  if (!clipboard_.enabled()) co_return;
  if (!peers_.is_current(file.peer_id, file.generation)) co_return;
  auto& body = file.body;
  auto stopped = [&](const std::string& transfer_id) {
    if (auto serve = take(transfer_id + ":" + file.peer_id)) serve->cancel();
    // A sender offers one transfer id to every peer it serves: only the peer
    // this PC receives from, in that session, may end the receive.
    if (!is_incoming_from(file.peer_id, file.generation)) return;
    if (auto receive = take(transfer_id)) {
      receive->cancel();
      cancel();
      paste_failed();
    }
  };
  if (auto* offer = body.get_if<Body::FileOffer>()) {
    Body::FileOffer accepted = std::move(*offer);
    co_await accept_offer(file.peer_id, file.generation, std::move(accepted));
  } else if (const auto* reject = body.get_if<Body::FileReject>()) {
    stopped(reject->transfer_id);
  } else if (const auto* cancelled = body.get_if<Body::FileCancel>()) {
    stopped(cancelled->transfer_id);
  } else if (const auto* error = body.get_if<Body::FileError>()) {
    stopped(error->transfer_id);
  } else if (const auto* complete = body.get_if<Body::FileComplete>()) {
    // Counts a send only while its serve entry was still listed, so a repeated FileComplete counts
    // once.
    if (take(complete->transfer_id + ":" + file.peer_id)) board_.count_sent();
  }
}

// Accepts a peer's file offer and starts receiving it.
runtime::Task<void> Transfers::accept_offer(std::string peer_id, std::string generation, Body::FileOffer offer) {
  // An offer whose event was already applied, or is being received, is ignored. This avoids
  // receiving the same files twice.
  if (clipboard_.applied(offer.event_id) || incoming_event_id_ == offer.event_id) co_return;
  // Only one incoming transfer at a time: any transfer under way is ended first.
  cancel();
  incoming_event_id_ = offer.event_id;
  // Stays a State failure when no clipboard worker exists, which leads to the reject below.
  Result<clipboard::CopiedFiles> copied = fail(UserErrorKind::State);
  clipboard::ClipboardWorker* worker = clipboard_.worker();
  if (worker) copied = co_await clipboard::request_copied_files(*worker);
  if (!copied) {
    incoming_event_id_.reset();
    peers_.send_to(peer_id, Body{Body::FileReject{offer.transfer_id}});
    co_return;
  }
  // Kept so that request_offer_virtual_files later offers against the clipboard's sequence at this
  // moment.
  offer_sequence_ = copied->sequence;
  Peer* peer = peers_.find(peer_id);
  // While the clipboard answered, the offer may have been overtaken.
  if (!peer || !peer->last_ip || !peer->session_token || incoming_event_id_ != offer.event_id) {
    if (incoming_event_id_ == offer.event_id) incoming_event_id_.reset();
    co_return;
  }
  // Child of the session token, so the receive ends when the session does.
  runtime::CancellationToken receive_token = peer->session_token->child();
  incoming_from_ = Incoming{peer_id, generation};
  table_.insert_or_assign(offer.transfer_id, receive_token);
  show_status(std::string(notices::kReceivingFromPrefix) + peer->view.name + std::string(notices::kReceivingFromSuffix),
              kReceivingStatusFor);
  peers_.send_to(peer_id, Body{Body::FileAccept{offer.transfer_id}});

  const boost::asio::ip::address peer_address = *peer->last_ip;
  files::transport::ReceiveArgs args{.identity = context_.identity,
                                     .peer_id = std::move(peer_id),
                                     .generation = std::move(generation),
                                     .offer = std::move(offer),
                                     .peer_address = peer_address,
                                     .paste_cache = paste_cache_.string(),
                                     .receive_token = std::move(receive_token),
                                     .events = events_,
                                     .epoch = epoch_,
                                     .pool = context_.services->pool,
                                     .timeouts = context_.services->transfer_timeouts};
  // Raced against token_, so cancel or stop ends the receive.
  context_.children.spawn(context_.services->executor, run_incoming_transfer_task(std::move(args), token_));
}

runtime::Task<void> Transfers::handle(TransferEvent event) {
  // Every event carries the epoch of the task that sent it; a mismatch means cancel ran since that
  // task started.
  const bool current = std::visit([&](const auto& e) { return e.epoch == epoch_; }, event.value);
  if (auto* ready = std::get_if<TransferEvent::ReceiveReady>(&event.value)) {
    co_await on_receive_ready(*ready, current);
  } else if (auto* ended = std::get_if<TransferEvent::ReceiveEnded>(&event.value)) {
    on_receive_ended(*ended, current);
  } else if (auto* prepared = std::get_if<TransferEvent::OfferPrepared>(&event.value)) {
    on_offer_prepared(*prepared, current);
  } else if (auto* failed = std::get_if<TransferEvent::ServeFailed>(&event.value)) {
    // A stale failure is dropped so it does not show a notice for a transfer already replaced.
    if (!current) co_return;
    table_.erase(failed->key);
    paste_failed();
  }
}

// Each path sends exactly one reply; a refused or failed receive is cancelled before the reply.
runtime::Task<void> Transfers::on_receive_ready(TransferEvent::ReceiveReady& ready, bool current) {
  clipboard::ClipboardWorker* worker = clipboard_.worker();
  const bool accepted = current && clipboard_.enabled() && incoming_event_id_ == ready.event_id &&
                        is_incoming_from(ready.peer_id, ready.generation) &&
                        peers_.is_current(ready.peer_id, ready.generation) && ready.receive && worker;
  if (!accepted) {
    if (ready.receive) ready.receive->cancel();
    ready.reply.send(status::from_kind(UserErrorKind::State));
    co_return;
  }
  std::string origin = ready.event_id;
  std::shared_ptr<files::ProgressiveReceive> receive = ready.receive;
  // Offers the receive to the clipboard as files that fill in as they arrive, tied to the sequence
  // recorded in accept_offer.
  const std::uint8_t result = co_await clipboard::request_offer_virtual_files(*worker, context_.clock(),
                                                                              std::move(origin), receive,
                                                                              offer_sequence_);
  if (result != status::kSuccess) {
    ready.receive->cancel();
    ready.reply.send(result);
    co_return;
  }
  // Held so cancel and a failed end can cancel the receive the clipboard is reading.
  current_receive_ = std::move(ready.receive);
  show_status(std::string(notices::kFilesAvailable), kAvailableStatusFor);
  ready.reply.send(status::kSuccess);
}

// Only the current receive, from the recorded peer and still-current session, may end it.
void Transfers::on_receive_ended(const TransferEvent::ReceiveEnded& ended, bool current) {
  if (!current || !clipboard_.enabled() || incoming_event_id_ != ended.event_id ||
      !is_incoming_from(ended.peer_id, ended.generation) || !peers_.is_current(ended.peer_id, ended.generation))
    return;
  incoming_event_id_.reset();
  incoming_from_.reset();
  table_.erase(ended.transfer_id);
  // mark_applied makes accept_offer ignore a repeat offer of this event; the sender is told the
  // transfer completed.
  if (ended.result == status::kSuccess) {
    clipboard_.mark_applied(ended.event_id);
    board_.count_received();
    peers_.send_to(ended.peer_id, Body{Body::FileComplete{ended.transfer_id}});
    return;
  }
  // On failure the clipboard's receive is cancelled and the sender is told with FileError.
  if (auto receive = std::exchange(current_receive_, nullptr)) receive->cancel();
  paste_failed();
  peers_.send_to(ended.peer_id, Body{Body::FileError{ended.transfer_id}});
}

// A stale or disabled result is dropped. offer_to skips peers that are not connected, so passing
// every id is enough.
void Transfers::on_offer_prepared(TransferEvent::OfferPrepared& prepared, bool current) {
  if (!current || !clipboard_.enabled()) return;
  if (!prepared.result) {
    paste_failed();
    return;
  }
  outgoing_ = std::move(*prepared.result);
  for (const auto& id : peers_.ids()) offer_to(id, outgoing_);
}

void Transfers::tick() {
  if (file_status_deadline_ && context_.now() >= *file_status_deadline_) {
    file_status_.reset();
    file_status_deadline_.reset();
  }
}

// Cancelled entries are dropped first. The purge then runs only while no transfer is live or
// incoming, and keeps the paths the clipboard still holds.
runtime::Task<void> Transfers::purge_staging() {
  std::erase_if(table_, [](const auto& entry) { return entry.second.is_cancelled(); });
  if (!table_.empty() || incoming_event_id_) co_return;
  clipboard::ClipboardWorker* worker = clipboard_.worker();
  if (!context_.services->purge_staging || !worker) co_return;
  auto files = co_await clipboard::request_copied_files(*worker);
  if (!files) co_return;
  auto purge = context_.services->purge_staging;
  auto* pool = context_.services->pool;
  // The lambda takes its arguments by value, so they outlive this coroutine's frame while the pool
  // job runs.
  context_.children.spawn(context_.services->executor,
                          [](runtime::BlockingPool* pool, decltype(purge) purge, std::filesystem::path folder,
                             std::vector<std::string> keep) -> runtime::Task<void> {
                            (void)co_await runtime::spawn_blocking(*pool, [&] { purge(folder, keep); });
                          }(pool, purge, paste_cache_, std::move(files->paths)));
}

// Unlike cancel, neither replaces token_ nor bumps the epoch: for shutdown only.
void Transfers::stop() { token_.cancel(); }

void Transfers::write_ui(protocol::UiState& ui) const { ui.file_status = file_status_; }

// If the pool job itself fails, the result stays a State failure; a build error is passed on as it
// is.
runtime::Task<void> run_offer_task(std::vector<std::string> paths, std::string event_id, std::string local_id,
                                   runtime::CancellationToken token, runtime::Sender<TransferEvent> events,
                                   std::uint64_t epoch, runtime::BlockingPool& pool) {
  // The job owns copies: it runs on the pool and outlives nothing here.
  auto build = [paths, event_id, local_id, build_token = token]() {
    return files::build_manifest(paths, event_id, local_id, build_token);
  };
  auto built = co_await runtime::spawn_blocking(pool, std::move(build));
  Result<std::shared_ptr<const files::OutgoingSelection>> result = fail(UserErrorKind::State);
  if (built && *built) result = std::make_shared<const files::OutgoingSelection>(std::move(**built));
  else if (built) result = fail(built->error());
  // A cancelled build sends nothing, since cancel already moved to a new offer.
  if (token.is_cancelled()) co_return;
  TransferEvent prepared{TransferEvent::OfferPrepared{std::move(result), epoch}};
  (void)co_await runtime::send_unless_cancelled(events, std::move(prepared), token);
}

runtime::Task<void> run_serve_task(files::transport::ServeArgs args, std::string key,
                                   runtime::CancellationToken transfer_token, runtime::Sender<TransferEvent> events,
                                   std::uint64_t epoch) {
  if (transfer_token.is_cancelled()) co_return;
  auto serve = files::transport::serve_file_transfer(std::move(args));
  auto cancelled = transfer_token.cancelled();
  auto outcome = co_await (std::move(serve) || std::move(cancelled));
  // Index 0 means the serve finished first. A cancellation or a success ends silently; only a
  // failure is logged and reported.
  if (outcome.index() != 0 || std::get<0>(outcome) == status::kSuccess) co_return;
  logging::info("gromwellcap_sorn::application", "serving copied files failed",
                {{"result", static_cast<int>(std::get<0>(outcome))}});
  TransferEvent failed{TransferEvent::ServeFailed{std::move(key), epoch}};
  (void)events.try_send(std::move(failed));
}

// The outcome is discarded: the receive task reports through the events in args.
runtime::Task<void> run_incoming_transfer_task(files::transport::ReceiveArgs args,
                                               runtime::CancellationToken transfer_token) {
  if (transfer_token.is_cancelled()) co_return;
  auto receive = files::transport::run_receive_task(std::move(args));
  auto cancelled = transfer_token.cancelled();
  (void)co_await (std::move(receive) || std::move(cancelled));
}

}  // namespace application
