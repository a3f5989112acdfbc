/*
 * Tests the manifest rules at their edges. Tables of inputs and expected error codes drive
 * checkManifest, and others check the numbering of uniqueName across a growing set of taken names.
 * The manifestOf tests work on real files, folders and symbolic links in a temporary directory,
 * because its results depend on what stat reports.
 */
#include "app/nearby/manifest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/common/test_tempdir.hpp"

namespace vumo::app {
namespace {

using protocol::NearbyFile;
// Shifted as a 64-bit value so that products such as 4 * kGiB are computed in 64 bits too.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// Success maps to the empty string, so a table row with an empty `want` expects the list to be
// accepted.
std::string CodeOf(const Result<CheckedManifest>& r) { return r.ok() ? "" : r.error().code(); }

TEST(CheckManifestTest, RulesInOrderFirstFailureWins) {
  // The names are all "a": checkManifest accepts duplicates, since only uniqueName keeps names
  // apart.
  const std::vector<NearbyFile> hundred(100, NearbyFile{"a", 1});
  std::vector<NearbyFile> hundred_one = hundred;
  hundred_one.push_back({"b", 1});
  struct Case {
    const char* what;
    std::vector<NearbyFile> files;
    std::string want;
  } cases[] = {
      {"nothing", {}, "nearby_no_files"},
      {"one empty file", {{"empty", 0}}, ""},
      {"100 files", hundred, ""},
      {"101 files", hundred_one, "nearby_too_many"},
      {"exactly 4 GiB alone", {{"big", 4 * kGiB}}, ""},
      {"4 GiB + 1", {{"big", 4 * kGiB + 1}}, "nearby_too_big"},
      {"two of 3 GiB", {{"a", 3 * kGiB}, {"b", 3 * kGiB}}, "nearby_too_big"},
      {"sizes that would overflow the sum", {{"a", 4 * kGiB}, {"b", INT64_MAX}}, "nearby_too_big"},
      {"negative size", {{"a", -1}}, "nearby_too_big"},
      {"empty name", {{"", 1}}, "nearby_name"},
      {"dot dot slash", {{"../x", 1}}, "nearby_name"},
      {"absolute", {{"/x", 1}}, "nearby_name"},
      {"climbing path", {{"a/../../x", 1}}, "nearby_name"},
      {"backslash", {{"a\\b", 1}}, "nearby_name"},
      {"NUL inside", {{std::string("a\0b", 3), 1}}, "nearby_name"},
      {"dot dot", {{"..", 1}}, "nearby_name"},
      {"200 bytes", {{std::string(200, 'n'), 1}}, ""},
      {"201 bytes", {{std::string(201, 'n'), 1}}, "nearby_name"},
      {"300 bytes", {{std::string(300, 'n'), 1}}, "nearby_name"},
      // The name comes before the size: a bad name wins over a bad size.
      {"bad name and bad size", {{"/x", -5}}, "nearby_name"},
      {"a later bad name after a good file", {{"ok", 1}, {"../x", 1}}, "nearby_name"},
  };
  // With the 4 GiB limit, the second 3 GiB file fails because the total of 3 GiB is more than the
  // 1 GiB still left. INT64_MAX fails on its own size, before the sum is looked at.
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf(checkManifest(c.files, kNearbyManifestLimits)), c.want) << c.what;
  }
}

TEST(CheckManifestTest, KeepsTheListAndSumsTheSizes) {
  // The sizes 3 + 0 + (4 GiB - 3) land exactly on the limit, which is still accepted. The names
  // are out of order to show that the list is not sorted.
  std::vector<NearbyFile> files{{"b.txt", 3}, {"a.txt", 0}, {"c", 4 * kGiB - 3}};
  auto r = checkManifest(files, kNearbyManifestLimits);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->files, files);
  EXPECT_EQ(r->total, 4 * kGiB);
}

