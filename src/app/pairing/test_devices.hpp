#pragma once
// Test scaffolding for code pairing: devices with real stores in a folder of
// their own, and a fake relay that records what each device sends and, when
// asked, plays the relay's part (code ids, forwarding, refusals).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/common/bus.hpp"
#include "app/pairing/pairing.hpp"
#include "app/pairing/test_relay.hpp"
#include "app/store/book.hpp"
#include "app/store/settings.hpp"
#include "applog/log.hpp"
#include "applog/memory_sink.hpp"
#include "protocol/envelope.hpp"
#include "protocol/identity.hpp"
#include "protocol/pair.hpp"
#include "runtime/clock.hpp"
#include "runtime/eventually.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace vumo::app::pairing::testing {

namespace asio = boost::asio;

using runtime::testing::Eventually;

// What a device sent, with the relay's stamp of the sender.
struct Sent {
  protocol::Envelope env;  // env.from = the sender
};

class FakeRelay;

// One device: identity, settings, book, bus and log in a folder of its own,
// and its code pairing.
struct Device {
  std::string dir;
  protocol::Identity identity;
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<VumoBook> book;
  Bus bus;
  std::shared_ptr<applog::MemorySink> sink = std::make_shared<applog::MemorySink>();
  std::shared_ptr<applog::Logger> log = std::make_shared<applog::Logger>(sink, applog::Level::kDebug);
  std::shared_ptr<CodePairing> pairing;
  std::atomic<bool> once_holds{false};
  std::atomic<int> watched{0};
  // Where this device's envelopes are handled, one after the other, as on
  // a relay client's reading task.
  asio::strand<asio::any_io_executor> reader;

  Device(std::string d, protocol::Identity id, asio::any_io_executor ex)
      : dir(std::move(d)), identity(std::move(id)), reader(asio::make_strand(ex)) {}
  ~Device() { std::filesystem::remove_all(dir); }
  const std::string& id() const { return identity.ID(); }
  PairStatus status() const { return pairing->Status(); }
  std::string state() const { return pairing->Status().state; }
};

// Records every envelope and, in routing mode, plays the relay's part
// (test_relay.hpp); sends of chosen types can be held in flight or fail.
class FakeRelay : public ScriptedRelay<FakeRelay, Device> {
 public:
  explicit FakeRelay(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  RelaySend SenderFor(const std::string& id) {
    return [this, id](const runtime::Context&, protocol::Envelope env) -> asio::awaitable<vumo::Status> {
      env.from = id;
      // A turn of the executor, so that concurrent sends could interleave
      // if nothing ordered them.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      std::optional<Error> refused;
      {
        std::unique_lock lk(mu_);
        // A held type waits here until released (a send in flight); the
        // faults in force at its release decide its outcome.
        ++waiting_[env.type];
        cv_.notify_all();
        cv_.wait(lk, [&] { return !hold_types_.count(env.type); });
        --waiting_[env.type];
        if (fail_types_.count(env.type)) refused = Error(fail_code_);
        if (refused) ++refusals_;
      }
      if (refused) {
        cv_.notify_all();
        co_return *refused;
      }
      Accept(env);
      co_return Ok();
    };
  }

  // Sends of these types fail with the code.
  void FailType(const std::string& type, std::string code = "relay_offline") {
    std::lock_guard lk(mu_);
    fail_types_.insert(type);
    fail_code_ = std::move(code);
  }
  void Hold(const std::string& type) {
    std::lock_guard lk(mu_);
    hold_types_.insert(type);
  }
  void Release(const std::string& type) {
    {
      std::lock_guard lk(mu_);
      hold_types_.erase(type);
    }
    cv_.notify_all();
  }
  // Waits until a send of the type is held in flight; false after the bound.
  bool WaitHeld(const std::string& type) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return waiting_[type] > 0; });
  }
  // Forgets what was sent and every fault; devices stay attached.
  void Reset() {
    {
      std::lock_guard lk(mu_);
      fail_types_.clear();
      hold_types_.clear();
      refusals_ = 0;
    }
    ResetRelay();
  }

  std::vector<Sent> sent() {
    std::lock_guard lk(mu_);
    std::vector<Sent> out;
    for (const protocol::Envelope& e : sent_) out.push_back({e});
    return out;
  }
  int refusals() {
    std::lock_guard lk(mu_);
    return refusals_;
  }

  // The dispatcher's routing of the pairing envelopes.
  static void Dispatch(CodePairing& p, const protocol::Envelope& e) {
    namespace t = protocol::envtype;
    if (e.type == t::kPairOpened) {
      p.deliverPairCode(e);
    } else if (e.type == t::kError) {
      auto b = protocol::DecodeBody<protocol::ErrorBody>(e);
      protocol::ErrorBody body = b.ok() ? *b : protocol::ErrorBody{};
      if (body.ref == t::kPairOpen || body.code == "pair_codes_exhausted") p.deliverPairCode(e);
      if (body.ref == t::kPairJoin) p.HandleError(body.code);
    } else if (e.type == t::kUndeliverable) {
      auto u = protocol::DecodeBody<protocol::Undeliverable>(e);
      if (u.ok() && (u->type == t::kPairConfirm || u->type == t::kPairDone))
        p.HandleError("pair_vumo_offline");
    } else if (e.type == t::kPairRequest || e.type == t::kPairConfirm || e.type == t::kPairDone) {
      p.Handle(e);
    }
  }
  static void Deliver(Device& d, const protocol::Envelope& e) { Dispatch(*d.pairing, e); }

 private:
  asio::any_io_executor ex_;
  std::set<std::string> fail_types_, hold_types_;
  std::map<std::string, int> waiting_;  // sends held in flight, by type
  std::string fail_code_ = "relay_offline";
  int refusals_ = 0;
};

}  // namespace vumo::app::pairing::testing
