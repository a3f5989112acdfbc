// What the application does when the relay connection comes up and when the
// relay reports devices going online or offline.

#include <utility>
#include <vector>

#include "app/core/app.hpp"
#include "app/engine/engine.hpp"
#include "protocol/transfer.hpp"

namespace vumo::app {

namespace asio = boost::asio;

namespace {

// vumoCameOnline applies this test twice: to its copy of the job, then again inside the update,
// where the state may have moved on.
bool WaitsForDevice(const Job& j) {
  return j.direction == kDirectionOut && (j.state == kJobWaiting || j.state == kJobRetrying);
}

asio::awaitable<void> RefreshPublicTask(App& app) { (void)co_await app.refreshPublic(); }

}  // namespace

void App::onRelayOnline() {
  pairing_->forgetPairCodes();
  {
    std::lock_guard lk(mu_);
    // With the map empty, the next presence report finds no device already online, so each one it
    // reports online goes through vumoCameOnline again in the new session.
    online_.clear();
    features_.clear();
    direct_info_.clear();
    hello_sent_.clear();
    hello_plain_.clear();
    hello_public_.clear();
    heard_at_.clear();
    // Counted up under the same lock as the clearing, so a caller that kept an earlier
    // relaySession() value can tell that the connection has come up again since.
    ++relay_session_;
    public_known_ = false;
    public_unknown_at_ = clock_->Now();
    ++public_gen_;
    wake_.unsupported = false;
  }
  watchVumos();
  retryNow();
  spawn("public addresses", RefreshPublicTask(*this));
  spawn("invites sync", invites_->Sync(runtime::Context::Background()));
}

void App::watchVumos() { spawn("watch", sendWatch()); }

asio::awaitable<void> App::sendWatch() {
  std::vector<std::string> ids = vumos_->IDs();
  // Inviters of joins in progress are watched too: their coming online reaches vumoCameOnline,
  // which calls invites_->vumoOnline for the pending joins.
  for (std::string& id : invites_->InviterIDs()) ids.push_back(std::move(id));
  protocol::Watch body;
  body.ids = std::move(ids);  // an empty list goes out as [], never null
  Status sent = co_await relay_->Send(taskContext(), protocol::NewEnvelope("watch", "", body));
  if (!sent.ok()) log_->Info("failed to watch vumos", {{"error", sent.error()}});
}

void App::retryNow() {
  std::vector<Job> retrying =
      jobs_->Select([](const Job& j) { return j.direction == kDirectionOut && j.state == kJobRetrying; });
  for (const Job& j : retrying) {
    (void)jobs_->Update(j.id, false, [](Job& job) {
      // The selection holds copies, so the state is tested again on the job itself. Only the
      // waiting time is dropped; the job stays in the retrying state.
      if (job.state == kJobRetrying) job.next_attempt_at = 0;
    });
  }
  Kick();
}

void App::handlePresence(const protocol::Envelope& env) {
  auto report = protocol::DecodeBody<protocol::Presence>(env);
  if (!report) return;
  std::vector<std::string> came;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, on] : report->online) {
      auto it = online_.find(id);
      // A device not in the map counts as offline. If A is stored as true and the report says A
      // and B are online, only B goes into came, so a repeated report starts no second hello.
      const bool was = it != online_.end() && it->second;
      if (on && !was) came.push_back(id);
      if (!on) {
        // The device's direct information stays: its addresses are still
        // the best guess when it comes back.
        features_.erase(id);
        hello_sent_.erase(id);
        hello_plain_.erase(id);
        hello_public_.erase(id);
        heard_at_.erase(id);
      }
      online_[id] = on;
    }
  }
  // The arrivals were collected under mu_ and are handled after its release, because this work
  // starts tasks and updates jobs.
  for (const std::string& id : came) vumoCameOnline(id);
  bus_->Changed();
  Kick();
}

void App::vumoCameOnline(const std::string& id) {
  startHello(id, true);
  spawn("invites online", invites_->vumoOnline(id));
  std::vector<Job> jobs = jobs_->Select([&id](const Job& j) { return j.vumo_id == id; });
  for (Job& j : jobs) {
    if (WaitsForDevice(j)) {
      auto queued = jobs_->Update(j.id, false, [](Job& job) {
        if (!WaitsForDevice(job)) return;
        job.state = std::string(kJobQueued);
        job.next_attempt_at = 0;
      });
      // Takes over the updated job, so that a notice sent below carries the queued state instead
      // of the one selected earlier.
      if (queued) j = std::move(*queued);
    }
    if (!j.notify_vumo.empty()) spawn("owed notice", engine_->sendNotification(std::move(j)));
  }
}

void App::markWakeUnsupported() {
  // The mark lasts until onRelayOnline clears it, so it holds for one relay session at most.
  std::lock_guard lk(mu_);
  wake_.unsupported = true;
}

bool App::wakeUnsupported() const {
  std::lock_guard lk(mu_);
  return wake_.unsupported;
}

std::uint64_t App::relaySession() const {
  std::lock_guard lk(mu_);
  return relay_session_;
}

}  // namespace vumo::app
