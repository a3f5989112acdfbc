#pragma once
// Where tasks run: one io_context driven by a small thread pool for every
// task and all network I/O, and a separate worker pool for blocking file
// work and per-byte CPU work (hashing, sealing, decoding), which must never
// hold an I/O thread.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace vumo::runtime {

// Runs the io_context until it stops. A completion handler that throws
// does not end the thread (and with it the program): the exception is
// logged at level Error ("handler failed") and the context runs on. The
// task that waited on that handler is dropped, its frames destroyed.
void RunGuarded(boost::asio::io_context& io);

class IoPool {
 public:
  // Starts `threads` threads running the io_context (at least one), each
  // through RunGuarded.
  explicit IoPool(unsigned threads = 4);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // Stops the io_context: handlers not yet run are dropped.
  void Stop();
  // Lets the remaining work run out (tasks still running keep the threads
  // busy) and waits for the threads.
  void Join();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads = 4) : pool_(threads == 0 ? 1 : threads) {}
  ~WorkerPool() { Join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  // Stops taking new work once queued work is done, and waits for it.
  void Join() { pool_.join(); }

 private:
  boost::asio::thread_pool pool_;
};

// Starts a task on its own strand of `ex`. An exception that escapes the
// task is logged at level Error ("task failed", with the task's name and
// the exception's text) instead of ending the program. The strand makes the
// task's own completions, and cancellations aimed at it, run one at a time.
void Spawn(const boost::asio::any_io_executor& ex, std::string name, boost::asio::awaitable<void> task);

namespace detail {

// The resumption of a task from a thread that is not one of its executor's
// (a worker's). It runs only once that thread has let go of the copies of
// the executor it made for the post: the resumed task may end at once and
// its pool be destroyed, and a strand let go after that touches freed
// memory. Until then it posts itself again.
template <class Handler>
struct ResumeFromOutside {
  Handler handler;
  std::exception_ptr error;
  std::shared_ptr<std::atomic<bool>> let_go;

  void operator()() {
    if (!let_go->load(std::memory_order_acquire)) {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, std::move(*this));
      return;
    }
    std::move(handler)(error);
  }
};

}  // namespace detail

// Runs fn() on the worker pool and resumes the calling task on its own
// executor with fn's result (an exception thrown by fn is rethrown in the
// task). fn runs to its end once started: it is not cancellable.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> RunOnWorker(WorkerPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  using Box = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Box out{};
  auto init = [&pool, &fn, &out](auto handler) {
    boost::asio::post(pool.executor(), [&fn, &out, handler = std::move(handler)]() mutable {
      std::exception_ptr e;
      try {
        if constexpr (std::is_void_v<R>) {
          (void)out;  // only a result is written there
          fn();
        } else {
          out.emplace(fn());
        }
      } catch (...) {
        e = std::current_exception();
      }
      // Back to the task's executor; the post orders the write of `out`
      // before the task reads it. This thread's copy of the executor goes
      // before the task may resume.
      auto let_go = std::make_shared<std::atomic<bool>>(false);
      {
        auto ex = boost::asio::get_associated_executor(handler);
        boost::asio::post(ex, detail::ResumeFromOutside<decltype(handler)>{std::move(handler), e, let_go});
      }
      let_go->store(true, std::memory_order_release);
    });
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      init, boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// RunOnWorker where there is a pool, else fn() inline: components built
// without a worker pool (tests, one-shot commands) do their blocking work
// on the calling thread. (A template taking fn by value, so that no
// temporary is made inside a co_await: g++ 12 destroys such temporaries
// twice.)
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> OffLoad(WorkerPool* pool, F fn) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    if (!pool) {
      fn();
      co_return;
    }
    co_await RunOnWorker(*pool, std::move(fn));
  } else {
    if (!pool) co_return fn();
    auto r = co_await RunOnWorker(*pool, std::move(fn));
    co_return r;
  }
}

}  // namespace vumo::runtime
