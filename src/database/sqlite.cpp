/*
 * Wraps one SQLite connection and its prepared statements in move-only owners, turning every
 * failure into a Database error through db_fail (no SQLite code) or sqlite_fail (which logs the
 * call and code). Connection::open checks the path, prepares a private file when creating, opens
 * and switches on extended result codes. execute runs a multi-statement batch, and prepare yields
 * one Statement. The Statement is then bound, stepped or run, and its columns are read while a row
 * is current. Each Statement is finalized by its owner, so it normally dies before the Connection
 * closes.
 */
#include "database/sqlite.hpp"

#include <sqlite3.h>

#include <climits>

#include "platform/app_data_dir.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace database {

namespace {
// Used for refusals that have no SQLite code to report: a closed handle, an oversized length, a
// wrong column type or failed UTF-8.
std::unexpected<UserErrorKind> db_fail() { return fail(UserErrorKind::Database); }

// A store error made from SQLite's refusal: the call and SQLite's code go to
// the log (never the statement's values).
std::unexpected<UserErrorKind> sqlite_fail(std::string_view call, int rc) {
  logging::info("gromwellcap_sorn::database", "A store call failed",
                {{"call", call}, {"sqlite_error", rc}, {"cause", sqlite3_errstr(rc)}});
  return fail(UserErrorKind::Database);
}
}  // namespace

// The self-move check matters: without it, close() would shut the very handle about to be taken
// over.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  if (db_ != nullptr) {
    // Every statement is finalized by its own owner before this point; v2
    // defers the close rather than failing if one is still alive.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  const std::string& native = path.native();
  // The NUL check matters because c_str() below would silently cut the name at the first NUL.
  if (!path.is_absolute() || native.find('\0') != std::string::npos || !runtime::is_valid_utf8(native)) {
    return db_fail();
  }
  // The result of creating the private file is ignored, so opening goes ahead either way and
  // sqlite3_open_v2 alone decides success.
  if ((flags & SQLITE_OPEN_CREATE) != 0) {
    // A new store file is the user's alone, whatever the umask; SQLite gives
    // its journal and shared-memory files the store file's mode.
    (void)platform::create_private_file(path);
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(native.c_str(), &db, flags, nullptr);
  Connection connection(db);  // closes a half-open handle on failure
  // A handle can be null even when rc is SQLITE_OK; that case is logged with SQLITE_NOMEM's code.
  if (rc != SQLITE_OK || db == nullptr) return sqlite_fail("open", rc != SQLITE_OK ? rc : SQLITE_NOMEM);
  // Extended codes make the logged sqlite_error more specific than the primary code, for example a
  // constraint kind rather than plain SQLITE_CONSTRAINT.
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

VoidResult Connection::set_busy_timeout_ms(int ms) {
  if (db_ == nullptr) return db_fail();
  if (const int rc = sqlite3_busy_timeout(db_, ms); rc != SQLITE_OK) return sqlite_fail("busy_timeout", rc);
  return {};
}

// For "CREATE TABLE t(x); INSERT INTO t VALUES(1);" the first prepare stops at the first
// semicolon, `next` points at " INSERT…", and the loop repeats until the whole view is used.
VoidResult Connection::execute(std::string_view batch) {
  if (db_ == nullptr) return db_fail();
  // Run statement by statement so that no text is ever copied into a
  // NUL-terminated buffer and trailing text is handled explicitly.
  const char* tail = batch.data();
  const char* end = batch.data() + batch.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    const auto remaining = static_cast<std::size_t>(end - tail);
    // sqlite3_prepare_v2 takes the byte count as int, so a longer remainder is refused before the
    // cast.
    if (remaining > static_cast<std::size_t>(INT_MAX)) return db_fail();
    if (const int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(remaining), &raw, &next); rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      return sqlite_fail("prepare", rc);
    }
    // Wrapping `raw` at once finalizes it on every early return below, as well as on the next
    // iteration.
    Statement statement(raw);
    tail = next;
    if (raw == nullptr) continue;  // white space or a comment
    // Rows are stepped through and discarded. A failed step ends the batch, but statements already
    // completed stay applied unless an enclosing transaction is rolled back.
    for (;;) {
      auto stepped = statement.step();
      if (!stepped) return db_fail();
      if (!*stepped) break;
    }
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr || sql.size() > static_cast<std::size_t>(INT_MAX)) return db_fail();
  sqlite3_stmt* raw = nullptr;
  const char* next = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &next);
  // SQLITE_OK with no statement means the text held only white space or comments; that is refused
  // as well.
  if (rc != SQLITE_OK || raw == nullptr) {
    sqlite3_finalize(raw);
    return rc != SQLITE_OK ? sqlite_fail("prepare", rc) : db_fail();
  }
  Statement statement(raw);
  // Only spaces, tabs, CR and LF may follow the statement. "SELECT 1; " passes, while "SELECT 1;
  // SELECT 2" or a trailing comment fails.
  for (const char* p = next; p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r') return db_fail();
  }
  return statement;
}

