/*
 * Drives open_database end to end against a temporary data folder and a fake secret protector,
 * then reads the SQLite file through the sqlite3 shell to check what start-up made. A first start
 * creates the private folder, the schema at user_version 1, one identity and no settings. A later
 * start loads that same state and writes nothing. Failures map to kinds: Files for unusable paths,
 * Database for unreadable settings or an unknown schema version, Identity when the protector
 * cannot open the key, and Protocol for a bad default name. The AppDataDir tests cover narrowing
 * permissions and where the data folder is found.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "database/device_id.hpp"
#include "database/store.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/fake/secret_protector.hpp"
#include "runtime/task.hpp"
#include "test_support.hpp"

namespace database {
namespace {

using testing::ScopedEnv;
using testing::sqlite3_shell;
using testing::TempDir;

class StoreStartup : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return dir.path() / "data" / "com.gromwellcap.sorn"; }
  std::filesystem::path file() const { return folder() / "sorn.sqlite3"; }
  Result<StoredState> open() { return open_database(folder(), pool, protector); }

  TempDir dir;
  runtime::BlockingPool pool{1};
  platform::fake::FakeSecretProtector protector;
  // The first start takes the default device name from this variable and is expected to store
  // Workstation.
  ScopedEnv name{"COMPUTERNAME", "Workstation.example.lan"};
};

TEST_F(StoreStartup, FirstStartCreatesEverythingWithDefaults) {
  auto state = open();
  ASSERT_TRUE(state.has_value());
  struct stat st{};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  // 0700 is expected whatever the process umask, both on the folder and on the parent it had to
  // create.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir.path() / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "missing parents are private too";

  EXPECT_EQ(sqlite3_shell(file(), "PRAGMA user_version;"), "1");
  EXPECT_EQ(sqlite3_shell(file(), "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE "
                                  "type='table' ORDER BY name);"),
            "identity,settings,trusted_devices");
  EXPECT_EQ(sqlite3_shell(file(), "SELECT count(*) FROM identity;"), "1");
  EXPECT_EQ(sqlite3_shell(file(), "SELECT count(*) FROM settings;"), "0");

  ASSERT_TRUE(state->identity);
  EXPECT_EQ(state->identity->device_name, "Workstation");
  // The device id is derived from the stored public key, so the two must agree.
  EXPECT_EQ(state->identity->device_id, network::secure::device_id_for_key(state->identity->public_key));
  EXPECT_FALSE(state->clipboard_sync);
  EXPECT_TRUE(state->trusted_devices.empty());
  EXPECT_EQ(state->desktop_preferences, (protocol::Settings{false, true, true, true}));
  EXPECT_EQ(state->interface_language, "automatic");
  EXPECT_EQ(state->input_preferences, protocol::default_input_preferences());
  EXPECT_EQ(state->crossing_effects, (protocol::EffectsPreferences{}));
}

TEST_F(StoreStartup, SecondStartLoadsTheSameStateAndWritesNothing) {
  std::string device_id;
  {
    auto first = open();
    ASSERT_TRUE(first.has_value());
    device_id = first->identity->device_id;
    std::vector<std::uint8_t> key(32, 3);
    const auto peer = network::secure::device_id_for_key(key);
    // The writes run through the database's own blocking call, and this scope closes the first
    // state before the second open.
    ASSERT_TRUE(first->database.call_blocking([&](Connection& c) -> VoidResult {
      if (auto r = record_trusted_device(c, peer, "Laptop", key); !r) return r;
      if (auto r = remember_peer_address(c, peer, {protocol::Ipv4Address::from_octets(192, 168, 4, 2), 38421}); !r) return r;
      if (auto r = save_clipboard_sync(c, true); !r) return r;
      if (auto r = save_interface_language(c, "de-DE"); !r) return r;
      return save_crossing_effects(c, {protocol::EffectStyle::Ripple, protocol::EffectIntensity::Vivid, true});
    }));
  }
  // The name changes before the second start, to show that the stored name is kept and not derived
  // again.
  ScopedEnv renamed("COMPUTERNAME", "Renamed");
  auto second = open();
  ASSERT_TRUE(second.has_value());
  // total_changes counts writes on the second connection, so zero means loading wrote nothing.
  EXPECT_EQ(second->database.call_blocking([](Connection& c) -> Result<std::int64_t> { return c.total_changes(); }),
            Result<std::int64_t>(0));
  EXPECT_EQ(second->identity->device_id, device_id);
  EXPECT_EQ(second->identity->device_name, "Workstation") << "the name chosen at creation stays";
  EXPECT_TRUE(second->clipboard_sync);
  ASSERT_EQ(second->trusted_devices.size(), 1u);
  EXPECT_EQ(second->trusted_devices[0].device_name, "Laptop");
  EXPECT_EQ(second->trusted_devices[0].address, (Ipv4SocketAddress{protocol::Ipv4Address::from_octets(192, 168, 4, 2), 38421}));
  EXPECT_EQ(second->interface_language, "de-DE");
  EXPECT_EQ(second->crossing_effects.style, protocol::EffectStyle::Ripple);
}

TEST_F(StoreStartup, FailuresGiveTheirKinds) {
  // A data folder path that names an existing file, or runs through one.
  std::filesystem::create_directories(dir.path() / "data");
  testing::write_file(dir.path() / "data" / "com.gromwellcap.sorn", {1, 2, 3});
  EXPECT_EQ(open().error(), UserErrorKind::Files);
  // A folder beneath a regular file is also a Files error.
  EXPECT_EQ(open_database(folder() / "deeper", pool, protector).error(), UserErrorKind::Files);
  std::filesystem::remove(folder());

  // An unreadable stored preference fails start-up after the identity is made.
  ASSERT_TRUE(open().has_value());
  // The identity already exists here, so these failures come from loading settings after the
  // identity step.
  sqlite3_shell(file(), "INSERT INTO settings VALUES ('desktop_preferences', '{}');");
  EXPECT_EQ(open().error(), UserErrorKind::Database);
  sqlite3_shell(file(), "UPDATE settings SET key='input_preferences_v1', value='not json';");
  EXPECT_EQ(open().error(), UserErrorKind::Database);
  sqlite3_shell(file(), "DELETE FROM settings;");
  ASSERT_TRUE(open().has_value());

  // Another user's protector cannot open the stored identity.
  platform::fake::FakeSecretProtector stranger;
  // A second fake protector is expected not to open the key the fixture's protector made, which
  // gives Identity.
  EXPECT_EQ(open_database(folder(), pool, stranger).error(), UserErrorKind::Identity);
  // A user_version above 1, the version a first start writes, is refused as Database.
  sqlite3_shell(file(), "PRAGMA user_version=2;");
  EXPECT_EQ(open().error(), UserErrorKind::Database);
}

TEST_F(StoreStartup, BadDefaultNameStoresNoIdentity) {
  ScopedEnv long_name("COMPUTERNAME", std::string(81, 'x').c_str());
  // An 81-character default name is rejected as Protocol before any identity row is written, while
  // the schema created earlier in the same open stays committed.
  EXPECT_EQ(open().error(), UserErrorKind::Protocol);
  EXPECT_EQ(sqlite3_shell(file(), "SELECT count(*) FROM identity;"), "0");
  EXPECT_EQ(sqlite3_shell(file(), "PRAGMA user_version;"), "1") << "the committed schema stays";
}

TEST_F(StoreStartup, TheStoreAndItsJournalAreTheUsersAloneWhateverTheUmask) {
  // A umask of 022 would leave new files readable by others, yet the store's files must still end
  // up 0600.
  const mode_t old_mask = ::umask(022);
  auto state = open();
  ASSERT_TRUE(state.has_value());
  ::umask(old_mask);
  // The schema's writes made SQLite's write-ahead log and shared memory.
  int checked = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st{};
    const auto path = file().string() + suffix;
    // The -wal and -shm files may be absent, so missing ones are skipped, but at least two of the
    // three must be checked.
    if (::stat(path.c_str(), &st) != 0) continue;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    ++checked;
  }
  EXPECT_GE(checked, 2);
}

TEST(AppDataDir, NarrowsAnOlderWiderTreeWithoutFollowingLinks) {
  TempDir dir;
  const auto top = dir.path() / "data";
  std::filesystem::create_directories(top / "logs" / "deep");
  testing::write_file(top / "logs" / "old.log", {1});
  testing::write_file(top / "logs" / "deep" / "x", {2});
  testing::write_file(dir.path() / "outside", {3});
  std::filesystem::create_symlink(dir.path() / "outside", top / "link");
  for (const auto& p : {top, top / "logs", top / "logs" / "deep"}) ::chmod(p.c_str(), 0755);
  for (const auto& p : {top / "logs" / "old.log", top / "logs" / "deep" / "x", dir.path() / "outside"})
    ::chmod(p.c_str(), 0644);

  // Directories must end at 0700 and files at 0600, while the link's target outside the tree keeps
  // 0644.
  platform::narrow_private_tree(top);
  auto mode = [](const std::filesystem::path& p) {
    // The lambda uses lstat, which reads a link's own mode rather than its target's.
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(top), 0700u);
  EXPECT_EQ(mode(top / "logs"), 0700u);
  EXPECT_EQ(mode(top / "logs" / "deep"), 0700u);
  EXPECT_EQ(mode(top / "logs" / "old.log"), 0600u);
  EXPECT_EQ(mode(top / "logs" / "deep" / "x"), 0600u);
  EXPECT_EQ(mode(dir.path() / "outside"), 0644u) << "a link's target is not ours to narrow";
}

TEST(AppDataDir, FollowsXdgDataHomeOnlyWhenAbsolute) {
  {
    // An absolute XDG_DATA_HOME is used directly, with the application folder appended.
    ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(platform::app_data_dir().value(), "/srv/data/com.gromwellcap.sorn");
  }
  {
    // A relative XDG_DATA_HOME is ignored, and HOME/.local/share is used instead.
    ScopedEnv xdg("XDG_DATA_HOME", "relative/data");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(platform::app_data_dir().value(), "/home/someone/.local/share/com.gromwellcap.sorn");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", "");
    auto dir = platform::app_data_dir();  // from the passwd entry
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(dir->is_absolute());
    EXPECT_EQ(dir->filename(), "com.gromwellcap.sorn");
  }
}

}  // namespace
}  // namespace database
