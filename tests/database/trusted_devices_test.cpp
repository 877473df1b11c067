/*
 * Tests for the trusted-device store, run against a freshly migrated store file. Each TEST_F calls
 * the public functions on the fixture's connection and then checks the rows directly with the
 * sqlite3 shell. The checks cover how pairing records are inserted and refreshed, how input is
 * refused without writing anything, how blocking and forgetting affect both the device row and its
 * remembered address in the settings table, and how edited or broken rows come back as results or
 * Database errors. Two plain tests check the text form of socket addresses and which IPv4 ranges
 * count as private.
 */
#include <gtest/gtest.h>

#include "database/device_id.hpp"
#include "database/identity.hpp"
#include "database/schema.hpp"
#include "database/trusted_devices.hpp"
#include "test_support.hpp"

namespace database {
namespace {

using network::secure::device_id_for_key;
using testing::hex;

// A test device: a 32-byte public key and the device id derived from it.
struct Peer {
  std::string id;
  std::vector<std::uint8_t> key;
};

Peer make_peer(std::uint8_t seed) {
  Peer peer;
  peer.key.resize(32);
  // Key bytes are seed * 31 + i, truncated to a byte. Seed 1 gives 31 through 62, and seed 2 gives
  // 62 through 93. Each seed used here therefore yields a different key and id.
  for (std::size_t i = 0; i < 32; ++i) peer.key[i] = static_cast<std::uint8_t>(seed * 31 + i);
  peer.id = device_id_for_key(peer.key);
  return peer;
}

// Builds an address from four octets and a port, in that order.
Ipv4SocketAddress addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return Ipv4SocketAddress{protocol::Ipv4Address::from_octets(a, b, c, d), port};
}

using TrustedDevices = testing::MigratedStore;

// Only the plain dotted-quad form with a decimal port is accepted. A missing part, a leading zero,
// a sign, a surrounding space, an out-of-range octet or port, an IPv6 form, an empty octet, or an
// extra field is each refused.
TEST(SocketAddressText, ParsesOnlyTheUsualForm) {
  EXPECT_EQ(parse_socket_address("192.168.1.20:38421"), addr(192, 168, 1, 20, 38421));
  EXPECT_EQ(parse_socket_address("0.0.0.0:0"), addr(0, 0, 0, 0, 0));
  EXPECT_EQ(parse_socket_address("255.255.255.255:65535"), addr(255, 255, 255, 255, 65535));
  for (const char* bad : {"", "192.168.1.20", "192.168.1.20:", ":80", "192.168.1:80", "192.168.1.20.1:80",
                          "192.168.01.20:80", "192.168.1.20:080", "256.1.1.1:80", "1.1.1.1:65536",
                          " 10.0.0.1:80", "10.0.0.1:80 ", "10.0.0.1:+80", "10.0.0.1:-1", "[::1]:80", "10.0.0.1:8a",
                          "10..0.1:80", "10.0.0.1:80:80"}) {
    EXPECT_FALSE(parse_socket_address(bad).has_value()) << bad;
  }
  EXPECT_EQ(format_socket_address(addr(10, 0, 0, 7, 38421)), "10.0.0.7:38421");
}

// The cases sit at the edges of 10/8, 172.16/12 and 192.168/16, just inside and just outside.
// Public, loopback and link-local addresses are all expected to be not private.
TEST(SocketAddressText, PrivateRanges) {
  struct Case {
    std::array<std::uint8_t, 4> octets;
    bool is_private;
  };
  for (const Case& c : std::vector<Case>{{{10, 0, 0, 0}, true},
                                         {{10, 255, 255, 255}, true},
                                         {{172, 16, 0, 0}, true},
                                         {{172, 31, 255, 254}, true},
                                         {{172, 15, 255, 255}, false},
                                         {{172, 32, 0, 1}, false},
                                         {{192, 168, 0, 1}, true},
                                         {{192, 169, 0, 1}, false},
                                         {{8, 8, 8, 8}, false},
                                         {{127, 0, 0, 1}, false},
                                         {{169, 254, 1, 1}, false}}) {
    EXPECT_EQ(protocol::is_private_ipv4(protocol::Ipv4Address::from_octets(c.octets)), c.is_private)
        << int(c.octets[0]) << "." << int(c.octets[1]);
  }
}

// A new device gets equal first-paired and last-seen times, auto_connect 1 and blocked 0.
// Recording the same device again updates the name and last-seen time but keeps the first-paired
// time and the flags.
TEST_F(TrustedDevices, RecordingInsertsThenRefreshesNameAndLastSeen) {
  const auto peer = make_peer(1);
  EXPECT_EQ(check_trusted_peer(connection, peer.id, peer.key), Result<bool>(false));
  ASSERT_TRUE(record_trusted_device(connection, peer.id, "Laptop", peer.key));
  EXPECT_EQ(sql("SELECT device_name, length(public_key), first_paired_at = last_seen_at, auto_connect, blocked "
                "FROM trusted_devices;"),
            "Laptop|32|1|1|0");
  EXPECT_EQ(check_trusted_peer(connection, peer.id, peer.key), Result<bool>(true));

  // Pinning both times to 100 makes the refresh visible: first_paired_at must stay 100, and
  // last_seen_at must rise above it.
  sql("UPDATE trusted_devices SET first_paired_at = 100, last_seen_at = 100;");
  // The padded name is stored exactly as given, spaces included. The count column confirms that no
  // second row was added.
  ASSERT_TRUE(record_trusted_device(connection, peer.id, " Laptop 2 ", peer.key));
  EXPECT_EQ(sql("SELECT device_name, first_paired_at, last_seen_at > 100, auto_connect, blocked, count(*) "
                "FROM trusted_devices;"),
            " Laptop 2 |100|1|1|0|1");
}

TEST_F(TrustedDevices, RecordingRefusalsWriteNothing) {
  const auto peer = make_peer(2);
  const auto other = make_peer(3);
  struct Case {
    const char* label;
    std::string id;
    std::string name;
    std::vector<std::uint8_t> key;
    UserErrorKind expected;
  };
  // Name faults are reported as Protocol errors, and key or id faults as Identity errors. The last
  // case shows that a bad name is reported even when the key is also bad.
  const std::vector<Case> cases = {
      {"empty name", peer.id, "", peer.key, UserErrorKind::Protocol},
      {"name with a control character", peer.id, "a\x7f", peer.key, UserErrorKind::Protocol},
      {"name of 81 characters", peer.id, std::string(81, 'a'), peer.key, UserErrorKind::Protocol},
      {"31-byte key", device_id_for_key(std::vector<std::uint8_t>(31, 1)), "Laptop",
       std::vector<std::uint8_t>(31, 1), UserErrorKind::Identity},
      {"id not of the key", peer.id, "Laptop", other.key, UserErrorKind::Identity},
      {"upper-case id", "GC_" + peer.id.substr(3), "Laptop", peer.key, UserErrorKind::Identity},
      // The name is judged before the key.
      {"bad name and bad key", peer.id, "", std::vector<std::uint8_t>(31, 1), UserErrorKind::Protocol},
  };
  for (const auto& c : cases) {
    auto result = record_trusted_device(connection, c.id, c.name, c.key);
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error(), c.expected) << c.label;
  }
  // No case may leave a row behind or an open transaction.
  EXPECT_EQ(sql("SELECT count(*) FROM trusted_devices;"), "0");
  EXPECT_FALSE(connection.in_transaction());
}

