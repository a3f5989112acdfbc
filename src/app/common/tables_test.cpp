/*
 * Checks hand-written matchers and small lookup tables against reference regular expressions and
 * fixed samples. Each pattern test joins chosen edge cases with strings from RandomInputs and
 * hands them to ExpectAgrees, which compares matcher and regex string by string. Folding and
 * lookups are checked by single values instead.
 */
#include "app/common/tables.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace vumo::app {
namespace {

// The hand-written matchers must agree with the patterns they stand for.
void ExpectAgrees(bool (*match)(std::string_view), const char* pattern,
                  const std::vector<std::string>& inputs) {
  // The search accepts a match anywhere in the string, so a pattern that must cover the whole
  // input has to bring its own ^ and $.
  const std::regex re(pattern);
  for (const std::string& s : inputs) {
    EXPECT_EQ(match(s), std::regex_search(s, re)) << pattern << " on \"" << s << "\"";
  }
}

std::vector<std::string> RandomInputs(std::string_view alphabet, std::size_t max_len, int count) {
  // The fixed seed gives the same strings on every run, so a disagreement can be repeated.
  std::mt19937 rng(12345);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    // Lengths run from 0 to max_len inclusive, so the empty string can occur as well.
    std::string s(rng() % (max_len + 1), ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    out.push_back(s);
  }
  return out;
}

TEST(TablesTest, IdPattern) {
  std::vector<std::string> inputs = {
      "abcdefgh",  "abcdefg",   std::string(64, 'Z'), std::string(65, 'Z'), "0123456789abcdef",
      "a-b_c-d_e", "abc defgh", "abcdefgh\n",         "../../etc",          "abcdefg\xC3\xA9",
      "",          "12345678/"};
  // Lengths up to 70 fall on both sides of the limits 8 and 64, and the last three characters of
  // the alphabet are outside the allowed set.
  for (const std::string& s : RandomInputs("aZ09_-. /", 70, 2000)) inputs.push_back(s);
  ExpectAgrees(IsValidId, "^[A-Za-z0-9_-]{8,64}$", inputs);
  EXPECT_TRUE(IsValidId("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(IsValidId("short"));
}

TEST(TablesTest, PartFilePattern) {
  std::vector<std::string> inputs = {
      "movie.mp4.0a1b2c3d.vumopart", ".0a1b2c3d.vumopart",  "0a1b2c3d.vumopart",
      "x.0A1B2C3D.vumopart",         "x.0a1b2c3.vumopart",  "x.0a1b2c3d.vumopart.tmp",
      "x.0a1b2c3d0.vumopart",        "x.0a1b2c3dXvumopart", "x.vumopart"};
  // A match needs 18 fixed-form characters at the end, which random strings hardly ever produce:
  // they exercise rejection, while the list above supplies the matches.
  for (const std::string& s : RandomInputs("0af.vumopartg", 24, 3000)) inputs.push_back(s);
  ExpectAgrees(IsPartFileName, R"(\.[0-9a-f]{8}\.vumopart$)", inputs);
  EXPECT_TRUE(IsPartFileName("report.pdf.deadbeef.vumopart"));
}

TEST(TablesTest, AlbumIdPattern) {
  std::vector<std::string> inputs = {
      "0",   "-1",  "--1",   "-", "", std::string(20, '9'), std::string(21, '9'), "-" + std::string(20, '9'),
      "12a", " 12", "camera"};
  for (const std::string& s : RandomInputs("09-x", 23, 2000)) inputs.push_back(s);
  // Twenty nines exceed 64 bits yet must match, so the rule is about the text and not about a
  // number that fits.
  ExpectAgrees(IsAlbumId, "^-?[0-9]{1,20}$", inputs);
}

TEST(TablesTest, NameFolding) {
  std::set<char32_t> from;
  for (const auto& [f, t] : kNameFolding) {
    // insert reports false for a source character already seen; a second entry for it would make
    // its folding ambiguous.
    EXPECT_TRUE(from.insert(f).second) << "folded twice: " << static_cast<std::uint32_t>(f);
  }
  EXPECT_EQ(FoldRune(U'é'), U'e');
  EXPECT_EQ(FoldRune(U'å'), U'a');
  EXPECT_EQ(FoldRune(U'œ'), U'o');
  EXPECT_EQ(FoldRune(U'ÿ'), U'y');
  EXPECT_EQ(FoldRune(U'.'), U' ');
  EXPECT_EQ(FoldRune(U'-'), U' ');
  // Outside the table a character stays as it is (upper case is folded by the caller).
  EXPECT_EQ(FoldRune(U'ß'), U'ß');
  EXPECT_EQ(FoldRune(U'É'), U'É');
  EXPECT_EQ(FoldRune(U'x'), U'x');
}

TEST(TablesTest, Lookups) {
  EXPECT_TRUE(IsIgnoredName(".DS_Store"));
  EXPECT_TRUE(IsIgnoredName("Thumbs.db"));
  EXPECT_FALSE(IsIgnoredName("thumbs.db"));
  EXPECT_TRUE(IsFinishedJobState("canceled"));
  EXPECT_FALSE(IsFinishedJobState("paused"));
  EXPECT_TRUE(IsClipboardImageType("image/webp"));
  EXPECT_FALSE(IsClipboardImageType("image/svg+xml"));
}

}  // namespace
}  // namespace vumo::app
