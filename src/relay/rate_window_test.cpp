#include "relay/rate_window.hpp"

#include <gtest/gtest.h>

namespace vumo::relay {
namespace {

TEST(RateWindow, CountsEachKeyWithinTheWindow) {
  // Three events a key per 1,000 ms.
  RateWindow w(3, 1000);
  struct Step {
    std::string key;
    std::int64_t at;
    bool allowed;
  };
  std::vector<Step> steps = {
      {"a", 0, true},     {"a", 10, true},   {"b", 20, true},
      {"a", 30, true},    {"a", 40, false},   // a's fourth within the window
      {"b", 50, true},                        // b is counted apart
      {"a", 999, false},                      // a's first is still inside
      {"a", 1000, true},                      // ... and now leaves: one slot free
      {"a", 1001, false}, {"a", 1030, true},  // a's third (at 30) left too; refusals were never counted
      {"c", 5000, true},                      // everything before 4000 forgotten
  };
  for (const auto& s : steps) EXPECT_EQ(w.Allow(s.key, s.at), s.allowed) << s.key << " at " << s.at;
  EXPECT_EQ(w.Keys(), 1u);
  EXPECT_EQ(w.Events(), 1u);
}

TEST(RateWindow, ForgetsManyQuietKeysAtOnce) {
  RateWindow w(30, 60'000);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(w.Allow("device " + std::to_string(i), i));
  EXPECT_EQ(w.Keys(), 10000u);
  // Half of them are a window old.
  EXPECT_TRUE(w.Allow("late", 65'000));
  EXPECT_EQ(w.Keys(), 5000u);
  EXPECT_EQ(w.Events(), 5000u);
  EXPECT_TRUE(w.Allow("later", 200'000));
  EXPECT_EQ(w.Keys(), 1u);
}

TEST(RateWindow, NoEventsAllowedMeansAlwaysRefused) {
  RateWindow w(0, 1000);
  EXPECT_FALSE(w.Allow("a", 0));
  EXPECT_EQ(w.Keys(), 0u);
}

}  // namespace
}  // namespace vumo::relay