TEST_F(TrustedDevices, CancelledSessionRecordsNothing) {
  const auto peer = make_peer(4);
  // The empty name would be a Protocol error, so getting State shows that the cancel flag is
  // tested before the name.
  EXPECT_EQ(record_trusted_device_unless_cancelled(connection, true, peer.id, "", peer.key).error(),
            UserErrorKind::State)
      << "cancellation is tested first";
  EXPECT_EQ(sql("SELECT count(*) FROM trusted_devices;"), "0");
  EXPECT_TRUE(record_trusted_device_unless_cancelled(connection, false, peer.id, "Laptop", peer.key));
}

// Blocking keeps the row but clears auto_connect and drops the remembered address. Afterwards the
// device fails the trust check with Identity, cannot be renamed, and cannot have an address
// stored.
TEST_F(TrustedDevices, BlockedDevicesAreRefusedAndStayBlocked) {
  const auto peer = make_peer(5);
  ASSERT_TRUE(record_trusted_device(connection, peer.id, "Laptop", peer.key));
  ASSERT_TRUE(remember_peer_address(connection, peer.id, addr(192, 168, 1, 20, 38421)));
  ASSERT_TRUE(block_or_forget_device(connection, peer.id, true));

  EXPECT_EQ(sql("SELECT blocked, auto_connect FROM trusted_devices;"), "1|0");
  EXPECT_EQ(sql("SELECT count(*) FROM settings;"), "0");
  EXPECT_EQ(check_trusted_peer(connection, peer.id, peer.key).error(), UserErrorKind::Identity);
  // quote() makes the name text comparable even if it were NULL, so the snapshot shows whether the
  // refused record changed anything.
  const auto before = sql("SELECT quote(device_name), last_seen_at, blocked FROM trusted_devices;");
  EXPECT_EQ(record_trusted_device(connection, peer.id, "Renamed", peer.key).error(), UserErrorKind::Identity);
  EXPECT_EQ(sql("SELECT quote(device_name), last_seen_at, blocked FROM trusted_devices;"), before);
  EXPECT_EQ(remember_peer_address(connection, peer.id, addr(192, 168, 1, 20, 38421)).error(), UserErrorKind::State);
  EXPECT_EQ(sql("SELECT count(*) FROM settings;"), "0");

  // The list still shows the blocked device, now without an address.
  auto listed = list_trusted_devices(connection).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].blocked);
  EXPECT_FALSE(listed[0].address.has_value());

  // Forgetting is the only way out; afterwards the device can pair again.
  ASSERT_TRUE(block_or_forget_device(connection, peer.id, false));
  EXPECT_EQ(sql("SELECT count(*) FROM trusted_devices;"), "0");
  EXPECT_EQ(check_trusted_peer(connection, peer.id, peer.key), Result<bool>(false));
  EXPECT_TRUE(record_trusted_device(connection, peer.id, "Laptop", peer.key));
  EXPECT_EQ(sql("SELECT blocked FROM trusted_devices;"), "0");
}

