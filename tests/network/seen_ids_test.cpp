#include "network/seen_ids.hpp"

#include <gtest/gtest.h>

#include <string>

namespace network::session {
namespace {

std::string id(int i) { return "id-" + std::to_string(i); }

TEST(SeenMessageIds, NewIdsAreTakenOnceAndRepeatsRefused) {
  SeenMessageIds seen;
  EXPECT_TRUE(seen.insert("a"));
  EXPECT_FALSE(seen.insert("a"));
  EXPECT_TRUE(seen.contains("a"));
  EXPECT_FALSE(seen.contains("b"));
  EXPECT_TRUE(seen.insert(""));  // the empty text is an ordinary id
  EXPECT_FALSE(seen.insert(""));
  // Exact bytes: case matters.
  EXPECT_TRUE(seen.insert("6f1c2d3e-0000-4000-8000-00000000000a"));
  EXPECT_TRUE(seen.insert("6F1C2D3E-0000-4000-8000-00000000000A"));
}

TEST(SeenMessageIds, OldestIdLeavesAfterTheWindowFillsAndRepeatsDoNotRefreshIt) {
  SeenMessageIds seen;
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(seen.insert(id(i)));
  EXPECT_EQ(seen.size(), 1024u);
  // A repeat of the oldest id does not move it to the back.
  EXPECT_FALSE(seen.insert(id(0)));
  EXPECT_TRUE(seen.insert(id(1024)));  // 1,025th distinct id evicts id 0
  EXPECT_EQ(seen.size(), 1024u);
  EXPECT_FALSE(seen.contains(id(0)));
  EXPECT_TRUE(seen.contains(id(1)));
  EXPECT_TRUE(seen.insert(id(0)));  // new again, and evicts id 1
  EXPECT_FALSE(seen.contains(id(1)));
  EXPECT_TRUE(seen.contains(id(2)));
}

TEST(SeenMessageIds, TwoWindowsAreIndependent) {
  SeenMessageIds a, b;
  EXPECT_TRUE(a.insert("x"));
  EXPECT_TRUE(b.insert("x"));
  EXPECT_FALSE(a.insert("x"));
}

}  // namespace
}  // namespace network::session
