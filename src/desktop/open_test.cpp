/*
 * Drives OpenURL through the recording double: each test points kRecordEnv at a file before its
 * calls and unsets it after them.
 */
#include "desktop/open.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vumo::desktop {
namespace {

TEST(OpenURLTest, RecordedInsteadOfOpened) {
  char tmpl[] = "/tmp/vumo-desktop-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string rec = std::string(tmpl) + "/record";
  ::setenv(kRecordEnv, rec.c_str(), 1);
  ASSERT_TRUE(OpenURL("http://127.0.0.1:1/?t=x").ok());
  ASSERT_TRUE(OpenURL("/some folder").ok());
  ::unsetenv(kRecordEnv);
  std::ifstream in(rec);
  std::stringstream s;
  s << in.rdbuf();
  // Both lines in call order show that the second call appends rather than overwrites.
  EXPECT_EQ(s.str(), "open http://127.0.0.1:1/?t=x\nopen /some folder\n");
  std::filesystem::remove_all(tmpl);
}

TEST(OpenURLTest, UnwritableRecordFails) {
  ::setenv(kRecordEnv, "/nonexistent/dir/record", 1);
  EXPECT_FALSE(OpenURL("http://x/").ok());
  ::unsetenv(kRecordEnv);
}

}  // namespace
}  // namespace vumo::desktop
