/*
 * Drives the Linux desktop layer with shell scripts in a temporary folder that is its entire
 * search path, and the recording double with plain files in the same folder, so nothing appears on
 * a real desktop. A script saves its arguments, prints a prepared answer and exits with a chosen
 * code; tests compare what the layer passed and what it made of the answer. Choosers and wmctrl
 * are waited for, so their arguments can be read at once, whereas openers, browsers and
 * notifications may still be running when the call returns and are polled for. Saved arguments
 * outlive a call and have to be removed before a later one is checked for.
 */
#include "desktop/desktop.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vumo::desktop {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// Arguments a fake tool wrote, one per NUL-terminated entry.
std::vector<std::string> ArgsIn(const std::string& path) {
  // Only a NUL ends an entry, so spaces and line feeds stay inside an argument: "a", NUL, "b c",
  // NUL gives "a" and "b c". A last piece without its NUL is dropped, and a missing file gives no
  // entries.
  std::vector<std::string> out;
  std::string all = ReadAll(path), cur;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vumo-desktop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    bin_ = dir_ + "/bin";
    fs::create_directories(bin_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A fake tool that writes its arguments to <dir>/<name>.args, prints
  // `out` and exits with `rc`.
  void FakeTool(const std::string& name, const std::string& out, int rc) {
    const std::string path = bin_ + "/" + name;
    // The answer is kept in a file that the script prints, so its text needs no shell quoting.
    WriteFile(dir_ + "/" + name + ".out", out);
    // The arguments are written under a temporary name and then renamed, so whoever waits for the
    // final name never sees half a list. Each run replaces the list of the run before.
    WriteFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + dir_ + "/" + name +
                        ".args.tmp'\nmv '" + dir_ + "/" + name + ".args.tmp' '" + dir_ + "/" + name +
                        ".args'\ncat '" + dir_ + "/" + name + ".out'\nexit " + std::to_string(rc) + "\n");
    ::chmod(path.c_str(), 0755);
  }
  std::vector<std::string> ArgsOf(const std::string& name) { return ArgsIn(dir_ + "/" + name + ".args"); }
  // For tools started without waiting.
  std::vector<std::string> AwaitArgs(const std::string& name) {
    const std::string p = dir_ + "/" + name + ".args";
    // Up to 600 waits of 50 ms, 30 seconds in all. After that the missing file reads as no
    // arguments and the caller's comparison fails instead of hanging.
    for (int i = 0; i < 600 && !fs::exists(p); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ArgsIn(p);
  }
  // A graphical session is claimed or denied by the argument, whatever the environment of the test
  // run says.
  std::shared_ptr<Desktop> Linux(bool graphical = true) { return NewLinuxDesktop({bin_, graphical}); }

  std::string dir_;
  std::string bin_;
};

TEST_F(DesktopTest, ZenityChoosersPassThePromptAndSplitTheAnswer) {
  // Quotes, a backslash, spaces and a non-ASCII letter must arrive unchanged within one argument.
  const std::string prompt = "Choisir \"les\" fichiers \\ à envoyer";
  // In "several" the carriage return and outer spaces are trimmed and the blank line is dropped,
  // but the space inside "two words" stays. Exit code 1 is a cancelled chooser, a success without
  // paths; 5 is an error.
  struct Case {
    const char* name;
    std::string out;
    int rc;
    bool ok;
    std::vector<std::string> paths;
  } cases[] = {
      {"several", "/a/one\r\n\n  /b/two words  \n", 0, true, {"/a/one", "/b/two words"}},
      {"one", "/a/one\n", 0, true, {"/a/one"}},
      {"cancelled", "", 1, true, {}},
      {"broken", "", 5, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTool("zenity", c.out, c.rc);
    auto got = Linux()->PickFiles(prompt);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.paths);
    } else {
      EXPECT_EQ(got.error().code(), "picker_unavailable");
    }
    EXPECT_EQ(ArgsOf("zenity"), (std::vector<std::string>{"--file-selection", "--title=" + prompt,
                                                          "--multiple", "--separator=\n"}));
  }
  // Two lines are printed even when a single folder is asked for: PickFolder keeps the first,
  // PickFolders returns both.
  FakeTool("zenity", "/d/one\n/d/two\n", 0);
  auto folder = Linux()->PickFolder("Dossier à partager");
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, "/d/one");
  EXPECT_EQ(ArgsOf("zenity"),
            (std::vector<std::string>{"--file-selection", "--title=Dossier à partager", "--directory"}));
  auto folders = Linux()->PickFolders("p");
  ASSERT_TRUE(folders.ok());
  EXPECT_EQ(*folders, (std::vector<std::string>{"/d/one", "/d/two"}));
}

