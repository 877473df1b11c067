/*
 * Tests the device identity: how device_id_for_key derives an id, how a default device name is
 * chosen from the environment and host name, and how load_or_create_identity creates, verifies and
 * reloads the single identity row with a fake secret protector. The store tests read and tamper
 * with the table through the sqlite3 shell, outside the connection under test, and compare rows as
 * text to show a failed load changes nothing. Bad names give Protocol, key material that fails its
 * checks gives Identity, and wrongly typed columns or failing SQL give Database. The last tests
 * check that a DeviceIdentity wipes its private key when destroyed and that generated identities
 * differ.
 */
#include <gtest/gtest.h>

#include <map>

#include "database/device_id.hpp"
#include "database/identity.hpp"
#include "database/schema.hpp"
#include "platform/fake/secret_protector.hpp"
#include "test_support.hpp"

namespace database {
namespace {

using network::secure::device_id_for_key;
using testing::hex;
using testing::sqlite3_shell;

TEST(DeviceId, IsTheLabelledDigestOfTheKey) {
  const std::vector<std::uint8_t> zeros(32, 0);
  std::vector<std::uint8_t> counting(32);
  for (std::size_t i = 0; i < 32; ++i) counting[i] = static_cast<std::uint8_t>(i);
  // Independent values: Python's hashlib over the 28-byte label and the key.
  EXPECT_EQ(device_id_for_key(zeros), "gc_482fc922238fc24d325775df9dfa168dc2696506edacc2312e5e4040bfe5dc47");
  EXPECT_EQ(device_id_for_key(counting), "gc_07b60f915c01597cacc8f7bf84c4f401c0f403499a22795d39c785fc7629fe6a");

  // Steps of 37 flip bits 0, 37, 74 and so on up to 222, seven in all; bit 37 is byte 4 with mask
  // 1<<5.
  for (std::size_t bit = 0; bit < 256; bit += 37) {
    auto flipped = counting;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    const auto id = device_id_for_key(flipped);
    EXPECT_NE(id, device_id_for_key(counting));
    // 67 is the three-character prefix plus 64 lowercase hex digits.
    ASSERT_EQ(id.size(), 67u);
    EXPECT_EQ(id.substr(0, 3), "gc_");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  }
}

TEST(DefaultDeviceName, FollowsTheEnvironmentThenTheHostName) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    std::optional<std::string> host;
    std::string expected;
  };
  // The cases show the order COMPUTERNAME, HOSTNAME, host name; only the part before the first dot
  // is kept; a first source that is present but empty or blank, counting no-break spaces, gives
  // the fallback without trying the next; invalid UTF-8 moves on to the next source; and no length
  // limit applies here.
  const std::vector<Case> cases = {
      {"plain COMPUTERNAME", {{"COMPUTERNAME", "DESK-7"}, {"HOSTNAME", "other"}}, "host", "DESK-7"},
      {"dots", {{"COMPUTERNAME", "desk.example.lan"}}, std::nullopt, "desk"},
      {"spaces kept", {{"COMPUTERNAME", " desk "}}, std::nullopt, " desk "},
      {"single dot", {{"COMPUTERNAME", "."}, {"HOSTNAME", "host"}}, "host", "My PC"},
      {"only spaces", {{"COMPUTERNAME", "   "}}, "host", "My PC"},
      {"only no-break spaces", {{"COMPUTERNAME", "\u00a0\u3000"}}, "host", "My PC"},
      {"empty COMPUTERNAME does not fall through", {{"COMPUTERNAME", ""}, {"HOSTNAME", "box"}}, "host", "My PC"},
      {"HOSTNAME when COMPUTERNAME is absent", {{"HOSTNAME", "box.lan"}}, "host", "box"},
      {"invalid COMPUTERNAME falls through", {{"COMPUTERNAME", "bad\xff"}, {"HOSTNAME", "box"}}, "host", "box"},
      {"host name last", {}, "machine.local", "machine"},
      {"blank host name", {}, ".local", "My PC"},
      {"nothing at all", {}, std::nullopt, "My PC"},
      {"long name is not cut here", {{"COMPUTERNAME", std::string(81, 'x')}}, std::nullopt, std::string(81, 'x')},
  };
  for (const auto& c : cases) {
    // Stands in for the process environment: an absent key gives nullopt, which differs from an
    // empty value.
    auto read_env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(detail::default_device_name_from(read_env, c.host), c.expected) << c.label;
  }
}

TEST(DefaultDeviceName, ReadsTheProcessEnvironment) {
  testing::ScopedEnv computer("COMPUTERNAME", "from-env.example");
  // The same dot rule through the real environment, cut at the first dot.
  EXPECT_EQ(default_device_name(), "from-env");
}

class IdentityStore : public testing::MigratedStore {
 protected:
  // The name only matters when no row exists yet.
  Result<DeviceIdentity> load(std::string_view name = "Desk") {
    return load_or_create_identity(connection, name, protector);
  }
  // Counted through the shell, a second connection to the same file.
  std::string row_count() { return sqlite3_shell(file(), "SELECT count(*) FROM identity;"); }

