/*
 * Exercises the whole life of an app bundle update: finding the bundle around an executable,
 * staging an archive beside it, swapping the staged copy in, relaunching, and clearing leftovers.
 * The tests that touch the disk work in a fixture folder where the installed program prints "old"
 * and the archived one prints "new", so the program text tells which bundle is in place and a
 * folder listing tells what was left behind. Order matters: a swap takes the path that staging
 * returned. Failures are injected through FailingSystem, and launches go to lambdas that start
 * nothing.
 */
#include "install/bundle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "app/common/test_tempdir.hpp"
#include "applog/memory_sink.hpp"
#include "install/test_zip.hpp"

namespace vumo::install {
namespace {

using testing::GoodBundle;
using testing::WriteZip;
using testing::ZipEntry;

// The real file system with chosen steps failing: the n-th call of Rename
// (from 1), and Writable for chosen folders.
class FailingSystem : public BundleSystem {
 public:
  // The call is counted before the decision, so an injected failure uses up a number and moves
  // nothing. With fail_renames {2, 3} the first rename is real and the next two return "io_error".
  Status Rename(const std::string& from, const std::string& to) override {
    ++renames;
    if (fail_renames.count(renames)) return Error("io_error", "injected rename " + from);
    return BundleSystem::Rename(from, to);
  }
  // Folders are matched by exact spelling, so a test must insert the path in the form the tested
  // code passes. Other folders are still probed for real.
  bool Writable(const std::string& folder) override {
    if (read_only.count(folder)) return false;
    return BundleSystem::Writable(folder);
  }
  std::set<int> fail_renames;
  std::set<std::string> read_only;
  int renames = 0;
};

// Bundle, archive and staging folder all sit side by side in dir_, so one listing covers the
// source, the result and whatever was left over.
class BundleTest : public app::testing::TempDirTest {
 protected:
  // An installed bundle whose program prints "old".
  std::string Installed(const std::string& name = "Vumo.app") {
    const std::string b = Path(name);
    std::filesystem::create_directories(b + "/Contents/MacOS");
    WriteAll(BundleExecutable(b), "#!/bin/sh\necho old\n");
    ::chmod(BundleExecutable(b).c_str(), 0755);
    return b;
  }
  std::string Archive(const std::vector<ZipEntry>& entries) {
    // The name is fixed, so a later archive in the same test goes to the same path, and
    // "update.zip" has to appear in the expected listings.
    const std::string a = Path("update.zip");
    WriteZip(a, entries);
    return a;
  }
  // The test folder emptied, an installed bundle in it, and the good
  // update staged beside it.
  std::string StagedFresh(const std::string& bundle_name, BundleSystem& fs, std::string& bundle) {
    // Tests that loop over cases share one fixture folder. Without this an earlier case's swapped
    // bundle or ".old" copy would show up in the next listing.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    bundle = Installed(bundle_name);
    auto staged = StageBundle(Archive(GoodBundle()), bundle, "1.2.3", fs);
    // ASSERT_TRUE needs a function returning void, so the failure is recorded here and an empty
    // path returned. Callers must stop on an empty result before they swap.
    EXPECT_TRUE(staged.ok()) << staged.error().text();
    return staged.ok() ? *staged : "";
  }
  // The names in the test folder, sorted.
  std::set<std::string> Names() {
    // The iterator skips only "." and "..", so hidden staging folders such as ".Vumo-update-1.2.3"
    // are listed too. A set lets a test compare the whole content at once, which also catches
    // unexpected extra files.
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
};

TEST_F(BundleTest, AppBundleNeedsContentsMacOSInsideAnApp) {
  // The test creates none of these paths, so the text alone decides. Doubled slashes, "." and ".."
  // are resolved first: "/opt//Vumo.app/Contents/./MacOS/vumo" gives "/opt/Vumo.app". The last row
  // has the right inner folders but no ".app" folder above them.
  struct Case {
    const char* exe;
    const char* bundle;  // "" for not a bundle
  } cases[] = {
      {"/opt/Vumo.app/Contents/MacOS/vumo", "/opt/Vumo.app"},
      {"/opt/My Vumo.app/Contents/MacOS/vumo", "/opt/My Vumo.app"},
      {"/opt//Vumo.app/Contents/./MacOS/vumo", "/opt/Vumo.app"},
      {"/opt/Vumo.app/Contents/MacOS/../MacOS/vumo", "/opt/Vumo.app"},
      {"/opt/Vumo/Contents/MacOS/vumo", ""},
      {"/opt/Vumo.app/MacOS/vumo", ""},
      {"/opt/Vumo.app/Contents/bin/vumo", ""},
      {"/usr/bin/vumo", ""},
      {"vumo", ""},
      {"/Contents/MacOS/vumo", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    auto b = AppBundle(c.exe);
    if (*c.bundle) {
      // The streamed text is evaluated only when the assertion fails, so error() is read only from
      // a failed result, and *b below only from a good one.
      ASSERT_TRUE(b.ok()) << b.error().text();
      EXPECT_EQ(*b, c.bundle);
    } else {
      ASSERT_FALSE(b.ok()) << *b;
      EXPECT_EQ(b.error().code(), "update_mac_not_bundle");
    }
  }
}

TEST_F(BundleTest, UpdatableBundleRefusesTranslocatedAndReadOnlyPlaces) {
  const std::string b = Installed();
  FailingSystem fs;
  auto ok = UpdatableBundle(BundleExecutable(b), fs);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(*ok, b);
  // The probe file is gone again.
  EXPECT_EQ(Names(), (std::set<std::string>{"Vumo.app"}));

  // This path is not created either: the AppTranslocation folder in its text has to lead to the
  // refusal, although the rest is a well-formed bundle path.
  auto moved =
      UpdatableBundle("/private/var/folders/x/AppTranslocation/1234/d/Vumo.app/Contents/MacOS/vumo", fs);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().code(), "update_mac_translocated");

  // The folder marked is the one holding the bundle, not the bundle itself, because a swap renames
  // entries in that parent folder.
  fs.read_only.insert(dir_);
  auto ro = UpdatableBundle(BundleExecutable(b), fs);
  ASSERT_FALSE(ro.ok());
  EXPECT_EQ(ro.error().code(), "update_mac_read_only");

  // The parent is still marked read-only here, yet the expected code is the one for a missing
  // bundle: the shape of the path takes precedence over the write check.
  auto bare = UpdatableBundle(Path("vumo"), fs);
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().code(), "update_mac_not_bundle");
}

TEST_F(BundleTest, StagesAGoodArchiveWithItsModes) {
  const std::string b = Installed();
  BundleSystem fs;
  auto staged = StageBundle(Archive(GoodBundle()), b, "1.2.3", fs);
  ASSERT_TRUE(staged.ok()) << staged.error().text();
  // The staging folder is hidden, lies beside the installed bundle and carries the version, so the
  // later swap is a rename between neighbouring folders.
  EXPECT_EQ(*staged, Path(".Vumo-update-1.2.3/Vumo.app"));
  EXPECT_EQ(ReadAll(BundleExecutable(*staged)), "#!/bin/sh\necho new\n");
  EXPECT_EQ(Mode(BundleExecutable(*staged)), 0755u);
  EXPECT_EQ(Mode(*staged + "/Contents/Resources/readme.txt"), 0644u);
  // The installed bundle is untouched.
  EXPECT_EQ(ReadAll(BundleExecutable(b)), "#!/bin/sh\necho old\n");
}

TEST_F(BundleTest, StagingAgainReplacesAnEarlierStagingFolder) {
  const std::string b = Installed();
  BundleSystem fs;
  // The stale program sits at the very path where the archive's program must go, so the earlier
  // folder has to be cleared and not merely reused.
  std::filesystem::create_directories(Path(".Vumo-update-1.2.3/Vumo.app/Contents/MacOS"));
  WriteAll(Path(".Vumo-update-1.2.3/Vumo.app/Contents/MacOS/vumo"), "stale");
  auto staged = StageBundle(Archive(GoodBundle()), b, "1.2.3", fs);
  ASSERT_TRUE(staged.ok()) << staged.error().text();
  EXPECT_EQ(ReadAll(BundleExecutable(*staged)), "#!/bin/sh\necho new\n");
}

// Every refusal leaves no staging folder and nothing outside it.
TEST_F(BundleTest, HostileOrBrokenArchivesAreRefusedAndLeaveNothing) {
  // Odd entries are appended to a complete good bundle. The refusal therefore cannot come from a
  // missing program, and good entries stand ahead of the bad one in the archive.
  auto with = [](std::vector<ZipEntry> extra) {
    auto e = GoodBundle();
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  };
  // Two codes are told apart. Bad names, bad entry types and a missing program give
  // "update_bundle_invalid", while entries that collide on disk give "io_error".
  // "Vumo.app//Contents/MacOS/vumo" is such a collision, because the doubled slash names the
  // program a second time.
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    const char* code;
  } cases[] = {
      {"climbs out with ..", with({{"Vumo.app/../x", "evil", S_IFREG | 0644}}), "update_bundle_invalid"},
      {"climbs out of the folder", with({{"Vumo.app/../../x", "evil", S_IFREG | 0644}}),
       "update_bundle_invalid"},
      {"an absolute name", with({{"/tmp/Vumo.app/x", "evil", S_IFREG | 0644}}), "update_bundle_invalid"},
      {"another top folder", with({{"Other.app/x", "evil", S_IFREG | 0644}}), "update_bundle_invalid"},
      {"a name like the top folder", with({{"Vumo.apps/x", "evil", S_IFREG | 0644}}),
       "update_bundle_invalid"},
      {"a backslash", with({{"Vumo.app\\..\\x", "evil", S_IFREG | 0644}}), "update_bundle_invalid"},
      {"a symbolic link", with({{"Vumo.app/Contents/link", "/etc/passwd", S_IFLNK | 0777}}),
       "update_bundle_invalid"},
      {"a device node", with({{"Vumo.app/Contents/dev", "", S_IFCHR | 0644}}), "update_bundle_invalid"},
      {"a pipe", with({{"Vumo.app/Contents/fifo", "", S_IFIFO | 0644}}), "update_bundle_invalid"},
      {"a socket", with({{"Vumo.app/Contents/sock", "", S_IFSOCK | 0644}}), "update_bundle_invalid"},
      {"a folder entry typed as a file", with({{"Vumo.app/Contents/odd/", "", S_IFREG | 0644}}),
       "update_bundle_invalid"},
      {"no program",
       {{"Vumo.app/", "", S_IFDIR | 0755}, {"Vumo.app/Contents/Info.plist", "x", S_IFREG | 0644}},
       "update_bundle_invalid"},
      {"a folder in place of the program",
       {{"Vumo.app/Contents/MacOS/vumo/", "", S_IFDIR | 0755},
        {"Vumo.app/Contents/MacOS/vumo/x", "", S_IFREG | 0644}},
       "update_bundle_invalid"},
      {"the same file twice", with({{"Vumo.app//Contents/MacOS/vumo", "again", S_IFREG | 0755}}), "io_error"},
      {"a file where a folder must go", with({{"Vumo.app/Contents/MacOS/vumo/x", "x", S_IFREG | 0644}}),
       "io_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const std::string b = Installed();
    BundleSystem fs;
    auto staged = StageBundle(Archive(c.entries), b, "1.2.3", fs);
    ASSERT_FALSE(staged.ok()) << *staged;
    EXPECT_EQ(staged.error().code(), c.code) << staged.error().text();
    // An escaped file would show here: "Vumo.app/../../x" unpacked in the staging folder ends up
    // as "x" in the test folder. The absolute name needs the separate check below, since it points
    // outside this folder.
    EXPECT_EQ(Names(), (std::set<std::string>{"Vumo.app", "update.zip"}));
    EXPECT_FALSE(Exists("/tmp/Vumo.app/x"));
  }
}

TEST_F(BundleTest, StagingRefusesBadVersionsUnreadableArchivesAndReadOnlyContents) {
  const std::string b = Installed();
  const std::string good = Archive(GoodBundle());
  FailingSystem fs;
  // The version becomes part of the staging folder's name, so a separator in it would change where
  // that folder lies: "1/2" would name a folder "2" inside ".Vumo-update-1".
  for (const char* v : {"", "../1.2.3", "1/2", "1\\2", ".."}) {
    SCOPED_TRACE(v);
    auto st = StageBundle(good, b, v, fs);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), "update_bundle_invalid");
  }
  WriteAll(Path("junk.zip"), "this is not a zip archive");
  auto junk = StageBundle(Path("junk.zip"), b, "1.2.3", fs);
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().code(), "update_bundle_invalid");
  auto missing = StageBundle(Path("none.zip"), b, "1.2.3", fs);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), "update_bundle_invalid");

  // Marked only now, so the refusals above cannot be due to it. The parent folder stays writable,
  // which shows that the bundle's own Contents folder is checked as well.
  fs.read_only.insert(b + "/Contents");
  auto ro = StageBundle(good, b, "1.2.3", fs);
  ASSERT_FALSE(ro.ok());
  EXPECT_EQ(ro.error().code(), "update_mac_read_only");
  EXPECT_EQ(Names(), (std::set<std::string>{"Vumo.app", "update.zip", "junk.zip"}));
}

