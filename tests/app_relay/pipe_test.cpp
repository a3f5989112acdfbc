// Data pipes between two application objects in this process through a
// vumo-relay process: the pipe opener's relay path with the reason a pipe is
// not direct, and sealed frames of 64 MiB in each direction at once over one
// relay pipe.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/pipe/opener.hpp"
#include "app/store/job.hpp"
#include "app/transfer/pipe_frames.hpp"
#include "app/transfer/protocol.hpp"
#include "applog/memory_sink.hpp"
#include "crypto/hash.hpp"
#include "fixture.hpp"
#include "relay_testing/client.hpp"
#include "runtime/testing.hpp"

namespace vumo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::Context;

constexpr std::uint64_t kBytesEachWay = 64ull << 20;

struct Device : app::testing::AppDevice {
  app::pipe::PipeOpener& pipes() const { return *app::pipe::OpenerOf(*app); }
};

// A pseudo-random byte stream that both ends can regenerate: the receiver
// checks every byte, not only the digest the sender announces.
class Stream {
 public:
  explicit Stream(std::uint64_t seed) : x_(seed | 1) {}
  void Fill(MutByteView out) {
    for (std::size_t i = 0; i < out.size(); i += 8) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 7;
      x_ ^= x_ << 17;
      std::uint64_t v = x_;
      for (std::size_t j = 0; j < 8 && i + j < out.size(); ++j, v >>= 8)
        out[i + j] = static_cast<std::uint8_t>(v);
    }
  }

 private:
  std::uint64_t x_;
};

// Streams `total` bytes of the seeded stream as chunk frames, then the
// trailer.
asio::awaitable<Status> SendStream(Context ctx, runtime::WsConnPtr pipe, seal::TransferKeys keys,
                                   std::uint64_t seed, std::uint64_t total) {
  app::transfer::FrameWriter w(keys, 0);
  Stream s(seed);
  crypto::Sha256 h;
  Bytes chunk(app::transfer::kChunkSize);
  for (std::uint64_t sent = 0; sent < total;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - sent));
    s.Fill(MutByteView(chunk.data(), n));
    h.Update(ByteView(chunk.data(), n));
    Status st = co_await w.writeChunk(ctx, *pipe, ByteView(chunk.data(), n));
    if (!st.ok()) co_return st;
    sent += n;
  }
  Status st = co_await w.writeTrailer(ctx, *pipe, total, h.Final());
  co_return st;
}

// Reads frames up to the trailer and checks every byte against the seeded
// stream, the trailer's size and its digest.
asio::awaitable<Status> ReceiveStream(Context ctx, runtime::WsConnPtr pipe, seal::TransferKeys keys,
                                      std::uint64_t seed, std::uint64_t total) {
  app::transfer::FrameReader r(keys, 0);
  Stream s(seed);
  crypto::Sha256 h;
  Bytes expect(app::transfer::kChunkSize);
  std::uint64_t got = 0;
  for (;;) {
    Result<app::transfer::PipeMessage> m = co_await r.read(ctx, *pipe);
    if (!m) co_return m.error();
    if (m->kind == app::transfer::PipeMessage::kText) co_return Error("unexpected_text");
    if (m->kind == app::transfer::PipeMessage::kTrailer) {
      auto trailer = seal::ParseTrailer(m->data);
      if (!trailer) co_return trailer.error();
      if (trailer->size != total || got != total) co_return Error("size_mismatch", std::to_string(got));
      if (trailer->sha256 != h.Final()) co_return Error("hash_mismatch");
      co_return Ok();
    }
    s.Fill(MutByteView(expect.data(), m->data.size()));
    if (!std::equal(m->data.begin(), m->data.end(), expect.begin())) {
      co_return Error("bytes_differ", "at " + std::to_string(got));
    }
    h.Update(m->data);
    got += m->data.size();
  }
}

class AppPipeTest : public app::testing::AppRelayFixture {
 protected:
  Device& Make(const std::string& name) {
    return AppRelayFixture::Make<Device>(name, [](app::Wiring& w, Device&) {
      w.pipes = [](app::App& a) { return app::pipe::NewAppPipes(a); };
    });
  }
};

