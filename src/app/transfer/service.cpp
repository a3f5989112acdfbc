/*
 * Puts the free transfer functions behind the interface through which jobs are run, and fills the
 * wiring's hooks for that interface and for arriving offers. The adapter holds no state but a
 * reference to the application, which must outlive it, and passes each call on with that
 * application as the first argument.
 */
#include "app/transfer/service.hpp"

#include <utility>
#include <vector>

#include "app/shares/writes.hpp"
#include "app/transfer/batch_receive.hpp"
#include "app/transfer/batch_send.hpp"
#include "app/transfer/receive.hpp"
#include "app/transfer/send.hpp"
#include "runtime/executor.hpp"

namespace vumo::app::transfer {

namespace asio = boost::asio;

namespace {

class AppTransfers final : public TransferService {
 public:
  explicit AppTransfers(App& app) : app_(app) {}

  bool startBatch(const asio::any_io_executor& ex, std::vector<Job> jobs) override {
    return transfer::startBatch(app_, ex, std::move(jobs));
  }

  asio::awaitable<void> runOutgoing(runtime::Context ctx, std::string job_id,
                                    std::shared_ptr<activeRun> run) override {
    // The qualifier picks the free function; unqualified, the name would find this method itself.
    co_await transfer::runOutgoing(app_, std::move(ctx), std::move(job_id), std::move(run));
  }

  void removePart(const Job& job) override { removeJobPart(app_, job); }

 private:
  App& app_;
};

}  // namespace

std::shared_ptr<TransferService> NewAppTransfers(App& app) { return std::make_shared<AppTransfers>(app); }

void WireTransfers(Wiring& w) {
  w.transfers = [](App& a) -> Result<std::shared_ptr<TransferService>> { return NewAppTransfers(a); };
  w.receive_offer = [](App& a, protocol::Envelope env) { return receiveOffer(a, std::move(env)); };
  w.receive_batch_offer = [](App& a, protocol::Envelope env) { return receiveBatchOffer(a, std::move(env)); };
}

}  // namespace vumo::app::transfer
