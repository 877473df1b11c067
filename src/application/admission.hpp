// Fair shares of the controller's connection slots for incoming connections.
//
// The controller runs at most MAX_CHILD_TASKS (16) child tasks, and every
// session counts among them. Without shares, one host that keeps opening
// connections and never finishes a handshake would hold every slot, and with
// them this PC's own dials and reconnects. So an incoming connection is taken
// only while
//   - fewer than MAX_HANDSHAKES_PER_ADDRESS connections from its address are
//     still in their handshake (until the session opens), and
//   - fewer than MAX_UNTRUSTED_INBOUND incoming sessions are not yet trusted
//     (in their handshake, or pairing with a device not paired before), so
//     RESERVED_CHILD_TASKS slots stay for this PC's own dials, trusted
//     sessions and file transfers.
// The session itself closes an incoming connection that sends nothing for
// network::session::FIRST_BYTE_TIMEOUT (3 s), well before the 10 s handshake
// limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/lan_address.hpp"
#include "runtime/clock.hpp"

namespace application {

// The most child tasks the controller runs at once.
inline constexpr std::size_t MAX_CHILD_TASKS = 16;
// Incoming connections from one address that may be in their handshake at once.
inline constexpr std::size_t MAX_HANDSHAKES_PER_ADDRESS = 4;
// Slots that incoming sessions not yet trusted never take.
inline constexpr std::size_t RESERVED_CHILD_TASKS = 6;
inline constexpr std::size_t MAX_UNTRUSTED_INBOUND = MAX_CHILD_TASKS - RESERVED_CHILD_TASKS;
// Refused connections are reported at most once per period per reason, with
// their count, so a flood cannot fill the log.
inline constexpr std::chrono::seconds REFUSAL_LOG_PERIOD{10};

// The incoming sessions that are not yet trusted, and the refusals not yet
// logged. Owned by the controller; no I/O.
class InboundAdmission {
 public:
  enum class Verdict {
    Admit,
    AddressBusy,  // MAX_HANDSHAKES_PER_ADDRESS handshakes from this address
    SlotsBusy,    // MAX_UNTRUSTED_INBOUND untrusted incoming sessions
  };

  // Whether a connection from `remote` may start a session now.
  Verdict check(protocol::Ipv4Address remote);

  // Records the session of an admitted connection. Its task holds the result
  // for as long as it runs: once that is released the session no longer
  // counts, even if its end was never reported.
  std::shared_ptr<const void> track(std::string generation, protocol::Ipv4Address remote);

  // The session finished its handshake: it no longer counts against its
  // address, and no longer at all when the peer is already trusted.
  void opened(const std::string& generation, bool trusted);
  // The session is connected (the peer is trusted now) or has ended.
  void release(const std::string& generation);

  std::size_t handshaking_from(protocol::Ipv4Address remote);
  std::size_t untrusted();

  // Counts one refusal; returns the number of refusals for this reason to
  // report now (this one included), or nothing while the last report for it
  // is younger than REFUSAL_LOG_PERIOD.
  std::optional<std::uint64_t> refused(Verdict reason, runtime::TimePoint now);

 private:
  struct Entry {
    std::string generation;
    protocol::Ipv4Address remote;
    bool handshaking = true;
    std::weak_ptr<const void> alive;
  };
  struct RefusalCount {
    std::optional<runtime::TimePoint> last_report;
    std::uint64_t unreported = 0;
  };

  void forget_ended();

  std::vector<Entry> entries_;
  RefusalCount address_busy_;
  RefusalCount slots_busy_;
};

}  // namespace application