TEST_F(DesktopTest, KdialogWhenNoZenityAndUnavailableWithoutEither) {
  auto none = Linux()->PickFiles("p");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code(), "picker_unavailable");

  FakeTool("kdialog", "/k/file\n", 0);
  auto got = Linux()->PickFiles("p");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::vector<std::string>{"/k/file"});
  auto args = ArgsOf("kdialog");
  // Checked first because the range below reaches five elements in. The start folder that follows
  // them comes from HOME and differs between machines, so it is not compared.
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(
      (std::vector<std::string>(args.begin(), args.begin() + 5)),
      (std::vector<std::string>{"--title", "p", "--getopenfilename", "--multiple", "--separate-output"}));

  FakeTool("kdialog", "", 1);
  // A cancelled single choice is a success holding an empty string; callers tell it from a failure
  // by ok().
  auto cancelled = Linux()->PickFolder("p");
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*cancelled, "");

  // Without a graphical session nothing is run.
  fs::remove(dir_ + "/kdialog.args");
  // kdialog is still in the folder, so only the missing session can cause this error.
  auto headless = Linux(false)->PickFolder("p");
  ASSERT_FALSE(headless.ok());
  EXPECT_EQ(headless.error().code(), "picker_unavailable");
  EXPECT_FALSE(fs::exists(dir_ + "/kdialog.args"));
}

TEST_F(DesktopTest, OpenRevealAndNotifyStartTheirTools) {
  // One object serves the whole test: tools are looked up again at each call, so those added later
  // are found.
  auto d = Linux();
  EXPECT_EQ(d->OpenURL("http://x/").error().code(), "open_failed");  // no xdg-open yet
  FakeTool("xdg-open", "", 0);
  ASSERT_TRUE(d->OpenURL("https://example.org/a b").ok());
  EXPECT_EQ(AwaitArgs("xdg-open"), std::vector<std::string>{"https://example.org/a b"});
  // Without this the wait below would return at once with the arguments of the previous call.
  fs::remove(dir_ + "/xdg-open.args");
  // No item can be selected through xdg-open, so the folder holding the report is what it
  // receives.
  ASSERT_TRUE(d->Reveal("/srv/files/report.pdf").ok());
  EXPECT_EQ(AwaitArgs("xdg-open"), std::vector<std::string>{"/srv/files"});

  FakeTool("notify-send", "", 0);
  ASSERT_TRUE(d->Notify("-title", "body").ok());
  EXPECT_EQ(AwaitArgs("notify-send"), (std::vector<std::string>{"--", "-title", "body"}));
}

