#include "app/shares/fold.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vumo::app::shares {
namespace {

TEST(FoldNameTest, FoldsCaseAccentsAndSeparators) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"CAFÉ", "cafe"},
      {"cafe\xCC\x81", "cafe"},  // é decomposed: e and a combining acute accent
      {"Café Été.jpg", "cafe ete jpg"},
      {"Straße", "straße"},  // letters outside the table stay
      {"Œuvre", "ouvre"},
      {"Æsir", "asir"},
      {"ÀÉÎÕÜÝÇÑØ", "aeiouycno"},
      {"Café - Summer_2019.JPG", "cafe   summer 2019 jpg"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},  // an invalid byte reads as U+FFFD
      {"ÿ", "y"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(foldName(c.name), c.want);
  }
}

TEST(QueryWordsTest, HoldsTheQueryRule) {
  struct Case {
    std::string query;
    std::vector<std::string> words;  // empty: refused
  } cases[] = {
      {"Summer_2019 café", {"summer", "2019", "cafe"}},
      {"a b", {"a", "b"}},
      {"  ab  ", {"ab"}},
      {"é\xCC\x81x", {"ex"}},
      // Too short once folded and trimmed.
      {"a", {}},
      {"   a  ", {}},
      {"é   ", {}},
      {"e\xCC\x81 ", {}},  // two code points raw, one folded
      {"_a", {}},          // "_" folds to a space, which is trimmed
      {"", {}},
      {std::string(200, 'x'), {std::string(200, 'x')}},
      {std::string(201, 'x'), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = queryWords(c.query);
    if (c.words.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().code(), "share_request_invalid");
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.words);
    }
  }
}

}  // namespace
}  // namespace vumo::app::shares
