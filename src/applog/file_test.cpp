/*
 * Runs the size-limited log writer and the logger built on it against real files, in a fresh
 * temporary directory for each test. The rotation tests drive rotator::Open and Write directly,
 * then compare the log and its ".1" backup on disk. The others open a logger on a root directory
 * and read back vumo.log or captured standard error. Because the level comes from an environment
 * variable that tests change, the fixture saves it beforehand and puts it back afterwards.
 */
#include "applog/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace vumo::applog {
namespace {

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the six X's in place with the name it made.
    char tmpl[] = "/tmp/vumo-log-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/vumo.log";
    backup_ = log_ + ".1";
    const char* v = std::getenv("VUMO_LOG_LEVEL");
    if (v) saved_level_ = v;
  }
  // The environment belongs to the whole process and outlives the fixture, so the level is put
  // back here. An empty saved_level_ means the variable was not set at the start, and it is then
  // removed rather than set to an empty string.
  void TearDown() override {
    if (saved_level_) {
      ::setenv("VUMO_LOG_LEVEL", saved_level_->c_str(), 1);
    } else {
      ::unsetenv("VUMO_LOG_LEVEL");
    }
    std::filesystem::remove_all(dir_);
  }
  // Reads the whole file as bytes. A file that cannot be opened gives an empty string, just as an
  // empty file does, so tests that care about the difference also ask whether the path exists.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Fill(const std::string& path, std::size_t n, char c) {
    // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
    // before the caller goes on.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(n, c);
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky,
    // so a stray special bit fails the comparison too.
    return st.st_mode & 07777;
  }

  std::string dir_, log_, backup_;
  std::optional<std::string> saved_level_;
};

TEST_F(LogFileTest, RotatesAtTheFiveMebibyteBoundary) {
  // The file starts 10 bytes short of the limit, so the boundary is only met if Open counts what
  // is already there.
  Fill(log_, kMaxLogBytes - 10, 'a');
  Fill(backup_, 3, 'o');  // an older backup, replaced by the rotation
  auto r = rotator::Open(log_);
  ASSERT_TRUE(r.ok()) << r.error().text();

  // Reaching exactly the limit does not rotate.
  auto n = (*r)->Write("0123456789");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(std::filesystem::file_size(log_), kMaxLogBytes);
  EXPECT_EQ(Read(backup_), "ooo");

  // One byte more does: the log becomes the only backup.
  ASSERT_TRUE((*r)->Write("x\n").ok());
  EXPECT_EQ(Read(log_), "x\n");
  EXPECT_EQ(std::filesystem::file_size(backup_), kMaxLogBytes);
  // The old backup is replaced, not shifted to a further suffix.
  EXPECT_FALSE(std::filesystem::exists(log_ + ".1.1"));
  EXPECT_EQ(Mode(log_), 0600u);

  // The count restarts with the new file.
  ASSERT_TRUE((*r)->Write(std::string(kMaxLogBytes - 2, 'b')).ok());
  // The 2 bytes of "x\n" plus kMaxLogBytes - 2 land exactly on the limit, so nothing has rotated
  // yet; the single byte that follows does it.
  EXPECT_EQ(std::filesystem::file_size(log_), kMaxLogBytes);
  ASSERT_TRUE((*r)->Write("y").ok());
  EXPECT_EQ(Read(log_), "y");
  EXPECT_EQ(Read(backup_), "x\n" + std::string(kMaxLogBytes - 2, 'b'));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2);
}

// With a limit of 100, a record of 150 bytes can never fit, so it must neither be split nor make
// an empty log rotate. The next 4 bytes find the file past its limit and move it to the backup.
TEST_F(LogFileTest, OversizedRecordGoesWholeIntoAnEmptyFile) {
  auto r = rotator::Open(log_, 100);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE((*r)->Write(std::string(150, 'z')).ok());
  EXPECT_EQ(std::filesystem::file_size(log_), 150u);
  EXPECT_FALSE(std::filesystem::exists(backup_));
  ASSERT_TRUE((*r)->Write("next").ok());
  EXPECT_EQ(Read(log_), "next");
  EXPECT_EQ(std::filesystem::file_size(backup_), 150u);
}

TEST_F(LogFileTest, FailedReopenLosesTheRecordKeepsTheBackupAndRetries) {
  std::atomic<bool> fail{false};
  // The opener passed in stands in for open(2): it returns a descriptor, or -1 with errno set.
  // Flipping `fail` breaks opening at a chosen moment while renames on the same path still work.
  auto r = rotator::Open(log_, 10, [&](const std::string& path) {
    if (fail) {
      errno = EMFILE;
      return -1;
    }
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  });
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE((*r)->Write("12345678").ok());
  fail = true;
  // 8 bytes plus 9 exceed the limit of 10, so the log is moved to the backup first and only then
  // does the reopen fail. That leaves no log file and nowhere to put this record.
  auto lost = (*r)->Write("lost-lost");
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().code(), "io_error");
  EXPECT_EQ(Read(backup_), "12345678");
  EXPECT_FALSE(std::filesystem::exists(log_));
  EXPECT_FALSE((*r)->Write("still lost").ok());
  fail = false;
  ASSERT_TRUE((*r)->Write("back").ok());
  EXPECT_EQ(Read(log_), "back");
  EXPECT_EQ(Read(backup_), "12345678");  // not rotated away by the retry
}

