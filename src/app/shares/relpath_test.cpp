/*
 * Table tests for the two path rules: one path is cleaned or refused, and a list is reduced to its
 * outermost paths or refused as a whole.
 */
#include "app/shares/relpath.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vumo::app::shares {
namespace {

TEST(ShareRelPathTest, CleansOrRefuses) {
  struct Case {
    // A std::string, so that the row with a NUL byte keeps its full length of 3.
    std::string path;
    // Empty can stand for a refusal because an accepted path is never empty: the root comes back
    // as ".".
    std::string want;  // empty: refused
  } cases[] = {
      {"", "."},
      {"/", "."},
      {"///", "."},
      {"\\", "."},
      {"a/b", "a/b"},
      {"\\Photos\\2020\\", "Photos/2020"},
      {"/Photos/2020/", "Photos/2020"},
      {"a//b/./c", "a/b/c"},
      {"a/../b", "b"},
      {"/etc/passwd", "etc/passwd"},  // inside the share, like any other path
      {"café/été", "café/été"},
      {"a/..", ""},
      {"./.", ""},
      {"..", ""},
      {"../x", ""},
      {"a/../../x", ""},
      {"a\\..\\..\\x", ""},
      {"a/\xFF", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = shareRelPath(c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().code(), "share_request_invalid");
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(TopLevelPathsTest, KeepsOnlyTheOutermostPaths) {
  // In the second row "Photos-b" sorts between "Photos" and "Photos/2020/x", as "-" comes before
  // "/", so comparing neighbours alone would miss the ancestor. In the last row a shared beginning
  // is not containment: "x/yz" does not lie in "x/y".
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> want;
  } cases[] = {
      {{"Photos", "Photos/2020", "Photos/a.jpg"}, {"Photos"}},
      {{"Photos/a.jpg", "/Photos/", "Photos-b", "Photos/2020/x"}, {"Photos", "Photos-b"}},
      {{"b", "a", "b/", "\\a"}, {"a", "b"}},
      {{"x/y", "x/yz"}, {"x/y", "x/yz"}},
  };
  for (const Case& c : cases) {
    auto got = topLevelPaths(c.paths);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TopLevelPathsTest, OneBadPathOrTheRootRefusesAll) {
  // An empty path or "/" is fine for shareRelPath, which returns ".", but a list may not name the
  // root.
  for (const std::vector<std::string>& paths : std::vector<std::vector<std::string>>{
           {"a", "../x"}, {"a", ""}, {"/"}, {"a", "b/.."}, {"a", "x\xFF"}}) {
    auto got = topLevelPaths(paths);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), "share_request_invalid");
  }
}

}  // namespace
}  // namespace vumo::app::shares