TEST_F(TrustedDevices, BlockAndForgetOfUnknownIdsSucceed) {
  // Unknown ids are not an error for either operation, and neither creates a row.
  EXPECT_TRUE(block_device(connection, "gc_unknown"));
  EXPECT_TRUE(forget_device(connection, "gc_unknown"));
  EXPECT_EQ(sql("SELECT count(*) FROM trusted_devices;"), "0");
}

// Two devices each have a remembered address. Forgetting one must remove only its row and its
// settings entry, which is keyed "peer_address:" followed by the device id.
TEST_F(TrustedDevices, ForgetDropsTheAddressAndOnlyThatDevice) {
  const auto a = make_peer(6);
  const auto b = make_peer(7);
  ASSERT_TRUE(record_trusted_device(connection, a.id, "A", a.key));
  ASSERT_TRUE(record_trusted_device(connection, b.id, "B", b.key));
  ASSERT_TRUE(remember_peer_address(connection, a.id, addr(10, 0, 0, 1, 38421)));
  ASSERT_TRUE(remember_peer_address(connection, b.id, addr(10, 0, 0, 2, 38421)));
  ASSERT_TRUE(forget_device(connection, a.id));
  EXPECT_EQ(sql("SELECT group_concat(key || '=' || value) FROM settings;"), "peer_address:" + b.id + "=10.0.0.2:38421");
  EXPECT_EQ(sql("SELECT group_concat(device_name) FROM trusted_devices;"), "B");
}