  platform::fake::FakeSecretProtector protector;
};

TEST_F(IdentityStore, FirstStartCreatesOneVerifiedRowAndLaterStartsLoadIt) {
  auto created = load("Study PC");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->device_name, "Study PC");
  EXPECT_EQ(created->device_id, device_id_for_key(created->public_key));
  // 36 is the hyphenated text form of a UUID.
  EXPECT_EQ(created->installation_id.size(), 36u);
  // The stored public key is the one derived from the private key.
  EXPECT_EQ(x25519_public_key(created->private_key.span()).value(), created->public_key);

  // The shell prints 1 for the true comparison on created_at, and 32 for the key's length in
  // bytes.
  EXPECT_EQ(sqlite3_shell(file(), "SELECT singleton, length(public_key), device_id, device_name, installation_id, "
                                  "created_at > 0 FROM identity;"),
            "1|32|" + created->device_id + "|Study PC|" + created->installation_id + "|1");
  // The private key is not stored in the clear.
  const std::vector<std::uint8_t> secret(created->private_key.data(), created->private_key.data() + 32);
  // instr gives 0 when the 32 raw key bytes occur nowhere in the protected blob.
  EXPECT_EQ(sqlite3_shell(file(), "SELECT instr(protected_private_key, X'" + hex(secret) + "') FROM identity;"), "0");

  const auto changes_before = connection.total_changes();
  // A different name on a later start is ignored; the stored name wins.
  auto loaded = load("Another Name");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(connection.total_changes(), changes_before) << "loading writes nothing";
  EXPECT_EQ(loaded->device_id, created->device_id);
  EXPECT_EQ(loaded->device_name, "Study PC");
  EXPECT_EQ(loaded->installation_id, created->installation_id);
  EXPECT_EQ(loaded->public_key, created->public_key);
  EXPECT_TRUE(std::equal(loaded->private_key.data(), loaded->private_key.data() + 32, created->private_key.data()));
  EXPECT_EQ(row_count(), "1");
}

TEST_F(IdentityStore, CreationFailuresStoreNothing) {
  // 81 characters, a control character and a blank name are all refused as Protocol.
  EXPECT_EQ(load(std::string(81, 'n')).error(), UserErrorKind::Protocol);
  EXPECT_EQ(load("tab\there").error(), UserErrorKind::Protocol);
  EXPECT_EQ(load("   ").error(), UserErrorKind::Protocol);
  protector.fail_protect = true;
  EXPECT_EQ(load("Desk").error(), UserErrorKind::Identity);
  // None of the four refused attempts left a row.
  EXPECT_EQ(row_count(), "0");
  protector.fail_protect = false;
  // A name of exactly 80 four-byte characters is fine.
  std::string wide;
  // Each character is four UTF-8 bytes, so this name is 320 bytes yet passes: the limit counts
  // characters.
  for (int i = 0; i < 80; ++i) wide += "\U0001F600";
  EXPECT_TRUE(load(wide).has_value());
}

TEST_F(IdentityStore, InsertFailureIsADatabaseError) {
  // The trigger aborts every insert, so creation fails at the write.
  sqlite3_shell(file(), "CREATE TRIGGER no_identity BEFORE INSERT ON identity BEGIN SELECT RAISE(ABORT,'no'); END;");
  EXPECT_EQ(load().error(), UserErrorKind::Database);
  EXPECT_EQ(row_count(), "0");
}

