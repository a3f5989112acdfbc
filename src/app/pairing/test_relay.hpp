#pragma once
// The relay's part in code pairing, for tests of code pairing and of the
// one-time exchange: it records what each device sends and, in routing
// mode, answers "pair_open" with a code id, forwards "pair_join" to the
// code's owner as "pair_request" and passes device-to-device envelopes on
// (as "undeliverable" back to the sender when the receiver is offline),
// delivering each on the receiver's reading strand.
//
// Derived (CRTP) says how a device handles an envelope, as the dispatcher
// would: static void Deliver(Device&, const protocol::Envelope&). A Device
// has id() and a strand `reader`.

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "protocol/envelope.hpp"
#include "protocol/pair.hpp"
#include "runtime/testing.hpp"

namespace vumo::app::pairing::testing {

template <class Derived, class Device>
class ScriptedRelay {
 public:
  void Attach(Device& d) {
    std::lock_guard lk(mu_);
    devices_[d.id()] = &d;
  }
  void SetRouting(bool on) { routing_ = on; }
  void SetExpiresAt(std::int64_t t) { expires_at_ = t; }
  // Devices the relay counts as offline: envelopes to them come back as
  // "undeliverable".
  void SetOffline(const std::string& id) {
    std::lock_guard lk(mu_);
    offline_.insert(id);
  }

  std::size_t count(const std::string& type, const std::string& from = "") {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (auto& e : sent_) {
      if (e.type == type && (from.empty() || e.from == from)) ++n;
    }
    return n;
  }
  // Waits for the n-th envelope of the type from the device (n from 1).
  std::optional<protocol::Envelope> WaitSent(const std::string& type, const std::string& from,
                                             std::size_t n = 1) {
    std::unique_lock lk(mu_);
    std::optional<protocol::Envelope> got;
    cv_.wait_for(lk, std::chrono::seconds(20), [&] {
      std::size_t k = 0;
      for (auto& e : sent_) {
        if (e.type == type && e.from == from && ++k == n) {
          got = e;
          return true;
        }
      }
      return false;
    });
    return got;
  }

  // Delivers an envelope to a device on its reading strand, as the relay
  // client would, and waits until it has been handled.
  static void DeliverNow(Device& d, protocol::Envelope e) {
    runtime::testing::Slot<bool> done;
    boost::asio::post(d.reader, [&d, &done, e = std::move(e)] {
      Derived::Deliver(d, e);
      done.Set(true);
    });
    done.Get();
  }

 protected:
  // A send that went through: recorded, then acted on while routing.
  void Accept(const protocol::Envelope& env) {
    {
      std::lock_guard lk(mu_);
      sent_.push_back(env);
    }
    cv_.notify_all();
    if (routing_) Route(env);
  }

  // Forgets what was sent and who is offline, stops routing.
  void ResetRelay() {
    {
      std::lock_guard lk(mu_);
      sent_.clear();
      offline_.clear();
    }
    cv_.notify_all();
    routing_ = false;
    expires_at_ = 0;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<protocol::Envelope> sent_;  // each with the relay's stamp of the sender
  // Whether "pair_open" gets its "pair_opened".
  std::atomic<bool> answer_open_{true};

 private:
  void Post(const std::string& to, protocol::Envelope e) {
    Device* d = nullptr;
    {
      std::lock_guard lk(mu_);
      auto it = devices_.find(to);
      if (it != devices_.end()) d = it->second;
    }
    if (!d) return;
    boost::asio::post(d->reader, [d, e = std::move(e)] { Derived::Deliver(*d, e); });
  }

  void Route(const protocol::Envelope& env) {
    namespace t = protocol::envtype;
    if (env.type == t::kPairOpen) {
      if (!answer_open_) return;
      std::string code;
      {
        std::lock_guard lk(mu_);
        code = std::to_string(4000 + next_code_++);
        owners_[code] = env.from;
      }
      Post(env.from,
           protocol::NewEnvelope(std::string(t::kPairOpened), "", protocol::PairOpened{code, expires_at_}));
    } else if (env.type == t::kPairJoin) {
      auto join = protocol::DecodeBody<protocol::PairJoin>(env);
      std::string owner;
      {
        std::lock_guard lk(mu_);
        if (join.ok() && owners_.count(join->code_id)) owner = owners_[join->code_id];
      }
      if (owner.empty()) {
        Post(env.from, protocol::NewEnvelope(std::string(t::kError), "",
                                             protocol::ErrorBody{"pair_code_unknown", "pair_join"}));
        return;
      }
      protocol::Envelope req = env;
      req.type = t::kPairRequest;
      req.to = owner;
      Post(owner, std::move(req));
    } else if (!env.to.empty()) {
      bool off;
      {
        std::lock_guard lk(mu_);
        off = offline_.count(env.to) > 0;
      }
      if (off) {
        Post(env.from, protocol::NewEnvelope(std::string(t::kUndeliverable), "",
                                             protocol::Undeliverable{env.type, env.to, env.body}));
        return;
      }
      Post(env.to, env);
    }
  }

  std::map<std::string, Device*> devices_;
  std::map<std::string, std::string> owners_;
  std::set<std::string> offline_;
  int next_code_ = 0;
  std::atomic<bool> routing_{false};
  std::atomic<std::int64_t> expires_at_{0};
};

}  // namespace vumo::app::pairing::testing
