// The one error form: an Error's kind, cause and code, how it stands in for a
// UserErrorKind, and WF_TRY / WF_CO_TRY carrying a failure up unchanged.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#include "runtime/error.hpp"
#include "support.hpp"

namespace {

static_assert(sizeof(Error) == 24);
static_assert(std::is_trivially_copyable_v<Error>);
static_assert(std::is_convertible_v<UserErrorKind, Error> && std::is_convertible_v<Error, UserErrorKind>);
static_assert(!std::is_convertible_v<Error, int>);  // the number only on request
static_assert(!std::is_constructible_v<ErrorCause, std::string>);
static_assert(std::is_convertible_v<Result<int>, std::expected<int, UserErrorKind>>);
static_assert(status::from_result(VoidResult{}) == status::kSuccess);
static_assert(status::from_result(VoidResult(fail(Error(UserErrorKind::Files, "open")))) == 5);

TEST(Error, KindCauseCodeAndWhatTheLogReads) {
  const std::error_code refused(ECONNREFUSED, std::generic_category());
  struct Row {
    Error error;
    UserErrorKind kind;
    std::string_view cause;
    int code;  // 0: none
    std::string log;
  };
  const Row rows[] = {
      {UserErrorKind::State, UserErrorKind::State, "", 0, "no cause"},
      {Error(UserErrorKind::Protocol, "hello expected"), UserErrorKind::Protocol, "hello expected", 0,
       "hello expected"},
      {Error(UserErrorKind::Network, "connect", refused), UserErrorKind::Network, "connect", ECONNREFUSED,
       "connect: " + refused.message() + " (generic " + std::to_string(ECONNREFUSED) + ")"},
      // A default code is no code.
      {Error(UserErrorKind::Files, "open", std::error_code()), UserErrorKind::Files, "open", 0, "open"},
      // The same failure under another kind keeps what the log needs.
      {Error(UserErrorKind::Network, "connect", refused).as(UserErrorKind::Discovery), UserErrorKind::Discovery,
       "connect", ECONNREFUSED, "connect: " + refused.message() + " (generic " + std::to_string(ECONNREFUSED) + ")"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.log);
    EXPECT_EQ(r.error.kind(), r.kind);
    EXPECT_EQ(r.error.cause(), r.cause);
    EXPECT_EQ(r.error.code().value(), r.code);
    EXPECT_EQ(static_cast<bool>(r.error.code()), r.code != 0);
    EXPECT_EQ(describe(r.error), r.log);
    // It still reads as its kind wherever a kind is wanted.
    EXPECT_EQ(r.error, r.kind);
    EXPECT_EQ(r.kind, r.error);
    EXPECT_EQ(status::from_kind(r.error), static_cast<std::uint8_t>(r.kind));
    EXPECT_EQ(static_cast<int>(r.error), static_cast<int>(r.kind));
    const std::optional<UserErrorKind> as_kind = r.error;
    EXPECT_EQ(as_kind, r.kind);
    // Errors are equal when their kinds are; the cause is for the log.
    EXPECT_EQ(r.error, Error(r.kind));
    std::ostringstream printed;
    printed << r.error;
    EXPECT_EQ(printed.str(), "kind " + std::to_string(static_cast<int>(r.kind)) + " (" + r.log + ")");
  }
  const Error state = UserErrorKind::State;
  switch (state) {
    case UserErrorKind::State:
      break;
    default:
      ADD_FAILURE() << "switch on an Error reads its kind";
  }
}

// A layer's refusal travels as the Error's code: the edge reads its exact
// text, the log its cause and text, and any other failure reads as its kind.
TEST(Error, ARefusalCarriesItsLayersTextToTheEdge) {
  enum class Refusal { Busy = 1, Off };
  static constexpr std::string_view texts[] = {"The thing is busy.", "The thing is off."};
  static const RefusalCategory refusals("thing", texts);
  const Error busy(UserErrorKind::State, "mailbox", refusals.code(Refusal::Busy));
  const VoidResult off = [&]() -> VoidResult {
    WF_TRY(VoidResult(fail(UserErrorKind::Files, "switch", refusals.code(Refusal::Off))));
    return {};
  }();
  ASSERT_FALSE(off);
  EXPECT_EQ(user_error_text(busy), "The thing is busy.");
  EXPECT_EQ(user_error_text(off.error()), "The thing is off.");
  EXPECT_EQ(off.error().kind(), UserErrorKind::Files);
  EXPECT_EQ(describe(busy), "mailbox: The thing is busy. (thing 1)");
  // Not a refusal: the kind's text, and no refusal text.
  const Error refused(UserErrorKind::Network, "connect", std::error_code(ECONNREFUSED, std::generic_category()));
  const Error unknown(UserErrorKind::State, "x", refusals.code(3));  // outside the table
  for (const Error& other : {Error(UserErrorKind::Network), refused, unknown}) {
    EXPECT_EQ(refusal_text(other), std::nullopt) << other;
    EXPECT_EQ(user_error_text(other), user_error_message(other.kind()));
  }
}

// ---- WF_TRY in plain functions and WF_CO_TRY in coroutines, one table.

// Fails with Protocol "odd" (and EDOM) for odd numbers, State for negative ones.
Result<int> half(int x) {
  if (x < 0) return fail(UserErrorKind::State);
  if (x % 2 != 0) return fail(UserErrorKind::Protocol, "odd", std::error_code(EDOM, std::generic_category()));
  return x / 2;
}
VoidResult even(int x) {
  WF_TRY(half(x));
  return {};
}

int steps_after_failure = 0;

// x / 4 through two propagations, a move-only value, and a void step: fails
// at the first step for odd x, at the second for x / 2 odd, at the third for
// x / 4 odd.
Result<std::unique_ptr<int>> quarter(int x) {
  const int h = WF_TRY(half(x));
  auto boxed = std::make_unique<int>(WF_TRY(half(h)));
  WF_TRY(even(*boxed));
  ++steps_after_failure;  // reached only when nothing failed
  return boxed;
}

Result<std::unique_ptr<int>> box(Result<int> r) { return std::make_unique<int>(WF_TRY(std::move(r))); }

runtime::Task<Result<int>> half_later(int x) { co_return half(x); }
runtime::Task<VoidResult> even_later(int x) {
  WF_CO_TRY(co_await half_later(x));
  co_return VoidResult{};
}
runtime::Task<Result<std::unique_ptr<int>>> quarter_later(int x) {
  WF_CO_TRY_ASSIGN(const int h, co_await half_later(x));
  std::unique_ptr<int> boxed;  // an existing variable takes the value
  WF_CO_TRY_ASSIGN(boxed, box(half(h)));
  WF_CO_TRY(co_await even_later(*boxed));
  ++steps_after_failure;
  co_return boxed;
}

TEST(Try, CarriesTheFirstFailureUpUnchangedInFunctionsAndCoroutines) {
  struct Row {
    int input;
    std::optional<int> value;  // nothing: fails
    UserErrorKind kind;
    std::string_view cause;
  };
  const Row rows[] = {
      {16, 4, {}, ""},
      {0, 0, {}, ""},
      {7, std::nullopt, UserErrorKind::Protocol, "odd"},   // the first step
      {6, std::nullopt, UserErrorKind::Protocol, "odd"},   // the second (3 is odd)
      {12, std::nullopt, UserErrorKind::Protocol, "odd"},  // the void step (3 is odd)
      {-4, std::nullopt, UserErrorKind::State, ""},
  };
  boost::asio::io_context io;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input);
    for (int form = 0; form < 2; ++form) {
      SCOPED_TRACE(form == 0 ? "WF_TRY" : "WF_CO_TRY");
      steps_after_failure = 0;
      auto got = form == 0 ? quarter(r.input) : test::run(io, quarter_later(r.input));
      ASSERT_EQ(static_cast<bool>(got), r.value.has_value());
      if (r.value) {
        EXPECT_EQ(**got, *r.value);
        EXPECT_EQ(steps_after_failure, 1);
        continue;
      }
      EXPECT_EQ(steps_after_failure, 0);
      EXPECT_EQ(got.error().kind(), r.kind);
      EXPECT_EQ(got.error().cause(), r.cause);
      EXPECT_EQ(got.error().code().value(), r.cause.empty() ? 0 : EDOM);
    }
  }
}

}  // namespace
