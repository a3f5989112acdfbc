// The folder chooser of headless mode: its rules on their own, and its two
// routes over a real loopback connection.

#include "ui/browse.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "ui/server_fixture.hpp"

namespace vumo::ui {
namespace {

namespace fs = std::filesystem;
using testing::ServerTest;

// A path must be absolute, free of NUL bytes and at most 4096 bytes long: a slash with 4095
// letters is exactly 4096 and passes, one letter more fails. The NUL case is built with an
// explicit length of 6, because a plain literal would end at the NUL and leave the valid "/srv".
TEST(BrowseRulesTest, PathsAndFolderNames) {
  struct PathCase {
    std::string path;
    bool ok;
  } paths[] = {
      {"/", true},
      {"/srv/share", true},
      {"/" + std::string(4095, 'a'), true},
      {"/" + std::string(4096, 'a'), false},  // 4,097 bytes
      {"", false},
      {"srv/share", false},
      {"./srv", false},
      {std::string("/srv\0x", 6), false},
  };
  for (const PathCase& c : paths) EXPECT_EQ(validBrowsePath(c.path), c.ok) << c.path.size();

  // A name must stay a single path component, so both kinds of slash, "." and ".." are refused,
  // while a leading dot is fine. 255 one-byte letters pass and 256 fail. Blanks count as bad at
  // either end but not inside, as "été 2024" shows.
  struct NameCase {
    std::string name;
    bool ok;
  } names[] = {
      {"Photos", true},
      {"été 2024", true},
      {"a.b", true},
      {".hidden", true},
      {std::string(255, 'n'), true},
      {std::string(256, 'n'), false},
      {"", false},
      {".", false},
      {"..", false},
      {" lead", false},
      {"trail ", false},
      {"tab\t", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a:b", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
  };
  for (const NameCase& c : names) EXPECT_EQ(validFolderName(c.name), c.ok) << c.name;
}

// The requests further down meet most of these pairs again through the server; browse_denied is
// checked here alone.
TEST(BrowseRulesTest, StatusOfEachCode) {
  EXPECT_EQ(browseStatus("path_outside_share_root"), 403);
  EXPECT_EQ(browseStatus("browse_denied"), 403);
  EXPECT_EQ(browseStatus("browse_missing"), 404);
  EXPECT_EQ(browseStatus("browse_exists"), 409);
  EXPECT_EQ(browseStatus("browse_invalid"), 400);
  EXPECT_EQ(browseStatus("browse_name_invalid"), 400);
}

// The literals with \xff are split because a hex escape swallows every hex digit after it: "\xffB"
// would be read as one escape too large for a byte.
TEST(BrowseRulesTest, NamesAreLowerCasedForSorting) {
  EXPECT_EQ(LowerName("Photos"), "photos");
  // Ÿ is U+0178 and its small form U+00FF, so the fixed distance of 0x20 that works for É to é is
  // not enough here.
  EXPECT_EQ(LowerName("ÉTÉ Ÿ"), "été ÿ");
  EXPECT_EQ(LowerName("ΑΒΓ"), "αβγ");
  // Bytes that are not UTF-8 stay as they are.
  EXPECT_EQ(LowerName("A\xff"
                      "B"),
            "a\xff"
            "b");
}

// With an empty share root the list begins with the download folder, ends with "/" and has the
// usual places and the working directory among its entries.
TEST(BrowseRulesTest, RootsWithoutAShareRoot) {
  const std::string dl = fs::temp_directory_path().string();
  const auto roots = browseRoots("", dl, nullptr);
  ASSERT_GE(roots.size(), 2u);
  // Both sides use the canonical path, as the temporary folder may be reached through a link or be
  // given with a trailing slash, and filename() of "/tmp/" would be empty.
  EXPECT_EQ(roots.front().path, fs::canonical(dl).string());
  EXPECT_EQ(roots.front().name, fs::canonical(dl).filename().string());
  EXPECT_EQ(roots.back(), (BrowseRoot{"/", "/"}));
  // insert() reports false for a path already in the set, so a folder that qualifies in two ways,
  // say as working directory and as usual place, must still be listed once.
  std::set<std::string> seen;
  for (const BrowseRoot& r : roots) EXPECT_TRUE(seen.insert(r.path).second) << "twice: " << r.path;
  // The usual places are there exactly when they exist, named by their path.
  for (const char* p : {"/srv", "/mnt", "/media", "/home", "/data", "/volume1"}) {
    // The error_code overload keeps a missing place from throwing. canonical() does throw on a
    // missing path, so it is called only for places that exist.
    std::error_code ec;
    const bool exists = fs::is_directory(p, ec);
    const fs::path real = exists ? fs::canonical(p) : fs::path();
    bool listed = false;
    // The name keeps the usual spelling while the path is resolved: if /home were a link to
    // /usr/home, the entry would be named "/home" with the path "/usr/home".
    for (const BrowseRoot& r : roots) listed = listed || (r.name == p && r.path == real.string());
    // A usual place that is also the download folder is not expected under its own name, since the
    // download folder's entry already holds that path.
    EXPECT_EQ(listed, exists && !real.empty() && real.string() != fs::canonical(dl).string()) << p;
  }
  const std::string cwd = fs::canonical(fs::current_path()).string();
  bool has_cwd = false;
  // Only the path is compared, because the working directory may be listed under another entry's
  // name.
  for (const BrowseRoot& r : roots) has_cwd = has_cwd || r.path == cwd;
  EXPECT_TRUE(has_cwd);
  // The root is not repeated when the download folder is the root.
  const auto slash = browseRoots("", "/", nullptr);
  EXPECT_EQ(slash.front(), (BrowseRoot{"/", "/"}));
  // Each comparison adds 0 or 1, so the sum is the number of entries whose path is "/".
  std::size_t roots_named_slash = 0;
  for (const BrowseRoot& r : slash) roots_named_slash += r.path == "/";
  EXPECT_EQ(roots_named_slash, 1u);
  // A download folder that is not there is left out.
  EXPECT_NE(browseRoots("", "/no/such/folder/here", nullptr).front().path, "/no/such/folder/here");
}

// Runs the server confined to the folder "share", with "outside/sub" beside it as the target for
// attempts to leave. The tests build trees on disk below root_ and then ask the server about them.
class BrowseTest : public ServerTest {
 protected:
  void Tweak(ServerConfig& c) override {
    fs::create_directories(Path("share"));
    fs::create_directories(Path("outside/sub"));
    // The folder has to be created first, as canonical() fails on a missing path. Replies carry
    // resolved paths, so the expected strings are built from this form and not from Path("share").
    root_ = fs::canonical(Path("share")).string();
    c.headless = Headless{"", Path("share")};
  }
  Result<LocalResponse> Browse(const std::string& path, const std::string& offset = "") {
    std::string target = "/api/browse?path=" + QueryEscape(path);
    // An empty offset leaves the parameter out altogether, so the default is what gets tested.
    if (!offset.empty()) target += "&offset=" + QueryEscape(offset);
    return Send("GET", target);
  }
  // The reply as JSON, with the status checked.
  json::Value Listing(const std::string& path, const std::string& offset = "") {
    auto r = Browse(path, offset);
    if (!r.ok()) {
      // ASSERT macros work only in functions that return void, so the failure is recorded here and
      // a null value goes back to the caller.
      ADD_FAILURE() << r.error().text();
      return {};
    }
    EXPECT_EQ(r->status, 200) << r->body;
    auto v = json::Parse(r->body);
    return v.ok() ? *v : json::Value();
  }
  static std::vector<std::string> Names(const json::Value& v) {
    std::vector<std::string> out;
    for (const auto& e : v["entries"]) out.push_back(e["name"].get<std::string>());
    return out;
  }
  std::string root_;
};

// An empty path asks for the list of roots rather than for a folder. The whole body is compared,
// which also fixes the order of the keys and the final newline.
TEST_F(BrowseTest, TheOnlyRootIsTheShareRoot) {
  auto r = Browse("");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"path":"","parent":"","roots":[{"name":"share","path":")" + root_ +
                         R"("}],"entries":[],"next":0,"readable":true})"
                         "\n");
  auto no_param = Send("GET", "/api/browse");
  ASSERT_TRUE(no_param.ok());
  EXPECT_EQ(no_param->body, r->body);
}

