/*
 * Fills the table of commands that the launch code calls, wrapping each function whose signature
 * or return type does not fit, and turns the asynchronous relay removal into a blocking call.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "app/net/relay_http.hpp"
#include "headless.hpp"
#include "install/bundle.hpp"
#include "install/login_item.hpp"
#include "launch.hpp"
#include "runtime/executor.hpp"

namespace vumo::cmd {
namespace {

namespace asio = boost::asio;

// Removes this device from its relay, from the command line: a short-lived
// event loop of its own, no serving instance needed.
Status UnregisterCommand(const std::string& root, std::shared_ptr<applog::Logger>) {
  runtime::IoPool io(2);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> out;
  // Captures by reference here and in the handler hold because this function does not return
  // before out is filled.
  auto task = [&root]() -> asio::awaitable<Status> {
    co_return co_await app::net::UnregisterFromRelay(runtime::Context::Root(), root);
  };
  asio::co_spawn(asio::make_strand(io.executor()), task, [&](std::exception_ptr e, Status st) {
    std::lock_guard lk(mu);
    out.emplace(e ? Status(Error("unregister_failed", "task failed")) : std::move(st));
    // Notifying under the lock keeps the waiter from returning and destroying cv while notify_all
    // still runs.
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  // The predicate also covers a task that finished before the wait began.
  cv.wait(lk, [&] { return out.has_value(); });
  return *out;
}

}  // namespace

Commands ProgramCommands() {
  Commands c;
  c.serve = serveHeadless;
  c.password = PasswordCommand;
  c.unregister = UnregisterCommand;
  c.uninstall = [] {
    install::Uninstall(install::SystemPlaces());
    return Ok();
  };
  c.finish_update = [](const std::string& exe, const std::string& bundle, std::int64_t pid,
                       std::shared_ptr<applog::Logger> log) {
    return install::FinishUpdate(exe, bundle, pid, log);
  };
  return c;
}

}  // namespace vumo::cmd
