// The Secret Service backend for real. These tests run only inside
// keyring_test.sh, which starts a private session bus with an unlocked
// keyring daemon and sets WF_KEYRING_TEST=1.
#include <gtest/gtest.h>

#include <cstdlib>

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

// A keyring daemon with no usable default collection: creating one would need
// a prompt, which is never shown. The protector fails instead, and does not
// fall back to a key file, since a Secret Service was reached.
TEST(SecretServiceWithoutCollection, RefusesWithoutPromptOrFallback) {
  const char* flag = std::getenv("WF_KEYRING_TEST");
  if (flag == nullptr || std::string_view(flag) != "no-collection") GTEST_SKIP() << "needs keyring_test.sh";
  TempDir dir;
  auto protector = platform::make_system_secret_protector({.key_file_dir = dir.path() / "keys"});
  const std::vector<std::uint8_t> secret(32, 1);
  EXPECT_EQ(protector->protect(runtime::new_uuid_v4(), secret).error(), UserErrorKind::Identity);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "keys"));
}

}  // namespace
}  // namespace database
