// The programs the program starts for the user: a browser for a web page
// (the desktop's default handler, here a script of the test's own) and the
// uninstaller get the file-mode creation mask the program was started with,
// while the program itself keeps its private one, and none of them gets the
// "no session bus" address the program gives itself where none can be found
// (a bus the display publishes is passed on: tests/platform/session_bus_test).
//
// A binary of its own: GIO reads where desktop programs are listed once per
// process, so the test's own listing is set before anything asks GIO.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/app_data_dir.hpp"
#include "platform/open_url.hpp"
#include "platform/session_bus.hpp"

namespace {

namespace fs = std::filesystem;

struct LaunchRig {
  fs::path folder;
  fs::path out;

  LaunchRig() {
    char pattern[] = "/tmp/wf-launch-XXXXXX";
    folder = ::mkdtemp(pattern);
    out = folder / "out";
    // The umask of a usual desktop session without a session bus (nor a
    // display that could publish one), then the program's start.
    ::umask(022);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("DISPLAY");
    platform::keep_created_files_private();
    platform::never_autolaunch_a_session_bus();
  }
  ~LaunchRig() { fs::remove_all(folder); }

  // A program that writes its umask, its first argument and its session bus
  // address to `out`.
  fs::path reporter(const std::string& name) {
    const fs::path script = folder / name;
    std::ofstream(script) << "#!/bin/sh\nprintf '%s %s %s' \"$(umask)\" \"$1\" \"${DBUS_SESSION_BUS_ADDRESS-none}\" > '"
                          << out.string() << ".part' && mv '" << out.string() << ".part' '" << out.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  std::string report() {
    for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

mode_t current_umask() {
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return mask;
}

TEST(Launch, TheBrowserGetsTheUmaskTheProgramStartedWith) {
  LaunchRig rig;
  // The desktop's default handler of https: the test's browser alone.
  const fs::path data = rig.folder / "data";
  const fs::path config = rig.folder / "config";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  std::ofstream(data / "applications" / "wf-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << rig.reporter("browser").string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=wf-test-browser.desktop\n";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (rig.folder / "none").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (rig.folder / "none").c_str(), 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");

  ASSERT_TRUE(platform::open_url("https://example.invalid/wickerfrond/"));
  EXPECT_EQ(rig.report(), "0022 https://example.invalid/wickerfrond/ none");
  EXPECT_EQ(current_umask(), 077u) << "the program's own mask stays private";
}

TEST(Launch, TheUninstallerGetsTheUmaskTheProgramStartedWith) {
  LaunchRig rig;
  ASSERT_TRUE(platform::spawn_detached(rig.reporter("uninstall").string()));
  EXPECT_EQ(rig.report(), "0022  none");
  EXPECT_EQ(current_umask(), 077u);
}

}  // namespace
