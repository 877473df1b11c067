// The Secret Service backend for real. These tests run only inside
// keyring_test.sh, which starts a private session bus with an unlocked
// keyring daemon and sets WF_KEYRING_TEST=1.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "database/store.hpp"
#include "platform/secret_protector.hpp"
#include "runtime/random.hpp"
#include "runtime/task.hpp"
#include "test_support.hpp"

namespace database {
namespace {

using testing::sqlite3_shell;
using testing::TempDir;

class SecretServiceKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* flag = std::getenv("WF_KEYRING_TEST");
    if (flag == nullptr || std::string_view(flag) != "unlocked") GTEST_SKIP() << "needs keyring_test.sh";
  }
  std::unique_ptr<platform::SecretProtector> protector() {
    return platform::make_system_secret_protector({.key_file_dir = dir.path() / "keys"});
  }

  TempDir dir;
  runtime::BlockingPool pool{1};
};

TEST_F(SecretServiceKeyring, KeyLivesInTheKeyringAndItsLossIsAnIdentityError) {
  const auto folder = dir.path() / "data";
  std::string device_id;
  std::string installation_id;
  {
    auto first = protector();
    auto state = open_database(folder, pool, *first);
    ASSERT_TRUE(state.has_value());
    device_id = state->identity->device_id;
    installation_id = state->identity->installation_id;
  }
  const auto file = folder / "sorn.sqlite3";
  EXPECT_EQ(sqlite3_shell(file, "SELECT hex(substr(protected_private_key,1,2)) FROM identity;"), "0101")
      << "format 1, key kept in the Secret Service";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "keys")) << "no key file when the service is reachable";

  {
    auto again = protector();  // a later start: nothing cached in the object
    auto state = open_database(folder, pool, *again);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->identity->device_id, device_id);
  }

  // The keyring item is keyed by the installation id (a plain UUID).
  const std::string clear = "secret-tool clear installation_id " + installation_id;
  ASSERT_EQ(std::system(clear.c_str()), 0);
  auto lost = protector();
  EXPECT_EQ(open_database(folder, pool, *lost).error(), UserErrorKind::Identity);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "keys")) << "never falls back to a key file";
  EXPECT_EQ(sqlite3_shell(file, "SELECT count(*) FROM identity;"), "1") << "the row is never replaced";
}

// The uninstaller's removal: every key of the schema goes, the keyring's and
// the key files alike, and nothing is said to remain.
TEST_F(SecretServiceKeyring, ForgettingTheKeysRemovesThemAll) {
  auto p = protector();
  const std::string id = runtime::new_uuid_v4();
  const std::vector<std::uint8_t> secret(32, 3);
  auto blob = p->protect(id, secret).value();
  ASSERT_EQ(blob[1], platform::KEY_SOURCE_SECRET_SERVICE);
  std::filesystem::create_directories(dir.path() / "keys");
  std::ofstream(dir.path() / "keys" / "old.key") << "k";
  EXPECT_EQ(platform::forget_identity_keys(dir.path() / "keys"), std::vector<std::string>{});
  EXPECT_EQ(p->unprotect(id, blob).error(), UserErrorKind::Identity) << "the keyring's key is gone";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "keys"));
}

TEST_F(SecretServiceKeyring, EachInstallationHasItsOwnKey) {
  auto p = protector();
  const std::string a = runtime::new_uuid_v4();
  const std::string b = runtime::new_uuid_v4();
  const std::vector<std::uint8_t> secret(32, 0x5a);
  auto blob_a = p->protect(a, secret).value();
  auto blob_b = p->protect(b, secret).value();
  EXPECT_EQ(blob_a[1], platform::KEY_SOURCE_SECRET_SERVICE);
  EXPECT_TRUE(p->unprotect(a, blob_a).has_value());
  EXPECT_EQ(p->unprotect(b, blob_a).error(), UserErrorKind::Identity);
  ASSERT_EQ(std::system(("secret-tool clear installation_id " + a).c_str()), 0);
  EXPECT_EQ(p->unprotect(a, blob_a).error(), UserErrorKind::Identity);
  EXPECT_TRUE(p->unprotect(b, blob_b).has_value());
}

bool keyring_phase(std::string_view mode) {
  const char* flag = std::getenv("WF_KEYRING_TEST");
  return flag != nullptr && std::string_view(flag) == mode;
}

std::string command_output(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    ::pclose(pipe);
  }
  return output;
}

