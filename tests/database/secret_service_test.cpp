// The Secret Service backend for real. These tests run only inside
// keyring_test.sh, which starts a private session bus with a keyring daemon
// and names the phase in WF_KEYRING_TEST.
#include <gtest/gtest.h>

#include <unistd.h>


#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "database/store.hpp"
#include "platform/secret_protector.hpp"
#include "runtime/log.hpp"
#include "runtime/random.hpp"
#include "runtime/task.hpp"
#include "test_support.hpp"

namespace database {
namespace {

using testing::in_guarded_child;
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
  const auto removal = platform::prepare_identity_key_removal({.key_file_dir = dir.path() / "keys"});
  EXPECT_TRUE(removal.staying.empty()) << removal.staying[0].describe();
  EXPECT_EQ(removal.keyring_keys, std::vector<std::string>{id});
  EXPECT_TRUE(p->unprotect(id, blob).has_value()) << "the first step removes nothing";
  EXPECT_TRUE(platform::forget_identity_keys(removal).empty());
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

  // The uninstaller's removal asks the keyring to unlock, and the keyring's
  // prompt cannot be shown: the key in the locked keyring is named as
  // staying, and nothing goes, not even the key file.
  const std::string installation = sqlite3_shell(file, "SELECT installation_id FROM identity;");
  const auto removal = platform::prepare_identity_key_removal({.key_file_dir = dir.path() / "keys"});
  ASSERT_EQ(removal.staying.size(), 1u);
  EXPECT_EQ(removal.staying[0].subject, installation);
  EXPECT_EQ(removal.staying[0].reason, platform::KeptKey::Reason::KeyringLocked);
  EXPECT_NE(removal.staying[0].describe().find("locked"), std::string::npos) << removal.staying[0].describe();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "keys" / (fresh + ".key")));
  // SearchItems answers (unlocked items, locked items).
  const std::string found = command_output(
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets --method "
      "org.freedesktop.Secret.Service.SearchItems \"{'installation_id': '" + installation + "'}\"");
  EXPECT_NE(found.find(" [], [objectpath '"), std::string::npos) << "the locked key is still there: " << found;
}

// Ends the keyring daemon; the next call starts another through the bus, and
// that one loads the login keyring from disk, locked (as after a sign-in
// that does not unlock it).
void restart_keyring_daemon() {
  // "(uint32 1234,)"
  const std::string owner = command_output(
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
      "org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets");
  const auto number = owner.find("uint32 ");
  ASSERT_NE(number, std::string::npos) << owner;
  const pid_t pid = std::stoi(owner.substr(number + 7));
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  ASSERT_EQ(name, "gnome-keyring-d") << "process " << pid;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const std::string owned = "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                            "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets";
  for (int i = 0; i < 300 && command_output(owned).find("true") != std::string::npos; ++i) ::usleep(10000);
  ASSERT_NE(command_output(owned).find("false"), std::string::npos) << "the keyring daemon ended";
}

// The key is in the login keyring, which the keyring daemon then loads from
// disk, locked: its items match their installation id but not yet their
// schema's name. Start-up still finds the key and asks the keyring to unlock
// it (refused here: there is no display), and so does the uninstaller. Each
// part runs in a process of its own, as the program and the uninstaller do.
TEST(SecretServiceLoadedLocked, ALockedKeyringFromDiskIsAskedToo) {
  if (!keyring_phase("loaded-locked")) GTEST_SKIP() << "needs keyring_test.sh";
  const std::filesystem::path folder = std::filesystem::path(std::getenv("HOME")) / "loaded-locked";
  in_guarded_child(60, [&folder] {
    runtime::BlockingPool pool{1};
    auto first = platform::make_system_secret_protector({.key_file_dir = folder / "keys"});
    ASSERT_TRUE(open_database(folder / "data", pool, *first).has_value());
    restart_keyring_daemon();
  });
  in_guarded_child(60, [&folder] {
    runtime::BlockingPool pool{1};
    const std::string installation =
        sqlite3_shell(folder / "data" / "sorn.sqlite3", "SELECT installation_id FROM identity;");
    auto later = platform::make_system_secret_protector({.key_file_dir = folder / "keys"});
    auto state = open_database(folder / "data", pool, *later);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error(), UserErrorKind::Identity);
    EXPECT_TRUE(later->keyring_locked()) << "the locked key was found and asked for";

    const auto removal = platform::prepare_identity_key_removal(
        {.key_file_dir = folder / "keys", .keyring_installations = {installation}});
    ASSERT_EQ(removal.staying.size(), 1u);
    EXPECT_EQ(removal.staying[0].subject, installation);
    EXPECT_EQ(removal.staying[0].reason, platform::KeptKey::Reason::KeyringLocked);
  });
}