TEST(CheckManifestTest, TheCallersLimitsAndError) {
  auto big = checkManifest({{"a", 4 * kGiB + 1}}, kOnceManifestLimits);
  EXPECT_TRUE(big.ok());
  // Each file is below 50 GiB, so it is the sum of 60 GiB that fails, with the code taken from the
  // caller's limits.
  auto too = checkManifest({{"a", 30 * kGiB}, {"b", 30 * kGiB}}, kOnceManifestLimits);
  ASSERT_FALSE(too.ok());
  EXPECT_EQ(too.error().code(), "once_too_big");
}

TEST(UniqueNameTest, CaseInsensitiveNumbering) {
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{"a.txt", "A.txt", "a.txt"}, {"a.txt", "A (2).txt", "a (3).txt"}},
      {{"photo.JPG", "photo.jpg"}, {"photo.JPG", "photo (2).jpg"}},
      {{"README", "readme"}, {"README", "readme (2)"}},
      {{".profile", ".PROFILE"}, {".profile", " (2).PROFILE"}},
      {{"a.tar.gz", "a.tar.gz"}, {"a.tar.gz", "a.tar (2).gz"}},
      // A numbered name that is itself taken moves on to the next number.
      {{"x (2).txt", "x.txt", "x.txt"}, {"x (2).txt", "x.txt", "x (3).txt"}},
  };
  for (const Case& c : cases) {
    // A fresh set for each case; names left over from an earlier case would shift the numbers.
    std::set<std::string> taken;
    std::vector<std::string> got;
    for (const std::string& n : c.in) got.push_back(uniqueName(n, taken));
    EXPECT_EQ(got, c.want);
  }
}

class ManifestOfTest : public testing::TempDirTest {
 protected:
  // Creates a file of `size` bytes and returns its path. The stream does not create folders, so a
  // parent such as "sub" must exist first.
  std::string File(const std::string& name, std::size_t size) {
    std::ofstream(Path(name), std::ios::binary) << std::string(size, 'x');
    return Path(name);
  }
};

TEST_F(ManifestOfTest, NamesSizesAndCleanedPaths) {
  ASSERT_EQ(::mkdir(Path("sub").c_str(), 0755), 0);
  const std::string a = File("photo.JPG", 5);
  const std::string b = File("sub/photo.jpg", 0);
  ASSERT_EQ(::symlink(a.c_str(), Path("link").c_str()), 0);
  // The second name clashes with the first once lower-cased and gets " (2)". The link keeps its
  // own name but has the size of its target, so the total is 5 + 0 + 5 = 10.
  auto m = manifestOf({a, Path("sub/./../sub//photo.jpg"), Path("link")}, kNearbyManifestLimits);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->files, (std::vector<NearbyFile>{{"photo.JPG", 5}, {"photo (2).jpg", 0}, {"link", 5}}));
  EXPECT_EQ(m->paths, (std::vector<std::string>{a, b, Path("link")}));
  EXPECT_EQ(m->total, 10);
}

TEST_F(ManifestOfTest, SourcesThatAreNotFiles) {
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  // stat follows the link to a target that does not exist, so it fails just as for a missing file.
  ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  const std::string ok = File("ok", 1);
  struct Case {
    std::string path, want;
  } cases[] = {
      {Path("dir"), "nearby_no_folder"},
      {Path("missing"), "nearby_source"},
      {Path("dangling"), "nearby_source"},
      {"/dev/null", "nearby_source"},
      {"", "nearby_source"},
  };
  for (const Case& c : cases) {
    // The good file comes first to show that one bad source fails the whole manifest.
    auto m = manifestOf({ok, c.path}, kNearbyManifestLimits);
    ASSERT_FALSE(m.ok()) << c.path;
    EXPECT_EQ(m.error().code(), c.want) << c.path;
  }
  // With no paths the loop does nothing, and the error comes from checkManifest.
  auto none = manifestOf({}, kNearbyManifestLimits);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code(), "nearby_no_files");
}

}  // namespace
}  // namespace vumo::app
