// Reading request bodies: the decode of a JSON body costs work linear in
// the body, however its objects are shaped.
#include "ui/http.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vumo::ui {
namespace {

// "{"<k0>":0,...}" with n keys made of up to four letters, the shape of a
// body of about a megabyte that an attacker sends to a route without login.
std::string ManyKeys(std::size_t n, bool distinct) {
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) {
    std::string key;
    for (std::size_t v = distinct ? i : 0;; v /= 26) {
      key += static_cast<char>('a' + v % 26);
      if (v < 26) break;
    }
    text += (i ? ",\"" : "\"") + key + "\":" + std::to_string(i % 10);
  }
  return text + R"(,"password":"x"})";
}

TEST(DecodeFirstValueTest, WorkGrowsWithTheBodyAloneHoweverManyKeysAnObjectHas) {
  constexpr std::size_t kKeys = 110'000;
  struct Case {
    std::string what;
    std::string text;
    std::size_t members;
  } cases[] = {
      {"distinct keys", ManyKeys(kKeys, true), kKeys + 1},
      {"one key repeated", ManyKeys(kKeys, false), 2},
  };
  for (const Case& c : cases) {
    ASSERT_LT(c.text.size(), kMaxRequestBody) << c.what;
    json::ParseWork work;
    auto v = DecodeFirstValue(c.text, &work);
    ASSERT_TRUE(v.ok()) << c.what;
    EXPECT_EQ(v->size(), c.members) << c.what;
    EXPECT_EQ((*v)["password"], "x") << c.what;
    // A reader that looks at the keys before each new one would look at
    // about 6 billion members for the distinct keys.
    EXPECT_GT(work.members_looked_at, 0u) << c.what;
    EXPECT_LE(work.members_looked_at, 2 * (kKeys + 1)) << c.what;
  }
}

}  // namespace
}  // namespace vumo::ui
