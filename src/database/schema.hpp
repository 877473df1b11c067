// The store file and its schema.
#pragma once

#include <filesystem>
#include <string_view>

#include "database/sqlite.hpp"
#include "runtime/error.hpp"

namespace database {

inline constexpr std::string_view STORE_FILE_NAME = "sorn.sqlite3";
inline constexpr int SCHEMA_VERSION = 1;
inline constexpr int BUSY_TIMEOUT_MS = 5000;
// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX
inline constexpr int STORE_OPEN_FLAGS = 0x8046;

// The schema of version 1, exactly as it is executed (and as sqlite_master keeps it).
extern const std::string_view SCHEMA_V1;

// Opens the store file (made absolute first) and brings it to schema version
// 1: an empty file (user_version 0) gets the schema in one transaction; any
// version other than 0 or 1 is refused and the file left untouched.
// Errors: Database.
Result<Connection> migrate_schema(const std::filesystem::path& file_path);

}  // namespace database
