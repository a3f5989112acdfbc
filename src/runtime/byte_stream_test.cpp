#include "runtime/byte_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <thread>

#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace vumo::runtime {
namespace {

namespace asio = boost::asio;

// An executor over a pool's that, once the pool is `gone`, destroys what is
// posted to it at once, on the posting thread, as a strand of a pool being
// shut down does.
struct DropState {
  asio::any_io_executor inner;
  std::atomic<bool> gone{false};
  std::atomic<int> dropped{0};
};

class DroppingExecutor {
 public:
  explicit DroppingExecutor(DropState* s) : s_(s) {}
  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(s_->inner, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  DroppingExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  template <class F>
  void execute(F f) const {
    if (s_->gone.load()) {
      s_->dropped.fetch_add(1);
      return;  // f goes here
    }
    asio::post(s_->inner, std::move(f));
  }
  friend bool operator==(const DroppingExecutor& a, const DroppingExecutor& b) noexcept {
    return a.s_ == b.s_;
  }
  friend bool operator!=(const DroppingExecutor& a, const DroppingExecutor& b) noexcept {
    return a.s_ != b.s_;
  }

 private:
  DropState* s_;
};

// A task parked on one end of a pipe, holding the last reference to an end,
// whose pool is gone when the other side wakes it: its resumption is
// destroyed on the waking thread, and with it the end it held, whose close
// takes the channel locks. The waking side must not hold them then.
TEST(MemoryPipeTest, AWakeThatDestroysAParkedTaskOfAGonePoolLetsItsEndClose) {
  struct Case {
    const char* name;
    bool parked_writer;  // else a parked reader, woken by a close
  };
  const Case cases[] = {{"close wakes a parked reader", false}, {"read wakes a parked writer", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DropState state;  // before the pools, which go first
    IoPool io(1);     // one thread: work posted after the task parks runs after it
    IoPool other(1);
    state.inner = io.executor();
    auto [a, b] = MakeMemoryPipe(1);
    std::shared_ptr<ByteStream> held = c.parked_writer ? a : b;  // the task's, and only the task's
    std::shared_ptr<ByteStream> kept = c.parked_writer ? b : a;  // the test's
    a.reset();
    b.reset();
    testing::Slot<bool> parking, resumed;
    asio::co_spawn(
        DroppingExecutor(&state),
        [](std::shared_ptr<ByteStream> end, bool write, testing::Slot<bool>& parks,
           testing::Slot<bool>& resumes) -> asio::awaitable<void> {
          std::uint8_t byte = 7;
          if (write) {
            ByteView part(&byte, 1);
            (void)co_await end->WriteSome(std::span<const ByteView>(&part, 1));  // fills the pipe
            parks.Set(true);
            (void)co_await end->WriteSome(std::span<const ByteView>(&part, 1));
          } else {
            parks.Set(true);
            (void)co_await end->ReadSome(MutByteView(&byte, 1));
          }
          resumes.Set(true);
        }(std::move(held), c.parked_writer, parking, resumed),
        asio::detached);
    ASSERT_TRUE(parking.Get());
    // Runs once the task's step, which parks it, has returned.
    testing::BlockOn(io.executor(), []() -> asio::awaitable<void> { co_return; }());
    state.gone.store(true);

    testing::Slot<IoResult> woke;
    std::thread waker([&] {
      if (c.parked_writer) {
        std::uint8_t byte = 0;
        woke.Set(testing::BlockOn(other.executor(), kept->ReadSome(MutByteView(&byte, 1))));
      } else {
        kept->Close();
        woke.Set(IoResult{});
      }
    });
    IoResult r = woke.Get();  // a deadlock aborts here
    waker.join();
    EXPECT_GT(state.dropped.load(), 0) << "the task's resumption was not dropped";
    EXPECT_FALSE(resumed.IsSet());
    if (c.parked_writer) {
      EXPECT_EQ(r.bytes, 1u);
      EXPECT_FALSE(r.error.has_value());
      // The writer's end went with its task: the reader sees eof.
      std::uint8_t byte = 0;
      IoResult next = testing::BlockOn(other.executor(), kept->ReadSome(MutByteView(&byte, 1)));
      EXPECT_TRUE(next.eof);
    }
  }
}

}  // namespace
}  // namespace vumo::runtime
