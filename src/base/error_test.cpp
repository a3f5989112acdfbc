/*
 * Tests Result and Status through two small functions that can fail: Half refuses odd numbers, and
 * HalveTwice chains two calls and passes on the first error.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vumo {
namespace {

Result<int> Half(int v) {
  if (v % 2 != 0) return Error("odd_value", std::to_string(v));
  return v / 2;
}

// `out` is written only when both halvings succeed.
Status HalveTwice(int v, int& out) {
  auto a = Half(v);
  if (!a) return a.error();
  auto b = Half(*a);
  if (!b) return b.error();
  out = *b;
  return Ok();
}

TEST(ResultTest, CarriesValueOrError) {
  auto good = Half(8);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);

  auto bad = Half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), "odd_value");
  EXPECT_EQ(bad.error().text(), "odd_value: 3");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(ResultTest, StatusPropagatesTheFirstFailure) {
  int out = 0;
  // 12 gives 6, then 3. Starting from 6, the second step meets 3 and fails, so the detail is "3".
  EXPECT_TRUE(HalveTwice(12, out).ok());
  EXPECT_EQ(out, 3);
  auto st = HalveTwice(6, out);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is("odd_value"));
  EXPECT_EQ(st.error().detail(), "3");
}

TEST(ResultTest, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  ASSERT_TRUE(r.ok());
  // Moving `r` picks the overload of value() that gives the pointer away; a unique_ptr cannot be
  // copied out.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
}

}  // namespace
}  // namespace vumo
