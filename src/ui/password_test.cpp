#include "ui/password.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "runtime/testing.hpp"

namespace vumo::ui {
namespace {

using namespace std::chrono_literals;

// PBKDF2-HMAC-SHA256 of "correct horse", 1000 rounds, computed once by an
// independent script.
constexpr const char* kKnownKey = "4c5805526868c915a4cba43d75ec6b0a07152bb7b9ca30501c96ea0f91886829";
constexpr const char* kKnownSalt = "00112233445566778899aabbccddeeff";
constexpr const char* kShortSaltKey = "c18ad9343a0073f2bf7cb960890cc7f2d9cff2da1261a3df2288e8f48920caa8";

std::string Line(std::string iterations, std::string salt, std::string key) {
  return "pbkdf2-sha256$" + iterations + "$" + salt + "$" + key;
}

TEST(PasswordTest, NewLinesHaveTheStoredFormAndCheckTheirPassword) {
  auto line = HashPassword("exactly8");
  ASSERT_TRUE(line.ok()) << line.error().text();
  EXPECT_TRUE(std::regex_match(*line, std::regex("pbkdf2-sha256\\$600000\\$[0-9a-f]{32}\\$[0-9a-f]{64}")))
      << *line;
  EXPECT_TRUE(checkPassword(*line, "exactly8"));
  EXPECT_FALSE(checkPassword(*line, "exactly9"));
  EXPECT_FALSE(checkPassword(*line, "exactly"));
  // A fresh salt every time.
  auto again = HashPassword("exactly8", 1000);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(line->substr(21, 32), again->substr(19, 32));

  auto short_one = HashPassword("seven77");
  ASSERT_FALSE(short_one.ok());
  EXPECT_EQ(short_one.error().code(), "password_too_short");
  EXPECT_EQ(HashPassword("").error().code(), "password_too_short");
}

TEST(PasswordTest, StoredLinesAreReadByTheirRules) {
  const std::string key = kKnownKey;
  const std::string salt = kKnownSalt;
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {Line("1000", salt, key), true},
      {"  \t" + Line("1000", salt, key) + " \n", true},
      {Line("1000", salt, key) + "\r\n", true},
      {Line("1000", "0011223344556677", kShortSaltKey), true},  // the shortest salt
      {Line("1000", "00112233445566778899AABBCCDDEEFF", key), true},
      {Line("1000", salt, key).substr(0, Line("1000", salt, key).rfind('$')), false},  // three fields
      {Line("1000", salt, key) + "$x", false},                                         // five fields
      {"pbkdf2-sha512$1000$" + salt + "$" + key, false},
      {"PBKDF2-SHA256$1000$" + salt + "$" + key, false},
      {Line("999", salt, key), false},
      {Line("+1000", salt, key), false},
      {Line(" 1000", salt, key), false},
      {Line("1e3", salt, key), false},
      {Line("", salt, key), false},
      {Line("4294967296", salt, key), false},        // more rounds than any check could run
      {Line("1000", "00112233445566", key), false},  // a 7-byte salt
      {Line("1000", salt.substr(1), key), false},    // odd length
      {Line("1000", "zz" + salt.substr(2), key), false},
      {Line("1000", salt, key.substr(2)), false},  // a 31-byte key
      {Line("1000", salt, key + "00"), false},     // 33 bytes
      {Line("1000", salt, ""), false},
      {"", false},
      {"   ", false},
  };
  for (const Case& c : cases) {
    auto h = parsePasswordHash(c.line);
    EXPECT_EQ(h.ok(), c.ok) << c.line;
    if (!h.ok()) {
      EXPECT_EQ(h.error().code(), "password_hash_invalid") << c.line;
    }
  }
  auto h = parsePasswordHash(Line("1000", salt, key));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->iterations, 1000u);
  EXPECT_EQ(h->salt.size(), 16u);
  EXPECT_EQ(h->key.size(), 32u);
}

TEST(PasswordTest, ChecksAgainstAKnownLine) {
  const std::string line = Line("1000", kKnownSalt, kKnownKey);
  EXPECT_TRUE(checkPassword(line, "correct horse"));
  EXPECT_TRUE(checkPassword("  " + line + "\n", "correct horse"));
  EXPECT_TRUE(checkPassword(Line("1000", "0011223344556677", kShortSaltKey), "correct horse"));
  EXPECT_FALSE(checkPassword(line, "correct horsf"));
  EXPECT_FALSE(checkPassword(line, "correct horse "));
  EXPECT_FALSE(checkPassword(line, ""));
  // Another round count derives another key.
  EXPECT_FALSE(checkPassword(Line("1001", kKnownSalt, kKnownKey), "correct horse"));
  // A line that does not parse lets nothing in.
  EXPECT_FALSE(checkPassword(Line("999", kKnownSalt, kKnownKey), "correct horse"));
  EXPECT_FALSE(checkPassword("", ""));
}

TEST(LoginLimiterTest, CountsFailuresOfTheLastTenMinutesAndChecksInProgress) {
  runtime::FakeClock clock;
  LoginLimiter l(clock);
  // Nine failures: the tenth attempt is still checked.
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(l.reserve()) << i;
    l.settle(false);
    clock.Advance(1s);
  }
  ASSERT_TRUE(l.reserve());
  l.settle(true);
  // A success clears nothing: one more failure makes ten.
  ASSERT_TRUE(l.reserve());
  l.settle(false);
  EXPECT_FALSE(l.reserve());
  // The limit holds until the oldest failure is ten minutes old.
  clock.Advance(kLoginWindow - 10s);
  EXPECT_FALSE(l.reserve());
  clock.Advance(1s);
  ASSERT_TRUE(l.reserve());
  l.settle(false);
  EXPECT_FALSE(l.reserve()) << "the other nine still count";
  clock.Advance(kLoginWindow);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.reserve()) << i;
  // Ten checks in progress hold the limit as failures would.
  EXPECT_FALSE(l.reserve());
  l.settle(true);
  EXPECT_TRUE(l.reserve());
  for (int i = 0; i < 10; ++i) l.settle(false);
  EXPECT_FALSE(l.reserve());
}

}  // namespace
}  // namespace vumo::ui
