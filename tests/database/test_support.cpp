/*
 * Helpers that give each store test its own temporary folder, run SQL through the sqlite3
 * command-line shell against a store file, read and write raw file bytes, set environment
 * variables for one scope, and run a test body in a child process with a time limit. The shell
 * runner writes the SQL to a temporary script file and spawns sqlite3 with that file as its
 * standard input and a second temporary file as its standard output. It then reads the output back
 * and removes both files.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace database::testing {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer that
  // ends in those six characters.
  std::string pattern = (std::filesystem::temp_directory_path() / "wf-store-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Owner permissions are added back before removal so that a test which made the folder
  // unreadable or unwritable can still have it removed. The error_code overloads keep the
  // destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string sqlite3_shell(const std::filesystem::path& file, const std::string& sql) {
  // The SQL goes through a file so that no quoting is involved.
  char script[] = "/tmp/wf-store-sql-XXXXXX";
  // mkstemp creates the file and is used here only to claim a unique name. The descriptor is
  // closed at once, and the file is reopened by the stream and later by the child.
  const int fd = ::mkstemp(script);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  {
    std::ofstream out(script, std::ios::binary);
    out << sql;
  }
  char output[] = "/tmp/wf-store-out-XXXXXX";
  const int out_fd = ::mkstemp(output);
  if (out_fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(out_fd);

  // posix_spawn rather than fork: copying a sanitizer-sized address space
  // for every fixture statement is slow.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, script, O_RDONLY, 0);
  // O_TRUNC without O_CREAT relies on the file that mkstemp already created.
  posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_TRUNC, 0);
  std::string path = file.string();
  char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>("-bail"), path.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // waitpid runs only when the spawn succeeded, since pid is meaningless otherwise. status stays 0
  // on failure, so the check below also tests spawned.
  if (spawned == 0) ::waitpid(pid, &status, 0);
  // EXPECT rather than ASSERT lets the function go on to remove both temporary files and return
  // whatever output there is.
  EXPECT_EQ(spawned, 0) << "could not start sqlite3";
  std::ifstream in(output, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(script);
  ::unlink(output);
  // A non-zero exit, for example when -bail stops at the first failing statement, is reported with
  // the SQL text.
  EXPECT_TRUE(spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sqlite3 failed on: " << sql;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  // Each byte becomes two lower-case digits, high nibble first. For example, 0x3c gives digits[3]
  // and then digits[12], which is "3c".
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (auto b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied into old_ before setenv or unsetenv runs, because either call may
  // invalidate the pointer that getenv returned.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  // The variable is restored to its earlier value, or unset if it did not exist before, whatever
  // the constructor did.
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void in_guarded_child(unsigned guard, const std::function<void()>& body) {
  // The threadsafe style makes the child re-execute the test binary rather than fork the current
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child passes only if it exits with code 0. The empty pattern matches any standard error
  // output. If the alarm fires, SIGALRM kills the child, which is not a normal exit, so the
  // expectation fails.
  EXPECT_EXIT(
      {
        ::alarm(guard);
        body();
        // The child reports nothing itself: its failures go where the parent
        // shows them, on standard error.
        const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        for (int i = 0; i < result->total_part_count(); ++i) {
          // Every recorded part of the current test is walked, and only the failed ones are
          // printed.
          const ::testing::TestPartResult& part = result->GetTestPartResult(i);
          if (part.failed())
            std::fprintf(stderr, "%s:%d: Failure\n%s\n", part.file_name() ? part.file_name() : "?",
                         part.line_number(), part.message());
        }
        std::fflush(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace database::testing
