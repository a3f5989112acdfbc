#pragma once
// Share sessions between a running application object and the test, which
// plays the other device: pipes are in-memory WebSocket pairs whose far end
// the test takes, and the test's end of a session is a session stream with
// the other device's keys.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/peer_fixture.hpp"
#include "app/shares/keys.hpp"
#include "app/shares/registry.hpp"
#include "app/shares/sessions.hpp"
#include "protocol/envelope.hpp"
#include "runtime/testing.hpp"
#include "runtime/ws_beast.hpp"
#include "seal/session.hpp"

namespace vumo::app::shares::testing {

using namespace std::chrono_literals;

struct PipeCall {
  std::string pipe_id;
  std::string device;
  std::string role;
  bool stream = false;
};

// Pipes that are in-memory pairs: the application gets the near end, the
// test takes the far one. A refusal code fails the next openings; parked
// openings wait for their context to end (a partner that never comes).
class FakePipes final : public Pipes {
 public:
  boost::asio::awaitable<Result<OpenedPipe>> openPipePath(runtime::Context ctx, std::string pipe_id,
                                                          std::string device_id, std::string role,
                                                          bool stream) override {
    std::string refuse;
    bool park = false;
    {
      std::lock_guard lk(mu_);
      calls_.push_back({pipe_id, device_id, role, stream});
      refuse = refuse_;
      park = park_;
      cv_.notify_all();
    }
    if (!refuse.empty()) co_return Error(refuse);
    if (park) {
      runtime::Event never;
      Status st = co_await never.Wait(ctx);
      co_return st.error();
    }
    auto pair = co_await runtime::MakeWsPair(runtime::Context::Background(), 1 << 20);
    if (!pair) co_return pair.error();
    {
      std::lock_guard lk(mu_);
      far_.push_back(pair->second);
      cv_.notify_all();
    }
    co_return OpenedPipe{pair->first, "relay"};
  }
  boost::asio::awaitable<Result<OpenedPipe>> openJobPipePath(runtime::Context, std::string, std::string,
                                                             Job) override {
    co_return Error("relay_offline");
  }
  bool directViable(const std::string&) override { return false; }

  void Refuse(std::string code) {
    std::lock_guard lk(mu_);
    refuse_ = std::move(code);
  }
  void Park(bool park) {
    std::lock_guard lk(mu_);
    park_ = park;
  }
  // The far end of the next pipe opened (waiting, bounded).
  runtime::WsConnPtr TakeFar() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 30s, [&] { return !far_.empty(); })) return nullptr;
    auto ws = far_.front();
    far_.pop_front();
    return ws;
  }
  std::vector<PipeCall> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  bool WaitCalls(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return calls_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PipeCall> calls_;
  std::deque<runtime::WsConnPtr> far_;
  std::string refuse_;
  bool park_ = false;
};

// One message as the test's end of a session read it.
template <class Head>
struct FarMessage {
  Head head;
  Bytes body;
};

// The test's end of one session: a task reads the other side's messages
// into a queue, so the test can wait for the next one, or see that none
// comes, without ending the stream.
template <class In>
class FarEnd {
 public:
  FarEnd(boost::asio::any_io_executor ex, runtime::WsConnPtr ws, const sessionKeys& keys)
      : ex_(std::move(ex)),
        ws_(std::move(ws)),
        conn_(std::make_shared<seal::SessionConn>(ws_, keys.send, keys.recv)),
        state_(std::make_shared<State>()) {
    boost::asio::co_spawn(boost::asio::make_strand(ex_), ReadAll(conn_, state_), boost::asio::detached);
  }
  ~FarEnd() { ws_->CloseNow(); }

  // The next message, waiting up to `wait`; none when the stream ended or
  // nothing came.
  std::optional<FarMessage<In>> Next(std::chrono::milliseconds wait = 30s) {
    std::unique_lock lk(state_->mu);
    state_->cv.wait_for(lk, wait, [&] { return !state_->in.empty() || state_->ended; });
    if (state_->in.empty()) return std::nullopt;
    FarMessage<In> m = std::move(state_->in.front());
    state_->in.pop_front();
    return m;
  }
  template <class Head>
  Status Send(const Head& head, ByteView body = {}) {
    return runtime::testing::BlockOn(ex_, conn_->Write(runtime::Context::Background(), head, body));
  }
  // Waits until the stream ended; its read error.
  std::optional<Error> Ended(std::chrono::milliseconds wait = 30s) {
    std::unique_lock lk(state_->mu);
    if (!state_->cv.wait_for(lk, wait, [&] { return state_->ended; })) return std::nullopt;
    return state_->error;
  }
  runtime::WsConn& ws() { return *ws_; }
  seal::SessionConn& conn() { return *conn_; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<FarMessage<In>> in;
    bool ended = false;
    Error error{"none"};
  };
  static boost::asio::awaitable<void> ReadAll(std::shared_ptr<seal::SessionConn> conn,
                                              std::shared_ptr<State> state) {
    for (;;) {
      In head;
      Result<Bytes> body = co_await conn->Read(runtime::Context::Background(), head);
      std::lock_guard lk(state->mu);
      if (!body) {
        state->ended = true;
        state->error = body.error();
        state->cv.notify_all();
        co_return;
      }
      state->in.push_back({std::move(head), std::move(*body)});
      state->cv.notify_all();
    }
  }