TEST_F(BrowseTest, ListsVisibleSubfoldersSortedWithTheirChildren) {
  for (const char* d : {"Photos", "photos", "apple", "Zeta/inner", "empty", ".git", "files-only"})
    fs::create_directories(root_ + "/" + d);
  std::ofstream(root_ + "/notes.txt") << "x";
  std::ofstream(root_ + "/files-only/a.txt") << "x";
  fs::create_directories(root_ + "/empty/.hidden-sub");  // hidden ones count as children
  // Of the four links only this one leads to a folder inside the share root, so it alone is
  // listed; the others lead outside, to a file and to nothing.
  fs::create_symlink(root_ + "/Zeta", root_ + "/link-to-zeta");
  fs::create_symlink(Path("outside"), root_ + "/link-out");
  fs::create_symlink(root_ + "/notes.txt", root_ + "/link-to-file");
  fs::create_symlink(root_ + "/gone", root_ + "/dangling");

  json::Value v = Listing(root_);
  EXPECT_EQ(v["path"], root_);
  EXPECT_EQ(v["parent"], "") << "the folder above the share root may not be browsed";
  EXPECT_FALSE(v.contains("roots"));
  EXPECT_EQ(v["readable"], true);
  EXPECT_EQ(v["next"], 0);
  // Order follows the lower-cased names: plain byte order would put "Zeta" before "apple".
  // "Photos" and "photos" are equal once lowered, and the capital form comes first.
  EXPECT_EQ(Names(v), (std::vector<std::string>{"apple", "empty", "files-only", "link-to-zeta", "Photos",
                                                "photos", "Zeta"}));
  for (const auto& e : v["entries"]) {
    const std::string name = e["name"];
    EXPECT_EQ(e["path"], root_ + "/" + name) << "the link's own path, not its target";
    // Only subfolders count as children, so "files-only", which holds a single text file, has
    // none.
    const bool children = name == "link-to-zeta" || name == "Zeta" || name == "empty";
    EXPECT_EQ(e["has_children"], children) << name;
    EXPECT_EQ(e["readable"], true) << name;
  }
  // Below the root, the parent is given.
  json::Value zeta = Listing(root_ + "/Zeta");
  EXPECT_EQ(zeta["parent"], root_);
  EXPECT_EQ(Names(zeta), std::vector<std::string>{"inner"});
  // A link is listed as the folder it leads to.
  EXPECT_EQ(Listing(root_ + "/link-to-zeta")["path"], root_ + "/Zeta");
}