std::string mode_of(const std::filesystem::path& path) {
  char text[8];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(std::filesystem::status(path).permissions()));
  return text;
}

// A keyring daemon with no usable default collection: creating one would need
// a prompt, which is never shown. On a first start nothing is lost by keeping
// the new key in the private file, so that is where it goes.
TEST(SecretServiceWithoutCollection, FirstStartKeepsTheKeyInThePrivateFile) {
  if (!keyring_phase("no-collection")) GTEST_SKIP() << "needs keyring_test.sh";
  TempDir dir;
  runtime::BlockingPool pool{1};
  const auto folder = dir.path() / "data";
  std::string device_id;
  {
    auto protector = platform::make_system_secret_protector({.key_file_dir = dir.path() / "keys"});
    auto state = open_database(folder, pool, *protector);
    ASSERT_TRUE(state.has_value());
    device_id = state->identity->device_id;
    EXPECT_EQ(sqlite3_shell(folder / "sorn.sqlite3", "SELECT hex(substr(protected_private_key,1,2)) FROM identity;"),
              "0102")
        << "format 1, key kept in the key file";
    const auto key = dir.path() / "keys" / (state->identity->installation_id + ".key");
    ASSERT_TRUE(std::filesystem::is_regular_file(key));
    EXPECT_EQ(mode_of(key), "600");
  }
  auto later = platform::make_system_secret_protector({.key_file_dir = dir.path() / "keys"});
  auto state = open_database(folder, pool, *later);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->identity->device_id, device_id);
}

// The key lives in the login collection, which is then locked. The keyring
// is asked to unlock it (its own prompt); with no one to answer the prompt it
// stays locked: start-up fails with Identity, says the keyring was locked,
// and replaces nothing. A new installation meanwhile keeps its key in the file.
TEST(SecretServiceLocked, ALockedKeyIsAskedForAndNeverReplaced) {
  if (!keyring_phase("locked")) GTEST_SKIP() << "needs keyring_test.sh";
  TempDir dir;
  runtime::BlockingPool pool{1};
  const auto folder = dir.path() / "data";
  const auto file = folder / "sorn.sqlite3";
  {
    auto first = platform::make_system_secret_protector({.key_file_dir = dir.path() / "keys"});
    ASSERT_TRUE(open_database(folder, pool, *first).has_value());
  }
  const std::string stored = sqlite3_shell(file, "SELECT hex(protected_private_key) FROM identity;");
  EXPECT_EQ(stored.substr(0, 4), "0101");
  // (secret-tool's own lock command stalls on this libsecret.)
  ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                        "--method org.freedesktop.Secret.Service.Lock "
                        "\"[objectpath '/org/freedesktop/secrets/collection/login']\" >/dev/null"),
            0);

  auto locked = platform::make_system_secret_protector({.key_file_dir = dir.path() / "keys"});
  auto state = open_database(folder, pool, *locked);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error(), UserErrorKind::Identity);
  EXPECT_TRUE(locked->keyring_locked());
  EXPECT_EQ(sqlite3_shell(file, "SELECT hex(protected_private_key) FROM identity;"), stored) << "never replaced";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "keys")) << "an existing identity never moves to a file";

  const std::vector<std::uint8_t> secret(32, 7);
  const std::string fresh = runtime::new_uuid_v4();
  auto blob = locked->protect(fresh, secret);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ((*blob)[1], platform::KEY_SOURCE_KEY_FILE);
  EXPECT_TRUE(locked->unprotect(fresh, *blob).has_value());
  EXPECT_FALSE(locked->keyring_locked());

  // Forgetting the keys (the uninstaller's removal) asks the keyring to
  // unlock, which no one answers: the key file goes, and the key in the
  // locked keyring is named as remaining, never reported gone.
  const std::string installation = sqlite3_shell(file, "SELECT installation_id FROM identity;");
  const auto remaining = platform::forget_identity_keys(dir.path() / "keys");
  ASSERT_EQ(remaining.size(), 1u);
  EXPECT_NE(remaining[0].find(installation), std::string::npos) << remaining[0];
  EXPECT_NE(remaining[0].find("locked"), std::string::npos) << remaining[0];
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "keys"));
  // SearchItems answers (unlocked items, locked items).
  const std::string found = command_output(
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets --method "
      "org.freedesktop.Secret.Service.SearchItems \"{'installation_id': '" + installation + "'}\"");
  EXPECT_NE(found.find(" [], [objectpath '"), std::string::npos) << "the locked key is still there: " << found;
}

}  // namespace
}  // namespace database
