// The program's one error form: what the user is told (a UserErrorKind, made
// into text only at the edges) and what the log needs (a fixed cause and, when
// a system or a library refused, its error code), carried together from the
// failure up to the code that reports it. Also the one-byte status form used
// where a result crosses a queue or a thread.
//
// How to fail
//   return fail(UserErrorKind::Database, "sqlite3_step", code);  // with a cause
//   return fail(UserErrorKind::Protocol, "hello expected");      // no code
//   return fail(UserErrorKind::State);                           // the kind says it all
//   The cause is a string literal naming the step that failed (ErrorCause
//   refuses anything that is not fixed at compile time), so no path, peer
//   text or secret can reach the log through it. The code is a
//   std::error_code: std::error_code(errno, std::generic_category()), a
//   boost::system::error_code as it stands, or a library's own category
//   (database::sqlite_category()).
//
// How to propagate (one line; the failure goes up unchanged, cause included)
//   Plain functions, a GNU statement expression:
//     auto statement = WF_TRY(connection.prepare(sql));   // the value
//     WF_TRY(statement.bind_text(1, id));                 // VoidResult: nothing
//   Coroutines, a statement of its own:
//     WF_CO_TRY_ASSIGN(auto ws, co_await secure::connect_websocket(...));
//     WF_CO_TRY(co_await s.send(std::move(hello)));
//   Why two forms: g++ 12 stops with an internal compiler error at a co_return
//   inside a statement expression in a coroutine (clang 16 accepts it), so the
//   coroutine form declares its variable as a statement instead. A co_await
//   inside WF_TRY compiles with both, but keep to the coroutine form there.
//   WF_TRY in a coroutine does not compile (return in a coroutine), and
//   WF_CO_TRY* in a plain function does not either, so a mix-up is caught.
//   Two WF_CO_TRY_ASSIGN on one line would clash (the hidden name carries the
//   line number); write one per line.
//   The expression must give a Result<T>/VoidResult (or another
//   std::expected whose error converts to Error); a std::expected<T,
//   std::string> does not compile, which is meant: a refusal reason (the
//   protocol's reader) becomes a kind at the place that knows which.
//
// Where the user text is made
//   user_error_message(kind) at the edges only: the controller's UiState
//   notices, the page's responses, the status bytes of transfers. Inside the
//   program a failure is an Error; an edge that reports one logs
//   describe(error) beside the kind, once.
//   Where a layer tells the user more than a kind says (the update check's
//   answers, the uninstaller's, the effect preview's refusals), its small
//   enum travels as the Error's code in a RefusalCategory of that layer,
//   and the edge reads the text with user_error_text(error):
//     return fail(UserErrorKind::Network, "release download", update_refusals().code(UpdateRefusal::Offline));
//
// Compatibility: Error converts from and to UserErrorKind, so code that only
// needs the kind reads as it always has (comparisons, switch, status bytes,
// std::optional<UserErrorKind>, fail(kind)); the cause is simply not carried
// there. Errors compare by kind alone.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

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

// The fixed text naming what failed: a string literal (consteval, so a
// runtime string does not compile).
class ErrorCause {
 public:
  consteval ErrorCause(const char* text) noexcept : text_(text) {}
  constexpr const char* text() const noexcept { return text_; }

 private:
  const char* text_;
};

// One failure: its user-facing kind and, for the log, its cause and code.
// Trivially copyable, 24 bytes.
class Error {
 public:
  constexpr Error(UserErrorKind kind) noexcept : kind_(kind) {}  // NOLINT: implicit on purpose
  constexpr Error(UserErrorKind kind, ErrorCause cause) noexcept : kind_(kind), cause_(cause.text()) {}
  Error(UserErrorKind kind, ErrorCause cause, std::error_code code) noexcept
      : kind_(kind), code_(code.value()), cause_(cause.text()), category_(code ? &code.category() : nullptr) {}

  constexpr UserErrorKind kind() const noexcept { return kind_; }
  // Empty when the failure named no cause.
  constexpr std::string_view cause() const noexcept { return cause_ ? std::string_view(cause_) : std::string_view(); }
  // The system's or library's code; a default (false) code when there was none.
  std::error_code code() const noexcept { return category_ ? std::error_code(code_, *category_) : std::error_code(); }

  // The same failure with another user-facing kind, cause and code kept: for
  // a layer that knows better what the failure means to the user.
  constexpr Error as(UserErrorKind kind) const noexcept {
    Error e = *this;
    e.kind_ = kind;
    return e;
  }