// SQLite leaves autocommit mode while BEGIN is in effect, so a zero here means a transaction is
// open; a closed connection reports false.
bool Connection::in_transaction() const noexcept { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

// remember_peer_address relies on this count of the latest statement to tell a write from a
// skipped one.
std::int64_t Connection::changes() const noexcept { return db_ == nullptr ? 0 : sqlite3_changes64(db_); }

std::int64_t Connection::total_changes() const noexcept {
  return db_ == nullptr ? 0 : sqlite3_total_changes64(db_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` need not outlive this call.
VoidResult Statement::bind_text(int index, std::string_view text) {
  if (stmt_ == nullptr || text.size() > static_cast<std::size_t>(INT_MAX)) return db_fail();
  if (const int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      rc != SQLITE_OK) {
    return sqlite_fail("bind_text", rc);
  }
  return {};
}

VoidResult Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  if (stmt_ == nullptr || bytes.size() > static_cast<std::size_t>(INT_MAX)) return db_fail();
  // A zero-length blob is bound as an empty blob, not NULL.
  static const std::uint8_t empty = 0;
  // A null data pointer would make SQLite bind NULL, so an empty span points at a static byte with
  // length 0 instead.
  const void* data = bytes.empty() ? &empty : bytes.data();
  if (const int rc = sqlite3_bind_blob(stmt_, index, data, static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
      rc != SQLITE_OK) {
    return sqlite_fail("bind_blob", rc);
  }
  return {};
}

VoidResult Statement::bind_int(int index, std::int64_t value) {
  if (stmt_ == nullptr) return db_fail();
  if (const int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) return sqlite_fail("bind_int64", rc);
  return {};
}

// Any code other than ROW or DONE, such as BUSY or a constraint failure, is logged under "step".
Result<bool> Statement::step() {
  if (stmt_ == nullptr) return db_fail();
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_fail("step", rc);
}

// Meant for statements that return no rows; a row counts as a failure even though the statement
// itself succeeded.
VoidResult Statement::run() {
  auto stepped = step();
  if (!stepped || *stepped) return db_fail();
  return {};
}

bool Statement::column_is_null(int column) const noexcept {
  return stmt_ != nullptr && sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// A NULL column fails here, so callers test column_is_null first when NULL is allowed, as
// list_trusted_devices does for the address.
Result<std::string> Statement::column_text(int column) const {
  if (stmt_ == nullptr || column < 0 || column >= sqlite3_column_count(stmt_) ||
      sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
    return db_fail();
  }
  const auto* text = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr && size != 0) return db_fail();  // out of memory
  std::string value(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
  // SQLite does not enforce valid encoding on stored TEXT, so each read is checked again.
  if (!runtime::is_valid_utf8(value)) return db_fail();
  return value;
}

Result<std::vector<std::uint8_t>> Statement::column_blob(int column) const {
  if (stmt_ == nullptr || column < 0 || column >= sqlite3_column_count(stmt_) ||
      sqlite3_column_type(stmt_, column) != SQLITE_BLOB) {
    return db_fail();
  }
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  // SQLite returns a null pointer for a zero-length blob, so the size is checked before the
  // pointer.
  if (size == 0) return std::vector<std::uint8_t>{};
  if (data == nullptr) return db_fail();
  return std::vector<std::uint8_t>(data, data + size);
}

Result<std::int64_t> Statement::column_int(int column) const {
  if (stmt_ == nullptr || column < 0 || column >= sqlite3_column_count(stmt_) ||
      sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return db_fail();
  }
  // A REAL value or the text "1" is refused by the type check above, not converted.
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

}  // namespace database
