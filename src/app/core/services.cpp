#include "app/core/services.hpp"

#include "runtime/sync.hpp"

namespace vumo::app {
namespace {

namespace asio = boost::asio;

// Waits for the end of ctx: what a loop of an absent service does.
asio::awaitable<void> UntilEnd(runtime::Context ctx) {
  runtime::Event never;
  (void)co_await never.Wait(ctx);
}

// Never connects: the scheduler, which needs "online", never starts work.
class IdleRelayClient final : public RelayClient {
 public:
  IdleRelayClient() : since_(std::chrono::system_clock::now()) {}
  asio::awaitable<void> Run(runtime::Context ctx) override { co_await UntilEnd(ctx); }
  RelayStatus Status() const override { return {"offline", "", since_}; }

 private:
  const runtime::WallTime since_;
};

class EmptyShareStore final : public ShareStore {
 public:
  Status Init() override { return Ok(); }
};

class IdlePairing final : public Pairing {};

class IdlePhotoBackup final : public PhotoBackup {
 public:
  Status Init() override { return Ok(); }
  Status Flush() override { return Ok(); }
};

class IdleNearby final : public Nearby {
 public:
  asio::awaitable<void> Run(runtime::Context ctx) override { co_await UntilEnd(ctx); }
};

class IdleOnce final : public Once {};

class EmptyInvites final : public Invites {
 public:
  Status Init() override { return Ok(); }
};

class EmptyFamily final : public Family {
 public:
  Status Init() override { return Ok(); }
};

class IdleThumbCache final : public ThumbCache {
 public:
  asio::awaitable<void> Run(runtime::Context ctx) override { co_await UntilEnd(ctx); }
};

}  // namespace

std::shared_ptr<RelayClient> NewIdleRelayClient() { return std::make_shared<IdleRelayClient>(); }
std::shared_ptr<ShareStore> NewEmptyShareStore() { return std::make_shared<EmptyShareStore>(); }
std::shared_ptr<Pairing> NewIdlePairing() { return std::make_shared<IdlePairing>(); }
std::shared_ptr<PhotoBackup> NewIdlePhotoBackup() { return std::make_shared<IdlePhotoBackup>(); }
std::shared_ptr<Nearby> NewIdleNearby() { return std::make_shared<IdleNearby>(); }
std::shared_ptr<Once> NewIdleOnce() { return std::make_shared<IdleOnce>(); }
std::shared_ptr<Invites> NewEmptyInvites() { return std::make_shared<EmptyInvites>(); }
std::shared_ptr<Family> NewEmptyFamily() { return std::make_shared<EmptyFamily>(); }
std::shared_ptr<ThumbCache> NewIdleThumbCache() { return std::make_shared<IdleThumbCache>(); }

}  // namespace vumo::app
