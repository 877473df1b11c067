// The desktop settings behind the gating, through GSettings with a schema
// folder of the test's own: a schema that is present is read and watched, one
// that is missing counts as permitting animation (and must not abort), a
// system bus that cannot be reached leaves power saving and the session alone,
// and one that never speaks holds nothing up.
#include "platform/linux/system_state_glib.hpp"

#include "../input/fake_logind.hpp"
#include "../platform/silent_bus.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

class Gating : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::filesystem::temp_directory_path() / ("wf-gating-" + std::to_string(getpid()));
    const auto schemas = folder_ / "schemas";
    std::filesystem::create_directories(schemas);
    std::filesystem::create_directories(folder_ / "data");
    std::ofstream(schemas / "org.gnome.desktop.interface.gschema.xml") << R"(<schemalist>
  <schema id="org.gnome.desktop.interface" path="/org/gnome/desktop/interface/">
    <key name="enable-animations" type="b"><default>true</default></key>
  </schema>
</schemalist>
)";
    const std::string compile = "glib-compile-schemas " + schemas.string();
    ASSERT_EQ(std::system(compile.c_str()), 0);
    // Only the test's schemas, settings in memory, no system bus.
    setenv("GSETTINGS_SCHEMA_DIR", schemas.c_str(), 1);
    setenv("XDG_DATA_DIRS", (folder_ / "data").c_str(), 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder_ / "no-bus").string()).c_str(), 1);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

  void SetUp() override {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
  }
  void TearDown() override {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Runs the context's pending work until `done` or a generous limit.
  template <typename Done>
  bool spin(Done done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      while (g_main_context_iteration(context_, FALSE)) {
      }
      if (!done()) g_usleep(1000);
    }
    return done();
  }

  static inline std::filesystem::path folder_;
  GMainContext* context_ = nullptr;
};

TEST_F(Gating, ReadsAndWatchesWhatTheDesktopHas) {
  int changes = 0;
  GlibSystemState state([&] { ++changes; }, [] {}, [](SessionChange) {});
  EXPECT_EQ(state.read(), (AnimationGates{true, false, false})) << "missing high-contrast schema: permissive";

  GSettings* settings = g_settings_new("org.gnome.desktop.interface");
  g_settings_set_boolean(settings, "enable-animations", FALSE);
  EXPECT_TRUE(spin([&] { return changes > 0; })) << "the change is reported";
  EXPECT_FALSE(state.read().animations_enabled);
  g_settings_set_boolean(settings, "enable-animations", TRUE);
  EXPECT_TRUE(spin([&] { return changes > 1; }));
  EXPECT_TRUE(state.read().animations_enabled);
  g_object_unref(settings);
}

// The session's lock follows logind's LockedHint and Active, not its Lock and
// Unlock requests: an unlock by password sends no Unlock.
TEST_F(Gating, TheLockFollowsTheSessionsPropertiesNotItsRequests) {
  const char* no_bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string saved = no_bus != nullptr ? no_bus : "";
  {
    test::FakeLogind logind;
    std::vector<SessionChange> seen;
    GlibSystemState state([] {}, [] {}, [&](SessionChange change) { seen.push_back(change); });
    logind.emit_lock();
    logind.set_locked(true);
    EXPECT_TRUE(spin([&] { return !seen.empty(); }));
    ASSERT_EQ(seen, std::vector<SessionChange>{SessionChange::Locked});
    logind.set_locked(false);  // no Unlock signal
    EXPECT_TRUE(spin([&] { return seen.size() > 1; }));
    EXPECT_EQ(seen.back(), SessionChange::Unlocked) << "effects play again";
    logind.set_active(false);
    EXPECT_TRUE(spin([&] { return seen.size() > 2; }));
    EXPECT_EQ(seen.back(), SessionChange::Locked) << "another session shown";
  }
  setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
}

// A system bus that takes the connection and never speaks (a hung bus
// daemon) holds up neither making the sources nor letting them go: the
// effects thread that does both is the one a stop joins.
TEST_F(Gating, ASystemBusThatNeverSpeaksHoldsUpNobody) {
  const char* no_bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string saved = no_bus != nullptr ? no_bus : "";
  test::SilentBus silent((folder_ / "silent-bus").string());
  setenv("DBUS_SYSTEM_BUS_ADDRESS", silent.address().c_str(), 1);
  // A wait on the bus would never end: the guard ends the run instead.
  std::promise<void> returned;
  std::thread guard([done = returned.get_future()] {
    if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return;
    std::fprintf(stderr, "the system state waited on a silent system bus\n");
    std::_Exit(1);
  });
  {
    GlibSystemState state([] {}, [] {}, [](SessionChange) {});
    // The loop runs until both connections have reached the bus, where they
    // stay under way.
    EXPECT_TRUE(spin([&] { return silent.connections() == 2; })) << "both connections reached the bus";
    EXPECT_EQ(state.read(), (AnimationGates{true, false, false}));
  }
  returned.set_value();
  guard.join();
  // The connection given up at the sources' end still calls back, into a
  // step whose sources are gone: the context runs until it has (the
  // connection object, which that call holds, is gone and has closed its
  // socket). Under the sanitizers a touch of the sources would end the run.
  // (The session watch, whose connection is the other one, ends its own.)
  EXPECT_EQ(silent.connections(), 2u);
  EXPECT_TRUE(spin([&] { return silent.closed_by_peer() == silent.connections(); }))
      << "a cancelled connection never ran to its end: " << silent.closed_by_peer() << " of "
      << silent.connections() << " closed";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
}

}  // namespace
}  // namespace platform
