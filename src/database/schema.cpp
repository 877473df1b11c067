#include "database/schema.hpp"

#include <cstdint>

namespace database {

// Executed as one batch; every line, its indentation and the closing line of
// twelve spaces are part of the stored file format.
const std::string_view SCHEMA_V1 =
    "\n"
    "                CREATE TABLE identity (\n"
    "                    singleton INTEGER PRIMARY KEY CHECK(singleton=1),\n"
    "                    installation_id TEXT NOT NULL UNIQUE, device_id TEXT NOT NULL UNIQUE,\n"
    "                    device_name TEXT NOT NULL, public_key BLOB NOT NULL CHECK(length(public_key)=32),\n"
    "                    protected_private_key BLOB NOT NULL, created_at INTEGER NOT NULL);\n"
    "                CREATE TABLE trusted_devices (\n"
    "                    device_id TEXT PRIMARY KEY, device_name TEXT NOT NULL,\n"
    "                    public_key BLOB NOT NULL CHECK(length(public_key)=32),\n"
    "                    first_paired_at INTEGER NOT NULL, last_seen_at INTEGER NOT NULL,\n"
    "                    auto_connect INTEGER NOT NULL DEFAULT 1 CHECK(auto_connect IN (0,1)),\n"
    "                    blocked INTEGER NOT NULL DEFAULT 0 CHECK(blocked IN (0,1)));\n"
    "                CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "                PRAGMA user_version=1;\n"
    "            ";

namespace {

Result<std::int64_t> read_user_version(Connection& connection) {
  Statement statement = WF_TRY(connection.prepare("PRAGMA user_version"));
  if (!WF_TRY(statement.step())) return fail(UserErrorKind::Database, "no user_version row");
  return statement.column_int(0);
}

}  // namespace

Result<Connection> migrate_schema(const std::filesystem::path& file_path) {
  if (file_path.empty()) return fail(UserErrorKind::Database, "no store path");
  std::error_code error;
  // Only an absolute path reaches SQLite: the flags allow URI names, and a
  // relative name beginning with "file:" would otherwise be read as one.
  const std::filesystem::path absolute = std::filesystem::absolute(file_path, error);
  if (error) return fail(UserErrorKind::Database, "absolute store path", error);

  Connection connection = WF_TRY(Connection::open(absolute, STORE_OPEN_FLAGS));
  WF_TRY(connection.set_busy_timeout_ms(BUSY_TIMEOUT_MS));

  const std::int64_t version = WF_TRY(read_user_version(connection));
  if (version != 0 && version != SCHEMA_VERSION) return fail(UserErrorKind::Database, "unknown schema version");

  WF_TRY(connection.execute("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"));
  if (version == SCHEMA_VERSION) return connection;

  WF_TRY(in_transaction(connection, [&]() -> VoidResult { return connection.execute(SCHEMA_V1); }));
  return connection;
}

}  // namespace database
