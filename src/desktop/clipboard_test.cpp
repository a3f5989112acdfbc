/*
 * Runs the clipboard writer against small shell scripts that play the clipboard tools, in a
 * temporary folder that serves as its entire search path. Each script leaves its command line, its
 * standard input and its open descriptors in files there, which a test reads once the write has
 * returned. Command lines pile up in one shared log, so a test that checks several writes removes
 * that log in between, while the other files are overwritten by each run.
 */
#include "desktop/clipboard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vumo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that is not there reads as an empty string, so a tool that never ran shows up as a failed
// comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Stand-ins of the clipboard tools in a folder of their own: each records
// its name and arguments, one line per run, and what it got on standard
// input.
class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vumo-clip-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/bin");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Tool(const std::string& name, const std::string& tail = "exit 0") {
    const std::string path = dir_ + "/bin/" + name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is run. The tail comes last: a tool told to fail or hang has by then logged its call and
    // read all its input.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "echo \"" << name << " $*\" >> '" << dir_ << "/calls'\n"
                        << "cat > '" << dir_ << "/" << name << ".in'\n"
                        << "ls /proc/self/fd > '" << dir_ << "/" << name << ".fds'\n"
                        << tail << "\n";
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  // With only this folder to search, tools installed on the machine cannot be reached.
  std::shared_ptr<ClipboardWriter> Writer(bool wayland = false, std::chrono::milliseconds timeout = 10s) {
    return NewClipboardWriter({dir_ + "/bin", wayland, timeout});
  }
  std::string Calls() { return ReadFile(dir_ + "/calls"); }
  std::string Got(const std::string& tool) { return ReadFile(dir_ + "/" + tool + ".in"); }
  static ByteView View(const std::string& s) { return AsBytes(s); }

  std::string dir_;
};

TEST_F(ClipboardTest, ToolsInOrderWithTheItemOnStandardInput) {
  Tool("wl-copy");
  Tool("xclip");
  Tool("xsel");
  const std::string text = "caf\xC3\xA9 \xE2\x82\xAC\n line two";
  struct Case {
    bool wayland;
    std::string kind, mime;
    std::string call;
  };
  // All three tools are present in each case, so a log of exactly one line also shows that no
  // further tool runs after a success. The log line is the name, a space and the arguments;
  // without arguments the space stays, hence "wl-copy " before the line end.
  const Case cases[] = {
      {true, "text", "", "wl-copy \n"},
      {false, "text", "", "xclip -selection clipboard\n"},
      {false, "url", "", "xclip -selection clipboard\n"},
      {true, "image", "image/png", "wl-copy --type image/png\n"},
      {false, "image", "image/jpeg", "xclip -selection clipboard -t image/jpeg\n"},
  };
  for (const Case& c : cases) {
    fs::remove(dir_ + "/calls");
    Status st = Writer(c.wayland)->Write(c.kind, c.mime, View(text));
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(Calls(), c.call) << c.kind << " " << c.wayland;
    EXPECT_EQ(Got(c.call.substr(0, c.call.find(' '))), text);
  }
}

TEST_F(ClipboardTest, AToolThatFailsLeavesItToTheNext) {
  Tool("xclip", "exit 1");
  Tool("xsel");
  // xclip has already read the item when it fails, so xsel must be given it again from the start.
  Status st = Writer()->Write("text", "", View("hello"));
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(Calls(), "xclip -selection clipboard\nxsel --clipboard --input\n");
  EXPECT_EQ(Got("xsel"), "hello");
  // xsel holds no pictures: with xclip failing no tool takes one.
  fs::remove(dir_ + "/calls");
  Status image = Writer()->Write("image", "image/png", View("\x89PNG"));
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error().code(), "clipboard_tool_missing");
  EXPECT_EQ(Calls(), "xclip -selection clipboard -t image/png\n");
}

TEST_F(ClipboardTest, NoToolAndPictureTypesNoToolTakes) {
  Status none = Writer()->Write("text", "", View("hello"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code(), "clipboard_tool_missing");
  Tool("xclip");
  // wl-copy only under Wayland.
  Tool("wl-copy", "exit 1");
  ASSERT_TRUE(Writer(false)->Write("text", "", View("x")).ok());
  EXPECT_EQ(Calls(), "xclip -selection clipboard\n");
  // xclip is installed and would succeed, so the refusal comes from the type alone, an empty one
  // included.
  for (const char* mime : {"image/gif", "image/webp", "image/bmp", ""}) {
    fs::remove(dir_ + "/calls");
    Status st = Writer()->Write("image", mime, View("GIF89a"));
    ASSERT_FALSE(st.ok()) << mime;
    EXPECT_EQ(st.error().code(), "clipboard_image_unsupported") << mime;
    EXPECT_FALSE(fs::exists(dir_ + "/calls")) << "no tool is run for " << mime;
  }
}

TEST_F(ClipboardTest, AToolThatHangsIsKilledAndOneThatStopsReadingFails) {
  // With exec the sleep takes over the shell's process, so killing that process ends the sleep
  // too.
  Tool("xclip", "exec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  Status st = Writer(false, 300ms)->Write("text", "", View("hello"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "clipboard_tool_missing");
  EXPECT_NE(st.error().detail().find("tool_timeout"), std::string::npos) << st.error().detail();
  // Below the 30 seconds of the sleep, so a write that waited for it would fail here, yet far
  // above the 300 ms time-out to allow for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  // Ends well without taking a large item: a part of it is no success.
  const std::string path = dir_ + "/bin/xclip";
  // Rewriting the existing file keeps its execute permission, so no second chmod is needed.
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  // 8 MiB is far more than the 64 KiB a Linux pipe buffers by default; a short item could sit
  // there unread and look as if it had been taken.
  const std::string big(8 << 20, 'x');
  // Called directly because the writer would report this failure as "clipboard_tool_missing".
  Status part = RunWithInput(path, {}, View(big), 10s);
  ASSERT_FALSE(part.ok());
  EXPECT_EQ(part.error().code(), "tool_failed");
}

TEST_F(ClipboardTest, NoOtherDescriptorReachesTheTool) {
  Tool("xclip");
  // Neither close-on-exec nor not: nothing beyond the three standard ones.
  const int plain = ::open("/dev/null", O_RDONLY);
  const int cloexec = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(plain, 0);
  ASSERT_GE(cloexec, 0);
  // The copy made by dup2 is never close-on-exec, while dup3 sets the flag on 43. Fixed high
  // numbers make a leaked one easy to recognise in the listing.
  ASSERT_EQ(::dup2(plain, 42), 42);
  ASSERT_EQ(::dup3(cloexec, 43, O_CLOEXEC), 43);
  ASSERT_TRUE(Writer()->Write("text", "", View("x")).ok());
  for (int fd : {42, 43, plain, cloexec}) ::close(fd);
  std::istringstream fds(ReadFile(dir_ + "/xclip.fds"));
  std::vector<std::string> seen;
  for (std::string fd; fds >> fd;) seen.push_back(fd);
  // ls itself holds the folder it lists, as its first free descriptor.
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "3"}));
}

}  // namespace
}  // namespace vumo::desktop
