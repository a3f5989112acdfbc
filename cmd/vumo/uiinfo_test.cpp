/*
 * Tests the address and token file in a temporary directory: its exact bytes and mode, which
 * contents count as present, and the failure for a missing directory. It also checks the form of
 * new tokens.
 */
#include "uiinfo.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "app/common/test_tempdir.hpp"

namespace vumo::cmd {
namespace {

class UIInfoTest : public app::testing::TempDirTest {};

TEST_F(UIInfoTest, WrittenCompactWithMode0600AndReadBack) {
  ASSERT_TRUE(writeUIInfo(dir_, {"127.0.0.1:47321", "ab12"}).ok());
  EXPECT_EQ(ReadAll(Path("ui.json")), R"({"addr":"127.0.0.1:47321","token":"ab12"})");
  EXPECT_EQ(Mode(Path("ui.json")), 0600u);
  auto got = readUIInfo(dir_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (UIInfo{"127.0.0.1:47321", "ab12"}));

  // A wider file left by someone else is narrowed; a shorter write leaves
  // nothing of the longer one behind.
  ASSERT_EQ(::chmod(Path("ui.json").c_str(), 0644), 0);
  // The text shrinks from 41 bytes to 23, so without truncation 18 old bytes would trail it and
  // break the JSON.
  ASSERT_TRUE(writeUIInfo(dir_, {"", "t"}).ok());
  EXPECT_EQ(Mode(Path("ui.json")), 0600u);
  EXPECT_EQ(ReadAll(Path("ui.json")), R"({"addr":"","token":"t"})");
}

TEST_F(UIInfoTest, PresentOnlyWithAToken) {
  struct Case {
    const char* content;  // nullptr: no file
    bool present;
  };
  const Case cases[] = {
      {nullptr, false},
      {"", false},
      {"not json", false},
      {"[]", false},
      {R"({"addr":"127.0.0.1:1"})", false},
      {R"({"addr":"127.0.0.1:1","token":""})", false},
      {R"({"addr":1,"token":"t"})", false},
      {R"({"token":"t"})", true},  // the address may be empty
      {R"({"addr":"a:1","token":"t","extra":true})", true},
  };
  for (const Case& c : cases) {
    // Starts each case without a file, so the null case finds none and no case reads its
    // predecessor's content.
    std::filesystem::remove(Path("ui.json"));
    if (c.content) WriteAll(Path("ui.json"), c.content);
    EXPECT_EQ(readUIInfo(dir_).has_value(), c.present) << (c.content ? c.content : "(none)");
  }
}

TEST_F(UIInfoTest, WriteIntoMissingRootFails) {
  // Opening may create the file but not its directory, so the write fails at that first step.
  auto st = writeUIInfo(Path("missing"), {"a", "t"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "io_error");
}

TEST(NewTokenTest, FortyEightHexDigitsFreshEachTime) {
  std::string a = newToken();
  std::string b = newToken();
  // regex_match must cover the whole string: 24 bytes at two digits each give exactly 48.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{48}"))) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vumo::cmd
