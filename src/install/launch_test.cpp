#include "install/launch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vumo::install {
namespace {

std::string WaitForFile(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

TEST(DetachedLaunchTest, RunsDetachedInANewSession) {
  char tmpl[] = "/tmp/vumo-launch-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string out = std::string(tmpl) + "/out";
  // The child writes its pid, its session id and its arguments; a session
  // leader's session id is its own pid.
  std::string script =
      "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat) $1|$2\" > " + out + ".tmp && mv " + out + ".tmp " + out;
  ASSERT_TRUE(Launch("sh", {"-c", script, "sh", "one", "two words"}).ok());
  std::string line = WaitForFile(out);
  std::istringstream in(line);
  std::string pid, sid, rest;
  in >> pid >> sid;
  std::getline(in, rest);
  EXPECT_EQ(pid, sid) << line;
  EXPECT_NE(sid, std::to_string(::getsid(0)));
  EXPECT_EQ(rest, " one|two words");
  std::filesystem::remove_all(tmpl);
}

TEST(DetachedLaunchTest, MissingProgramFails) {
  auto st = Launch("/nonexistent/program", {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "launch_failed");
}

// An opener that gives up at once is a failure; one that ends well or is
// still running when the grace ends is not.
TEST(DetachedLaunchTest, CheckedLaunchReportsAnEarlyFailure) {
  using std::chrono::milliseconds;
  struct Case {
    const char* script;
    bool ok;
  } cases[] = {
      {"exit 3", false},
      {"kill -9 $$", false},
      {"exit 0", true},
      {"sleep 30", true},
  };
  for (const Case& c : cases) {
    auto st = LaunchChecked("sh", {"-c", c.script}, milliseconds(1500));
    EXPECT_EQ(st.ok(), c.ok) << c.script;
    if (!st.ok()) {
      EXPECT_EQ(st.error().code(), "launch_failed") << c.script;
    }
  }
}

}  // namespace
}  // namespace vumo::install
