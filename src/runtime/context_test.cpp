/*
 * Builds small trees of contexts, cancels one node and reads the cause back at the others. Where
 * time matters, a FakeClock is advanced by hand, so deadlines fire on the test's own thread and
 * their effects can be checked as soon as Advance returns. The pending timer count shows whether a
 * context has let go of its deadline timer. The last test races real threads to check that a
 * single cause wins across the tree.
 */
#include "runtime/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vumo::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CauseReachesEveryDescendantAndFirstCancelWins) {
  FakeClock clock;
  Context root = Context::Root(clock);
  Context child = root.Child();
  Context grandchild = child.Child();
  Context sibling = root.Child();

  // A child's own cancel stays with it and its subtree.
  EXPECT_TRUE(sibling.Cancel(Error("superseded")));
  EXPECT_FALSE(root.Cancelled());

  EXPECT_TRUE(root.Cancel(Error("shutdown")));
  for (const Context& c : {root, child, grandchild}) {
    ASSERT_TRUE(c.Cancelled());
    EXPECT_EQ(c.Cause()->code(), "shutdown");
  }
  // Later cancels change nothing, wherever they are aimed.
  EXPECT_FALSE(root.Cancel(Error("paused_by_user")));
  EXPECT_FALSE(grandchild.Cancel(Error("canceled_by_user")));
  EXPECT_EQ(grandchild.Cause()->code(), "shutdown");
  // The root's cancel reached the sibling too, but a cause was already stored there and is not
  // replaced.
  EXPECT_EQ(sibling.Cause()->code(), "superseded");
  EXPECT_EQ(root.Check().error().code(), "shutdown");
  EXPECT_EQ(root.Child().Cause()->code(), "shutdown") << "a child made after the cancel is born cancelled";
}

TEST(ContextTest, CancelWithoutCauseAndBackground) {
  Context c = Context::Root();
  EXPECT_TRUE(c.Check().ok());
  c.Cancel();
  EXPECT_EQ(c.Cause()->code(), "canceled");

  EXPECT_FALSE(Context::Background().Cancel(Error("shutdown")));
  EXPECT_FALSE(Context::Background().Cancelled());
  // A child of the background context can be cancelled, though it has no link to its parent.
  Context bgChild = Context::Background().Child();
  bgChild.Cancel(Error("x"));
  EXPECT_FALSE(Context::Background().Cancelled());
}

TEST(ContextTest, RegistrationsFireOnceWithTheCauseOrAtOnceWhenAlreadyCancelled) {
  Context root = Context::Root();
  Context child = root.Child();
  std::vector<std::string> seen;
  // The registration must be kept in a variable: destroying it would unregister the callback.
  auto r1 = child.OnCancel([&](const Error& e) { seen.push_back("r1:" + e.code()); });
  auto r2 = child.OnCancel([&](const Error& e) { seen.push_back("r2:" + e.code()); });
  r2.Reset();
  root.Cancel(Error("network_changed"));
  child.Cancel(Error("again"));
  EXPECT_EQ(seen, (std::vector<std::string>{"r1:network_changed"}));

  seen.clear();
  // The stop was already requested, so the callback runs inside OnCancel, before it returns.
  auto r3 = child.OnCancel([&](const Error& e) { seen.push_back("r3:" + e.code()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"r3:network_changed"}));
}

TEST(ContextTest, DeadlineCancelsWithItsOwnCause) {
  FakeClock clock;
  Context root = Context::Root(clock);
  SteadyTime t0 = clock.Now();
  Context d = root.WithTimeout(5s, Error("ping_timeout"));
  Context inner = d.WithTimeout(10s);
  EXPECT_EQ(*d.Deadline(), t0 + 5s);
  EXPECT_EQ(*inner.Deadline(), t0 + 5s) << "a later deadline under an earlier one keeps the earlier";
  // This context is a temporary, so its timer at t0 + 1s is gone before the clock moves.
  EXPECT_EQ(*d.WithTimeout(1s).Deadline(), t0 + 1s);
  EXPECT_FALSE(root.Deadline().has_value());

  clock.Advance(4999ms);
  EXPECT_FALSE(d.Cancelled());
  // 4999ms + 1ms lands exactly on t0 + 5s, and a timer due at the target time fires.
  clock.Advance(1ms);
  ASSERT_TRUE(d.Cancelled());
  EXPECT_EQ(d.Cause()->code(), "ping_timeout");
  // The cause comes down from d; inner's own timer stood at t0 + 10s and is dropped by this
  // cancel.
  EXPECT_EQ(inner.Cause()->code(), "ping_timeout");
  EXPECT_FALSE(root.Cancelled());

  // A cancel before the deadline wins over it.
  Context e = root.WithTimeout(5s);
  root.Cancel(Error("shutdown"));
  clock.Advance(10s);
  EXPECT_EQ(e.Cause()->code(), "shutdown");

  // A deadline already past cancels at once.
  Context past = Context::Root(clock).WithDeadline(clock.Now() - 1s, Error("late"));
  EXPECT_EQ(past.Cause()->code(), "late");
  EXPECT_EQ(clock.PendingTimers(), 0u) << "deadline timers are released once they have no purpose";
}

TEST(ContextTest, DeadlineTimerIsReleasedWithTheContext) {
  FakeClock clock;
  Context root = Context::Root(clock);
  {
    // The timer's callback holds only a weak reference, so the end of this scope frees the context
    // and its timer with it.
    Context d = root.WithTimeout(1h);
    EXPECT_EQ(clock.PendingTimers(), 1u);
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
  Context d2 = root.WithTimeout(1h);
  // d2 is still alive here, so it is the cancel that releases the timer.
  d2.Cancel();
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ContextTest, ConcurrentCancelsAgreeOnOneCause) {
  for (int round = 0; round < 200; ++round) {
    Context root = Context::Root();
    std::vector<Context> leaves;
    // The middle context is a temporary, kept alive by the leaf's link to its parent.
    for (int i = 0; i < 4; ++i) leaves.push_back(root.Child().Child());
    std::atomic<int> winners{0};
    std::atomic<int> fired{0};
    std::vector<CancelRegistration> regs;
    for (auto& l : leaves) regs.push_back(l.OnCancel([&](const Error&) { fired++; }));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        if (root.Cancel(Error("cause" + std::to_string(i)))) winners++;
      });
    }
    // The winning Cancel runs the callbacks before it returns, so both counts are final after the
    // joins.
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(fired.load(), 4);
    for (auto& l : leaves) EXPECT_EQ(l.Cause()->code(), root.Cause()->code());
  }
}

}  // namespace
}  // namespace vumo::runtime