TEST_F(BrowseTest, PagesOfTwoHundredWithSkippedLinksKeepingTheirPlace) {
  for (int i = 0; i < 450; ++i) {
    char name[16];
    // Padding to three digits makes name order equal number order, so the entry at index i must be
    // the folder numbered i.
    std::snprintf(name, sizeof name, "d%03d", i);
    fs::create_directories(root_ + "/big/" + name);
  }
  std::vector<std::string> all;
  struct Page {
    std::string offset;
    std::size_t count;
    // The offset of the following page, or 0 when there is none: 200 + 200 gives 400, while 400 +
    // 50 reaches the end of the 450 folders and gives 0. An offset at or past the end is answered
    // with an empty page, not an error.
    int next;
  } pages[] = {{"", 200, 200}, {"200", 200, 400}, {"400", 50, 0}, {"450", 0, 0}, {"9999", 0, 0}};
  for (const Page& p : pages) {
    json::Value v = Listing(root_ + "/big", p.offset);
    EXPECT_EQ(v["entries"].size(), p.count) << p.offset;
    EXPECT_EQ(v["next"], p.next) << p.offset;
    for (auto& n : Names(v)) all.push_back(n);
  }
  // The right total together with the entries at 0, 200 and 449 shows that pages neither overlap
  // nor leave a gap.
  ASSERT_EQ(all.size(), 450u);
  EXPECT_EQ(all.front(), "d000");
  EXPECT_EQ(all[200], "d200");
  EXPECT_EQ(all.back(), "d449");
  // Offsets that are not numbers, or negative, start at the beginning.
  for (const char* bad : {"abc", "-5", "1.5", "2x"}) {
    // The whole text must be a number: if "2x" were read as 2, the page would begin with d002.
    json::Value v = Listing(root_ + "/big", bad);
    EXPECT_EQ(Names(v).front(), "d000") << bad;
  }

  // A link that leaves the root is left out but keeps its position.
  for (const char* d : {"a", "c", "d"}) fs::create_directories(root_ + "/mixed/" + d);
  // Sorted positions are a 0, b 1, c 2 and d 3, with the link b counted though not shown. Offsets
  // 1 and 2 therefore both give c and d; if only shown entries counted, offset 2 would give d
  // alone.
  fs::create_symlink(Path("outside"), root_ + "/mixed/b");
  EXPECT_EQ(Names(Listing(root_ + "/mixed")), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(Names(Listing(root_ + "/mixed", "1")), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(Names(Listing(root_ + "/mixed", "2")), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(Names(Listing(root_ + "/mixed", "3")), (std::vector<std::string>{"d"}));
}

TEST_F(BrowseTest, RefusedPathsAnswerTheirCodes) {
  std::ofstream(root_ + "/file") << "x";
  fs::create_directories(root_ + "/inside");
  fs::create_symlink(Path("outside"), root_ + "/escape");
  // A file, and a path below a file, are invalid (400) and not missing (404). The folder "outside"
  // does exist, yet it gets the same 403 whether named directly, through a link or with "..".
  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"/" + std::string(4096, 'a'), 400, "browse_invalid"},
      {"relative/path", 400, "browse_invalid"},
      {root_ + std::string("\0x", 2), 400, "browse_invalid"},
      {root_ + "/file", 400, "browse_invalid"},
      {root_ + "/missing", 404, "browse_missing"},
      {root_ + "/file/below", 400, "browse_invalid"},
      {Path("outside"), 403, "path_outside_share_root"},
      {root_ + "/escape", 403, "path_outside_share_root"},
      {root_ + "/inside/../../outside", 403, "path_outside_share_root"},
      {"/", 403, "path_outside_share_root"},
  };
  for (const Case& c : cases) {
    auto r = Browse(c.path);
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, R"({"error":")" + c.error + "\"}\n") << c.path;
  }
  // ".." inside the root is cleaned away before anything is looked up.
  EXPECT_EQ(Listing(root_ + "/inside/..")["path"], root_);
}