  constexpr operator UserErrorKind() const noexcept { return kind_; }  // NOLINT: implicit on purpose
  // The kind's number (static_cast<int>(r.error()) for a test's message).
  constexpr explicit operator int() const noexcept { return static_cast<int>(kind_); }

  friend constexpr bool operator==(const Error& a, const Error& b) noexcept { return a.kind_ == b.kind_; }
  friend constexpr bool operator==(const Error& a, UserErrorKind b) noexcept { return a.kind_ == b; }

 private:
  UserErrorKind kind_;
  int code_ = 0;
  const char* cause_ = nullptr;
  const std::error_category* category_ = nullptr;
};

// The failure for the log: "cause: code text (category value)", the parts
// there are; "no cause" when there are none. Never the user text.
std::string describe(const Error& error);
// Prints the kind's number and describe() (test failure messages).
std::ostream& operator<<(std::ostream& out, const Error& error);

// A layer's refusals that the user reads word for word: value i of the
// layer's enum is texts[i - 1], the English text the page's tables
// translate. The enum starts at 1 (a zero code is no code).
class RefusalCategory final : public std::error_category {
 public:
  constexpr RefusalCategory(const char* name, std::span<const std::string_view> texts) noexcept
      : name_(name), texts_(texts) {}
  const char* name() const noexcept override { return name_; }
  std::string message(int value) const override { return std::string(text(value)); }
  // Empty for a value outside the table.
  std::string_view text(int value) const noexcept {
    return value >= 1 && static_cast<std::size_t>(value) <= texts_.size() ? texts_[static_cast<std::size_t>(value) - 1]
                                                                          : std::string_view();
  }
  template <class Refusal>
  std::error_code code(Refusal refusal) const noexcept {
    return std::error_code(static_cast<int>(refusal), *this);
  }

 private:
  const char* name_;
  std::span<const std::string_view> texts_;
};

// The layer's refusal text `error` carries as its code, if it carries one.
std::optional<std::string_view> refusal_text(const Error& error) noexcept;
// The text the user reads for `error`: its refusal text, else
// user_error_message(kind).
std::string_view user_error_text(const Error& error) noexcept;

template <class T>
using Result = std::expected<T, Error>;
using VoidResult = std::expected<void, Error>;

// A kind alone stays std::unexpected<UserErrorKind>, so helpers declared to
// return that keep compiling; it converts into any Result.
inline constexpr std::unexpected<UserErrorKind> fail(UserErrorKind kind) noexcept {
  return std::unexpected<UserErrorKind>(kind);
}
inline constexpr std::unexpected<Error> fail(Error error) noexcept { return std::unexpected<Error>(error); }
inline constexpr std::unexpected<Error> fail(UserErrorKind kind, ErrorCause cause) noexcept {
  return std::unexpected<Error>(Error(kind, cause));
}
inline std::unexpected<Error> fail(UserErrorKind kind, ErrorCause cause, std::error_code code) noexcept {
  return std::unexpected<Error>(Error(kind, cause, code));
}

// WF_TRY(expr): in a plain function, the value of a successful result (nothing
// for VoidResult); on failure, returns the failure from the enclosing function.
#define WF_TRY(...)                                                                     \
  ({                                                                                    \
    auto wf_try_result_ = (__VA_ARGS__);                                                \
    if (!wf_try_result_) return ::std::unexpected(::std::move(wf_try_result_).error()); \
    *::std::move(wf_try_result_);                                                       \
  })

// WF_CO_TRY(expr);: in a coroutine, co_returns the failure of `expr`; a
// value is dropped. One statement, safe under an unbraced if.
#define WF_CO_TRY(...)                                                                    \
  do {                                                                                    \
    if (auto wf_try_result_ = (__VA_ARGS__); !wf_try_result_)                             \
      co_return ::std::unexpected(::std::move(wf_try_result_).error());                   \
  } while (false)

// WF_CO_TRY_ASSIGN(lhs, expr);: in a coroutine, co_returns the failure of
// `expr`, else moves its value into `lhs` ("auto name", a typed declaration
// or an existing variable).
#define WF_CO_TRY_ASSIGN(lhs, ...)                                                      \
  auto WF_TRY_NAME_ = (__VA_ARGS__);                                                    \
  if (!WF_TRY_NAME_) co_return ::std::unexpected(::std::move(WF_TRY_NAME_).error());    \
  lhs = *::std::move(WF_TRY_NAME_)

#define WF_TRY_CONCAT2_(a, b) a##b
#define WF_TRY_CONCAT_(a, b) WF_TRY_CONCAT2_(a, b)
#define WF_TRY_NAME_ WF_TRY_CONCAT_(wf_try_result_, __LINE__)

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
