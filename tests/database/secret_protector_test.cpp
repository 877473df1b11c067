/*
 * Exercises how secrets are sealed into blobs and how protectors keep the sealing key, either in a
 * private key file or in the keyring reached over the session bus. seal_with_key and open_with_key
 * are checked directly. make_system_secret_protector is run with the keyring switched off, with no
 * usable bus, and against test::SilentBus, which takes connections and never answers; there,
 * passes must end within their KeyringBounds or on cancel(). prepare_identity_key_removal names
 * the keys that must stay and removes nothing, and forget_identity_keys then removes the key
 * folder. The fake protector's round trip and failure switches are checked last.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "../platform/silent_bus.hpp"
#include "platform/fake/secret_protector.hpp"
#include "runtime/log.hpp"
#include "runtime/random.hpp"
#include "test_support.hpp"

namespace platform {
namespace {

using database::testing::in_guarded_child;
using database::testing::read_file;
using database::testing::ScopedEnv;
using database::testing::TempDir;
using database::testing::write_file;

// A fixed 32-byte secret whose bytes count down from 200, so a round trip that returns other bytes
// is caught.
const std::vector<std::uint8_t> kSecret = [] {
  std::vector<std::uint8_t> v(32);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(200 - i);
  return v;
}();

// Copies SecureBytes into an ordinary vector, so gtest can compare and print it.
std::vector<std::uint8_t> plain(const runtime::SecureBytes& b) { return {b.begin(), b.end()}; }

TEST(SealedBlob, LayoutAndBinding) {
  runtime::SecretArray<32> key;
  runtime::os_random().fill(key.span());
  const std::string id = runtime::new_uuid_v4();
  auto blob = seal_with_key(key.span(), 0x02, id, kSecret).value();
  // The blob is two header bytes followed by 12, 32 and 16 more bytes, 62 in all for the 32-byte
  // secret.
  ASSERT_EQ(blob.size(), 2u + 12u + 32u + 16u);
  EXPECT_EQ(blob[0], 0x01);
  // The second byte repeats the key-source value passed to seal_with_key.
  EXPECT_EQ(blob[1], 0x02);
  EXPECT_EQ(plain(open_with_key(key.span(), id, blob).value()), kSecret);
  // Sealing the same secret twice under the same key must give different blobs.
  EXPECT_NE(seal_with_key(key.span(), 0x02, id, kSecret).value(), blob) << "a fresh nonce each time";

  // The id is bound into the blob, so opening it under another id fails just as a wrong key does.
  EXPECT_EQ(open_with_key(key.span(), runtime::new_uuid_v4(), blob).error(), UserErrorKind::Identity);
  // Flips the lowest bit of bytes 0, 5, 10 and so on up to 60, header bytes included, and every
  // such change must make opening fail.
  for (std::size_t i = 0; i < blob.size(); i += 5) {
    auto damaged = blob;
    damaged[i] ^= 0x01;
    EXPECT_EQ(open_with_key(key.span(), id, damaged).error(), UserErrorKind::Identity) << "byte " << i;
  }
  runtime::SecretArray<32> other;
  // A second key array, never filled from the random source, is used as the wrong key.
  EXPECT_EQ(open_with_key(other.span(), id, blob).error(), UserErrorKind::Identity);
  // A blob cut to 29 bytes and an empty one are both refused with the same identity error.
  EXPECT_EQ(open_with_key(key.span(), id, std::span(blob).first(29)).error(), UserErrorKind::Identity);
  EXPECT_EQ(open_with_key(key.span(), id, {}).error(), UserErrorKind::Identity);
}

// A fixture whose protectors keep keys only in files under the temporary folder, with the Secret
// Service switched off. make() builds a fresh protector on each call, as a later start would.
class KeyFileProtector : public ::testing::Test {
 protected:
  std::unique_ptr<SecretProtector> make() {
    return make_system_secret_protector({.key_file_dir = keys(), .use_secret_service = false});
  }
  std::filesystem::path keys() const { return dir.path() / "state" / "identity-keys"; }
  std::filesystem::path key_file() const { return keys() / (id + ".key"); }

  TempDir dir;
  // A fresh UUID for each test, which also names the key file <id>.key.
  std::string id = runtime::new_uuid_v4();
};

TEST_F(KeyFileProtector, CreatesAPrivateKeyFileAndReloadsFromIt) {
  logging::CaptureSink log;
  auto blob = make()->protect(id, kSecret).value();
  EXPECT_EQ(blob[0], SEALED_FORMAT);
  EXPECT_EQ(blob[1], KEY_SOURCE_KEY_FILE);
  // The log must say why the key file was chosen, and no log line may contain the installation id.
  EXPECT_TRUE(log.contains("No Secret Service is reachable"));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(id), std::string::npos) << "nothing that names the key: " << line;
  }

  struct stat st{};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Only the owner may read or write the key, which holds exactly 32 bytes, and the folder is
  // private to the owner too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(keys().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A new protector (a later start) finds the same key.
  EXPECT_EQ(plain(make()->unprotect(id, blob).value()), kSecret);
  // The key file is never overwritten.
  EXPECT_EQ(make()->protect(id, kSecret).error(), UserErrorKind::Identity);
  // The refused second protect left the first key in place, so the first blob still opens.
  EXPECT_EQ(plain(make()->unprotect(id, blob).value()), kSecret);
}

TEST_F(KeyFileProtector, RefusesKeyFilesThatAreNotPrivateRegularFilesOfTheUser) {
  auto blob = make()->protect(id, kSecret).value();
  // The good key bytes are kept, so each case can be undone before the next one runs.
  const auto good = read_file(key_file());
  const auto moved = dir.path() / "real.key";
  struct Case {
    const char* label;
    std::function<void()> damage;
  };
  // Each case damages the key file in one way, and the protector must then refuse to open the blob
  // rather than use the file.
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
         // Only root can hand the file to another owner; otherwise the file is removed, which must
         // be refused as well.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(key_file().c_str(), 65534, 65534), 0);
         } else {
           std::filesystem::remove(key_file());
         }
       }},
      {"other key bytes", [&] { write_file(key_file(), std::vector<std::uint8_t>(32, 1)); }},
  };
  // After each case the file is rebuilt from the saved bytes with mode 0600, and a working round
  // trip is asserted, so no case is judged against a file left broken by the one before.
  for (const auto& c : cases) {
    c.damage();
    EXPECT_EQ(make()->unprotect(id, blob).error(), UserErrorKind::Identity) << c.label;
    std::error_code ignored;
    // remove_all also clears the folder that one case puts in the file's place, and the error
    // codes are ignored because some cases leave nothing to remove.
    std::filesystem::remove_all(key_file(), ignored);
    std::filesystem::remove(moved, ignored);
    write_file(key_file(), good);
    ::chmod(key_file().c_str(), 0600);
    ASSERT_EQ(plain(make()->unprotect(id, blob).value()), kSecret) << "restored after " << c.label;
  }
}

TEST_F(KeyFileProtector, InstallationIdMustBeAPlainUuid) {
  // The refused ids are a path that climbs out of the folder, an empty id, a non-hex digit,
  // uppercase hex, and a last group one digit too long.
  for (const std::string bad : {"../../escape", "", "00000000-0000-4000-8000-00000000000G",
                                "ABCDEF00-0000-4000-8000-000000000000", "00000000-0000-4000-8000-0000000000000"}) {
    EXPECT_EQ(make()->protect(bad, kSecret).error(), UserErrorKind::Identity) << bad;
  }
  // The climbing id must not have made a file outside the key folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape.key"));
}

TEST_F(KeyFileProtector, TheSourceByteDecidesWithoutFallback) {
  auto blob = make()->protect(id, kSecret).value();
  runtime::SecretArray<32> key;
  // Reads the key out of the file, so a blob can be sealed under that very key.
  const auto bytes = read_file(key_file());
  std::copy(bytes.begin(), bytes.end(), key.data());
  // Sealed under the very key in the file, but marked as kept in the Secret
  // Service: the file is not consulted.
  auto marked = seal_with_key(key.span(), KEY_SOURCE_SECRET_SERVICE, id, kSecret).value();
  EXPECT_EQ(make()->unprotect(id, marked).error(), UserErrorKind::Identity);
  // A source byte that names neither known source is refused as well.
  auto unknown = seal_with_key(key.span(), 0x03, id, kSecret).value();
  EXPECT_EQ(make()->unprotect(id, unknown).error(), UserErrorKind::Identity);
  EXPECT_EQ(plain(make()->unprotect(id, blob).value()), kSecret);
}

TEST_F(KeyFileProtector, DefaultFolderFollowsXdgStateHome) {
  const auto state = dir.path() / "xdg-state";
  ScopedEnv env("XDG_STATE_HOME", state.c_str());
  // With no key_file_dir given, the folder is taken from XDG_STATE_HOME.
  auto protector = make_system_secret_protector({.use_secret_service = false});
  auto blob = protector->protect(id, kSecret).value();
  EXPECT_TRUE(std::filesystem::is_regular_file(state / "com.gromwellcap.sorn" / "identity-keys" / (id + ".key")));
  EXPECT_EQ(plain(protector->unprotect(id, blob).value()), kSecret);

  // A relative XDG_STATE_HOME is not used, and the folder then comes from HOME under .local/state.
  ScopedEnv relative("XDG_STATE_HOME", "relative/state");
  ScopedEnv home("HOME", (dir.path() / "home").c_str());
  auto other = runtime::new_uuid_v4();
  ASSERT_TRUE(make_system_secret_protector({.use_secret_service = false})->protect(other, kSecret));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "home" / ".local" / "state" / "com.gromwellcap.sorn" /
                                               "identity-keys" / (other + ".key")));
}

// With no session bus at all the key-file source is chosen, and it reloads.
TEST_F(KeyFileProtector, NoSessionBusFallsBackToTheKeyFile) {
  // The address names a socket that does not exist, and DISPLAY is unset, so no bus can be
  // reached.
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
  // The key-file source is chosen even though a display is set.
  EXPECT_EQ(blob[1], KEY_SOURCE_KEY_FILE);
  // A blob that names the Secret Service is refused without looking for one.
  runtime::SecretArray<32> key;
  auto marked = seal_with_key(key.span(), KEY_SOURCE_SECRET_SERVICE, id, kSecret).value();
  EXPECT_EQ(make_system_secret_protector({.key_file_dir = keys()})->unprotect(id, marked).error(),
            UserErrorKind::Identity);
}

using Clock = std::chrono::steady_clock;

// Time elapsed on the steady clock since start, in seconds.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A session bus that takes the connection and never speaks (a hung bus
// daemon): making a key gives the keyring up after the bound and keeps the
// key in the private file, saying why; a key kept in the keyring cannot be
// read then (an identity error, not a locked keyring).
TEST(UnansweringKeyring, GivesUpWithinTheBound) {
  in_guarded_child(60, [] {
    database::testing::TempDir dir;
    test::SilentBus bus((dir.path() / "bus").string());
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    // A one-second bound for keyring answers; the checks below allow up to 5 s, so a slow machine
    // does not fail them.
    const KeyringBounds bounds{.answers = std::chrono::seconds(1)};
    const auto keys = dir.path() / "keys";
    const std::string id = runtime::new_uuid_v4();
    logging::CaptureSink log;

    auto protector = make_system_secret_protector({.key_file_dir = keys, .keyring_bounds = bounds});
    auto start = Clock::now();
    auto blob = protector->protect(id, kSecret);
    EXPECT_LT(seconds_since(start), 5.0) << "the bound is 1 s";
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ((*blob)[1], KEY_SOURCE_KEY_FILE);
    EXPECT_TRUE(std::filesystem::is_regular_file(keys / (id + ".key")));
    EXPECT_TRUE(log.contains("The keyring did not answer in time; the identity key is kept in a private key file"));
    // The connection is made on GLib's own thread, in its own time.
    for (const auto asked = Clock::now(); bus.connections() == 0 && seconds_since(asked) < 10;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait above polls every 10 ms for up to 10 s, and at least one connection shows the
    // keyring was really tried rather than skipped.
    EXPECT_GE(bus.connections(), 1u) << "the keyring was asked";
    // The blob sealed under the fallback key file opens with the same protector.
    EXPECT_EQ(plain(protector->unprotect(id, *blob).value()), kSecret);

    runtime::SecretArray<32> key;
    auto in_keyring = seal_with_key(key.span(), KEY_SOURCE_SECRET_SERVICE, id, kSecret).value();
    start = Clock::now();
    // A blob marked as kept in the keyring also fails within the bound, with an identity error.
    EXPECT_EQ(protector->unprotect(id, in_keyring).error(), UserErrorKind::Identity);
    EXPECT_LT(seconds_since(start), 5.0) << "the bound is 1 s";
    // A keyring that does not answer is not reported as a locked one.
    EXPECT_FALSE(protector->keyring_locked());
    EXPECT_TRUE(log.contains("The keyring did not answer in time; the identity key could not be read"));
  });
}

// Two passes wait on the one session bus connection while it is made: the
// first giving up (its bound is shorter) does not end the second, which
// waits for its own bound and says why it ended.
TEST(UnansweringKeyring, APassGivenUpDoesNotEndAnotherWaitingOnTheSameBus) {
  in_guarded_child(60, [] {
    database::testing::TempDir dir;
    test::SilentBus bus((dir.path() / "bus").string());
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    const auto keys = dir.path() / "keys";
    const std::string id = runtime::new_uuid_v4();
    logging::CaptureSink log;
    // Both protectors share the key folder and the bus but differ in bound: 2 s for the first and
    // 5 s for the second.
    auto first = make_system_secret_protector(
        {.key_file_dir = keys, .keyring_bounds = KeyringBounds{.answers = std::chrono::seconds(2)}});
    auto second = make_system_secret_protector(
        {.key_file_dir = keys, .keyring_bounds = KeyringBounds{.answers = std::chrono::seconds(5)}});

    // The first protect runs on its own thread, so the second pass can start while the first still
    // waits on the bus.
    std::thread making([&] { EXPECT_TRUE(first->protect(id, kSecret).has_value()); });
    // The first pass's connection is under way (the bus never answers it).
    for (const auto asked = Clock::now(); bus.connections() == 0 && seconds_since(asked) < 10;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(bus.connections(), 1u) << "the keyring was asked";
    runtime::SecretArray<32> key;
    auto in_keyring = seal_with_key(key.span(), KEY_SOURCE_SECRET_SERVICE, id, kSecret).value();
    const auto start = Clock::now();
    EXPECT_EQ(second->unprotect(id, in_keyring).error(), UserErrorKind::Identity);
    // At least 4 s against the second pass's 5 s bound shows it did not end when the first gave up
    // at 2 s.
    EXPECT_GE(seconds_since(start), 4.0) << "the second pass waited for its own bound of 5 s";
    making.join();
    EXPECT_TRUE(log.contains("The keyring did not answer in time; the identity key could not be read"));
  });
}

// cancel() from another thread ends a protect that waits on the keyring at
// once (the bound is far off), and no key file is made; every later call
// fails at once.
TEST(UnansweringKeyring, CancelEndsAWaitAtOnce) {
  in_guarded_child(60, [] {
    database::testing::TempDir dir;
    test::SilentBus bus((dir.path() / "bus").string());
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    const auto keys = dir.path() / "keys";
    // A ten-minute bound, so only cancel() can end the wait within the 5 s checked below.
    auto protector = make_system_secret_protector(
        {.key_file_dir = keys, .keyring_bounds = {.answers = std::chrono::minutes(10)}});
    const std::string id = runtime::new_uuid_v4();
    // Calls cancel() as soon as the bus has a connection, that is, while protect is waiting on it.
    std::thread stopper([&] {
      while (bus.connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      protector->cancel();
    });
    const auto start = Clock::now();
    EXPECT_EQ(protector->protect(id, kSecret).error(), UserErrorKind::Identity);
    EXPECT_LT(seconds_since(start), 5.0);
    stopper.join();
    // The keys folder does not exist at all, so the cancelled protect made neither a key file nor
    // its folder.
    EXPECT_FALSE(std::filesystem::exists(keys)) << "no key file after a cancel";

    runtime::SecretArray<32> key;
    // After cancel(), even a blob marked for the key file is refused, and a new protect fails
    // without creating the folder.
    auto in_file = seal_with_key(key.span(), KEY_SOURCE_KEY_FILE, id, kSecret).value();
    EXPECT_EQ(protector->protect(runtime::new_uuid_v4(), kSecret).error(), UserErrorKind::Identity);
    EXPECT_EQ(protector->unprotect(id, in_file).error(), UserErrorKind::Identity);
    EXPECT_FALSE(std::filesystem::exists(keys));
    protector->cancel();  // again: nothing changes
  });
}

// The uninstaller's first step against a keyring that never answers: the key
// the data says is in the keyring is named within the bound, nothing else
// is, and nothing is removed.
TEST(UnansweringKeyring, KeyRemovalNamesTheStoredKeyWithinTheBound) {
  in_guarded_child(60, [] {
    database::testing::TempDir dir;
    test::SilentBus bus((dir.path() / "bus").string());
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    const auto keys = dir.path() / "keys";
    std::filesystem::create_directories(keys);
    // A one-byte key file is put in the folder, and the first step must leave it in place.
    write_file(keys / "k.key", {1});
    const KeyringBounds bounds{.answers = std::chrono::seconds(1)};
    const std::string id = runtime::new_uuid_v4();

    const auto start = Clock::now();
    // The id listed in keyring_installations is one the data says is kept in the keyring.
    auto removal = prepare_identity_key_removal(
        {.key_file_dir = keys, .keyring_installations = {id}, .bounds = bounds});
    EXPECT_LT(seconds_since(start), 5.0);
    ASSERT_EQ(removal.staying.size(), 1u);
    // The one entry that stays names the keyring, with no answer as its reason.
    EXPECT_EQ(removal.staying[0].place, KeptKey::Place::Keyring);
    EXPECT_EQ(removal.staying[0].reason, KeptKey::Reason::KeyringNoAnswer);
    EXPECT_EQ(removal.staying[0].describe(),
              "the identity key of installation " + id + " in the keyring (the keyring did not answer in time)");
    EXPECT_TRUE(std::filesystem::exists(keys / "k.key")) << "nothing goes in the first step";

    // With no keyring installations listed, nothing is named, and the key folder is reported as
    // the path given.
    auto unstored = prepare_identity_key_removal({.key_file_dir = keys, .bounds = bounds});
    EXPECT_TRUE(unstored.staying.empty()) << unstored.staying[0].describe();
    EXPECT_EQ(unstored.key_folder, keys);
  });
}

// The first step of the keys' removal checks the key folder for the user it
// runs as (an unprivileged one here: permissions do not hold root back):
// whatever cannot go is named, and nothing at all is removed then.
TEST(KeyFolderRemoval, WhatCannotGoIsNamedAndNothingGoes) {
  in_guarded_child(60, [] {
    // Root ignores permission bits, so a run as root first switches to unprivileged ids; the group
    // is changed first because changing it needs the privilege that the user change gives up.
    if (::geteuid() == 0) {
      ASSERT_EQ(::setresgid(65534, 65534, 65534), 0);
      ASSERT_EQ(::setresuid(65534, 65534, 65534), 0);
      ::prctl(PR_SET_DUMPABLE, 1);
    }
    // An unusable bus address, so no keyring is tried in this run.
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    database::testing::TempDir dir;
    namespace fs = std::filesystem;
    const fs::path state = dir.path() / "state";
    const fs::path app = state / "com.gromwellcap.sorn";
    const fs::path keys = app / "identity-keys";
    const fs::path elsewhere = dir.path() / "elsewhere";
    using Reason = KeptKey::Reason;
    struct Case {
      const char* label;
      std::function<void()> make;  // after the key folder with k.key is made
      std::optional<Reason> named;
      const char* detail;  // in what is named
    };
    // Each case makes one change to a fresh state/app/keys tree holding k.key, and says what, if
    // anything, must be named and what its description must contain.
    const std::vector<Case> cases = {
        {"a folder it may empty", [] {}, std::nullopt, ""},
        {"no key folder", [&] { fs::remove_all(keys); }, std::nullopt, ""},
        {"a state folder that cannot be searched", [&] { ::chmod(state.c_str(), 0000); }, Reason::Unreadable,
         "Permission denied"},
        {"a program state folder that cannot be searched", [&] { ::chmod(app.c_str(), 0600); }, Reason::Unreadable,
         "Permission denied"},
        {"a program state folder that cannot let the key folder go", [&] { ::chmod(app.c_str(), 0500); },
         Reason::NotRemovable, "k.key"},
        {"a key folder that cannot be listed", [&] { ::chmod(keys.c_str(), 0300); }, Reason::Unreadable,
         "Permission denied"},
        {"a key folder that cannot be emptied", [&] { ::chmod(keys.c_str(), 0500); }, Reason::NotRemovable,
         "k.key"},
        {"a folder in it that cannot be emptied",
         [&] {
           fs::create_directory(keys / "old");
           write_file(keys / "old" / "o.key", {2});
           ::chmod((keys / "old").c_str(), 0500);
         },
         Reason::NotRemovable, "old"},
        {"a key folder that is a link",
         [&] {
           fs::rename(keys, elsewhere);
           fs::create_directory_symlink(elsewhere, keys);
         },
         Reason::Link, ""},
        {"a program state folder that is a link",
         [&] {
           fs::rename(app, elsewhere);
           fs::create_directory_symlink(elsewhere, app);
         },
         Reason::Link, ""},
    };
    // Mode 0600 on a folder removes search, 0500 removes write so entries cannot be deleted, 0300
    // removes read so it cannot be listed, and 0000 removes all three.
    for (const auto& c : cases) {
      fs::create_directories(keys);
      write_file(keys / "k.key", {1});
      c.make();
      auto removal = prepare_identity_key_removal({.key_file_dir = keys});
      // Put back what the case took away, so that the tree can be looked at.
      for (const auto& folder : {state, app, keys, keys / "old"}) ::chmod(folder.c_str(), 0700);
      if (!c.named) {
        EXPECT_TRUE(removal.staying.empty()) << c.label << ": " << removal.staying[0].describe();
      } else {
        ASSERT_EQ(removal.staying.size(), 1u) << c.label;
        const KeptKey& kept = removal.staying[0];
        // Every named case gives the key folder itself as the subject, with the path exactly as
        // given.
        EXPECT_EQ(kept.place, KeptKey::Place::KeyFolder) << c.label;
        EXPECT_EQ(kept.reason, *c.named) << c.label << ": " << kept.describe();
        EXPECT_EQ(kept.subject, keys.string()) << c.label;
        EXPECT_NE(kept.describe().find(c.detail), std::string::npos) << c.label << ": " << kept.describe();
        EXPECT_TRUE(fs::exists(keys / "k.key")) << c.label << ": nothing goes";
      }
      std::error_code ec;
      // The link cases moved a real folder to elsewhere; it is moved back before state is removed,
      // so the next case starts clean.
      if (fs::is_symlink(fs::symlink_status(keys, ec))) {
        fs::remove(keys);
        fs::rename(elsewhere, keys);
      } else if (fs::is_symlink(fs::symlink_status(app, ec))) {
        fs::remove(app);
        fs::rename(elsewhere, app);
      }
      // Removing state deletes the whole tree, so each case rebuilds it from nothing.
      fs::remove_all(state);
    }

    // Once nothing stays, the second step removes the folder, and its parent
    // when that is left empty; a key that cannot go then is named after all.
    fs::create_directories(keys);
    write_file(keys / "k.key", {1});
    auto removal = prepare_identity_key_removal({.key_file_dir = keys});
    ASSERT_TRUE(removal.staying.empty());
    ASSERT_EQ(removal.key_folder, keys);
    // The second step leaves nothing behind and removes the key folder and the program folder it
    // leaves empty, but not the state folder above them.
    EXPECT_TRUE(forget_identity_keys(removal).empty());
    EXPECT_FALSE(fs::exists(app));
    EXPECT_TRUE(fs::exists(state));

    fs::create_directories(keys);
    write_file(keys / "k.key", {1});
    removal = prepare_identity_key_removal({.key_file_dir = keys});
    ASSERT_TRUE(removal.staying.empty());
    ::chmod(keys.c_str(), 0500);
    // The key folder was made unwritable after the first step, so the second step cannot delete
    // k.key and names it.
    const auto left = forget_identity_keys(removal);
    ::chmod(keys.c_str(), 0700);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].reason, Reason::NotRemovable);
    EXPECT_NE(left[0].describe().find("k.key"), std::string::npos) << left[0].describe();
  });
}

// Without a session bus, a key the data says is in the keyring is named (it
// cannot be reached); keys kept in files only are not.
TEST(KeyFolderRemoval, AKeyringThatCannotBeReachedKeepsTheStoredKey) {
  database::testing::TempDir dir;
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  const std::string id = runtime::new_uuid_v4();
  // The key folder does not exist here; only the listed keyring installation is named.
  auto removal = prepare_identity_key_removal({.key_file_dir = dir.path() / "keys", .keyring_installations = {id}});
  ASSERT_EQ(removal.staying.size(), 1u);
  EXPECT_EQ(removal.staying[0].reason, KeptKey::Reason::KeyringUnreachable);
  EXPECT_EQ(removal.staying[0].describe(),
            "the identity key of installation " + id + " in the keyring (the keyring cannot be reached: no session bus)");
  // With no installations listed, nothing is named.
  EXPECT_TRUE(prepare_identity_key_removal({.key_file_dir = dir.path() / "keys"}).staying.empty());
}

TEST(FakeProtector, RoundTripsAndFailsOnRequest) {
  fake::FakeSecretProtector fake;
  const std::string id = runtime::new_uuid_v4();
  auto blob = fake.protect(id, kSecret).value();
  EXPECT_EQ(plain(fake.unprotect(id, blob).value()), kSecret);
  fake::FakeSecretProtector other;
  // A second fake cannot open the first one's blob.
  EXPECT_EQ(other.unprotect(id, blob).error(), UserErrorKind::Identity);
  // fail_unprotect and fail_protect make the following calls fail with identity errors.
  fake.fail_unprotect = true;
  EXPECT_EQ(fake.unprotect(id, blob).error(), UserErrorKind::Identity);
  fake.fail_protect = true;
  EXPECT_EQ(fake.protect(id, kSecret).error(), UserErrorKind::Identity);

  fake::FakeSecretProtector cancelled;
  auto kept = cancelled.protect(id, kSecret).value();
  // After cancel(), both protect and unprotect fail, even for a blob made before the cancel.
  cancelled.cancel();
  EXPECT_EQ(cancelled.protect(id, kSecret).error(), UserErrorKind::Identity);
  EXPECT_EQ(cancelled.unprotect(id, kept).error(), UserErrorKind::Identity);
}

}  // namespace
}  // namespace platform
