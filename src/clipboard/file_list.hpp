// The clipboard's file lists and texts as the desktop hands them over: the
// uri-list and copied-files forms, their limits, and the text encodings.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace clipboard {

inline constexpr std::size_t MAX_FILE_LIST_NAMES = 100'000;
inline constexpr std::size_t MAX_FILE_NAME_UNITS = 30'000;
inline constexpr std::size_t MAX_FILE_LIST_UNITS = 8'388'608;
// The longest list in bytes that could still decode within the limits: each
// UTF-16 unit at most 3 UTF-8 bytes, each byte at most 3 when escaped, and
// "file://localhost" with CRLF on every line.
inline constexpr std::size_t MAX_FILE_LIST_BYTES = MAX_FILE_LIST_UNITS * 9 + MAX_FILE_LIST_NAMES * 18 + 8;

// The absolute paths of a text/uri-list (comments, CRLF or LF) or, with
// `copied_files`, of an x-special/gnome-copied-files list ("copy" or "cut"
// first). Only file URIs with an empty host or "localhost". Refused
// (UserErrorKind::Protocol): any other URI, "%00", a bad escape, ill-formed
// UTF-8, a relative path, and a list outside the limits (1 to 100,000 names,
// each 1 to 30,000 UTF-16 units, 8,388,608 units in all).
Result<std::vector<std::string>> parse_file_list(std::string_view bytes, bool copied_files);

// One file URI per path, CRLF after each.
std::string encode_uri_list(const std::vector<std::string>& paths);
// "copy", then one file URI per path, each line ended by LF but the last.
std::string encode_copied_files(const std::vector<std::string>& paths);

// SHA-256 (lower-case hex) over each path's UTF-16 units, little-endian, each
// followed by one zero unit. The order of the paths counts.
std::string hash_clipboard_items(const std::vector<std::string>& paths);

// The clipboard text as UTF-8, cut at its first NUL: `bytes` in UTF-8, or in
// Latin-1 when `latin1`. Nothing for ill-formed UTF-8 or a result over
// `max_bytes`.
std::optional<std::string> decode_clipboard_text(std::string_view bytes, bool latin1, std::size_t max_bytes);

// True when every character of the UTF-8 text is in Latin-1.
bool is_latin1(std::string_view utf8);
// The Latin-1 bytes of UTF-8 text that is all Latin-1.
std::string to_latin1(std::string_view utf8);

}  // namespace clipboard
