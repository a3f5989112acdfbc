#include "app/shares/fold.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/common/tables.hpp"
#include "base/utf8.hpp"

namespace vumo::app::shares {
namespace {

std::string Utf8(char32_t c) {
  std::string s;
  utf8::AppendCodePoint(s, c);
  return s;
}

// The canonical decomposition (NFD), as macOS stores accented names.
std::string Decomposed(const std::string& s) {
  auto* out = utf8proc_NFD(reinterpret_cast<const utf8proc_uint8_t*>(s.c_str()));
  std::string d(reinterpret_cast<const char*>(out));
  std::free(out);
  return d;
}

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

// Every entry of the fold table, in lower and upper case, precomposed and
// decomposed: a name folds alike however its file system stored it.
TEST(FoldNameTest, FoldsEveryTableEntryInEveryForm) {
  for (const auto& [from, to] : kNameFolding) {
    const std::string want = Utf8(to);
    const char32_t upper = static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(from)));
    for (const std::string& form :
         {Utf8(from), Utf8(upper), Decomposed(Utf8(from)), Decomposed(Utf8(upper))}) {
      SCOPED_TRACE(form);
      EXPECT_EQ(foldName(form), want);
    }
  }
  // NFD and NFC forms of whole names.
  const std::string nfc = "Caf\u00e9 \u00c9t\u00e9 \u00c5ngstr\u00f6m.jpg";
  ASSERT_NE(Decomposed(nfc), nfc);
  EXPECT_EQ(foldName(Decomposed(nfc)), foldName(nfc));
  EXPECT_EQ(foldName(nfc), "cafe ete angstrom jpg");
}

TEST(FoldNameTest, KeepsLettersOutsideTheTableAndMarksInvalidBytes) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"\u0141\u00f3d\u017a", "\u0142od\u017a"},     // Łódź: ł and ź are not in the table; ó is
      {"\u011e", "\u011f"},                          // Ğ lower-cased, kept
      {"\u0130", "i"},                               // İ's simple lower case is i
      {"\u03a3\u039f\u03a6", "\u03c3\u03bf\u03c6"},  // Greek lower-cased
      {"e\u0301\u0327", "e"},                        // two nonspacing marks, both dropped
      {"\xC3", "\xEF\xBF\xBD"},                      // a sequence cut short
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // each byte that starts nothing valid
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // an overlong "/"
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(foldName(c.name), c.want);
  }
}

TEST(LowerNameTest, LowerCasesOnly) {
  EXPECT_EQ(lowerName("Caf\u00c9_2019.JPG"), "caf\u00e9_2019.jpg");
  EXPECT_EQ(lowerName("A\xFF"), "a\xEF\xBF\xBD");
}

TEST(MatchesAllTest, EveryWordAnywhereInAnyOrder) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string name;
    Words words;
    bool want;
  } cases[] = {
      {"Caf\u00e9 - Summer 2019.JPG", {"summer", "2019", "cafe"}, true},
      {"summer-2019.txt", {"2019", "summer"}, true},
      {"2019 Summer.txt", {"2019", "summer"}, true},
      {"summer.txt", {"2019", "summer"}, false},
      {"anything", {}, true},
      {"ab", {"abc"}, false},
      {"abba", {"a", "b"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matchesAll(foldName(c.name), c.words), c.want);
  }
}

// Long texts, words at every place and of every length, from any place on,
// against the standard search.
TEST(MatchesAllTest, AgreesWithAPlainSearch) {
  std::mt19937 rng(3);
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 80, 'a');
    for (char& c : text) c = "abc \0"[rng() % 5];
    const std::size_t len = 1 + rng() % 12;
    std::string word;
    if (!text.empty() && rng() % 2 && len <= text.size()) {
      word = text.substr(rng() % (text.size() - len + 1), len);  // one that is there
    } else {
      for (std::size_t i = 0; i < len; ++i) word += "abc \0"[rng() % 5];
    }
    SCOPED_TRACE(::testing::PrintToString(text) + " / " + ::testing::PrintToString(word));
    EXPECT_EQ(matchesAll(text, {word}), text.find(word) != std::string::npos);
    const std::size_t from = rng() % (text.size() + 2);
    EXPECT_EQ(findWord(text, word, from), from > text.size() ? std::string::npos : text.find(word, from));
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
      {"   ", {}},
      {"_-._", {}},                        // separators only: all spaces once folded
      {"a_b-c.d", {"a", "b", "c", "d"}},   // separators split words as spaces do
      {"ab\u3000\u00a0cd", {"ab", "cd"}},  // any Unicode white space
      {"!?", {"!?"}},                      // other punctuation is kept as it is
      // The raw query's length counts: 100 invalid bytes fold to 300.
      {std::string(100, '\xFF'), {[] {
         std::string w;
         for (int i = 0; i < 100; ++i) w += "\xEF\xBF\xBD";
         return w;
       }()}},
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
