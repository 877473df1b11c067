/*
 * Keeps paired devices in trusted_devices and each device's last reachable address in settings,
 * under the key PEER_ADDRESS_PREFIX followed by the device id. list_trusted_devices joins the two
 * with a subquery. check_trusted_peer and record_trusted_device refuse a known id that is blocked
 * or comes with another key. block_device and forget_device remove the address together with the
 * row change in one transaction. remember_peer_address writes only for a trusted device that is
 * not blocked. Addresses are parsed strictly, and only private ones with a non-zero port are kept.
 */
#include "database/trusted_devices.hpp"

#include <charconv>

#include "database/device_id.hpp"
#include "protocol/rules.hpp"

namespace database {

namespace {

std::string peer_address_key(std::string_view device_id) {
  std::string key(PEER_ADDRESS_PREFIX);
  key.append(device_id);
  return key;
}

// One decimal number without sign or leading zeros, at most `max`.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
  // At most five digits keeps `value` at or below 99999, so the arithmetic cannot overflow before
  // the `max` test. "0" passes, "08" fails, and "65536" fails against 65535.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

bool usable_address(const Ipv4SocketAddress& address) {
  return protocol::is_private_ipv4(address.address) && address.port != 0;
}

}  // namespace

std::string format_socket_address(const Ipv4SocketAddress& address) {
  std::string text = address.address.to_string();
  text.push_back(':');
  text.append(std::to_string(address.port));
  return text;
}

std::optional<Ipv4SocketAddress> parse_socket_address(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const auto port = parse_decimal(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  Ipv4SocketAddress address;
  address.port = static_cast<std::uint16_t>(*port);
  std::array<std::uint8_t, 4> octets{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto dot = host.find('.');
    const bool last = i == 3;
    // Each of the first three octets must be followed by a dot and the fourth by none. "1.2.3"
    // fails at i=2 and "1.2.3.4.5" fails at i=3.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto octet = parse_decimal(last ? host : host.substr(0, dot), 255);
    if (!octet) return std::nullopt;
    octets[i] = static_cast<std::uint8_t>(*octet);
    if (!last) host.remove_prefix(dot + 1);
  }
  address.address = protocol::Ipv4Address::from_octets(octets);
  return address;
}

Result<std::vector<TrustedDevice>> list_trusted_devices(Connection& connection) {
  // The subquery gives NULL in column 4 for a device with no remembered address.
  Statement statement = WF_TRY(connection.prepare(
      "SELECT device_id,device_name,public_key,blocked,(SELECT value FROM settings WHERE key='peer_address:' || "
      "trusted_devices.device_id) FROM trusted_devices"));
  std::vector<TrustedDevice> devices;
  for (;;) {
    const bool row = WF_TRY(statement.step());
    if (!row) break;
    TrustedDevice device;
    device.device_id = WF_TRY(statement.column_text(0));
    device.device_name = WF_TRY(statement.column_text(1));
    device.public_key = WF_TRY(statement.column_blob(2));
    device.blocked = WF_TRY(statement.column_int(3)) != 0;
    if (!statement.column_is_null(4)) {
      const std::string text = WF_TRY(statement.column_text(4));
      // An address that no longer parses or is not usable is ignored, but the device is still
      // listed.
      if (auto address = parse_socket_address(text); address && usable_address(*address)) {
        device.address = *address;
      }
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

// Reads every device and lets the first row with this id decide; an unknown id yields false.
Result<bool> check_trusted_peer(Connection& connection, std::string_view peer_id,
                                std::span<const std::uint8_t> peer_public_key) {
  const auto devices = WF_TRY(list_trusted_devices(connection));
  for (const auto& device : devices) {
    if (device.device_id != peer_id) continue;
    // Sizes are compared first so std::equal never reads past the end of peer_public_key.
    const bool same_key = device.public_key.size() == peer_public_key.size() &&
                          std::equal(device.public_key.begin(), device.public_key.end(), peer_public_key.begin());
    if (!device.blocked && same_key) return true;
    return fail(UserErrorKind::Identity, "peer blocked or its key changed");
  }
  return false;
}

Result<std::optional<StoredKey>> trusted_device_key(Connection& connection, std::string_view device_id) {
  Statement statement = WF_TRY(connection.prepare("SELECT public_key,blocked FROM trusted_devices WHERE device_id=?1"));
  WF_TRY(statement.bind_text(1, device_id));
  if (!WF_TRY(statement.step())) return std::optional<StoredKey>{};
  std::vector<std::uint8_t> key = WF_TRY(statement.column_blob(0));
  const bool blocked = WF_TRY(statement.column_int(1)) != 0;
  return std::optional<StoredKey>(StoredKey{std::move(key), blocked});
}

// All checks run before the store is touched. A bad name returns validate_device_name's error
// unchanged.
VoidResult record_trusted_device(Connection& connection, std::string_view device_id, std::string_view device_name,
                                 std::span<const std::uint8_t> public_key) {
  if (auto named = protocol::validate_device_name(device_name); !named) return named;
  if (public_key.size() != 32) return fail(UserErrorKind::Identity, "peer key not 32 bytes");
  if (network::secure::device_id_for_key(public_key) != device_id) {
    return fail(UserErrorKind::Identity, "device id does not match the key");
  }

  // The lookup and the write share one transaction, so no other writer can insert the same id
  // between them.
  return in_transaction(connection, [&]() -> VoidResult {
    const auto stored = WF_TRY(trusted_device_key(connection, device_id));
    if (stored) {
      // Both keys are 32 bytes here, so std::equal reads exactly the 32 bytes of each.
      const bool same_key = stored->public_key.size() == 32 &&
                            std::equal(stored->public_key.begin(), stored->public_key.end(), public_key.begin());
      if (!same_key || stored->blocked) return fail(UserErrorKind::Identity, "peer blocked or its key changed");
      Statement update = WF_TRY(
          connection.prepare("UPDATE trusted_devices SET device_name=?2,last_seen_at=unixepoch() WHERE device_id=?1"));
      WF_TRY(update.bind_text(1, device_id));
      WF_TRY(update.bind_text(2, device_name));
      // Only the name and last-seen time change; the key and blocked flag stay as stored.
      return update.run();
    }
    Statement insert = WF_TRY(connection.prepare(
        "INSERT INTO trusted_devices(device_id,device_name,public_key,first_paired_at,last_seen_at) VALUES "
        "(?1,?2,?3,unixepoch(),unixepoch())"));
    WF_TRY(insert.bind_text(1, device_id));
    WF_TRY(insert.bind_text(2, device_name));
    WF_TRY(insert.bind_blob(3, public_key));
    return insert.run();
  });
}

VoidResult record_trusted_device_unless_cancelled(Connection& connection, bool cancelled,
                                                  std::string_view device_id, std::string_view device_name,
                                                  std::span<const std::uint8_t> public_key) {
  // The flag is tested before the connection is used, so a cancelled pairing writes nothing.
  if (cancelled) return fail(UserErrorKind::State, "pairing cancelled");
  return record_trusted_device(connection, device_id, device_name, public_key);
}

namespace {

// Deletes the address, then runs `second_sql` with ?1 bound to the id, in one transaction so
// neither change is left without the other. An unknown id changes nothing and still succeeds.
VoidResult drop_address_then(Connection& connection, std::string_view device_id, std::string_view second_sql) {
  return in_transaction(connection, [&]() -> VoidResult {
    Statement drop = WF_TRY(connection.prepare("DELETE FROM settings WHERE key=?1"));
    WF_TRY(drop.bind_text(1, peer_address_key(device_id)));
    WF_TRY(drop.run());
    Statement second = WF_TRY(connection.prepare(second_sql));
    WF_TRY(second.bind_text(1, device_id));
    return second.run();
  });
}

}  // namespace

VoidResult block_device(Connection& connection, std::string_view device_id) {
  // Blocking also clears auto_connect on the row.
  return drop_address_then(connection, device_id,
                           "UPDATE trusted_devices SET blocked=1,auto_connect=0 WHERE device_id=?1");
}

VoidResult forget_device(Connection& connection, std::string_view device_id) {
  return drop_address_then(connection, device_id, "DELETE FROM trusted_devices WHERE device_id=?1");
}

VoidResult block_or_forget_device(Connection& connection, std::string_view device_id, bool block) {
  return block ? block_device(connection, device_id) : forget_device(connection, device_id);
}

VoidResult remember_peer_address(Connection& connection, std::string_view device_id,
                                 const Ipv4SocketAddress& address) {
  if (!usable_address(address)) return fail(UserErrorKind::LocalAddress);
  // The SELECT…WHERE EXISTS yields no row for an unknown or blocked device, so nothing is
  // inserted. ON CONFLICT replaces an address already stored.
  Statement statement = WF_TRY(connection.prepare(
      "INSERT INTO settings(key,value) SELECT ?1,?2 WHERE EXISTS(SELECT 1 FROM trusted_devices WHERE "
      "device_id=?3 AND blocked=0) ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
  WF_TRY(statement.bind_text(1, peer_address_key(device_id)));
  WF_TRY(statement.bind_text(2, format_socket_address(address)));
  WF_TRY(statement.bind_text(3, device_id));
  WF_TRY(statement.run());
  // Both a fresh insert and an upsert update count one change; 0 means the EXISTS test found no
  // such device.
  if (connection.changes() != 1) return fail(UserErrorKind::State, "device not trusted");
  return {};
}

}  // namespace database