// The stored key is swapped for another device's key behind the store's back. Both the check and a
// new record are then refused with Identity, and the record does not overwrite the stored key.
TEST_F(TrustedDevices, StoredKeyThatNoLongerMatchesItsIdIsRefused) {
  const auto peer = make_peer(8);
  const auto other = make_peer(9);
  ASSERT_TRUE(record_trusted_device(connection, peer.id, "Laptop", peer.key));
  sql("UPDATE trusted_devices SET public_key = X'" + hex(other.key) + "';");
  EXPECT_EQ(check_trusted_peer(connection, peer.id, peer.key).error(), UserErrorKind::Identity);
  EXPECT_EQ(record_trusted_device(connection, peer.id, "Laptop", peer.key).error(), UserErrorKind::Identity);
  // SQLite's hex() returns upper-case digits, so the lower-case helper output is upper-cased
  // before comparing.
  EXPECT_EQ(sql("SELECT hex(public_key) = upper('" + hex(other.key) + "') FROM trusted_devices;"), "1");
}

TEST_F(TrustedDevices, RememberedAddresses) {
  const auto peer = make_peer(10);
  ASSERT_TRUE(record_trusted_device(connection, peer.id, "Laptop", peer.key));
  struct Case {
    Ipv4SocketAddress address;
    std::optional<UserErrorKind> expected;
  };
  // A public address, one just outside 172.16/12, port 0, and loopback are each refused as
  // LocalAddress. The two private addresses are accepted in order, and the second overwrites the
  // first.
  const std::vector<Case> cases = {
      {addr(8, 8, 8, 8, 38421), UserErrorKind::LocalAddress},
      {addr(172, 32, 0, 1, 38421), UserErrorKind::LocalAddress},
      {addr(192, 168, 1, 20, 0), UserErrorKind::LocalAddress},
      {addr(127, 0, 0, 1, 38421), UserErrorKind::LocalAddress},
      {addr(172, 31, 255, 254, 38421), std::nullopt},
      {addr(10, 1, 2, 3, 50000), std::nullopt},  // replaces the previous value
  };
  for (const auto& c : cases) {
    auto result = remember_peer_address(connection, peer.id, c.address);
    if (c.expected) {
      EXPECT_EQ(result.error(), *c.expected) << format_socket_address(c.address);
    } else {
      EXPECT_TRUE(result.has_value()) << format_socket_address(c.address);
    }
  }
  EXPECT_EQ(sql("SELECT key || '=' || value FROM settings;"), "peer_address:" + peer.id + "=10.1.2.3:50000");
  // An id with no device row is refused with State, and the settings table still holds only the
  // one entry.
  EXPECT_EQ(remember_peer_address(connection, make_peer(11).id, addr(10, 0, 0, 1, 1)).error(), UserErrorKind::State);
  EXPECT_EQ(sql("SELECT count(*) FROM settings;"), "1");

  auto listed = list_trusted_devices(connection).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].address, addr(10, 1, 2, 3, 50000));
  EXPECT_EQ(listed[0].device_name, "Laptop");
  EXPECT_EQ(listed[0].public_key, peer.key);
}