TEST_F(BundleTest, ACorruptEntryIsRefused) {
  const std::string b = Installed();
  // A long run of one letter makes the program data easy to find in the raw archive.
  const std::string a = Archive(GoodBundle(std::string(4096, 'p')));
  // Flip a byte of the stored program data: the entry's CRC no longer holds.
  std::string bytes = ReadAll(a);
  // Searching for 64 letters rather than one avoids a stray "p" in an entry name such as
  // "Vumo.app" or "Info.plist".
  auto at = bytes.find(std::string(64, 'p'));
  ASSERT_NE(at, std::string::npos);
  // 'p' is 0x70, and 0x70 ^ 0x55 is 0x25, so the byte surely changes while the length and all
  // offsets in the archive stay valid. Only the checksum can reveal it.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
  WriteAll(a, bytes);
  BundleSystem fs;
  auto staged = StageBundle(a, b, "1.2.3", fs);
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().code(), "update_bundle_invalid") << staged.error().text();
  EXPECT_EQ(Names(), (std::set<std::string>{"Vumo.app", "update.zip"}));
}

TEST_F(BundleTest, SwapPutsTheStagedBundleInPlaceAndCleansUp) {
  // The second name covers a bundle the user has renamed: the new program must end up under the
  // installed name, with neither a ".old" copy nor a staging folder left.
  for (const char* name : {"Vumo.app", "My Vumo.app"}) {
    SCOPED_TRACE(name);
    BundleSystem fs;
    std::string b;
    const std::string staged = StagedFresh(name, fs, b);
    ASSERT_FALSE(staged.empty());
    ASSERT_TRUE(SwapBundle(staged, b, fs).ok());
    EXPECT_EQ(ReadAll(BundleExecutable(b)), "#!/bin/sh\necho new\n");
    EXPECT_EQ(Names(), (std::set<std::string>{name, "update.zip"}));
  }
}

