#pragma once
// Test scaffolding for one-time transfers: devices with a one-time manager
// each, on a fake clock, and a scripted relay that records what each device
// sends and, when asked, plays the relay's part (code ids, forwarding,
// undeliverable notices) and pairs the two legs of each pipe in memory.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/common/bus.hpp"
#include "app/once/once.hpp"
#include "app/pairing/code_queue.hpp"
#include "app/pairing/test_relay.hpp"
#include "applog/log.hpp"
#include "applog/memory_sink.hpp"
#include "protocol/envelope.hpp"
#include "protocol/identity.hpp"
#include "protocol/pair.hpp"
#include "runtime/clock.hpp"
#include "runtime/eventually.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"
#include "runtime/testing.hpp"
#include "runtime/ws_beast.hpp"

namespace vumo::app::once::testing {

namespace asio = boost::asio;
using runtime::testing::Eventually;

class Relay;

// One device: identity, bus and log, a stand-in for code pairing (the
// envelopes it would get) and for the device book, and its manager.
struct Dev {
  std::string name;
  protocol::Identity identity;
  Bus bus;
  std::shared_ptr<applog::MemorySink> sink = std::make_shared<applog::MemorySink>();
  std::shared_ptr<applog::Logger> log = std::make_shared<applog::Logger>(sink, applog::Level::kDebug);
  std::unique_ptr<pairing::PairCodeQueue> codes;
  std::shared_ptr<OnceManager> once;
  std::atomic<bool> registered{true};
  std::atomic<bool> pairing_busy{false};
  std::atomic<int> watched{0};
  asio::strand<asio::any_io_executor> reader;

  std::mutex mu;
  std::set<std::string> book;               // ids in the device book
  std::vector<protocol::Card> added;        // cards the manager added
  std::vector<protocol::Envelope> pairing;  // envelopes left to code pairing
  std::vector<std::string> pairing_errors;  // errors left to code pairing

  Dev(std::string n, protocol::Identity id, asio::any_io_executor ex)
      : name(std::move(n)), identity(std::move(id)), reader(asio::make_strand(ex)) {}
  const std::string& id() const { return identity.ID(); }
  OnceView view() const { return once->Status().value_or(OnceView{}); }
  std::string state() const { return view().state; }
  std::size_t toPairing() {
    std::lock_guard lk(mu);
    return pairing.size();
  }
  std::vector<protocol::Card> addedCards() {
    std::lock_guard lk(mu);
    return added;
  }
};

// The scripted relay: the relay's part in code pairing (test_relay.hpp),
// sends of chosen types failing, and the relay's pipes.
class Relay : public pairing::testing::ScriptedRelay<Relay, Dev> {
 public:
  explicit Relay(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // The send of a device: recorded (the relay stamps "from") and, while
  // routing, acted on.
  std::function<asio::awaitable<vumo::Status>(const runtime::Context&, protocol::Envelope)> SenderFor(
      const std::string& id) {
    return [this, id](const runtime::Context&, protocol::Envelope env) -> asio::awaitable<vumo::Status> {
      env.from = id;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      {
        std::lock_guard lk(mu_);
        if (fail_types_.count(env.type)) co_return Error("relay_offline");
      }
      Accept(env);
      co_return Ok();
    };
  }

  // Whether "pair_open" gets its "pair_opened".
  void SetAnswerOpen(bool on) { answer_open_ = on; }
  void FailType(const std::string& type) {
    std::lock_guard lk(mu_);
    fail_types_.insert(type);
  }
  void ClearFailures() {
    std::lock_guard lk(mu_);
    fail_types_.clear();
  }

  // The dispatcher's routing of the pairing envelopes: one-time first.
  static void Deliver(Dev& d, const protocol::Envelope& e) {
    namespace t = protocol::envtype;
    if (e.type == t::kPairOpened) {
      d.codes->Deliver(e);
    } else if (e.type == t::kError) {
      auto b = protocol::DecodeBody<protocol::ErrorBody>(e);
      protocol::ErrorBody body = b.ok() ? *b : protocol::ErrorBody{};
      if (body.ref == t::kPairOpen || body.code == "pair_codes_exhausted") d.codes->Deliver(e);
      if (body.ref == t::kPairJoin && !d.once->HandleJoinError(body.code)) {
        std::lock_guard lk(d.mu);
        d.pairing_errors.push_back(body.code);
      }
    } else if (e.type == t::kUndeliverable) {
      auto u = protocol::DecodeBody<protocol::Undeliverable>(e);
      if (u.ok() && (u->type == t::kPairConfirm || u->type == t::kPairDone) &&
          !d.once->HandleUndeliverable(u->to)) {
        std::lock_guard lk(d.mu);
        d.pairing_errors.push_back("pair_vumo_offline");
      }
    } else if (e.type == t::kPairRequest || e.type == t::kPairConfirm || e.type == t::kPairDone) {
      if (!d.once->Handle(e)) {
        std::lock_guard lk(d.mu);
        d.pairing.push_back(e);
      }
    }
  }

  // --- pipes: the two legs of a pipe id meet in memory.

  asio::awaitable<Result<runtime::WsConnPtr>> Dial(runtime::Context ctx, std::string pipe, std::string role) {
    std::shared_ptr<Leg> mine;
    std::string failed;
    bool first = false;
    {
      std::lock_guard lk(mu_);
      ++dials_;
      failed = dial_fail_;
      auto it = legs_.find(pipe);
      if (!failed.empty()) {
      } else if (it != legs_.end() && it->second->role != role) {
        mine = it->second;
        legs_.erase(it);
      } else {
        auto leg = std::make_shared<Leg>();
        leg->role = role;
        legs_[pipe] = leg;
        mine = leg;
        first = true;
      }
    }
    if (!failed.empty()) co_return Error(failed);
    if (first) {
      Status st = co_await mine->ready.Wait(ctx);
      if (!st.ok()) co_return st.error();
      co_return mine->conn;
    }
    auto pair = co_await runtime::MakeWsPair(ctx);
    if (!pair.ok()) co_return pair.error();
    mine->conn = pair->second;
    mine->ready.Set();
    co_return pair->first;
  }
  void FailDials(std::string code) {
    std::lock_guard lk(mu_);
    dial_fail_ = std::move(code);
  }
  int dials() {
    std::lock_guard lk(mu_);
    return dials_;
  }

 private:
  struct Leg {
    std::string role;
    runtime::Event ready;
    runtime::WsConnPtr conn;
  };

  asio::any_io_executor ex_;
  std::map<std::string, std::shared_ptr<Leg>> legs_;
  std::set<std::string> fail_types_;
  std::string dial_fail_;
  int dials_ = 0;
};

}  // namespace vumo::app::once::testing