// An address value edited by hand into something invalid or non-private does not fail the list.
// The device simply comes back without an address.
TEST_F(TrustedDevices, EditedAddressValuesLoadWithoutAnAddress) {
  const auto peer = make_peer(12);
  ASSERT_TRUE(record_trusted_device(connection, peer.id, "Laptop", peer.key));
  const std::string key = "peer_address:" + peer.id;
  struct Case {
    std::string value_sql;
    std::optional<Ipv4SocketAddress> expected;
  };
  const std::vector<Case> cases = {
      {"'192.168.1.20:38421'", addr(192, 168, 1, 20, 38421)},
      {"'8.8.8.8:38421'", std::nullopt},
      {"'192.168.1.20:0'", std::nullopt},
      {"'not an address'", std::nullopt},
      {"'192.168.1.20:38421 '", std::nullopt},
      {"'192.168.001.20:38421'", std::nullopt},
      {"''", std::nullopt},
      {"12345", std::nullopt},  // stored as text by the column's affinity
  };
  for (const auto& c : cases) {
    // The upsert overwrites the same key on each pass, so each case sees exactly one value.
    sql("INSERT INTO settings VALUES ('" + key + "', " + c.value_sql + ") ON CONFLICT(key) DO UPDATE SET "
        "value=excluded.value;");
    auto listed = list_trusted_devices(connection);
    ASSERT_TRUE(listed.has_value()) << c.value_sql;
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].address, c.expected) << c.value_sql;
  }
  // A value that is not text at all fails the whole list.
  sql("UPDATE settings SET value = X'00ff' WHERE key = '" + key + "';");
  EXPECT_EQ(list_trusted_devices(connection).error(), UserErrorKind::Database);
  EXPECT_EQ(check_trusted_peer(connection, peer.id, peer.key).error(), UserErrorKind::Database);
  // A value stored as text by a CAST from bytes also fails the list with Database.
  sql("UPDATE settings SET value = CAST(X'3130ff' AS TEXT) WHERE key = '" + key + "';");
  EXPECT_EQ(list_trusted_devices(connection).error(), UserErrorKind::Database);
}

// Triggers that raise ABORT make chosen statements fail. The checks then confirm that each
// operation reports Database and leaves no partial change.
TEST_F(TrustedDevices, SqlFailuresAreDatabaseErrorsAndRollBack) {
  const auto peer = make_peer(13);
  ASSERT_TRUE(record_trusted_device(connection, peer.id, "Laptop", peer.key));
  ASSERT_TRUE(remember_peer_address(connection, peer.id, addr(10, 0, 0, 1, 38421)));
  // The second statement of block fails: the address delete is undone.
  sql("CREATE TRIGGER no_block BEFORE UPDATE ON trusted_devices BEGIN SELECT RAISE(ABORT,'no'); END;");
  EXPECT_EQ(block_device(connection, peer.id).error(), UserErrorKind::Database);
  EXPECT_FALSE(connection.in_transaction());
  // Blocking removes the address before updating the device row. The settings count staying at 1
  // shows that the removal was rolled back.
  EXPECT_EQ(sql("SELECT count(*) FROM settings;"), "1");
  // The same update trigger makes a refreshing record fail as well, and the stored name stays
  // unchanged.
  EXPECT_EQ(record_trusted_device(connection, peer.id, "Renamed", peer.key).error(), UserErrorKind::Database);
  EXPECT_EQ(sql("SELECT device_name FROM trusted_devices;"), "Laptop");
  sql("CREATE TRIGGER no_forget BEFORE DELETE ON trusted_devices BEGIN SELECT RAISE(ABORT,'no'); END;");
  // With deletes blocked, forget fails, and the address it would have removed is still there.
  EXPECT_EQ(forget_device(connection, peer.id).error(), UserErrorKind::Database);
  EXPECT_EQ(sql("SELECT count(*) FROM settings;"), "1");
  // With the table gone, listing devices and storing an address both fail with Database.
  sql("DROP TABLE trusted_devices;");
  EXPECT_EQ(list_trusted_devices(connection).error(), UserErrorKind::Database);
  EXPECT_EQ(remember_peer_address(connection, peer.id, addr(10, 0, 0, 1, 38421)).error(), UserErrorKind::Database);
}

}  // namespace
}  // namespace database