TEST_F(BundleTest, SwapWithoutAnInstalledBundlePutsTheStagedOneThere) {
  const std::string b = Installed();
  BundleSystem fs;
  auto staged = StageBundle(Archive(GoodBundle()), b, "1.2.3", fs);
  ASSERT_TRUE(staged.ok());
  // With the bundle gone there is nothing to move aside, and that must not count as a failure.
  std::filesystem::remove_all(b);
  ASSERT_TRUE(SwapBundle(*staged, b, fs).ok());
  EXPECT_EQ(ReadAll(BundleExecutable(b)), "#!/bin/sh\necho new\n");
}

TEST_F(BundleTest, AFailedSwapLeavesTheOldBundleInPlace) {
  struct Case {
    const char* what;
    std::set<int> fail;  // which renames fail: 1 moves the bundle aside, 2 the staged one in, 3 back
    int errors;          // failures joined in the result
  } cases[] = {
      {"moving the bundle aside", {1}, 1},
      {"moving the staged bundle in", {2}, 1},
      {"moving it in and restoring", {2, 3}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FailingSystem fs;
    std::string b;
    const std::string staged = StagedFresh("Vumo.app", fs, b);
    ASSERT_FALSE(staged.empty());
    // Set only after staging has succeeded. The counter is not reset, so the numbers 1 to 3 mean
    // the swap's own renames only as long as staging makes no Rename call on this object.
    fs.fail_renames = c.fail;
    Status st = SwapBundle(staged, b, fs);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), "io_error");
    std::size_t injected = 0;
    // Counts how often the injected message occurs. The increment steps past the start of the last
    // match; without it find would return the same place forever. For {2, 3} the joined text holds
    // the word twice.
    for (std::size_t at = 0; (at = st.error().text().find("injected", at)) != std::string::npos; ++at)
      ++injected;
    EXPECT_EQ(injected, static_cast<std::size_t>(c.errors)) << st.error().text();
    // No staging folder in any case.
    EXPECT_FALSE(Exists(Path(".Vumo-update-1.2.3")));
    // With {1} nothing has moved yet. With {2} the old bundle is already aside and the third
    // rename brings it back. Both therefore end with the same listing.
    if (c.errors == 1) {
      EXPECT_EQ(ReadAll(BundleExecutable(b)), "#!/bin/sh\necho old\n");
      EXPECT_EQ(Names(), (std::set<std::string>{"Vumo.app", "update.zip"}));
    } else {
      // The restore failed too: the old bundle waits under ".old".
      EXPECT_EQ(ReadAll(BundleExecutable(b + ".old")), "#!/bin/sh\necho old\n");
    }
  }
}