TEST_F(LogFileTest, OpenMakesAPrivateRootAndFile) {
  // A fixed umask makes the expected modes independent of the environment the tests run in. It is
  // process-wide, so it is restored before the first assertion that could leave the test.
  mode_t old = ::umask(022);
  ::unsetenv("VUMO_LOG_LEVEL");
  std::string root = dir_ + "/a/b";
  auto logger = Open(root);
  ::umask(old);
  ASSERT_TRUE(logger);
  EXPECT_EQ(logger->level(), Level::kInfo);
  logger->Info("vumo starting", {{"version", "1.0.37"}});
  logger->Debug("hidden");
  std::string text = Read(root + "/vumo.log");
  // The search text starts at the space before "level", which skips the time field that differs on
  // each run.
  EXPECT_NE(text.find(" level=INFO msg=\"vumo starting\" version=1.0.37\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_EQ(Mode(dir_ + "/a"), 0700u);
  EXPECT_EQ(Mode(root), 0700u);
  EXPECT_EQ(Mode(root + "/vumo.log"), 0600u);

  // A second logger on the same root appends.
  Open(root)->Warn("second");
  text = Read(root + "/vumo.log");
  EXPECT_NE(text.find("vumo starting"), std::string::npos);
  EXPECT_NE(text.find("msg=second"), std::string::npos);
}

// The match ignores case but takes the whole value: "DeBuG" gives debug, while "debug " with its
// trailing space falls back to info. A null pointer stands for an unset variable.
TEST_F(LogFileTest, LevelFromEnvironment) {
  struct Case {
    const char* value;
    Level want;
  } cases[] = {{"debug", Level::kDebug},  {"DEBUG", Level::kDebug}, {"DeBuG", Level::kDebug},
               {"verbose", Level::kInfo}, {"", Level::kInfo},       {"debug ", Level::kInfo},
               {nullptr, Level::kInfo}};
  for (const auto& c : cases) EXPECT_EQ(LevelFromEnv(c.value), c.want) << (c.value ? c.value : "unset");

  ::setenv("VUMO_LOG_LEVEL", "DEBUG", 1);
  // Each Open reads the environment again, and both loggers append to the same file, so one read
  // afterwards shows which of the two records got through.
  Open(dir_)->Debug("shown");
  ::setenv("VUMO_LOG_LEVEL", "verbose", 1);
  Open(dir_)->Debug("not shown");
  std::string text = Read(log_);
  EXPECT_NE(text.find("level=DEBUG msg=shown"), std::string::npos) << text;
  EXPECT_EQ(text.find("not shown"), std::string::npos);
}

// A regular file sits where the root directory should be, so no log can be created under it. Open
// must still return a working logger, and must leave that file as it was.
TEST_F(LogFileTest, UnusableRootFallsBackToStandardError) {
  std::string root = dir_ + "/file";
  Fill(root, 1, 'x');
  auto logger = Open(root);
  ASSERT_TRUE(logger);
  ::testing::internal::CaptureStderr();
  logger->Error("vumo stopped", {{"error", "boom"}});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("level=ERROR msg=\"vumo stopped\" error=boom\n"), std::string::npos) << err;
  EXPECT_EQ(Read(root), "x");
}

TEST_F(LogFileTest, ConcurrentRecordsNeverInterleave) {
  // Each record is 48 to 50 bytes, 39560 bytes in all, so a limit of 4096 forces many rotations
  // while the threads write. Older records are replaced along with the backup, which is why the
  // checks below look at the shape of the lines and not at their total.
  auto r = rotator::Open(log_, 4096);
  ASSERT_TRUE(r.ok());
  std::shared_ptr<rotator> shared(std::move(*r));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads run. The
    // references to the rest hold because the threads are joined before the scope ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string line = "t" + std::to_string(t) + "-" + std::to_string(i) + std::string(40, '.') + "end\n";
        EXPECT_TRUE(shared->Write(line).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& path : {log_, backup_}) {
    std::istringstream in(Read(path));
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
      ++lines;
      EXPECT_EQ(line.front(), 't') << line;
      EXPECT_TRUE(line.ends_with(std::string(40, '.') + "end")) << line;
    }
    EXPECT_GT(lines, 0) << path;
    EXPECT_LE(std::filesystem::file_size(path), 4096u) << path;
  }
}

}  // namespace
}  // namespace vumo::applog
