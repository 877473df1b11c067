// Error kinds and their texts, status bytes, UUIDs, randomness, secure buffers.
#include <gtest/gtest.h>

// libstdc++ 12's <regex> trips -Wmaybe-uninitialized inside its own
// automaton at -O1; the warning is about the library, not this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>
#include <thread>

#include "runtime/error.hpp"
#include "runtime/random.hpp"
#include "runtime/secure_buffer.hpp"

namespace {

// Each row ties a kind to its numeric value, its user message and its status byte. The size
// assertion keeps the kind within one byte, so the status byte carries it unchanged.
TEST(UserErrorKind, TextsAndValues) {
  struct Row {
    UserErrorKind kind;
    int value;
    const char* text;
  };
  const Row rows[] = {
      {UserErrorKind::LocalAddress, 0,
       "Enter the other device's private IPv4 address on the same local network (for example, 192.168.1.20)."},
      {UserErrorKind::ListenPort, 1,
       "Wickerfrond could not open local port 38421. Exit any other Wickerfrond copy or application using that "
       "port, then reopen it."},
      {UserErrorKind::Network, 2, "The connection was interrupted."},
      {UserErrorKind::Discovery, 3, "Nearby device discovery is unavailable."},
      {UserErrorKind::Permission, 4, "The system did not allow this operation."},
      {UserErrorKind::Files, 5, "Wickerfrond could not access its local files."},
      {UserErrorKind::Database, 6, "Wickerfrond could not safely save or read its settings."},
      {UserErrorKind::Identity, 7, "This device's identity could not be verified."},
      {UserErrorKind::Protocol, 8, "The other device sent an unsupported message."},
      {UserErrorKind::State, 9, "This device cannot connect in its current state."},
  };
  static_assert(sizeof(UserErrorKind) == 1);
  for (const Row& r : rows) {
    // Failures in the loop are labelled with the row's value.
    SCOPED_TRACE(r.value);
    EXPECT_EQ(static_cast<int>(r.kind), r.value);
    EXPECT_EQ(user_error_message(r.kind), r.text);
    // Converting to a status byte and back must reproduce the kind, so the status byte of an error
    // is its enum value.
    EXPECT_EQ(status::from_kind(r.kind), r.value);
    EXPECT_EQ(status::to_kind(static_cast<std::uint8_t>(r.value)), r.kind);
  }
}

// Success maps to 255, and a failed result maps to its kind's value, for example Files to 5.
TEST(Status, SuccessCancellationAndOutOfRange) {
  EXPECT_EQ(status::from_result(VoidResult{}), 255);
  EXPECT_EQ(status::from_result(fail(UserErrorKind::Files)), 5);
  // The success byte names no kind.
  EXPECT_EQ(status::to_kind(status::kSuccess), std::nullopt);
  // A cancelled transfer reports the State kind; nothing above 9 is a kind.
  EXPECT_EQ(status::to_kind(status::kCancelled), UserErrorKind::State);
  EXPECT_EQ(status::to_kind(10), std::nullopt);
  EXPECT_EQ(status::to_kind(11), std::nullopt);
}

TEST(Uuid, Version4TextForm) {
  // Requires lowercase hex, the version digit 4 and a variant digit of 8, 9, a or b.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = runtime::new_uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // All 1000 identifiers must be distinct.
  EXPECT_EQ(seen.size(), 1000u);
  // A seeded source makes it repeatable.
  auto a = runtime::seeded_random(42), b = runtime::seeded_random(42);
  EXPECT_EQ(runtime::new_uuid_v4(*a), runtime::new_uuid_v4(*b));
}

// below(7) must stay in 0..6, and with seed 1 the 1000 draws must reach all seven values; the seed
// makes the result repeatable.
TEST(Random, BelowStaysInRangeAndCoversIt) {
  auto r = runtime::seeded_random(1);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    auto v = r->below(7);
    ASSERT_LT(v, 7u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
}

TEST(Random, FairSourceCoversItsRangeWithAStreamPerThread) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(runtime::fair_random().below(4));
  EXPECT_EQ(seen.size(), 4u);
  // Each thread seeds its own stream from the system source.
  std::uint64_t here = runtime::fair_random().next_u64(), there = here;
  // join() finishes before the comparison, so the write to "there" is complete when it is read.
  std::thread([&] { there = runtime::fair_random().next_u64(); }).join();
  EXPECT_NE(here, there);
}

}  // namespace