TEST_F(BrowseTest, UnreadableFoldersAreMarked) {
  // The superuser can read a folder whatever its permission bits say, so the locked folder would
  // look readable.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  fs::create_directories(root_ + "/locked/sub");
  fs::create_directories(root_ + "/open");
  fs::permissions(root_ + "/locked", fs::perms::none);
  json::Value v = Listing(root_);
  ASSERT_EQ(v["entries"].size(), 2u);
  EXPECT_EQ(v["entries"][0]["name"], "locked");
  EXPECT_EQ(v["entries"][0]["readable"], false);
  // The folder does contain "sub", but without rights on it the server cannot see that and reports
  // no children.
  EXPECT_EQ(v["entries"][0]["has_children"], false);
  // Listing() also checks for status 200: a folder that cannot be read is a normal answer with
  // readable set to false, not an error.
  json::Value inside = Listing(root_ + "/locked");
  EXPECT_EQ(inside["readable"], false);
  EXPECT_EQ(inside["entries"].size(), 0u);
  // Without its rights back, the folder could not be emptied and removed by an ordinary user.
  fs::permissions(root_ + "/locked", fs::perms::owner_all);
}

TEST_F(BrowseTest, MakesFoldersWithGoodNamesInAllowedPlaces) {
  fs::create_directories(root_ + "/inside");
  fs::create_symlink(Path("outside"), root_ + "/escape");
  auto mkdir = [&](const std::string& path, const std::string& name) {
    return Send("POST", "/api/browse/mkdir", json::Dump(json::Value{{"path", path}, {"name", name}}));
  };
  auto made = mkdir(root_ + "/inside", "New folder");
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->status, 200);
  EXPECT_EQ(made->body, R"({"path":")" + root_ + "/inside/New folder\"}\n");
  EXPECT_TRUE(fs::is_directory(root_ + "/inside/New folder"));
  // The umask can be read only by setting it, so it is set to 0 and put back at once; it belongs
  // to the whole process.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The mask narrows the mode: 022 leaves 0755, 077 leaves 0700. perms::all keeps just the nine
  // access bits, so a set-group-ID bit inherited from the parent does not matter.
  EXPECT_EQ(static_cast<mode_t>(fs::status(root_ + "/inside/New folder").permissions() & fs::perms::all),
            0755 & ~mask);

  // The first case repeats the folder made above, so this table depends on that request having
  // succeeded.
  struct Case {
    std::string path;
    std::string name;
    int status;
    std::string error;
  } cases[] = {
      {root_ + "/inside", "New folder", 409, "browse_exists"},
      {root_ + "/inside", " lead", 400, "browse_name_invalid"},
      {root_ + "/inside", "a:b", 400, "browse_name_invalid"},
      {root_ + "/inside", "..", 400, "browse_name_invalid"},
      {root_ + "/inside", "../up", 400, "browse_name_invalid"},
      {root_ + "/inside", std::string(256, 'n'), 400, "browse_name_invalid"},
      {root_ + "/missing", "x", 404, "browse_missing"},
      {root_ + "/escape", "x", 403, "path_outside_share_root"},
      {Path("outside"), "x", 403, "path_outside_share_root"},
      {"relative", "x", 400, "browse_invalid"},
  };
  for (const Case& c : cases) {
    auto r = mkdir(c.path, c.name);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.name;
    EXPECT_EQ(r->body, R"({"error":")" + c.error + "\"}\n") << c.path << " " << c.name;
  }
  // Both the link "escape" and the direct path would have put "x" here.
  EXPECT_FALSE(fs::exists(Path("outside/x")));
  EXPECT_FALSE(fs::exists(Path("up")));
  // This is valid JSON but an array, where the route wants an object.
  auto bad = Send("POST", "/api/browse/mkdir", std::string("[1]"));
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "{\"error\":\"invalid_request\"}\n");
}

