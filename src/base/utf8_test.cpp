/*
 * Runs the UTF-8 helpers on literal byte strings, both valid and broken.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace vumo::utf8 {
namespace {

TEST(Utf8Test, CountsCodePointsAndRefusesInvalidSequences) {
  // An empty text counts as 0, which must stay distinct from nullopt for an invalid one.
  struct Case {
    std::string text;
    std::optional<std::size_t> count;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9t\xC3\xA9", 3},            // été
      {"\xF0\x9F\x98\x80", 1},             // one emoji
      {"\xFF", std::nullopt},              // never valid
      {"\xC0\xAF", std::nullopt},          // overlong "/"
      {"\xED\xA0\x80", std::nullopt},      // surrogate
      {"\xE2\x82", std::nullopt},          // truncated
      {"\xF4\x90\x80\x80", std::nullopt},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Count(c.text), c.count) << c.text;
}

TEST(Utf8Test, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace("  a b\t"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP, ideographic space
  EXPECT_EQ(TrimSpace("\xC2\x85"), "");                // U+0085
  // The invalid byte is no space, so trimming stops at it from both sides.
  EXPECT_EQ(TrimSpace(" \xFF "), "\xFF");
}

TEST(Utf8Test, SanitizeReplacesEachInvalidByte) {
  // The literal is split because "\xFFb" would read b as another hex digit.
  EXPECT_EQ(Sanitize("a\xFF"
                     "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(Sanitize("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace vumo::utf8