TEST_F(BundleTest, SwapRefusesStagedPathsThatDoNotFit) {
  const std::string b = Installed();
  std::filesystem::create_directories(Path("elsewhere/.Vumo-update-1/Vumo.app"));
  std::filesystem::create_directories(Path(".Vumo-update-1/Other.app"));
  std::filesystem::create_directories(Path("staging/Vumo.app"));
  // The first three staged folders exist, so they are refused for their place or name: not beside
  // the bundle, another bundle name, and no update prefix on the folder. The last row has a bundle
  // path without ".app".
  struct Case {
    std::string staged, bundle;
  } cases[] = {
      {Path("elsewhere/.Vumo-update-1/Vumo.app"), b},
      {Path(".Vumo-update-1/Other.app"), b},
      {Path("staging/Vumo.app"), b},
      {Path(".Vumo-update-1/Vumo.app"), Path("Vumo")},
  };
  BundleSystem fs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.staged + " -> " + c.bundle);
    Status st = SwapBundle(c.staged, c.bundle, fs);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), "update_bundle_invalid");
  }
  EXPECT_EQ(ReadAll(BundleExecutable(b)), "#!/bin/sh\necho old\n");
}

TEST_F(BundleTest, LeftoversBesideTheBundleAreRemoved) {
  const std::string b = Installed();
  std::filesystem::create_directories(Path("Vumo.app.old/Contents"));
  std::filesystem::create_directories(Path(".Vumo-update-1.0.1/Vumo.app"));
  std::filesystem::create_directories(Path(".Vumo-update-2.0.0"));
  std::filesystem::create_directories(Path("Other"));
  WriteAll(Path("notes.txt"), "mine");
  // The argument is the running executable, from which the bundle and its neighbours are found.
  // Staging folders of every version go, empty or not, while entries with unrelated names stay.
  CleanupUpdate(BundleExecutable(b));
  EXPECT_EQ(Names(), (std::set<std::string>{"Vumo.app", "Other", "notes.txt"}));
  // A program outside a bundle leaves everything alone.
  std::filesystem::create_directories(Path(".Vumo-update-3.0.0"));
  CleanupUpdate(Path("Other/vumo"));
  EXPECT_TRUE(Exists(Path(".Vumo-update-3.0.0")));
}