// A local process swaps a folder inside the root with a link to a folder
// outside it, as fast as it can, while new folders are asked for in it.
TEST_F(BrowseTest, AFolderSwappedForALinkNeverTakesANewFolderOutside) {
  const std::string folder = root_ + "/swap";
  const std::string link = root_ + "/swap-link";
  fs::create_directories(folder);
  fs::create_symlink(Path("outside/sub"), link);
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps the two names in one step, so "swap" exists at every moment, either as
  // the folder or as the link. That is why success and path_outside_share_root are the only
  // answers accepted below.
  std::thread swapper([&] {
    while (!stop.load()) ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  });
  int made = 0;
  for (int i = 0; i < 3000; ++i) {
    auto r = Send("POST", "/api/browse/mkdir",
                  json::Dump(json::Value{{"path", folder}, {"name", "n" + std::to_string(i)}}));
    ASSERT_TRUE(r.ok()) << i;
    if (r->status == 200) {
      ++made;
    } else {
      EXPECT_EQ(r->body, "{\"error\":\"path_outside_share_root\"}\n") << i;
    }
  }
  stop = true;
  // The thread uses local variables by reference, so it has to end before they do.
  swapper.join();
  // Without a success the test would prove nothing, as refusing every request would pass too.
  EXPECT_GT(made, 0) << "no request found the folder in place";
  // Counts the entries of the link's target by its own path, so whichever way the last swap left
  // the names makes no difference.
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("outside/sub")), fs::directory_iterator()), 0)
      << "folders were made outside the share root";
}

}  // namespace
}  // namespace vumo::ui
