#include "runtime/process/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vumo::runtime::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vumo-process-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (int pid : leftovers_) (void)::kill(pid, SIGKILL);
    fs::remove_all(dir_);
  }

  // A shell command line as one child: the shell is the program here, by
  // the test's choice.
  static Command Sh(std::string script, std::vector<std::string> args = {}) {
    Command c;
    c.program = "/bin/sh";
    c.args = {"-c", std::move(script), "sh"};
    c.args.insert(c.args.end(), args.begin(), args.end());
    return c;
  }

  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // Whether the process is gone (or a zombie nobody has reaped yet).
  static bool Gone(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return true;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
  }
  static bool WaitGone(int pid) {
    for (int i = 0; i < 1000; ++i) {
      if (Gone(pid)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string dir_;
  std::vector<int> leftovers_;
};

TEST_F(ProcessTest, ArgumentsReachTheChildAsTheyAreAndItsStatusComesBack) {
  std::string out;
  Command c = Sh("printf '%s|' \"$@\"; echo >&2 complaint; exit 7", {"a b", "$(touch x); rm", "", "*"});
  c.out = CappedString(out, 1024);
  auto r = process::Run(c);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(out, "a b|$(touch x); rm||*|");
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->err, "complaint\n");
  EXPECT_FALSE(fs::exists("x"));
}

TEST_F(ProcessTest, TheChildHasOnlyItsStreamsAndTheGivenDescriptor) {
  // Descriptors of this process the child must not see, one of them without
  // close-on-exec as a plain socket of the page would be.
  const int open_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(open_fd, 0);
  const std::string file = Write("video", "frame bytes");
  const int given = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(given, 0);
  struct Case {
    int fd3;
    std::string want;
  } cases[] = {{-1, "0\n1\n2\n"}, {given, "0\n1\n2\n3\n"}};
  for (const Case& k : cases) {
    // ls lists the shell's descriptors, not its own (";" keeps the shell
    // from becoming ls).
    std::string out;
    Command c = Sh("ls /proc/$$/fd; true");
    c.fd3 = k.fd3;
    c.out = CappedString(out, 1024);
    auto r = process::Run(c);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(out, k.want);
  }
  std::string out;
  Command c = Sh("cat /dev/fd/3");
  c.fd3 = given;
  c.out = CappedString(out, 1024);
  ASSERT_TRUE(process::Run(c).ok());
  EXPECT_EQ(out, "frame bytes");
  // The caller's descriptor is still its own.
  char b;
  EXPECT_EQ(::pread(given, &b, 1, 0), 1);
  ::close(given);
  ::close(open_fd);
}

TEST_F(ProcessTest, StandardInputIsEmptyOrTheGivenBytes) {
  std::string out;
  Command c = Sh("wc -c");
  c.out = CappedString(out, 1024);
  ASSERT_TRUE(process::Run(c).ok());
  EXPECT_EQ(out, "0\n");

  // More than a pipe holds, read back while it is still being fed.
  Bytes input(3 << 20);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7);
  std::string echoed;
  Command cat;
  cat.program = "cat";
  cat.input = ByteView(input);
  cat.out = CappedString(echoed, 4 << 20);
  auto r = process::Run(cat);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->input_taken);
  EXPECT_EQ(echoed.size(), input.size());
  EXPECT_TRUE(std::equal(input.begin(), input.end(), reinterpret_cast<const std::uint8_t*>(echoed.data())));

  // A child that reads nothing does not take it, and does not end this one.
  Command deaf = Sh("exit 0");
  deaf.input = ByteView(input);
  auto d = process::Run(deaf);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_FALSE(d->input_taken);
}

