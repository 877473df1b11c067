// A thin RAII layer over one SQLite connection and its prepared statements.
// Every SQLite failure surfaces as UserErrorKind::Database with the failed call
// as its cause and SQLite's result code (sqlite_category()) for the log;
// SQLite's own error text is never shown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace database {

class Statement;

// SQLite's result codes as error codes: "sqlite" and sqlite3_errstr's text.
const std::error_category& sqlite_category() noexcept;

// One open SQLite connection; move-only, closed on destruction.
class Connection {
 public:
  Connection() noexcept = default;
  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens `path` with the given sqlite3_open_v2 flags. The path must be
  // absolute (a relative name beginning with "file:" would be read as a URI)
  // and valid UTF-8 without NUL characters.
  static Result<Connection> open(const std::filesystem::path& path, int flags);

  bool is_open() const noexcept { return db_ != nullptr; }
  sqlite3* handle() const noexcept { return db_; }

  // Runs a batch of statements (no parameters, rows ignored).
  VoidResult execute(std::string_view batch);
  // Prepares one statement; trailing text after it is refused.
  Result<Statement> prepare(std::string_view sql);
  // True while a transaction is open (the connection is not in autocommit).
  bool in_transaction() const noexcept;
  // Rows changed by the latest INSERT/UPDATE/DELETE, and since opening.
  std::int64_t changes() const noexcept;
  std::int64_t total_changes() const noexcept;
  VoidResult set_busy_timeout_ms(int ms);

  void close() noexcept;

 private:
  explicit Connection(sqlite3* db) noexcept : db_(db) {}
  sqlite3* db_ = nullptr;
};

// One prepared statement; move-only, finalized on destruction. Parameter
// indexes are 1-based (?1, ?2, ...), column indexes 0-based.
class Statement {
 public:
  Statement() noexcept = default;
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  VoidResult bind_text(int index, std::string_view text);
  VoidResult bind_blob(int index, std::span<const std::uint8_t> bytes);
  VoidResult bind_int(int index, std::int64_t value);

  // Advances: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, refusing any row.
  VoidResult run();

  // Column readers insist on the stored type: TEXT (valid UTF-8) for text,
  // BLOB for bytes, INTEGER for integers. Anything else is a failure.
  bool column_is_null(int column) const noexcept;
  Result<std::string> column_text(int column) const;
  Result<std::vector<std::uint8_t>> column_blob(int column) const;
  Result<std::int64_t> column_int(int column) const;

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs `body` inside one transaction: "BEGIN DEFERRED", the body, "COMMIT";
// "ROLLBACK" (result ignored) whenever SQLite still reports an open
// transaction after the body or the COMMIT. The body returns VoidResult or
// Result<T>; a failed BEGIN or COMMIT is UserErrorKind::Database.
template <class F>
auto in_transaction(Connection& connection, F&& body) -> decltype(body()) {
  using R = decltype(body());
  auto end_open_transaction = [&connection] {
    if (connection.in_transaction()) (void)connection.execute("ROLLBACK");
  };
  // A failed BEGIN opened nothing of ours: nothing to undo.
  if (auto begun = connection.execute("BEGIN DEFERRED"); !begun) return R(std::unexpect, begun.error());
  R result = body();
  if (!result) {
    end_open_transaction();
    return result;
  }
  auto committed = connection.execute("COMMIT");
  end_open_transaction();
  if (!committed) return R(std::unexpect, committed.error());
  return result;
}

}  // namespace database
