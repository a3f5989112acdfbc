#include "app/common/freespace.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vumo::app {
namespace {

TEST(FreeSpaceTest, MatchesTheStandardLibraryAndFailsOnMissingPath) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::optional<std::uint64_t> free = FreeSpace(dir.string());
  ASSERT_TRUE(free.has_value());
  // The standard library's own query of the same file system; other tests may
  // write meanwhile, so allow a wide margin.
  const std::uint64_t expect = std::filesystem::space(dir).available;
  const std::uint64_t margin = std::uint64_t{1} << 30;
  EXPECT_LE(*free, expect + margin);
  EXPECT_GE(*free + margin, expect);

  EXPECT_FALSE(FreeSpace((dir / "vumo-no-such-folder" / "x").string()).has_value());
}

TEST(FreeSpaceTest, AFolderNotMadeYetIsJudgedByItsNearestParent) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::string missing = (dir / "vumo-no-such-folder" / "deeper" / "downloads").string();
  ASSERT_FALSE(FreeSpace(missing).has_value());
  const std::optional<std::uint64_t> free = FreeSpaceFor(missing);
  ASSERT_TRUE(free.has_value());
  // The same file system as its existing parent; others may write meanwhile.
  const std::uint64_t parent = *FreeSpace(dir.string());
  const std::uint64_t margin = std::uint64_t{1} << 30;
  EXPECT_LE(*free, parent + margin);
  EXPECT_GE(*free + margin, parent);
  EXPECT_FALSE(FreeSpaceFor("relative/no-such-folder").has_value());
}

}  // namespace
}  // namespace vumo::app