  boost::asio::any_io_executor ex_;
  runtime::WsConnPtr ws_;
  std::shared_ptr<seal::SessionConn> conn_;
  std::shared_ptr<State> state_;
};

// An application object with real share sessions over fake pipes, and the
// device the test plays.
class ShareSessionTest : public peertest::PeerAppTest {
 protected:
  void StartWith(ShareOps ops = {}, SessionTimes times = {}) {
    StartApp([this, ops, times](Wiring& w) {
      w.shares = [](App& a) { return NewShareStore(a.root() + "/" + kSharesFile); };
      w.pipes = [this](App&) -> Result<std::shared_ptr<Pipes>> { return std::shared_ptr<Pipes>(pipes_); };
      WireShareSessions(w, ops, times);
    });
    peer_.emplace(Linked("Peer"));
  }
  const peertest::Peer& peer() const { return *peer_; }
  // The peer online, with its hello's features.
  void Online(const std::vector<std::string>& features) {
    app_->dispatch(peertest::PresenceOf({{peer().id(), true}}));
    app_->dispatch(peer().SealedHello(me_, features, false));
  }

  // The session keys of the peer's end, given the opener's and the owner's
  // salts.
  sessionKeys PeerKeys(const Bytes& opener_salt, const Bytes& owner_salt) {
    Bytes salt = opener_salt;
    salt.insert(salt.end(), owner_salt.begin(), owner_salt.end());
    auto k = deriveSessionKeys(peer().identity, me_.kx_pub, salt, me_.id);
    EXPECT_TRUE(k.ok());
    return std::move(*k);
  }

  // The nth "share_open" sent to the peer (waiting for it).
  protocol::ShareOpen NthOpen(std::size_t n) {
    EXPECT_TRUE(relay_->WaitSent("share_open", peer().id(), n));
    auto sent = relay_->SentOf("share_open", peer().id());
    if (sent.size() < n) return {};
    auto open = protocol::DecodeBody<protocol::ShareOpen>(sent[n - 1]);
    EXPECT_TRUE(open.ok());
    return open.ok() ? *open : protocol::ShareOpen{};
  }
  // Plays the owner of the nth opening: its salt sent on the pipe, and the
  // owner's end of the session.
  std::unique_ptr<FarEnd<protocol::shareRequest>> Answer(std::size_t n, Bytes salt = Bytes(32, 0x42)) {
    protocol::ShareOpen open = NthOpen(n);
    runtime::WsConnPtr ws = pipes_->TakeFar();
    if (!ws) return nullptr;
    EXPECT_TRUE(Block(ws->WriteBinary(runtime::Context::Background(), salt)).ok());
    return std::make_unique<FarEnd<protocol::shareRequest>>(io_.executor(), ws, PeerKeys(open.salt, salt));
  }
  // The head of the answer to a request the owner's end read.
  static protocol::shareResponse ReplyTo(const FarMessage<protocol::shareRequest>& r) {
    protocol::shareResponse head;
    head.id = r.head.id;
    return head;
  }
  std::size_t Opens() { return relay_->SentOf("share_open", peer().id()).size(); }

  template <class T>
  T Block(boost::asio::awaitable<T> task) {
    return runtime::testing::BlockOn(io_.executor(), std::move(task));
  }
  // Runs the task on the pool; the slot gets its result.
  template <class T>
  void Go(runtime::testing::Slot<T>& slot, boost::asio::awaitable<T> task) {
    boost::asio::co_spawn(
        boost::asio::make_strand(io_.executor()),
        [&slot, t = std::move(task)]() mutable -> boost::asio::awaitable<void> {
          T r = co_await std::move(t);
          slot.Set(std::move(r));
        },
        boost::asio::detached);
  }
  // Moves the fake clock on in small steps until the slot is set (bounded).
  template <class T>
  bool AdvanceUntil(runtime::testing::Slot<T>& slot, runtime::Duration step = 100ms, int steps = 2000) {
    for (int i = 0; i < steps; ++i) {
      if (slot.WaitFor(5ms)) return true;
      clock_.Advance(step);
    }
    return slot.IsSet();
  }

  std::shared_ptr<FakePipes> pipes_ = std::make_shared<FakePipes>();
  std::optional<peertest::Peer> peer_;
};

}  // namespace vumo::app::shares::testing
