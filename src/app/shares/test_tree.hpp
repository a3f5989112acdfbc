#pragma once
// A share folder on disk for the search and index tests: files, folders,
// links and pipes made by share-relative path, times set by hand, and a
// clock the test moves (and can hook, to change the tree at a chosen
// moment of a walk or a scan).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/common/test_tempdir.hpp"
#include "app/core/services.hpp"
#include "app/shares/search.hpp"

namespace vumo::app::shares::testing {

// Unix nanoseconds of the test's own, safe to read from several threads.
// Each reading counts; a hook may run at a chosen reading.
class testClock {
 public:
  explicit testClock(std::int64_t start) : now_(start) {}
  std::int64_t operator()() {
    const std::int64_t n = ++readings_;
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      if (n == hook_at_) hook = std::move(hook_);
    }
    if (hook) hook();
    return now_.load();
  }
  void Set(std::int64_t t) { now_.store(t); }
  void Advance(std::int64_t d) { now_ += d; }
  std::int64_t readings() const { return readings_.load(); }
  // Runs fn at the nth reading from now on (1 is the next one).
  void At(std::int64_t nth, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    hook_at_ = readings_.load() + nth;
    hook_ = std::move(fn);
  }
  NanoClock fn() {
    return [this] { return (*this)(); };
  }

 private:
  std::atomic<std::int64_t> now_;
  std::atomic<std::int64_t> readings_{0};
  std::mutex mu_;
  std::int64_t hook_at_ = 0;
  std::function<void()> hook_;
};

inline constexpr std::int64_t kSecond = 1'000'000'000;

class shareTreeTest : public app::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = Path("share");
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    outside_ = Path("outside");
    ASSERT_EQ(::mkdir(outside_.c_str(), 0755), 0);
  }

  // The share's folder, and one beside it that links may lead to.
  std::string At(const std::string& rel) const { return rel == "." ? root_ : root_ + "/" + rel; }
  Share share() const {
    Share s;
    s.id = "0123456789abcdef0123456789abcdef";
    s.name = "share";
    s.path = root_;
    return s;
  }

  // Makes the file (and its missing folders) with the content.
  void File(const std::string& rel, const std::string& content = "") {
    std::filesystem::create_directories(std::filesystem::path(At(rel)).parent_path());
    WriteAll(At(rel), content);
  }
  // The share-relative path of the ith of a numbered series:
  // Numbered("many/m", i, ".txt") is "many/m007.txt" for 7.
  static std::string Numbered(const std::string& prefix, int i, const std::string& suffix) {
    std::string n = std::to_string(i);
    return prefix + std::string(n.size() < 3 ? 3 - n.size() : 0, '0') + n + suffix;
  }
  // Files first to end-1 of the series, all with the same time (so that
  // hits are ordered by name).
  void NumberedFiles(const std::string& prefix, int first, int end, const std::string& suffix) {
    for (int i = first; i < end; ++i) {
      File(Numbered(prefix, i, suffix));
      SetTime(Numbered(prefix, i, suffix), 1'000 * kSecond);
    }
  }
  void Dir(const std::string& rel) { std::filesystem::create_directories(At(rel)); }
  void Link(const std::string& rel, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), At(rel).c_str()), 0) << rel;
  }
  void Fifo(const std::string& rel) { ASSERT_EQ(::mkfifo(At(rel).c_str(), 0644), 0) << rel; }
  // Sets the modification time, in Unix nanoseconds.
  void SetTime(const std::string& rel, std::int64_t ns) {
    const timespec t[2] = {{ns / kSecond, ns % kSecond}, {ns / kSecond, ns % kSecond}};
    ASSERT_EQ(::utimensat(AT_FDCWD, At(rel).c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  std::int64_t TimeOf(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(::lstat(At(rel).c_str(), &st), 0) << rel;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * kSecond + st.st_mtim.tv_nsec;
  }

  std::string root_;
  std::string outside_;
};

// "parent/name" of each hit ("name" at the top), in order.
inline std::vector<std::string> HitPaths(const std::vector<protocol::RemoteEntry>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits)
    out.push_back(h.parent.value_or("?").empty() ? h.name : *h.parent + "/" + h.name);
  return out;
}

}  // namespace vumo::app::shares::testing