// An opener that gives up at once, or no graphical session at all, is a
// failure the caller can tell the user about.
TEST_F(DesktopTest, OpeningFailsWithoutADisplayOrWhenTheOpenerGivesUp) {
  // The script ends with a failure at once, well within the time an opener is watched after its
  // start.
  FakeTool("xdg-open", "", 3);
  EXPECT_EQ(Linux()->OpenURL("http://h/").error().code(), "open_failed");
  FakeTool("chromium", "", 1);
  EXPECT_EQ(Linux()->OpenAppWindow("http://h/", dir_ + "/w1").error().code(), "open_failed");

  // Both tools would now succeed, which leaves the missing session as the reason for the failures
  // below. chromium has to be there because the browser lookup comes first and would otherwise
  // give "no_app_browser".
  FakeTool("xdg-open", "", 0);
  FakeTool("chromium", "", 0);
  fs::remove(dir_ + "/xdg-open.args");
  fs::remove(dir_ + "/chromium.args");
  EXPECT_EQ(Linux(false)->OpenURL("http://h/").error().code(), "open_failed");
  EXPECT_EQ(Linux(false)->OpenAppWindow("http://h/", dir_ + "/w2").error().code(), "open_failed");
  EXPECT_FALSE(fs::exists(dir_ + "/xdg-open.args"));
  EXPECT_FALSE(fs::exists(dir_ + "/chromium.args"));
}

TEST_F(DesktopTest, AppWindowSizesOnlyAFreshProfile) {
  const std::string profile = dir_ + "/root/window";
  auto d = Linux();
  // This fails before the profile folder is made, so the next call still finds the profile fresh.
  EXPECT_EQ(d->OpenAppWindow("http://127.0.0.1:1/", profile).error().code(), "no_app_browser");
  FakeTool("chromium", "", 0);
  FakeTool("brave-browser", "", 0);  // later in the order: never chosen
  ASSERT_TRUE(d->OpenAppWindow("http://127.0.0.1:1/?t=c", profile).ok());
  EXPECT_EQ(
      AwaitArgs("chromium"),
      (std::vector<std::string>{"--app=http://127.0.0.1:1/?t=c", "--user-data-dir=" + profile,
                                "--no-first-run", "--no-default-browser-check", "--window-size=1100,760"}));
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  // The mode is set explicitly after the folder is made, so it does not depend on the umask.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove(dir_ + "/chromium.args");
  ASSERT_TRUE(d->OpenAppWindow("http://127.0.0.1:1/", profile).ok());
  // The folder now exists, which alone makes the profile no longer fresh: the four fixed arguments
  // remain and the window size is left out.
  EXPECT_EQ(AwaitArgs("chromium").size(), 4u);
  EXPECT_FALSE(fs::exists(dir_ + "/brave-browser.args"));
}

TEST_F(DesktopTest, LockedBrowserPIDReadsTheSingletonLock) {
  const std::string profile = dir_ + "/profile";
  fs::create_directories(profile);
  const std::string own = std::to_string(::getpid());
  // Each target breaks one rule: no dash, no digits, an id that is not positive, characters after
  // the digits. The last one fits an int but lies above the highest process id Linux hands out, so
  // the check for a running process rejects it.
  struct Case {
    const char* target;  // nullptr: no link
    int want;
  } cases[] = {
      {nullptr, 0},  {"host", 0},    {"host-abc", 0},
      {"host-0", 0}, {"host-5x", 0}, {"host-2147483646", 0},  // no such process
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target ? c.target : "(none)");
    // Removes the link itself, not its target; creating a link over an existing one would throw.
    fs::remove(profile + "/SingletonLock");
    if (c.target) fs::create_symlink(c.target, profile + "/SingletonLock");
    EXPECT_EQ(LockedBrowserPID(profile), c.want);
  }
  fs::remove(profile + "/SingletonLock");
  // The host name has a dash of its own, so the id must be taken after the last one. This test's
  // own process is sure to be running.
  fs::create_symlink("my-host.local-" + own, profile + "/SingletonLock");
  EXPECT_EQ(LockedBrowserPID(profile), ::getpid());
}