// One recorded launch. Tests compare these with the expected program and arguments in place of
// starting a process.
struct Launched {
  std::string program;
  std::vector<std::string> args;
};

TEST_F(BundleTest, ApplyStagesAndStartsTheStagedProgram) {
  const std::string b = Installed();
  const std::string a = Archive(GoodBundle());
  BundleSystem fs;
  std::vector<Launched> calls;
  Launcher record = [&](const std::string& p, const std::vector<std::string>& args) {
    calls.push_back({p, args});
    return Ok();
  };
  // The recorder reports success without running anything, so this call ends with the update
  // staged and the old bundle still installed.
  ASSERT_TRUE(ApplyUpdate(BundleExecutable(b), a, "1.2.3", nullptr, fs, record).ok());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, Path(".Vumo-update-1.2.3/Vumo.app/Contents/MacOS/vumo"));
  // The staged program is told which bundle to replace and which process to wait for, here the
  // test's own pid, as the caller is the program being replaced.
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"--finish-update=" + b, "--update-pid=" + std::to_string(::getpid())}));

  // A program that cannot start takes its staging folder with it.
  Launcher refuse = [](const std::string&, const std::vector<std::string>&) -> Status {
    return Error("launch_failed");
  };
  // A version of its own gives this call its own staging folder, so the check below cannot be
  // confused by the 1.2.3 folder of the first call.
  Status st = ApplyUpdate(BundleExecutable(b), a, "1.2.4", nullptr, fs, refuse);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "launch_failed");
  EXPECT_FALSE(Exists(Path(".Vumo-update-1.2.4")));

  // Uses the recording launcher again: the count staying at 1 shows that the refusal came before
  // any launch.
  Status bare = ApplyUpdate(Path("vumo"), a, "1.2.5", nullptr, fs, record);
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().code(), "update_mac_not_bundle");
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(BundleTest, FinishSwapsAndRelaunchesMarkingAFailure) {
  // A relaunch is expected in every row, whether or not the swap worked, so the user is never left
  // without a running program. The result is good only when both swap and relaunch succeed.
  struct Case {
    const char* what;
    std::set<int> fail_renames;
    bool from_bundle;  // the finishing program runs from the staged bundle
    bool launch_ok;
    bool swapped;
  } cases[] = {
      {"a good swap", {}, true, true, true},
      {"a swap that fails halfway", {2}, true, true, false},
      {"a finishing program outside a bundle", {}, false, true, false},
      {"a relaunch that cannot start", {}, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FailingSystem fs;
    std::string b;
    const std::string staged = StagedFresh("Vumo.app", fs, b);
    ASSERT_FALSE(staged.empty());
    fs.fail_renames = c.fail_renames;
    auto sink = std::make_shared<applog::MemorySink>();
    auto log = std::make_shared<applog::Logger>(sink, applog::Level::kInfo);
    std::vector<Launched> calls;
    FinishOptions o;
    o.fs = &fs;
    // Records first and fails afterwards, so the last row still counts one attempt.
    o.launch = [&](const std::string& p, const std::vector<std::string>& args) -> Status {
      calls.push_back({p, args});
      if (!c.launch_ok) return Error("launch_failed");
      return Ok();
    };
    // From a program outside a bundle no staged bundle can be derived, so the swap cannot happen
    // and the old program is started again.
    const std::string own = c.from_bundle ? BundleExecutable(staged) : Path("vumo");
    Status st = FinishUpdate(own, b, 0, log, o);
    // This check can fail with a good status too, so the message reads error() only when there is
    // one.
    EXPECT_EQ(st.ok(), c.swapped && c.launch_ok) << (st.ok() ? "" : st.error().text());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, BundleExecutable(b));
    if (c.swapped) {
      EXPECT_EQ(calls[0].args, std::vector<std::string>{"--background"});
      EXPECT_EQ(ReadAll(BundleExecutable(b)), "#!/bin/sh\necho new\n");
    } else {
      // The extra flag lets the old program know that it was restarted after a failed update. In
      // the {2} row the third rename has restored it by then.
      EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--background", "--update-failed"}));
      EXPECT_EQ(ReadAll(BundleExecutable(b)), "#!/bin/sh\necho old\n");
      EXPECT_TRUE(sink->Has({"failed to replace app bundle", b}));
    }
    if (!c.launch_ok) {
      EXPECT_NE(st.error().text().find("launch_failed"), std::string::npos);
    }
  }
}

