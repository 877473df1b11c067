// Shared helpers of the store tests: private temporary folders and fixtures
// written with the sqlite3 command-line shell.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "database/schema.hpp"

namespace database::testing {

// A fresh folder under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs `sql` through the sqlite3 shell on `file`; returns its standard output
// (trailing newline removed). Fails the test when the shell fails.
std::string sqlite3_shell(const std::filesystem::path& file, const std::string& sql);

std::vector<std::uint8_t> read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes);
std::string hex(const std::vector<std::uint8_t>& bytes);

// An environment variable set for one scope and restored afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // nullptr: unset
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Runs `body` in a fresh copy of this test program (GoogleTest's "threadsafe"
// death-test child), which an alarm ends after `guard` seconds: a wait that
// never ends fails the test instead of holding the suite, and GLib's and
// libsecret's connections start afresh in each body. Its failures are shown
// with the parent's.
void in_guarded_child(unsigned guard, const std::function<void()>& body);

// A store file in a fresh folder, migrated to the current schema, and the
// connection that migrated it.
class MigratedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = migrate_schema(file());
    ASSERT_TRUE(opened.has_value());
    connection = std::move(*opened);
  }
  std::filesystem::path file() const { return dir.path() / "sorn.sqlite3"; }
  // Runs `text` through the sqlite3 shell on the store file.
  std::string sql(const std::string& text) { return sqlite3_shell(file(), text); }

  TempDir dir;
  Connection connection;
};

}  // namespace database::testing