TEST_F(ProcessTest, OutputPastTheSinkEndsTheRunAndErrorsAreCapped) {
  std::string out;
  Command flood;
  flood.program = "yes";
  flood.out = CappedString(out, 100'000);
  auto r = process::Run(flood);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "run_output_too_large");
  EXPECT_LE(out.size(), 100'000u);

  // Standard error past its cap is read and dropped: the child is never
  // stuck on it.
  Command loud = Sh("head -c 1000000 /dev/zero >&2; echo done");
  std::string said;
  loud.out = CappedString(said, 100);
  loud.err_limit = 1000;
  auto l = process::Run(loud);
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ(said, "done\n");
  EXPECT_EQ(l->err.size(), 1000u);
}

TEST_F(ProcessTest, AChildPastItsDeadlineIsKilledWithWhatItStarted) {
  std::string out;
  Command c = Sh("sleep 60 & echo $!; wait");
  c.out = CappedString(out, 100);
  c.timeout = 1s;
  auto r = process::Run(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "run_timeout");
  ASSERT_FALSE(out.empty());
  const int sleeper = std::stoi(out);
  leftovers_.push_back(sleeper);
  EXPECT_TRUE(WaitGone(sleeper));
}

TEST_F(ProcessTest, AChildThatEndsIsNotWaitedForPastItsEnd) {
  // What it leaves running keeps standard output open.
  std::string out;
  Command c = Sh("sleep 60 & echo $!");
  c.out = CappedString(out, 100);
  c.timeout = 30s;
  auto r = process::Run(c);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->exit_code, 0);
  leftovers_.push_back(std::stoi(out));
}

TEST_F(ProcessTest, ProgramsAreLookedUpAndMissingOnesFail) {
  const std::string bin = dir_ + "/bin";
  fs::create_directories(bin + "/folder-tool");
  Write("bin/tool", "#!/bin/sh\necho found \"$1\"\n", 0755);
  Write("bin/plain", "#!/bin/sh\necho no\n", 0644);
  EXPECT_EQ(LookPath("tool", "/nonexistent::" + bin), bin + "/tool");
  EXPECT_EQ(LookPath("plain", bin), "");
  EXPECT_EQ(LookPath("folder-tool", bin), "");
  EXPECT_EQ(LookPath("bin/tool", dir_), "");

  std::string out;
  Command c;
  c.program = "tool";
  c.search = bin;
  c.args = {"it"};
  c.out = CappedString(out, 100);
  ASSERT_TRUE(process::Run(c).ok());
  EXPECT_EQ(out, "found it\n");

  for (const std::string& program :
       {std::string("plain"), bin + "/plain", dir_ + "/missing", std::string()}) {
    Command m;
    m.program = program;
    m.search = bin;
    auto r = process::Run(m);
    ASSERT_FALSE(r.ok()) << program;
    EXPECT_EQ(r.error().code(), "run_failed") << program;
    auto st = Launch(m);
    ASSERT_FALSE(st.ok()) << program;
    EXPECT_EQ(st.error().code(), "launch_failed") << program;
  }
}

TEST_F(ProcessTest, ADetachedChildHasItsOwnSessionAndNoneOfOurDescriptors) {
  const int open_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(open_fd, 0);
  // "exec >" moves the shell's own standard output (a redirection of one
  // command would have the shell keep a copy of it aside).
  const std::string out = dir_ + "/launched";
  Command c =
      Sh("exec > " + out + ".tmp; cut -d' ' -f6 /proc/$$/stat; ls /proc/$$/fd; mv " + out + ".tmp " + out);
  ASSERT_TRUE(Launch(c).ok());
  std::string text;
  for (int i = 0; i < 1000 && text.empty(); ++i) {
    std::ifstream in(out);
    std::getline(in, text, '\0');
    if (text.empty()) std::this_thread::sleep_for(10ms);
  }
  std::istringstream in(text);
  std::string sid, fds;
  std::getline(in, sid);
  std::getline(in, fds, '\0');
  EXPECT_EQ(fds, "0\n1\n2\n");
  EXPECT_NE(sid, std::to_string(::getsid(0))) << text;
  ::close(open_fd);
}

}  // namespace
}  // namespace vumo::runtime::process
