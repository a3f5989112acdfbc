#pragma once
// The one entry point for opening a data pipe. In order: a stream of the
// device's multiplexed direct link when it is usable, else one one-shot
// direct attempt for this pipe, else the relay pipe, recording why the pipe
// is not direct. A direct failure never reaches the caller; only the relay
// pipe's error does, and then nothing is recorded.
//
// The direct steps come from a DirectRoute (route.hpp); the opener keeps the
// rules around them: when no attempt is made and why, the failure memory,
// the path word shown for each device and the relay reason.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/core/services.hpp"
#include "app/pipe/memory.hpp"
#include "app/pipe/route.hpp"
#include "applog/log.hpp"
#include "base/error.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/ws_conn.hpp"

namespace vumo::app {
class App;
}

namespace vumo::app::pipe {

// A relay pipe refused because this device holds as many pipes as the
// relay allows is dialled again for this long, at growing intervals from
// kRelayBusyFirst up to kRelayBusyMost: the relay counts a pipe until its
// close is done there, so the device's pipes that have just ended (a batch
// whose close is still on its way) are still counted for a moment.
inline constexpr runtime::Duration kRelayBusyWait = std::chrono::seconds(20);
inline constexpr runtime::Duration kRelayBusyFirst = std::chrono::milliseconds(50);
inline constexpr runtime::Duration kRelayBusyMost = std::chrono::seconds(1);

using RelayDial = std::function<boost::asio::awaitable<Result<runtime::WsConnPtr>>(
    runtime::Context ctx, std::string pipe_id, std::string device_id, std::string role, bool stream)>;

// What the opener uses around it. Empty members have stand-ins: no relay
// dial fails "relay_offline", no listening test means not listening, no
// direct knowledge means none, no direct route is NoDirectRoute.
struct PipeLinks {
  // The relay pipe "/v1/pipe/<pipe>/<device>/<role>".
  RelayDial dialRelay;
  // Notes the device as in use, for path readiness.
  std::function<void(const std::string& device_id)> touch;
  // Whether this device listens for direct links.
  std::function<bool()> listening;
  // Whether the device's direct information is stored and it announces
  // "direct".
  std::function<bool(const std::string& device_id)> knowsDirect;
  // Signals the change bus.
  std::function<void()> changed;
  std::shared_ptr<DirectRoute> direct;
};

class PipeOpener final : public app::Pipes {
 public:
  PipeOpener(PipeLinks links, runtime::Clock& clock, std::shared_ptr<applog::Logger> log);

  boost::asio::awaitable<Result<OpenedPipe>> openPipePath(runtime::Context ctx, std::string pipe_id,
                                                          std::string device_id, std::string role,
                                                          bool stream) override;
  boost::asio::awaitable<Result<OpenedPipe>> openJobPipePath(runtime::Context ctx, std::string device_id,
                                                             std::string role, Job job) override;
  // A one-shot attempt is possible in the role "send" and the device is not
  // in the failure memory.
  bool directViable(const std::string& device_id) override;

  // The multiplexed stream when the link is usable, else the one-shot
  // attempt.
  boost::asio::awaitable<DirectPick> directPipeWhy(runtime::Context ctx, std::string pipe_id,
                                                   std::string device_id, std::string role);
  // One one-shot attempt, or the reason none is made.
  boost::asio::awaitable<DirectPick> legacyDirectPipe(runtime::Context ctx, std::string pipe_id,
                                                      std::string device_id, std::string role);
  // Logs "pipe opened" and records the device's path word, signalling the
  // bus when the word changed.
  void notePath(const std::string& device_id, std::string_view path, std::string_view role);

  FailureMemory& failures() { return failures_; }
  PathView& paths() { return paths_; }

 private:
  bool listening() const { return links_.listening && links_.listening(); }
  // The relay pipe, dialled again while the relay refuses it as one too
  // many for this device (for kRelayBusyWait at most, and while ctx lasts).
  boost::asio::awaitable<Result<runtime::WsConnPtr>> dialRelay(const runtime::Context& ctx,
                                                               const std::string& pipe_id,
                                                               const std::string& device_id,
                                                               const std::string& role, bool stream);

  const PipeLinks links_;
  const std::shared_ptr<applog::Logger> log_;
  FailureMemory failures_;
  PathView paths_;
};

// The application's pipes: the relay client's pipe dial, the direct-link
// state's readiness and listening port, the hello exchange's direct
// information and features, the change bus and log. `direct` none: no
// direct path yet.
Result<std::shared_ptr<app::Pipes>> NewAppPipes(App& app, std::shared_ptr<DirectRoute> direct = nullptr);

// The application's pipe opener when it is this one; null otherwise.
PipeOpener* OpenerOf(const App& app);

}  // namespace vumo::app::pipe
