#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/fake/secret_protector.hpp"
#include "runtime/log.hpp"
#include "runtime/random.hpp"
#include "test_support.hpp"

namespace platform {
namespace {

using database::testing::read_file;
using database::testing::ScopedEnv;
using database::testing::TempDir;
using database::testing::write_file;

const std::vector<std::uint8_t> kSecret = [] {
  std::vector<std::uint8_t> v(32);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(200 - i);
  return v;
}();

std::vector<std::uint8_t> plain(const runtime::SecureBytes& b) { return {b.begin(), b.end()}; }

TEST(SealedBlob, LayoutAndBinding) {
  runtime::SecretArray<32> key;
  runtime::os_random().fill(key.span());
  const std::string id = runtime::new_uuid_v4();
  auto blob = seal_with_key(key.span(), 0x02, id, kSecret).value();
  ASSERT_EQ(blob.size(), 2u + 12u + 32u + 16u);
  EXPECT_EQ(blob[0], 0x01);
  EXPECT_EQ(blob[1], 0x02);
  EXPECT_EQ(plain(open_with_key(key.span(), id, blob).value()), kSecret);
  EXPECT_NE(seal_with_key(key.span(), 0x02, id, kSecret).value(), blob) << "a fresh nonce each time";

  EXPECT_EQ(open_with_key(key.span(), runtime::new_uuid_v4(), blob).error(), UserErrorKind::Identity);
  for (std::size_t i = 0; i < blob.size(); i += 5) {
    auto damaged = blob;
    damaged[i] ^= 0x01;
    EXPECT_EQ(open_with_key(key.span(), id, damaged).error(), UserErrorKind::Identity) << "byte " << i;
  }
  runtime::SecretArray<32> other;
  EXPECT_EQ(open_with_key(other.span(), id, blob).error(), UserErrorKind::Identity);
  EXPECT_EQ(open_with_key(key.span(), id, std::span(blob).first(29)).error(), UserErrorKind::Identity);
  EXPECT_EQ(open_with_key(key.span(), id, {}).error(), UserErrorKind::Identity);
}

class KeyFileProtector : public ::testing::Test {
 protected:
  std::unique_ptr<SecretProtector> make() {
    return make_system_secret_protector({.key_file_dir = keys(), .use_secret_service = false});
  }
  std::filesystem::path keys() const { return dir.path() / "state" / "identity-keys"; }
  std::filesystem::path key_file() const { return keys() / (id + ".key"); }

  TempDir dir;
  std::string id = runtime::new_uuid_v4();
};

TEST_F(KeyFileProtector, CreatesAPrivateKeyFileAndReloadsFromIt) {
  logging::CaptureSink log;
  auto blob = make()->protect(id, kSecret).value();
  EXPECT_EQ(blob[0], SEALED_FORMAT);
  EXPECT_EQ(blob[1], KEY_SOURCE_KEY_FILE);
  EXPECT_TRUE(log.contains("No Secret Service is reachable"));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(id), std::string::npos) << "nothing that names the key: " << line;
  }

  struct stat st{};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(keys().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A new protector (a later start) finds the same key.
  EXPECT_EQ(plain(make()->unprotect(id, blob).value()), kSecret);
  // The key file is never overwritten.
  EXPECT_EQ(make()->protect(id, kSecret).error(), UserErrorKind::Identity);
  EXPECT_EQ(plain(make()->unprotect(id, blob).value()), kSecret);
}

TEST_F(KeyFileProtector, RefusesKeyFilesThatAreNotPrivateRegularFilesOfTheUser) {
  auto blob = make()->protect(id, kSecret).value();
  const auto good = read_file(key_file());
  const auto moved = dir.path() / "real.key";
  struct Case {
    const char* label;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"group-readable", [&] { ::chmod(key_file().c_str(), 0640); }},
      {"world-readable", [&] { ::chmod(key_file().c_str(), 0604); }},
      {"31 bytes", [&] { write_file(key_file(), std::vector<std::uint8_t>(good.begin(), good.end() - 1)); }},
      {"33 bytes",
       [&] {
         auto longer = good;
         longer.push_back(0);
         write_file(key_file(), longer);
       }},
      {"missing", [&] { std::filesystem::remove(key_file()); }},
      {"a symbolic link to the real key",
       [&] {
         std::filesystem::rename(key_file(), moved);
         std::filesystem::create_symlink(moved, key_file());
       }},
      {"a folder", [&] {
         std::filesystem::remove(key_file());
         std::filesystem::create_directory(key_file());
       }},
      {"another user's file", [&] {
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(key_file().c_str(), 65534, 65534), 0);
         } else {
           std::filesystem::remove(key_file());
         }
       }},
      {"other key bytes", [&] { write_file(key_file(), std::vector<std::uint8_t>(32, 1)); }},
  };
  for (const auto& c : cases) {
    c.damage();
    EXPECT_EQ(make()->unprotect(id, blob).error(), UserErrorKind::Identity) << c.label;
    std::error_code ignored;
    std::filesystem::remove_all(key_file(), ignored);
    std::filesystem::remove(moved, ignored);
    write_file(key_file(), good);
    ::chmod(key_file().c_str(), 0600);
    ASSERT_EQ(plain(make()->unprotect(id, blob).value()), kSecret) << "restored after " << c.label;
  }
}

