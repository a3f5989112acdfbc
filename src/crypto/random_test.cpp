/*
 * Checks that the system source does not repeat itself, and that equal seeds give equal bytes
 * while an override lives.
 */
#include "crypto/random.hpp"

#include <gtest/gtest.h>

namespace vumo::crypto {
namespace {

TEST(RandomTest, SystemSourceGivesDistinctValues) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(RandomBytes(0).empty());
}

TEST(RandomTest, OverrideIsScopedAndDeterministic) {
  Bytes first, second;
  {
    SeededRandom seeded(42);
    ScopedRandomOverride o(&seeded);
    first = RandomBytes(100);
  }
  {
    SeededRandom seeded(42);
    ScopedRandomOverride o(&seeded);
    second = RandomBytes(100);
  }
  EXPECT_EQ(first, second);
  // Both overrides have ended, so this reads the system source again and must not match the seeded
  // bytes.
  EXPECT_NE(RandomBytes(100), first);
}

}  // namespace
}  // namespace vumo::crypto
