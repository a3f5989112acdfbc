#include "app/transfer/service.hpp"

#include <utility>
#include <vector>

#include "app/shares/writes.hpp"
#include "app/transfer/partfile.hpp"
#include "app/transfer/receive.hpp"
#include "app/transfer/send.hpp"
#include "runtime/executor.hpp"

namespace vumo::app::transfer {

namespace asio = boost::asio;

namespace {

struct Registered {
  std::string id;
  RunStart start;
};

asio::awaitable<void> sendInTurn(App& app, std::vector<Registered> runs) {
  for (Registered& r : runs) {
    // A job paused or canceled while it waited its turn is left as the
    // user's action set it.
    if (r.start.ctx.Cancelled()) {
      app.endRun(r.id, r.start.run);
      continue;
    }
    co_await runOutgoing(app, r.start.ctx, r.id, r.start.run);
  }
}

class AppTransfers final : public TransferService {
 public:
  explicit AppTransfers(App& app) : app_(app) {}

  bool startBatch(const asio::any_io_executor& ex, std::vector<Job> jobs) override {
    const std::string slot = NewJobID();
    std::vector<Registered> runs;
    for (const Job& job : jobs) {
      auto started = app_.beginRunInSlot(job.id, slot);
      if (!started) continue;
      auto updated = app_.jobs().Update(job.id, false, [&](Job& j) {
        if (j.state != job.state) return;
        j.state = std::string(kJobConnecting);
        j.error.clear();
      });
      if (!updated || updated->state != kJobConnecting) {
        app_.endRun(job.id, started->run);
        continue;
      }
      runs.push_back({job.id, std::move(*started)});
    }
    if (runs.empty()) return false;
    runtime::Spawn(ex, "send in turn", sendInTurn(app_, std::move(runs)));
    return true;
  }

  asio::awaitable<void> runOutgoing(runtime::Context ctx, std::string job_id,
                                    std::shared_ptr<activeRun> run) override {
    co_await transfer::runOutgoing(app_, std::move(ctx), std::move(job_id), std::move(run));
  }

  void removePart(const Job& job) override {
    if (!job.share_id.empty()) {
      shares::removeSharePart(app_.shares(), job);
    } else {
      transfer::removePart(job);
    }
  }

 private:
  App& app_;
};

}  // namespace

std::shared_ptr<TransferService> NewAppTransfers(App& app) { return std::make_shared<AppTransfers>(app); }

void WireTransfers(Wiring& w) {
  w.transfers = [](App& a) -> Result<std::shared_ptr<TransferService>> { return NewAppTransfers(a); };
  w.receive_offer = [](App& a, protocol::Envelope env) { return receiveOffer(a, std::move(env)); };
}

}  // namespace vumo::app::transfer