// Makes an identity whose key is in the login keyring, then locks it.
// Returns the installation id.
std::string identity_in_locked_keyring(const std::filesystem::path& folder, const std::filesystem::path& keys) {
  runtime::BlockingPool pool{1};
  {
    auto first = platform::make_system_secret_protector({.key_file_dir = keys});
    EXPECT_TRUE(open_database(folder, pool, *first).has_value());
  }
  EXPECT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                        "--method org.freedesktop.Secret.Service.Lock "
                        "\"[objectpath '/org/freedesktop/secrets/collection/login']\" >/dev/null"),
            0);
  return sqlite3_shell(folder / "sorn.sqlite3", "SELECT installation_id FROM identity;");
}

using Clock = std::chrono::steady_clock;

// The keyring shows its unlock prompt (a stand-in prompter that never
// answers it): start-up gives up once the prompt's bound passes, as for a
// refused prompt, and replaces nothing.
// Whether the keyring daemon still owns its name a second after a prompt was
// given up: the prompt is left to it, never dismissed while it is on screen
// (which ends this keyring daemon).
bool keyring_still_there() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return std::system("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                     "--method org.freedesktop.DBus.GetNameOwner org.freedesktop.secrets >/dev/null 2>&1") == 0;
}

TEST(SecretServiceUnanswered, StartUpGivesUpAPromptNobodyAnswers) {
  if (!keyring_phase("unanswered")) GTEST_SKIP() << "needs keyring_test.sh";
  in_guarded_child(90, [] {
    TempDir dir;
    runtime::BlockingPool pool{1};
    const auto folder = dir.path() / "data";
    identity_in_locked_keyring(folder, dir.path() / "keys");
    const std::string stored = sqlite3_shell(folder / "sorn.sqlite3", "SELECT hex(protected_private_key) FROM identity;");
    auto protector = platform::make_system_secret_protector(
        {.key_file_dir = dir.path() / "keys", .keyring_bounds = {.prompt = std::chrono::seconds(2)}});
    logging::CaptureSink log;
    const auto start = Clock::now();
    auto state = open_database(folder, pool, *protector);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 30.0) << "the prompt's bound is 2 s";
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error(), UserErrorKind::Identity);
    EXPECT_TRUE(protector->keyring_locked()) << "an unanswered prompt counts as refused";
    EXPECT_TRUE(log.contains("asking the keyring to unlock it"));
    EXPECT_TRUE(log.contains("nobody answered its unlock prompt in time"));
    EXPECT_EQ(sqlite3_shell(folder / "sorn.sqlite3", "SELECT hex(protected_private_key) FROM identity;"), stored);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "keys"));
    EXPECT_TRUE(keyring_still_there()) << "the keyring was ended by giving up its prompt";
  });
}

// The uninstaller's first step with the same prompt: it gives up after the
// prompt's bound, names the key as staying, and removes nothing.
TEST(SecretServiceUnanswered, KeyRemovalGivesUpAPromptNobodyAnswers) {
  if (!keyring_phase("unanswered")) GTEST_SKIP() << "needs keyring_test.sh";
  in_guarded_child(90, [] {
    TempDir dir;
    const auto keys = dir.path() / "keys";
    const std::string installation = identity_in_locked_keyring(dir.path() / "data", keys);
    std::filesystem::create_directories(keys);
    std::ofstream(keys / "old.key") << "k";
    const auto start = Clock::now();
    const auto removal = platform::prepare_identity_key_removal(
        {.key_file_dir = keys, .keyring_installations = {installation}, .bounds = {.prompt = std::chrono::seconds(2)}});
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 30.0) << "the prompt's bound is 2 s";
    ASSERT_EQ(removal.staying.size(), 1u);
    EXPECT_EQ(removal.staying[0].subject, installation);
    EXPECT_EQ(removal.staying[0].reason, platform::KeptKey::Reason::KeyringLocked);
    EXPECT_NE(removal.staying[0].describe().find("nobody answered"), std::string::npos)
        << removal.staying[0].describe();
    EXPECT_TRUE(std::filesystem::exists(keys / "old.key")) << "nothing goes";
    EXPECT_TRUE(keyring_still_there()) << "the keyring was ended by giving up its prompt";
  });
}

}  // namespace
}  // namespace database