TEST_F(AppPipeTest, RelayPipeCarries64MiBEachWayIntact) {
  Device& a = Make("Alpha");
  Device& b = Make("Beta");
  Link(a, b);
  Start(a);
  Start(b);

  const std::string pipe_id = app::NewJobID();
  Context ctx = Context::Root().WithTimeout(std::chrono::minutes(5));
  runtime::testing::Slot<Result<app::OpenedPipe>> opened_a, opened_b;
  Go(opened_a, a.app->pipes().openPipePath(ctx, pipe_id, b.id(), "send", false));
  Go(opened_b, b.app->pipes().openPipePath(ctx, pipe_id, a.id(), "recv", false));
  Result<app::OpenedPipe> pa = opened_a.Get();
  Result<app::OpenedPipe> pb = opened_b.Get();
  ASSERT_TRUE(pa.ok()) << pa.error().text();
  ASSERT_TRUE(pb.ok()) << pb.error().text();
  EXPECT_EQ(pa->path, "relay");
  EXPECT_EQ(pb->path, "relay");

  // Neither device listens for direct links: that is the reason recorded,
  // with the path shown for the other device.
  for (auto [d, other, role] : {std::tuple{&a, &b, "send"}, std::tuple{&b, &a, "recv"}}) {
    auto why = d->pipes().paths().relayWhy(other->id());
    ASSERT_TRUE(why.has_value()) << d->name;
    EXPECT_EQ(why->word, "direct_off");
    EXPECT_EQ(d->pipes().paths().pathWithin(other->id()), "relay");
    EXPECT_TRUE(d->sink->Has({"pipe opened", other->id(), "path=relay", std::string("role=") + role}))
        << d->name;
  }

  // Each direction has its own keys, derived sender first.
  crypto::Key32 salt_ab = seal::NewSalt(), salt_ba = seal::NewSalt();
  auto ab_send =
      app::transfer::SenderKeys(a.app->identity(), b.app->identity().KxKey().public_key(), salt_ab, b.id());
  auto ab_recv =
      app::transfer::ReceiverKeys(b.app->identity(), a.app->identity().KxKey().public_key(), salt_ab, a.id());
  auto ba_send =
      app::transfer::SenderKeys(b.app->identity(), a.app->identity().KxKey().public_key(), salt_ba, a.id());
  auto ba_recv =
      app::transfer::ReceiverKeys(a.app->identity(), b.app->identity().KxKey().public_key(), salt_ba, b.id());
  ASSERT_TRUE(ab_send.ok() && ab_recv.ok() && ba_send.ok() && ba_recv.ok());

  runtime::testing::Slot<Status> a_sent, b_sent, a_got, b_got;
  Go(a_sent, SendStream(ctx, pa->conn, *ab_send, 11, kBytesEachWay));
  Go(b_got, ReceiveStream(ctx, pb->conn, *ab_recv, 11, kBytesEachWay));
  Go(b_sent, SendStream(ctx, pb->conn, *ba_send, 22, kBytesEachWay));
  Go(a_got, ReceiveStream(ctx, pa->conn, *ba_recv, 22, kBytesEachWay));
  for (auto* s : {&a_sent, &b_sent, &a_got, &b_got}) {
    Status st = s->Get();
    EXPECT_TRUE(st.ok()) << st.error().text();
  }

  // The sender's normal end reaches the other side as its close.
  runtime::testing::Slot<Status> closed;
  Go(closed, pa->conn->Close(ctx, runtime::kCloseNormal, ""));
  Bytes buf;
  auto end = Block(pb->conn->ReadWhole(ctx, buf));
  ASSERT_FALSE(end.ok());
  ASSERT_TRUE(pb->conn->PeerClose().has_value());
  EXPECT_EQ(pb->conn->PeerClose()->code, runtime::kCloseNormal);
  EXPECT_TRUE(closed.Get().ok());
  pb->conn->CloseNow();
}

TEST_F(AppPipeTest, RelayRefusalReachesTheCallerAndDirectOnlyJobsNeverUseTheRelay) {
  Device& a = Make("Alpha");
  Device& b = Make("Beta");
  Link(a, b);
  Start(a);

  // The relay refuses a pipe id that devices never use; its code comes back
  // and nothing is recorded for the device.
  auto refused = Block(a.app->pipes().openPipePath(Context::Root(), "short", b.id(), "send", false));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), "bad_pipe");
  EXPECT_FALSE(a.pipes().paths().relayWhy(b.id()).has_value());
  EXPECT_EQ(a.pipes().paths().pathWithin(b.id()), "");

  app::Job job;
  job.id = app::NewJobID();
  job.vumo_id = b.id();
  job.direct_only = true;
  EXPECT_FALSE(a.app->pipes().directViable(b.id()));
  auto direct = Block(a.app->pipes().openJobPipePath(Context::Root(), b.id(), "send", job));
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().code(), "direct_unavailable");
  EXPECT_FALSE(a.sink->Has({"pipe opened"}));

  // With the relay gone, a pipe fails as unreachable.
  relay_->Stop();
  auto gone = Block(
      a.app->pipes().openPipePath(Context::Root().WithTimeout(30s), app::NewJobID(), b.id(), "send", false));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code(), "relay_unreachable");
}

}  // namespace
}  // namespace vumo
