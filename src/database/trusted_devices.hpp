// Paired devices and the address at which each was last reached.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.hpp"
#include "protocol/ipv4.hpp"
#include "runtime/error.hpp"

namespace database {

using protocol::Ipv4SocketAddress;

// The stored form of an address kept for reconnecting: "a.b.c.d:port" with no
// leading zeros.
std::string format_socket_address(const Ipv4SocketAddress& address);
// The inverse: four decimal octets (no leading zeros, each <= 255), a colon,
// a decimal port (no leading zeros, <= 65535), nothing else.
std::optional<Ipv4SocketAddress> parse_socket_address(std::string_view text);

inline constexpr std::string_view PEER_ADDRESS_PREFIX = "peer_address:";

struct TrustedDevice {
  std::string device_id;
  std::string device_name;
  std::vector<std::uint8_t> public_key;
  bool blocked = false;
  std::optional<Ipv4SocketAddress> address;  // only private with a non-zero port
};

// Every trusted device, in the order SQLite returns them. Errors: Database.
Result<std::vector<TrustedDevice>> list_trusted_devices(Connection& connection);

// true: trusted with this very key; false: unknown id.
// Errors: Identity (blocked, or known with another key), Database.
Result<bool> check_trusted_peer(Connection& connection, std::string_view peer_id,
                                std::span<const std::uint8_t> peer_public_key);

// Records a completed pairing (insert, or refresh name and last-seen time).
// Errors: Protocol (name), Identity (bad key, id not of the key, stored row
// with another key or blocked), Database.
VoidResult record_trusted_device(Connection& connection, std::string_view device_id, std::string_view device_name,
                                 std::span<const std::uint8_t> public_key);

// The same, as run for a session: State and nothing touched when the
// session's cancellation has already happened (checked with the lock held).
VoidResult record_trusted_device_unless_cancelled(Connection& connection, bool cancelled,
                                                  std::string_view device_id, std::string_view device_name,
                                                  std::span<const std::uint8_t> public_key);

// The operation handed to Database::call by a session. `token` is any
// cancellation token with is_cancelled(); it is tested after the lock is taken.
template <class Token>
auto record_trusted_device_operation(Token token, std::string device_id, std::string device_name,
                                     std::vector<std::uint8_t> public_key) {
  return [token = std::move(token), device_id = std::move(device_id), device_name = std::move(device_name),
          public_key = std::move(public_key)](Connection& connection) -> VoidResult {
    return record_trusted_device_unless_cancelled(connection, token.is_cancelled(), device_id, device_name,
                                                  public_key);
  };
}

struct StoredKey {
  std::vector<std::uint8_t> public_key;
  bool blocked = false;
};
// The stored key and blocked flag of one device, or nothing. Errors: Database.
Result<std::optional<StoredKey>> trusted_device_key(Connection& connection, std::string_view device_id);

// Marks the device blocked and drops its remembered address. Errors: Database.
VoidResult block_device(Connection& connection, std::string_view device_id);
// Deletes the device and its remembered address. Errors: Database.
VoidResult forget_device(Connection& connection, std::string_view device_id);
// The controller's one operation for its "block" (true) and "forget" (false) actions.
VoidResult block_or_forget_device(Connection& connection, std::string_view device_id, bool block);

// Keeps the address of a connected trusted device for reconnecting.
// Errors: LocalAddress (not private, or port 0), State (unknown or blocked), Database.
VoidResult remember_peer_address(Connection& connection, std::string_view device_id,
                                 const Ipv4SocketAddress& address);

}  // namespace database
