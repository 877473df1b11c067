// The one user-facing error kind, carried unchanged from every subsystem up to
// the controller, and the one-byte status form used where a result crosses a
// queue or a thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

enum class UserErrorKind : std::uint8_t {
  LocalAddress = 0,
  ListenPort = 1,
  Network = 2,
  Discovery = 3,
  Permission = 4,
  Files = 5,
  Database = 6,
  Identity = 7,
  Protocol = 8,
  State = 9,
};

// The English text of a kind, exactly as the page's string table holds it.
std::string_view user_error_message(UserErrorKind kind) noexcept;

template <class T>
using Result = std::expected<T, UserErrorKind>;
using VoidResult = std::expected<void, UserErrorKind>;

inline std::unexpected<UserErrorKind> fail(UserErrorKind kind) noexcept {
  return std::unexpected<UserErrorKind>(kind);
}

// One-byte status: 255 success, 0..9 a UserErrorKind. Cancellation has no
// byte of its own: a cancelled transfer reports 9, the State kind.
namespace status {
inline constexpr std::uint8_t kSuccess = 255;
inline constexpr std::uint8_t kCancelled = static_cast<std::uint8_t>(UserErrorKind::State);

inline constexpr std::uint8_t from_kind(UserErrorKind kind) noexcept {
  return static_cast<std::uint8_t>(kind);
}
inline constexpr std::uint8_t from_result(const VoidResult& r) noexcept {
  return r ? kSuccess : from_kind(r.error());
}
// The kind a status byte names (State for a cancellation), or nothing for
// success and values outside the table.
inline constexpr std::optional<UserErrorKind> to_kind(std::uint8_t s) noexcept {
  if (s <= 9) return static_cast<UserErrorKind>(s);
  return std::nullopt;
}
}  // namespace status
