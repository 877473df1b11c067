/*
 * Tests the Linux start-at-login support: how a program path is quoted for the Exec key of a
 * desktop entry, and how the autostart service writes, replaces and removes that entry. The
 * fixture points XDG_CONFIG_HOME at a fresh temporary folder for each test and restores the old
 * value afterwards, so the entry path falls inside that folder. Expected Exec lines are built with
 * quote_exec_argument itself, applied to the running executable's path.
 */
#include "platform/autostart.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

struct QuoteCase {
  std::string in;
  std::string out;
};

TEST(AutostartExec, QuotesAndEscapesAsTheDesktopEntryFormatRequires) {
  const QuoteCase cases[] = {
      {"/usr/bin/wickerfrond", R"("/usr/bin/wickerfrond")"},
      {"/opt/my apps/wf", R"("/opt/my apps/wf")"},
      // $ " ` take one backslash for the quoting rule, then that backslash is
      // doubled by the string rule.
      {"/x/$HOME", R"("/x/\\$HOME")"},
      {"/x/a\"b", R"("/x/a\\"b")"},
      {"/x/a`b", R"("/x/a\\`b")"},
      // A literal backslash ends as four.
      {"/x/a\\b", R"("/x/a\\\\b")"},
      {"/x/100%", R"("/x/100%%")"},
      {"/x/a\nb", R"("/x/a\nb")"},
      {"/x/caf\xC3\xA9", "\"/x/caf\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    const auto got = platform::quote_exec_argument(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
  // Invalid UTF-8 and a control byte have no valid quoting, so both yield no value.
  EXPECT_FALSE(platform::quote_exec_argument("/x/\xff\xfe").has_value());
  EXPECT_FALSE(platform::quote_exec_argument(std::string("/x/a\x01", 5)).has_value());
}

class AutostartFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/wf-autostart-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The previous value is kept so TearDown can restore it, or unset the variable if there was
    // none.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old;
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_) setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    // Owner access is given back first so remove_all can enter every folder; errors are ignored
    // through ec.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path entry() const { return dir_ / "autostart" / "wickerfrond.desktop"; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::optional<std::string> old_;
};

TEST_F(AutostartFolder, EnableWritesEntryWithOwnPathAndDisableRemovesIt) {
  auto service = platform::make_autostart();
  ASSERT_EQ(platform::autostart_entry_path(), entry());
  ASSERT_TRUE(service->set_start_at_login(true));
  const std::string text = read(entry());
  // /proc/self/exe names the running test binary, which is the path the service should write.
  const auto self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text.find("\nExec=" + *platform::quote_exec_argument(self) + "\n"), std::string::npos)
      << text;
  // rfind at position zero checks that the text starts with the group header.
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("\nIcon=com.gromwellcap.sorn\n"), std::string::npos) << text;
  // The external check runs only when desktop-file-validate is installed.
  if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry().string() + "'").c_str()), 0) << text;
  }
  // Writing again replaces the entry and leaves no temporary files behind.
  ASSERT_TRUE(service->set_start_at_login(true));
  int files = 0;
  // Exactly one item in the folder means the replacement left no temporary file.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "autostart")) ++files;
  EXPECT_EQ(files, 1);

  ASSERT_TRUE(service->set_start_at_login(false));
  EXPECT_FALSE(fs::exists(entry()));
  // Removing an absent entry succeeds.
  EXPECT_TRUE(service->set_start_at_login(false));
}

TEST_F(AutostartFolder, RelativeConfigHomeFallsBackToHome) {
  // A relative XDG_CONFIG_HOME is not used; the entry path falls back to HOME/.config.
  setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(platform::autostart_entry_path(), fs::path(home) / ".config" / "autostart" / "wickerfrond.desktop");
}

TEST_F(AutostartFolder, FolderInPlaceOfTheFileIsAPermissionError) {
  // Something that is not a file stands where the entry goes: neither write
  // nor removal can succeed, and both say so.
  fs::create_directories(entry() / "child");
  auto service = platform::make_autostart();
  auto r = service->set_start_at_login(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), UserErrorKind::Permission);
  r = service->set_start_at_login(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), UserErrorKind::Permission);
  // No temporary file was left behind.
  int files = 0;
  // The one item counted is the folder standing where the entry would go.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "autostart")) ++files;
  EXPECT_EQ(files, 1);
}

}  // namespace
