/*
 * Tracks incoming sessions that are not yet trusted, so new connections can be refused by address
 * or by total count. Each entry pairs a session generation and remote address with a weak pointer
 * to a token that the session's task keeps. Every count first drops entries whose token has
 * expired, so a task that ends without reporting stops counting. The expected order is check,
 * track on admit, opened after the handshake, and release when the session connects or ends.
 * refused throttles how often each reason is reported.
 */
#include "application/admission.hpp"

#include <algorithm>
#include <utility>

namespace application {

InboundAdmission::Verdict InboundAdmission::check(protocol::Ipv4Address remote) {
  forget_ended();
  if (handshaking_from(remote) >= MAX_HANDSHAKES_PER_ADDRESS) return Verdict::AddressBusy;
  if (untrusted() >= MAX_UNTRUSTED_INBOUND) return Verdict::SlotsBusy;
  return Verdict::Admit;
}

std::shared_ptr<const void> InboundAdmission::track(std::string generation, protocol::Ipv4Address remote) {
  // The shared char serves only as a liveness token: entries keep a weak_ptr, and the caller's
  // copy decides when the entry expires.
  auto alive = std::make_shared<const char>('\0');
  entries_.push_back(Entry{std::move(generation), remote, true, alive});
  return alive;
}

void InboundAdmission::opened(const std::string& generation, bool trusted) {
  if (trusted) {
    release(generation);
    return;
  }
  for (auto& entry : entries_)
    if (entry.generation == generation) entry.handshaking = false;
}

void InboundAdmission::release(const std::string& generation) {
  std::erase_if(entries_, [&](const Entry& entry) { return entry.generation == generation; });
}

std::size_t InboundAdmission::handshaking_from(protocol::Ipv4Address remote) {
  forget_ended();
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return entry.handshaking && entry.remote == remote;
  }));
}

std::size_t InboundAdmission::untrusted() {
  forget_ended();
  return entries_.size();
}

std::optional<std::uint64_t> InboundAdmission::refused(Verdict reason, runtime::TimePoint now) {
  if (reason == Verdict::Admit) return std::nullopt;
  RefusalCount& count = reason == Verdict::AddressBusy ? address_busy_ : slots_busy_;
  ++count.unreported;
  // The first refusal for a reason reports 1 at once. Refusals within the next 10 s only
  // accumulate. The first one after the period returns that total plus itself and resets the count
  // to zero.
  if (count.last_report && now - *count.last_report < REFUSAL_LOG_PERIOD) return std::nullopt;
  count.last_report = now;
  return std::exchange(count.unreported, 0);
}

void InboundAdmission::forget_ended() {
  std::erase_if(entries_, [](const Entry& entry) { return entry.alive.expired(); });
}

}  // namespace application