TEST_F(DesktopTest, RaiseActivatesTheProfileProcessWindow) {
  const std::string profile = dir_ + "/profile";
  fs::create_directories(profile);
  const std::string own = std::to_string(::getpid());
  // The first window belongs to process 1 and must be passed over; the second carries this
  // process's id.
  FakeTool("wmctrl", "0x01 0 1 host other\n0x02 0 " + own + " host Vumo\n", 0);
  // A lock naming no live process: wmctrl is never run.
  fs::create_symlink("host-x", profile + "/SingletonLock");
  EXPECT_FALSE(Linux()->RaiseAppWindow(profile));
  EXPECT_FALSE(fs::exists(dir_ + "/wmctrl.args"));
  fs::remove(profile + "/SingletonLock");
  fs::create_symlink("host-" + own, profile + "/SingletonLock");
  EXPECT_TRUE(Linux()->RaiseAppWindow(profile));
  // wmctrl ran twice, first to list the windows, but only the arguments of the last run are kept.
  EXPECT_EQ(ArgsOf("wmctrl"), (std::vector<std::string>{"-i", "-a", "0x02"}));
  // No window of that process.
  FakeTool("wmctrl", "0x01 0 1 host other\n", 0);
  EXPECT_FALSE(Linux()->RaiseAppWindow(profile));
}

TEST_F(DesktopTest, RecordingDoubleRecordsAndAnswersFromItsQueue) {
  const std::string record = dir_ + "/record";
  const std::string picks = dir_ + "/picks";
  // One line for each of the first four choosers: two paths, an empty line for a cancelled one,
  // one that cannot be shown, and two paths of which PickFolder keeps "/one". The fifth chooser
  // finds the queue used up.
  WriteFile(picks, "/a\t/b\n\nunavailable\n/one\t/two\n");
  auto d = NewRecordingDesktop({record, picks, false});
  auto files = d->PickFiles("Choisir");
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(*files, (std::vector<std::string>{"/a", "/b"}));
  auto cancelled = d->PickFolders("Dossiers");
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled->empty());
  EXPECT_EQ(d->PickFolder("x").error().code(), "picker_unavailable");
  auto one = d->PickFolder("Dossier");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, "/one");
  EXPECT_EQ(d->PickFiles("empty queue").error().code(), "picker_unavailable");
  EXPECT_TRUE(d->OpenURL("http://h/").ok());
  EXPECT_TRUE(d->Reveal("/r/f").ok());
  EXPECT_TRUE(d->Notify("T", "B").ok());
  // Without a browser no app window opens and none is raised.
  EXPECT_EQ(d->OpenAppWindow("http://h/", "/p").error().code(), "no_app_browser");
  EXPECT_FALSE(d->RaiseAppWindow("/p"));
  // Choosers that failed are in the record too, since the line is appended before an answer is
  // looked up. The app window calls are not: without a browser they return before recording.
  EXPECT_EQ(ReadAll(record),
            "pick-files Choisir\npick-folders Dossiers\npick-folder x\npick-folder Dossier\npick-files empty "
            "queue\n"
            "open http://h/\nreveal /r/f\nnotify T\tB\n");

  fs::remove(record);
  auto b = NewRecordingDesktop({record, "", true});
  EXPECT_FALSE(b->RaiseAppWindow("/p"));  // nothing opened yet
  EXPECT_TRUE(b->OpenAppWindow("http://h/?t=1", "/p").ok());
  EXPECT_TRUE(b->RaiseAppWindow("/p"));
  // Only the exact profile that was opened can be raised, and a refused raise leaves no line in
  // the record.
  EXPECT_FALSE(b->RaiseAppWindow("/other"));
  EXPECT_EQ(ReadAll(record), "app-window http://h/?t=1\t/p\nraise /p\n");
}

TEST_F(DesktopTest, SystemFollowsTheEnvironment) {
  const std::string record = dir_ + "/record";
  ::setenv(kRecordEnv, record.c_str(), 1);
  // The environment is read again at each System() call, so the variable set just above is enough
  // to get the double.
  ASSERT_TRUE(System()->OpenURL("http://h/").ok());
  ::unsetenv(kRecordEnv);
  EXPECT_EQ(ReadAll(record), "open http://h/\n");
}

}  // namespace
}  // namespace vumo::desktop
