/*
 * Exercises the pools with real threads: tasks run on an IoPool while the test thread blocks on a
 * result, a slot or a log line. The first two tests route the default logger into memory and check
 * that a throwing task or handler is logged and the pool keeps running. The others follow a
 * function to a worker and back, checking which thread runs it and when the worker drops its
 * executor copies.
 */
#include "runtime/executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "applog/log.hpp"
#include "applog/memory_sink.hpp"
#include "runtime/eventually.hpp"
#include "runtime/probe_executor.hpp"
#include "runtime/testing.hpp"

namespace vumo::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ExecutorTest, SpawnLogsAnEscapedExceptionAndTheProgramGoesOn) {
  auto sink = std::make_shared<applog::MemorySink>();
  auto previous = applog::Default();
  applog::SetDefault(std::make_shared<applog::Logger>(sink, applog::Level::kInfo));
  IoPool io(2);
  Spawn(io.executor(), "relay-loop", []() -> asio::awaitable<void> {
    // Suspending once makes the exception leave a resumed task, not its first run.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("boom in the loop");
  }());
  EXPECT_TRUE(sink->WaitFor("boom in the loop", 20s));
  auto lines = sink->Lines();
  // One line means the exception ended in Spawn's completion and did not also reach RunGuarded;
  // the lines below index the first entry, hence the assert.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"task failed\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("task=relay-loop"), std::string::npos) << lines[0];

  // The pool still runs tasks.
  int v = testing::BlockOn(io.executor(), []() -> asio::awaitable<int> { co_return 42; }());
  EXPECT_EQ(v, 42);
  applog::SetDefault(previous);
}

TEST(ExecutorTest, AHandlerThatThrowsLosesOnlyTheTaskThatWaitedOnIt) {
  auto sink = std::make_shared<applog::MemorySink>();
  auto previous = applog::Default();
  applog::SetDefault(std::make_shared<applog::Logger>(sink, applog::Level::kInfo));
  // With a single thread, a throw that ended it would leave nobody to run the second task below.
  IoPool io(1);
  // An operation whose own completion step throws before it hands its
  // result to the task, as the HTTP library's reads may.
  auto throwing_op = [](auto token) {
    return asio::async_initiate<decltype(token), void()>(
        [](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          // The posted closure owns the handler, which owns the suspended task, so unwinding from
          // the throw destroys the task's frames.
          asio::post(ex, [h = std::move(handler)]() mutable {
            throw std::length_error("field value too large");
            std::move(h)();  // never reached
          });
        },
        token);
  };
  testing::Slot<bool> released;
  struct Held {
    testing::Slot<bool>* released;
    ~Held() { released->Set(true); }
  };
  auto reader = [](testing::Slot<bool>* slot, auto op) -> asio::awaitable<void> {
    // Lives in the coroutine frame, so its destructor reports that the frame is gone even though
    // the awaited operation never completes.
    Held held{slot};
    co_await op(asio::use_awaitable);
    ADD_FAILURE() << "the task went on past the failed operation";
  };
  Spawn(io.executor(), "reader", reader(&released, throwing_op));
  EXPECT_TRUE(sink->WaitFor("field value too large", 20s));
  EXPECT_TRUE(released.WaitFor(20s)) << "what the dropped task held is released";
  EXPECT_TRUE(sink->Has({"handler failed"}));
  // The pool's thread still runs tasks.
  int v = testing::BlockOn(io.executor(), []() -> asio::awaitable<int> { co_return 7; }());
  EXPECT_EQ(v, 7);
  applog::SetDefault(previous);
}

