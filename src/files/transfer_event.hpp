// What the file-transfer tasks report to the controller on its transfer queue
// (capacity 64). Every event carries the transfer epoch its task started in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "files/manifest.hpp"
#include "files/progressive.hpp"
#include "runtime/error.hpp"
#include "runtime/oneshot.hpp"

namespace files {

inline constexpr std::size_t TRANSFER_QUEUE_CAPACITY = 64;

struct TransferEvent {
  // The receiver accepted the manifest and prepared its staging folder; it
  // goes on only when `reply` answers 255.
  struct ReceiveReady {
    std::string peer_id;
    std::string generation;  // the session generation the offer arrived in
    std::string event_id;
    std::string transfer_id;
    std::shared_ptr<ProgressiveReceive> receive;
    std::uint64_t epoch = 0;
    runtime::OneshotSender<std::uint8_t> reply;
  };
  // The incoming transfer stopped: 255 completed, 9 cancelled, otherwise the
  // UserErrorKind that ended it.
  struct ReceiveEnded {
    std::string peer_id;
    std::string generation;
    std::string event_id;
    std::string transfer_id;
    std::uint64_t epoch = 0;
    std::uint8_t result = status::kSuccess;
  };
  // The outgoing selection was built, or could not be.
  struct OfferPrepared {
    Result<std::shared_ptr<const OutgoingSelection>> result;
    std::uint64_t epoch = 0;
  };
  // A serve task failed; `key` is "<transfer id>:<peer id>".
  struct ServeFailed {
    std::string key;
    std::uint64_t epoch = 0;
  };

  using Variant = std::variant<ReceiveReady, ReceiveEnded, OfferPrepared, ServeFailed>;
  Variant value;
};

}  // namespace files
