// What the application does for the network watch and the scheduler: wake-up
// requests for offline devices, hellos to every online device and the cut
// of every running transfer.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/core/app.hpp"

namespace vumo::app {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> SendWake(RelayClient& relay, runtime::Context ctx, std::string id) {
  // A failed send is left alone: the scheduler asks again after the spacing.
  (void)co_await relay.Send(ctx, protocol::NewEnvelope("wake", std::move(id)));
}

}  // namespace

bool App::wakeVumo(const std::string& id) {
  const runtime::SteadyTime now = clock_->Now();
  {
    std::lock_guard lk(mu_);
    if (wake_.unsupported) return false;
    auto it = wake_.asked_at.find(id);
    if (it != wake_.asked_at.end() && now - it->second < kWakeSpacing) return false;
    wake_.asked_at[id] = now;
  }
  spawn("wake", SendWake(*relay_, taskContext(), id));
  return true;
}

void App::helloAllOnline() {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, on] : online_) {
      if (on) ids.push_back(id);
    }
  }
  for (std::string& id : ids) startHello(std::move(id), false);
}

void App::cutRuns() {
  std::vector<std::shared_ptr<activeRun>> runs;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, run] : active_) runs.push_back(run);
  }
  for (const auto& run : runs) run->ctx.Cancel(NetworkChangedCause());
}

}  // namespace vumo::app