TEST(ExecutorTest, RunOnWorkerRunsOffTheIoThreadsAndResumesOnThem) {
  IoPool io(2);
  WorkerPool workers(2);
  struct Seen {
    // Both flags start at the value the test rejects, so a step that never ran fails the checks.
    bool fn_on_io = true;
    bool resumed_on_io = false;
    std::string value;
  };
  // The coroutine reaches its captures through this temporary closure, which lasts until BlockOn
  // has returned the result.
  Seen seen = testing::BlockOn(io.executor(), [&]() -> asio::awaitable<Seen> {
    Seen s;
    s.value = co_await RunOnWorker(workers, [&] {
      s.fn_on_io = io.context().get_executor().running_in_this_thread();
      return std::string("hashed");
    });
    s.resumed_on_io = io.context().get_executor().running_in_this_thread();
    co_return s;
  }());
  EXPECT_FALSE(seen.fn_on_io);
  EXPECT_TRUE(seen.resumed_on_io);
  EXPECT_EQ(seen.value, "hashed");

  // void functions and exceptions.
  bool ran = false;
  // A void fn takes the other branch of RunOnWorker, which stores no result and returns nothing.
  testing::BlockOn(io.executor(), RunOnWorker(workers, [&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_THROW(
      testing::BlockOn(io.executor(), RunOnWorker(workers, []() -> int { throw std::logic_error("bad"); })),
      std::logic_error);
}

// The worker resumes the task through the task's executor and must let go of
// its copies of it before the task runs on: the task may end at once and its
// pool be destroyed, and a strand let go after that touches freed memory.
TEST(ExecutorTest, RunOnWorkerResumesOnlyOnceTheWorkerLetsGoOfTheExecutor) {
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "fn throws" : "fn returns");
    // Declared before the pools, which are joined before it goes.
    testing::ProbeState state;
    IoPool io(2);
    WorkerPool workers(1);
    state.inner = io.executor();
    testing::Slot<int> got;
    asio::co_spawn(
        testing::ProbeExecutor(&state),
        [&]() -> asio::awaitable<void> {
          int v = -1;
          try {
            v = co_await RunOnWorker(workers, [&] {
              // Recorded before fn returns or throws, so it is in place when RunOnWorker takes its
              // executor copy to post the resumption.
              state.completer.store(std::this_thread::get_id());
              if (throws) throw std::runtime_error("bad");
              return 7;
            });
          } catch (const std::runtime_error&) {
            v = 0;
          }
          // Set before the slot, so the flag is already up when the test thread wakes.
          state.resumed.store(true);
          got.Set(v);
        },
        asio::detached);
    EXPECT_EQ(got.Get(), throws ? 0 : 7);
    // The task can finish while the worker is still leaving its closure; joining makes the counts
    // final before they are read.
    workers.Join();
    EXPECT_GT(state.seen.load(), 0) << "the worker held no copy of the executor";
    EXPECT_EQ(state.late.load(), 0) << "copies let go by the worker after the task resumed";
    // The I/O threads may still be dropping the finished task's own copies after the slot is set,
    // so this count is polled.
    EXPECT_TRUE(testing::Eventually([&] { return state.live.load() == 0; }));
  }
}

TEST(ExecutorTest, OffLoadUsesThePoolWhenThereIsOneAndTheCallingThreadOtherwise) {
  IoPool io(2);
  WorkerPool workers(2);
  // The cast gives both elements the same type, without which the braced list could not be
  // deduced.
  for (WorkerPool* pool : {&workers, static_cast<WorkerPool*>(nullptr)}) {
    SCOPED_TRACE(pool ? "with a pool" : "without a pool");
    struct Seen {
      bool value_on_io = false;
      bool void_on_io = false;
      int value = 0;
    };
    Seen seen = testing::BlockOn(io.executor(), [&]() -> asio::awaitable<Seen> {
      Seen s;
      s.value = co_await OffLoad(pool, [&] {
        s.value_on_io = io.context().get_executor().running_in_this_thread();
        return 7;
      });
      co_await OffLoad(pool, [&] { s.void_on_io = io.context().get_executor().running_in_this_thread(); });
      co_return s;
    }());
    EXPECT_EQ(seen.value, 7);
    // Without a pool fn runs inline in the task, hence on an I/O thread, and the flag is true;
    // with one it runs on a worker and is false.
    EXPECT_EQ(seen.value_on_io, pool == nullptr);
    EXPECT_EQ(seen.void_on_io, pool == nullptr);
  }
}

}  // namespace
}  // namespace vumo::runtime
