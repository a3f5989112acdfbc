/*
 * Checks how typed pairing codes are read and how random digits are drawn. The first test runs a
 * table of spellings through ParsePairCode; the others replace the random source with known bytes
 * or look at many real draws.
 */
#include "seal/pair_code.hpp"

#include <gtest/gtest.h>

#include "crypto/random.hpp"
#include "seal/test_vectors.hpp"

namespace vumo::seal {
namespace {

// Separators count for nothing, so "- . -" is refused as having no digits, just like the empty
// string.
TEST(PairCodeTest, ParseAcceptsGroupingsAndRefusesEverythingElse) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"0427-0938-1264", true},
      {"0427 0938 1264", true},
      {"0427.0938.1264", true},
      {"042709381264", true},
      {"  0427-0938-1264  ", true},
      {"04-27 09.38--1264", true},
      {"0427-0938-126", false},     // eleven digits
      {"0427-0938-12645", false},   // thirteen digits
      {"0427-0938-126a", false},    // a letter
      {"0427/0938/1264", false},    // a slash
      {"0427-0938-1264\n", false},  // other white space
      {"\t0427-0938-1264", false},
      {"0427-0938-1264 ok", false},          // trailing text
      {"0427-0938-126\xd9\xa4", false},      // an Arabic-Indic digit
      {"0427-0938-126\xef\xbc\x94", false},  // a full-width digit
      {"", false},
      {"- . -", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParsePairCode(c.text);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->code_id, "0427");
      EXPECT_EQ(r->secret, "09381264");
    } else {
      EXPECT_EQ(r.error().code(), "pair_code_invalid");
    }
  }
}

TEST(PairCodeTest, RandomDigitsSkipBytesThatWouldBiasTheDigits) {
  // 250..255 would favour 0..5 if reduced; they are skipped.
  testing::FixedRandom fixed(Bytes{255, 250, 7, 13, 252, 249, 0, 100, 251, 5, 60, 88, 0, 0, 0, 0,
                                   0,   0,   0, 0,  0,   0,   0, 0,   0,   0, 0,  0,  0, 0, 0, 0});
  crypto::ScopedRandomOverride scope(&fixed);
  // After the skipped bytes, 7, 13, 249, 0, 100, 5, 60 and 88 remain, and their last digits make
  // 73900508.
  EXPECT_EQ(RandomDigits(8), "73900508");
}

TEST(PairCodeTest, RandomDigitsHaveTheLengthAskedAndUseEveryDigit) {
  std::string all;
  for (int i = 0; i < 200; ++i) {
    auto d = RandomDigits(8);
    ASSERT_EQ(d.size(), 8u);
    all += d;
  }
  // A given digit is missing from 1600 fair draws with a chance of 0.9^1600, so this does not fail
  // by luck.
  for (char c = '0'; c <= '9'; ++c) EXPECT_NE(all.find(c), std::string::npos) << c;
  EXPECT_EQ(all.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(RandomDigits(0), "");
  // More than the 32 bytes drawn at a time, so the pool has to be refilled.
  EXPECT_EQ(RandomDigits(100).size(), 100u);
}

}  // namespace
}  // namespace vumo::seal