TEST_F(KeyFileProtector, InstallationIdMustBeAPlainUuid) {
  for (const std::string bad : {"../../escape", "", "00000000-0000-4000-8000-00000000000G",
                                "ABCDEF00-0000-4000-8000-000000000000", "00000000-0000-4000-8000-0000000000000"}) {
    EXPECT_EQ(make()->protect(bad, kSecret).error(), UserErrorKind::Identity) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape.key"));
}

TEST_F(KeyFileProtector, TheSourceByteDecidesWithoutFallback) {
  auto blob = make()->protect(id, kSecret).value();
  runtime::SecretArray<32> key;
  const auto bytes = read_file(key_file());
  std::copy(bytes.begin(), bytes.end(), key.data());
  // Sealed under the very key in the file, but marked as kept in the Secret
  // Service: the file is not consulted.
  auto marked = seal_with_key(key.span(), KEY_SOURCE_SECRET_SERVICE, id, kSecret).value();
  EXPECT_EQ(make()->unprotect(id, marked).error(), UserErrorKind::Identity);
  auto unknown = seal_with_key(key.span(), 0x03, id, kSecret).value();
  EXPECT_EQ(make()->unprotect(id, unknown).error(), UserErrorKind::Identity);
  EXPECT_EQ(plain(make()->unprotect(id, blob).value()), kSecret);
}

TEST_F(KeyFileProtector, DefaultFolderFollowsXdgStateHome) {
  const auto state = dir.path() / "xdg-state";
  ScopedEnv env("XDG_STATE_HOME", state.c_str());
  auto protector = make_system_secret_protector({.use_secret_service = false});
  auto blob = protector->protect(id, kSecret).value();
  EXPECT_TRUE(std::filesystem::is_regular_file(state / "com.gromwellcap.sorn" / "identity-keys" / (id + ".key")));
  EXPECT_EQ(plain(protector->unprotect(id, blob).value()), kSecret);

  ScopedEnv relative("XDG_STATE_HOME", "relative/state");
  ScopedEnv home("HOME", (dir.path() / "home").c_str());
  auto other = runtime::new_uuid_v4();
  ASSERT_TRUE(make_system_secret_protector({.use_secret_service = false})->protect(other, kSecret));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "home" / ".local" / "state" / "com.gromwellcap.sorn" /
                                               "identity-keys" / (other + ".key")));
}

// With no session bus at all the key-file source is chosen, and it reloads.
TEST_F(KeyFileProtector, NoSessionBusFallsBackToTheKeyFile) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str());
  ScopedEnv display("DISPLAY", nullptr);
  auto protector = make_system_secret_protector({.key_file_dir = keys()});
  auto blob = protector->protect(id, kSecret).value();
  EXPECT_EQ(blob[1], KEY_SOURCE_KEY_FILE);
  EXPECT_TRUE(std::filesystem::is_regular_file(key_file()));
  EXPECT_EQ(plain(make_system_secret_protector({.key_file_dir = keys()})->unprotect(id, blob).value()), kSecret);
}

// No bus address and no bus socket: nothing is started to find one (not even
// with a display at hand), and the key file is used.
TEST_F(KeyFileProtector, NoBusAddressNeverLaunchesABus) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", dir.path().c_str());  // holds no "bus" socket
  ScopedEnv display("DISPLAY", ":97");
  auto blob = make_system_secret_protector({.key_file_dir = keys()})->protect(id, kSecret).value();
  EXPECT_EQ(blob[1], KEY_SOURCE_KEY_FILE);
  // A blob that names the Secret Service is refused without looking for one.
  runtime::SecretArray<32> key;
  auto marked = seal_with_key(key.span(), KEY_SOURCE_SECRET_SERVICE, id, kSecret).value();
  EXPECT_EQ(make_system_secret_protector({.key_file_dir = keys()})->unprotect(id, marked).error(),
            UserErrorKind::Identity);
}

TEST(FakeProtector, RoundTripsAndFailsOnRequest) {
  fake::FakeSecretProtector fake;
  const std::string id = runtime::new_uuid_v4();
  auto blob = fake.protect(id, kSecret).value();
  EXPECT_EQ(plain(fake.unprotect(id, blob).value()), kSecret);
  fake::FakeSecretProtector other;
  EXPECT_EQ(other.unprotect(id, blob).error(), UserErrorKind::Identity);
  fake.fail_unprotect = true;
  EXPECT_EQ(fake.unprotect(id, blob).error(), UserErrorKind::Identity);
  fake.fail_protect = true;
  EXPECT_EQ(fake.protect(id, kSecret).error(), UserErrorKind::Identity);
}

}  // namespace
}  // namespace platform
