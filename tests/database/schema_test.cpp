/*
 * Checks migrate_schema and in_transaction against real SQLite files in temporary folders, reading
 * results back through the returned Connection and through the sqlite3_shell helper. The schema
 * tests cover a new file, a file already at version 1, refused versions, a version-0 file whose
 * table clashes, unusable paths and a name that looks like a URI. The transaction tests cover
 * rollback on a failing body, commit of a returned value, and a BEGIN refused inside an open
 * transaction. SCHEMA_V1 is compared byte for byte, whitespace included.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "test_support.hpp"

namespace database {
namespace {

using testing::read_file;
using testing::sqlite3_shell;
using testing::TempDir;
using testing::write_file;

std::int64_t pragma_int(Connection& connection, const char* pragma) {
  auto statement = connection.prepare(pragma);
  EXPECT_TRUE(statement.has_value());
  EXPECT_EQ(statement->step(), Result<bool>(true));
  return statement->column_int(0).value();
}

TEST(StoreSchema, NewFileGetsTheExactSchemaAtVersionOne) {
  TempDir dir;
  const auto file = dir / "sorn.sqlite3";
  {
    // This connection goes out of scope at the closing brace, before the shell reads the file
    // below.
    auto connection = migrate_schema(file);
    ASSERT_TRUE(connection.has_value());
    EXPECT_EQ(pragma_int(*connection, "PRAGMA user_version"), 1);
    EXPECT_EQ(pragma_int(*connection, "PRAGMA foreign_keys"), 1);
    auto mode = connection->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode && *mode->step());
    EXPECT_EQ(mode->column_text(0).value(), "wal");
  }
  // sqlite_master keeps each CREATE statement's text from CREATE up to (not
  // including) its semicolon: cut those pieces out of the batch and compare.
  const std::string schema(SCHEMA_V1);
  std::vector<std::pair<std::string, std::string>> expected;
  // Each match starts one table's text, and the next search begins one character past it, so the
  // same match is never found twice.
  for (std::size_t at = schema.find("CREATE TABLE "); at != std::string::npos;
       at = schema.find("CREATE TABLE ", at + 1)) {
    const auto end = schema.find(';', at);
    // "CREATE TABLE " is 13 characters long, so the name starts right after it and runs to the
    // next space: for "CREATE TABLE settings (" the name is "settings".
    const auto name_start = at + 13;
    const auto name = schema.substr(name_start, schema.find(' ', name_start) - name_start);
    expected.emplace_back(name, schema.substr(at, end - at));
  }
  // Three tables are expected; any other count means the cutting above no longer lines up with the
  // batch.
  ASSERT_EQ(expected.size(), 3u);
  for (const auto& [name, sql] : expected) {
    // SQLite's hex() writes uppercase digits, so newlines and indents survive the shell's output,
    // and the expected text is hexed and upper-cased to match.
    const auto stored =
        sqlite3_shell(file, "SELECT hex(sql) FROM sqlite_master WHERE type='table' AND name='" + name + "';");
    std::vector<std::uint8_t> bytes(sql.begin(), sql.end());
    std::string upper = testing::hex(bytes);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(stored, upper) << name;
  }
  // The version is checked again from outside, after the connection has gone.
  EXPECT_EQ(sqlite3_shell(file, "PRAGMA user_version;"), "1");
}

TEST(StoreSchema, SchemaBatchIsByteExact) {
  // Blank first line, 16/20-space indents, a closing line of 12 spaces.
  const std::string schema(SCHEMA_V1);
  // The first 17 characters are the leading newline and a 16-space indent; the last 13 are a
  // newline and 12 spaces.
  EXPECT_EQ(schema.substr(0, 17), "\n                ");
  EXPECT_EQ(schema.substr(schema.size() - 13), "\n            ");
  EXPECT_NE(schema.find("\n                    blocked INTEGER NOT NULL DEFAULT 0 CHECK(blocked IN (0,1)));\n"),
            std::string::npos);
  EXPECT_NE(schema.find("\n                PRAGMA user_version=1;\n"), std::string::npos);
  // The total length pins every whitespace character, so even one added or dropped space fails
  // here.
  EXPECT_EQ(schema.size(), 977u);
}

TEST(StoreSchema, VersionOneRunsNoCreateAndWritesNothing) {
  TempDir dir;
  const auto file = dir / "sorn.sqlite3";
  // A version-1 file without tables: a CREATE would have made them.
  sqlite3_shell(file, "PRAGMA user_version=1;");
  auto connection = migrate_schema(file);
  ASSERT_TRUE(connection.has_value());
  // A total_changes of 0 shows that opening a file already at version 1 wrote no rows.
  EXPECT_EQ(connection->total_changes(), 0);
  EXPECT_EQ(sqlite3_shell(file, "SELECT count(*) FROM sqlite_master;"), "0");
  // Foreign keys are still switched on for this connection, even though no migration step ran.
  EXPECT_EQ(pragma_int(*connection, "PRAGMA foreign_keys"), 1);
}

TEST(StoreSchema, RefusedVersionsLeaveTheFileUntouched) {
  // Versions above 1 and negative ones, including both ends of the 32-bit signed range, must all
  // be refused.
  for (const char* version : {"2", "-1", "2147483647", "-2147483648"}) {
    TempDir dir;
    const auto file = dir / "sorn.sqlite3";
    sqlite3_shell(file, std::string("CREATE TABLE t(x); INSERT INTO t VALUES (7); PRAGMA user_version=") + version +
                            ";");
    // The raw bytes are kept, so the refusal can be shown to leave the whole file unchanged, not
    // just its tables.
    const auto before = read_file(file);
    EXPECT_EQ(migrate_schema(file).error(), UserErrorKind::Database) << version;
    EXPECT_EQ(read_file(file), before) << version;
    EXPECT_EQ(sqlite3_shell(file, "PRAGMA user_version;"), version);
    // "delete" is SQLite's default journal mode, so seeing it shows the switch to WAL did not
    // happen either.
    EXPECT_EQ(sqlite3_shell(file, "PRAGMA journal_mode;"), "delete") << "no pragma ran on a refused file";
  }
}

TEST(StoreSchema, VersionZeroWithAClashingTableRollsBack) {
  TempDir dir;
  const auto file = dir / "sorn.sqlite3";
  // A table named settings already exists at version 0, so the schema's CREATE TABLE for it fails.
  sqlite3_shell(file, "CREATE TABLE settings (k TEXT);");
  EXPECT_EQ(migrate_schema(file).error(), UserErrorKind::Database);
  // Version 0 and a lone settings table show that nothing the batch did survives the failure.
  EXPECT_EQ(sqlite3_shell(file, "PRAGMA user_version;"), "0");
  EXPECT_EQ(sqlite3_shell(file, "SELECT group_concat(name) FROM sqlite_master WHERE type='table';"), "settings");
}

TEST(StoreSchema, UnusableFilesAndPathsAreDatabaseErrors) {
  TempDir dir;
  const auto random_file = dir / "random.sqlite3";
  std::vector<std::uint8_t> noise(4096);
  // Fills 4096 bytes from a fixed formula, so the same non-database bytes are used on every run.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>((i * 7919 + 13) % 251);
  write_file(random_file, noise);
  EXPECT_EQ(migrate_schema(random_file).error(), UserErrorKind::Database);
  // The unreadable file must be left byte for byte as it was.
  EXPECT_EQ(read_file(random_file), noise);

  std::filesystem::create_directory(dir / "folder");
  // A folder, a path under a missing folder, a name with a byte that is not valid UTF-8, a name
  // with an embedded NUL and an empty path each fail as database errors.
  EXPECT_EQ(migrate_schema(dir / "folder").error(), UserErrorKind::Database);
  EXPECT_EQ(migrate_schema(dir / "missing" / "sorn.sqlite3").error(), UserErrorKind::Database);
  EXPECT_EQ(migrate_schema(dir / std::string("bad\xff.sqlite3")).error(), UserErrorKind::Database);
  // The explicit length of 12 keeps the NUL and the text after it inside the std::string.
  EXPECT_EQ(migrate_schema(dir / std::string("nul\0.sqlite3", 12)).error(), UserErrorKind::Database);
  // The invalid name is refused before any file of that name is made.
  EXPECT_FALSE(std::filesystem::exists(dir / std::string("bad\xff.sqlite3")));
  EXPECT_EQ(migrate_schema("").error(), UserErrorKind::Database);
}

TEST(StoreSchema, RelativeNameThatLooksLikeAUriIsAPlainFile) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  // The working folder is switched so that the relative name resolves inside the temporary folder,
  // and it is put back before the ASSERT, which would otherwise return with the folder still
  // changed.
  std::filesystem::current_path(dir.path());
  auto connection = migrate_schema("file:store.sqlite3?mode=ro");
  std::filesystem::current_path(previous);
  ASSERT_TRUE(connection.has_value());
  // The whole name, scheme and query text included, becomes one plain file rather than being read
  // as a URI.
  EXPECT_TRUE(std::filesystem::exists(dir / "file:store.sqlite3?mode=ro"));
}

TEST(StoreTransactions, FailedBodyRollsBackAndLeavesNoTransactionOpen) {
  TempDir dir;
  auto connection = migrate_schema(dir / "sorn.sqlite3");
  ASSERT_TRUE(connection.has_value());
  // The first insert succeeds and the second clashes on the primary key, so in_transaction must
  // undo the first insert as well.
  auto result = in_transaction(*connection, [&]() -> VoidResult {
    EXPECT_TRUE(connection->execute("INSERT INTO settings VALUES ('a','1')"));
    return connection->execute("INSERT INTO settings VALUES ('a','2')");  // primary key clash
  });
  EXPECT_EQ(result.error(), UserErrorKind::Database);
  // A failed body also ends the transaction, leaving the connection outside any transaction.
  EXPECT_FALSE(connection->in_transaction());
  EXPECT_EQ(sqlite3_shell(dir / "sorn.sqlite3", "SELECT count(*) FROM settings;"), "0");

  // A body that leaves a transaction of its own open is still rolled back.
  auto refused = in_transaction(*connection, [&]() -> Result<int> {
    EXPECT_TRUE(connection->execute("INSERT INTO settings VALUES ('b','1')"));
    return fail(UserErrorKind::State);
  });
  // The body's own error kind comes back unchanged rather than being turned into a database error.
  EXPECT_EQ(refused.error(), UserErrorKind::State);
  EXPECT_FALSE(connection->in_transaction());

  auto committed = in_transaction(*connection, [&]() -> Result<int> {
    if (!connection->execute("INSERT INTO settings VALUES ('c','1')")) return fail(UserErrorKind::Database);
    return 5;
  });
  EXPECT_EQ(committed, Result<int>(5));
  // Only "c" is present, because the rows "a" and "b" from the failed bodies were both rolled
  // back.
  EXPECT_EQ(sqlite3_shell(dir / "sorn.sqlite3", "SELECT group_concat(key) FROM settings;"), "c");
}

TEST(StoreTransactions, BeginInsideAnOpenTransactionFails) {
  TempDir dir;
  auto connection = migrate_schema(dir / "sorn.sqlite3");
  // The manual BEGIN leaves a transaction open before in_transaction is called.
  ASSERT_TRUE(connection && connection->execute("BEGIN"));
  auto result = in_transaction(*connection, []() -> VoidResult { return {}; });
  // in_transaction's own BEGIN fails on the open transaction and reports a database error.
  EXPECT_EQ(result.error(), UserErrorKind::Database);
  EXPECT_TRUE(connection->in_transaction()) << "a failed BEGIN undoes nothing";
}

}  // namespace
}  // namespace database
