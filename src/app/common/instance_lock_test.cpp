/*
 * Takes the lock of a temporary data root, then tries it again from this process and from a forked
 * child. The holder is then moved twice before the lock is freed, so the steps of that test depend
 * on their order. A plain file given as root must fail too.
 */
#include "app/common/instance_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "app/common/test_tempdir.hpp"

namespace vumo::app {
namespace {

class InstanceLockTest : public testing::TempDirTest {};

TEST_F(InstanceLockTest, OneHolderAtATime) {
  std::string root = Path("a/root");
  std::optional<InstanceLock> first;
  {
    auto l = InstanceLock::TryAcquire(root);
    ASSERT_TRUE(l.ok()) << l.error().text();
    first.emplace(std::move(*l));
  }
  EXPECT_EQ(Mode(root), 0700u);
  EXPECT_EQ(Mode(root + "/vumo.lock"), 0600u);

  auto second = InstanceLock::TryAcquire(root);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code(), "already_running");

  // Another process is refused just the same.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto l = InstanceLock::TryAcquire(root);
    ::_exit(!l.ok() && l.error().is("already_running") ? 0 : 1);
  }
  int status = 0;
  // The child must be gone before the lock is freed below: it inherited a copy of the descriptor,
  // which would keep the flock lock held.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Moving keeps the lock held; releasing frees it.
  InstanceLock moved = std::move(*first);
  // The moved-from holder has descriptor -1, so destroying it closes nothing.
  first.reset();
  EXPECT_FALSE(InstanceLock::TryAcquire(root).ok());
  { InstanceLock gone = std::move(moved); }
  EXPECT_TRUE(InstanceLock::TryAcquire(root).ok());
}

TEST_F(InstanceLockTest, RootThatIsAFileFails) {
  WriteAll(Path("file"), "x");
  auto l = InstanceLock::TryAcquire(Path("file"));
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().code(), "io_error");
}

}  // namespace
}  // namespace vumo::app