TEST_F(BundleTest, FinishWaitsForTheOldProcess) {
  const std::string b = Installed();
  BundleSystem fs;
  FinishOptions o;
  o.fs = &fs;
  o.launch = [](const std::string&, const std::vector<std::string>&) { return Ok(); };

  // A process that exits after a while: the swap comes after its end.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips the exit handlers and buffered output it inherited
  // from the test process.
  if (child == 0) {
    ::usleep(300 * 1000);
    ::_exit(0);
  }
  // An ended child keeps its pid as a zombie until it is waited for. The thread reaps it while
  // FinishUpdate blocks this one, so that the pid really disappears; the flag is atomic because
  // both threads use it.
  std::atomic<bool> ended{false};
  std::thread reaper([&] {
    int status = 0;
    ::waitpid(child, &status, 0);
    ended = true;
  });
  auto staged = StageBundle(Archive(GoodBundle()), b, "1.2.3", fs);
  ASSERT_TRUE(staged.ok());
  bool ended_before = false;
  o.launch = [&](const std::string&, const std::vector<std::string>&) {
    // Sampled at the relaunch, after the swap, and compared only once the thread is joined.
    ended_before = ended.load();
    return Ok();
  };
  ASSERT_TRUE(FinishUpdate(BundleExecutable(*staged), b, child, nullptr, o).ok());
  reaper.join();
  EXPECT_TRUE(ended_before);

  // One that never exits (this one) is waited for only as long as allowed.
  staged = StageBundle(Archive(GoodBundle()), b, "1.2.4", fs);
  ASSERT_TRUE(staged.ok());
  // The test process outlives the call, so the full 300 ms must pass, with a look about every 20
  // ms. Running out of time is not an error: the swap goes ahead and the result is good.
  o.wait = std::chrono::milliseconds(300);
  o.poll = std::chrono::milliseconds(20);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(FinishUpdate(BundleExecutable(*staged), b, ::getpid(), nullptr, o).ok());
  // Only the lower bound is checked, since a busy machine may take longer. The steady clock is not
  // disturbed by changes of the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(ReadAll(BundleExecutable(b)), "#!/bin/sh\necho new\n");
}

}  // namespace
}  // namespace vumo::install