TEST_F(IdentityStore, TamperedRowsAreRefusedAndNeverRepaired) {
  ASSERT_TRUE(load("Desk").has_value());
  // quote output is SQL literal syntax, reused below to put the row back.
  const auto original = sqlite3_shell(file(), "SELECT quote(installation_id), quote(device_id), "
                                              "quote(device_name), quote(public_key), "
                                              "quote(protected_private_key) FROM identity;");
  // A second identity gives a key and an id that match each other but not this row.
  auto other = generate_identity("Other").value();
  const std::vector<std::uint8_t> other_public(other.public_key.begin(), other.public_key.end());
  // Sealed with the row's own installation id, so it unprotects, only to 31 bytes.
  auto thirty_one = protector.protect(
      sqlite3_shell(file(), "SELECT installation_id FROM identity;"), std::vector<std::uint8_t>(31, 0x42));
  ASSERT_TRUE(thirty_one.has_value());
  const auto stored_hex = sqlite3_shell(file(), "SELECT hex(protected_private_key) FROM identity;");
  std::vector<std::uint8_t> damaged;
  // Parses the hex two digits at a time back into bytes.
  for (std::size_t i = 0; i + 1 < stored_hex.size(); i += 2) {
    damaged.push_back(static_cast<std::uint8_t>(std::stoi(stored_hex.substr(i, 2), nullptr, 16)));
  }
  ASSERT_GT(damaged.size(), 20u);
  // Damages the blob in place while keeping its length.
  damaged[20] ^= 0x01;

  struct Case {
    const char* label;
    std::string update;
    UserErrorKind expected;
  };
  // The first case changes only the last character of the id, so it stops matching the key.
  const std::vector<Case> cases = {
      {"device id altered by one character",
       "UPDATE identity SET device_id = substr(device_id,1,66) || "
       "CASE substr(device_id,67,1) WHEN '0' THEN '1' ELSE '0' END;",
       UserErrorKind::Identity},
      {"name with a line feed", "UPDATE identity SET device_name = 'Desk' || char(10);", UserErrorKind::Protocol},
      {"empty name", "UPDATE identity SET device_name = '';", UserErrorKind::Protocol},
      {"another key with its matching id",
       "UPDATE identity SET public_key = X'" + hex(other_public) + "', device_id = '" + other.device_id + "';",
       UserErrorKind::Identity},
      {"protected key damaged", "UPDATE identity SET protected_private_key = X'" + hex(damaged) + "';",
       UserErrorKind::Identity},
      {"protected key unprotects to 31 bytes",
       "UPDATE identity SET protected_private_key = X'" + hex(*thirty_one) + "';", UserErrorKind::Identity},
      {"protected key empty", "UPDATE identity SET protected_private_key = X'';", UserErrorKind::Identity},
      {"installation id changed (bound into the seal)",
       "UPDATE identity SET installation_id = '00000000-0000-4000-8000-000000000000';", UserErrorKind::Identity},
      {"public key stored as text", "UPDATE identity SET public_key = hex(substr(public_key,1,16));",
       UserErrorKind::Database},
      {"name stored as a blob", "UPDATE identity SET device_name = CAST('Desk' AS BLOB);", UserErrorKind::Database},
      {"name not valid UTF-8", "UPDATE identity SET device_name = CAST(X'4465736bff' AS TEXT);",
       UserErrorKind::Database},
  };
  for (const auto& c : cases) {
    sqlite3_shell(file(), c.update);
    // Taken after tampering, to show the failed load leaves the row exactly so.
    const auto tampered = sqlite3_shell(file(), "SELECT quote(installation_id), quote(device_id), "
                                                "quote(device_name), quote(public_key), "
                                                "quote(protected_private_key) FROM identity;");
    auto result = load();
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error(), c.expected) << c.label;
    EXPECT_EQ(sqlite3_shell(file(), "SELECT quote(installation_id), quote(device_id), quote(device_name), "
                                    "quote(public_key), quote(protected_private_key) FROM identity;"),
              tampered)
        << c.label << ": the row is left as it was";
    EXPECT_EQ(row_count(), "1");
    std::string values = original;
    // The shell joins columns with '|'; as commas they form the VALUES list between singleton 1
    // and created_at 1.
    for (auto& ch : values) {
      if (ch == '|') ch = ',';
    }
    sqlite3_shell(file(), "DELETE FROM identity; INSERT INTO identity VALUES (1," + values + ",1);");
    // Each case starts again from the valid row.
    ASSERT_TRUE(load().has_value()) << "restored after " << c.label;
  }
}

TEST_F(IdentityStore, AnotherUsersProtectorCannotOpenTheKey) {
  ASSERT_TRUE(load().has_value());
  platform::fake::FakeSecretProtector other_user;
  // A separate protector instance cannot unprotect this row's key, which counts as Identity.
  EXPECT_EQ(load_or_create_identity(connection, "Desk", other_user).error(), UserErrorKind::Identity);
  protector.fail_unprotect = true;
  EXPECT_EQ(load().error(), UserErrorKind::Identity);
}

TEST_F(IdentityStore, UnreadableTableIsADatabaseError) {
  // With the table gone the read fails in SQL, giving Database.
  sqlite3_shell(file(), "DROP TABLE identity;");
  EXPECT_EQ(load().error(), UserErrorKind::Database);
}

TEST(IdentityRecord, PrivateKeyIsWipedOnDestruction) {
  // Raw storage outlives the object, so the key's bytes can be inspected after the destructor has
  // run.
  alignas(DeviceIdentity) unsigned char storage[sizeof(DeviceIdentity)];
  auto* identity = new (storage) DeviceIdentity(generate_identity("Desk").value());
  const std::uint8_t* key = identity->private_key.data();
  bool any_set = false;
  // Checks the key was not all zero already, so the zero check below proves the wipe.
  for (int i = 0; i < 32; ++i) any_set |= key[i] != 0;
  ASSERT_TRUE(any_set);
  identity->~DeviceIdentity();
  for (int i = 0; i < 32; ++i) EXPECT_EQ(key[i], 0) << i;
}

TEST(IdentityRecord, GeneratedIdentitiesDiffer) {
  auto a = generate_identity(" Desk ").value();
  auto b = generate_identity(" Desk ").value();
  // Surrounding spaces are kept as given.
  EXPECT_EQ(a.device_name, " Desk ");
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_NE(a.installation_id, b.installation_id);
  // The character at index 14 is the UUID version digit, 4 for a random UUID.
  EXPECT_EQ(a.installation_id[14], '4');
}

}  // namespace
}  // namespace database
