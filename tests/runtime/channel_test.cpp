#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

TEST(Channel, Compiles) {
  auto [tx, rx] = runtime::channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
}
