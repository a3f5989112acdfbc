// Control channels as devices use them: two online devices (A and B) send
// whatever the input holds over in-memory connections, may reconnect, and a
// third device (C) is never online. In the input, "@A", "@B" and "@C" stand
// for the three device ids and "@P" for the last pairing code handed out. After every step, with nothing left
// to run:
//  - every message a device got is a text envelope it can read (at most the
//    size devices read), addressed to nobody, and only the relay's own types
//    come without a sender;
//  - what a device sent to an online device arrived there unchanged, in
//    order, stamped with the sender; what it sent to C came back as
//    "undeliverable";
//  - a pairing request reaches only the owner of the code it names, from the
//    device that joined;
//  - presence says A and B are online and C is not.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "protocol/envelope.hpp"
#include "protocol/pair.hpp"
#include "relay/auth.hpp"
#include "relay/hub.hpp"
#include "relay/memory_ws.hpp"

namespace {

using namespace vumo;
using namespace vumo::relay;
using protocol::Envelope;
using vumo::relay::testing::WsMessage;
using vumo::relay::testing::WsPeer;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %.300s\n", what, detail.c_str());
  std::abort();
}
void Check(bool ok, const char* what, const std::string& detail = "") {
  if (!ok) Fail(what, detail);
}

class NullSink final : public applog::Sink {
 public:
  void Write(std::string_view) override {}
};

const std::string kIds[3] = {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "cccccccccccccccc"};

// "@P" is the code id the relay handed out last (codes are random).
std::string Expand(std::string_view in, const std::string& last_code) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '@' && i + 1 < in.size() && in[i + 1] >= 'A' && in[i + 1] <= 'C') {
      out += kIds[in[i + 1] - 'A'];
      ++i;
    } else if (in[i] == '@' && i + 1 < in.size() && in[i + 1] == 'P') {
      out += last_code;
      ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool RelayOwnType(const std::string& t) {
  return t == "presence" || t == "error" || t == "undeliverable" || t == "pair_opened";
}

// What the hub does with a text a device sent, as far as delivery goes.
bool Forwardable(const Envelope& e) {
  const std::string& t = e.type;
  if (t.empty() || t.size() > 64 ||
      t.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
    return false;
  if (t == "watch" || t == "pair_open" || t == "pair_join" || t == "wake") return false;
  if (RelayOwnType(t) || t == "pair_request") return false;
  return ValidDeviceIdText(e.to);
}

struct Expected {
  std::string type, from;
  json::Value body;
};

struct Device {
  std::string id;
  std::shared_ptr<WsPeer> peer;  // the current connection
  std::size_t checked = 0;       // messages of peer already checked
  std::vector<Expected> expect;  // forwarded envelopes due on peer, in order
  std::size_t got_forwarded = 0;
  std::vector<Expected> undeliverable;  // due back to this device
  std::size_t got_undeliverable = 0;
};

class Harness {
 public:
  Harness() : hub_(config_, observer_, log_) {
    for (int i = 0; i < 2; ++i) {
      dev_[i].id = kIds[i];
      Connect(dev_[i]);
    }
  }

  void Step(std::string_view& in) {
    if (in.empty()) return;
    const auto op = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    Device& d = dev_[op & 1];
    std::size_t n = 0;
    if (in.size() >= 2) {
      n = static_cast<std::uint8_t>(in[0]) << 8 | static_cast<std::uint8_t>(in[1]);
      in.remove_prefix(2);
    }
    n = std::min(n, in.size());
    std::string text = Expand(in.substr(0, n), last_code_);
    in.remove_prefix(n);
    switch ((op >> 1) & 3) {
      case 0:
        SendText(d, std::move(text));
        break;
      case 1:
        d.peer->Send(WsMessage{true, std::move(text)});
        break;
      case 2:
        Connect(d);  // the old connection is replaced
        break;
      default:
        // A large envelope: the text (as body) repeated up to near the limit.
        SendText(d, Large(text, op >> 3));
        break;
    }
    Settle();
    Verify();
  }

  void Finish() {
    for (auto& d : dev_) d.peer->Close({websocket::close_code::normal, "bye"});
    Settle();
    Check(hub_.Sessions() == 0, "a channel is left after every device left");
    Check(ioc_.stopped(), "work left after every device left");
  }

 private:
  static std::string Large(const std::string& item, int to_selector) {
    // An array of the same JSON value (numbers like 1e9 among them), to
    // the selected device, sized just under the envelope limit.
    std::string value = item.empty() ? "1e9" : item;
    std::string head = "{\"type\":\"big\",\"to\":\"" + kIds[to_selector % 3] + "\",\"body\":[";
    std::string out = head + value;
    const std::size_t limit = kMaxEnvelopeBytes - 8;
    while (out.size() + value.size() + 3 < limit) out += "," + value;
    return out + "]}";
  }

  void Connect(Device& d) {
    d.checked = 0;
    d.expect.clear();
    d.got_forwarded = 0;
    d.peer = testing::Serve(ioc_, [&](std::unique_ptr<Ws> ws) { return hub_.Run(std::move(ws), d.id); });
  }

  void SendText(Device& d, std::string text) {
    auto e = protocol::DecodeEnvelope(text, kMaxEnvelopeBytes);
    if (e.ok() && Forwardable(*e)) {
      Device* to = nullptr;
      for (auto& other : dev_) {
        if (other.id == e->to) to = &other;
      }
      if (to) {
        to->expect.push_back(Expected{e->type, d.id, e->body});
      } else {
        d.undeliverable.push_back(Expected{e->type, e->to, e->body});
      }
    }
    if (e.ok() && e->type == "pair_join") {
      protocol::PairJoin j;
      if (json::FromJson(e->body, j).ok()) joins_.push_back({d.id, j.code_id, e->body});
    }
    d.peer->Send(WsMessage{false, std::move(text)});
  }

  void Settle() { testing::Settle(ioc_); }

  void VerifyMessage(Device& d, const WsMessage& m) {
    Check(!m.binary, "relay wrote a binary control message");
    Check(m.data.size() <= protocol::kMaxEnvelopeBytes, "relay wrote more than a device reads",
          std::to_string(m.data.size()));
    auto e = protocol::DecodeEnvelope(m.data);
    Check(e.ok(), "relay wrote an envelope a device cannot read", m.data);
    Check(e->to.empty(), "relay wrote an addressed envelope", m.data);
    if (RelayOwnType(e->type)) {
      Check(e->from.empty(), "relay's own envelope with a sender", m.data);
    } else {
      Check(e->from == kIds[0] || e->from == kIds[1], "envelope without a real sender", m.data);
    }

    if (e->type == "presence") {
      auto p = protocol::DecodeBody<protocol::Presence>(*e);
      Check(p.ok(), "presence body", m.data);
      for (const auto& [id, online] : p->online)
        Check(online == (id == kIds[0] || id == kIds[1]), "presence wrong", m.data);
    } else if (e->type == "error") {
      auto b = protocol::DecodeBody<protocol::ErrorBody>(*e);
      Check(b.ok() && !b->code.empty(), "error body", m.data);
    } else if (e->type == "pair_opened") {
      auto b = protocol::DecodeBody<protocol::PairOpened>(*e);
      Check(
          b.ok() && b->code_id.size() == 4 && b->code_id.find_first_not_of("0123456789") == std::string::npos,
          "pair_opened body", m.data);
      owners_[b->code_id] = d.id;
      last_code_ = b->code_id;
    } else if (e->type == "undeliverable") {
      auto u = protocol::DecodeBody<protocol::Undeliverable>(*e);
      Check(u.ok(), "undeliverable body", m.data);
      Check(d.got_undeliverable < d.undeliverable.size(), "undeliverable for nothing sent", m.data);
      const Expected& x = d.undeliverable[d.got_undeliverable++];
      Check(u->type == x.type && u->to == x.from && u->body == x.body, "undeliverable changed", m.data);
    } else if (e->type == "pair_request") {
      // From a device that joined a code this one opened, with its body.
      bool found = false;
      for (const auto& j : joins_) {
        auto owner = owners_.find(j.code);
        if (j.from == e->from && j.body == e->body && owner != owners_.end() && owner->second == d.id)
          found = true;
      }
      Check(found && e->from != d.id, "pair request to a device that opened no such code", m.data);
    } else {
      Check(d.got_forwarded < d.expect.size(), "envelope nobody sent", m.data);
      const Expected& x = d.expect[d.got_forwarded++];
      Check(e->type == x.type && e->from == x.from && e->body == x.body, "forwarded envelope changed",
            m.data);
    }
  }

  void Verify() {
    for (auto& d : dev_) {
      const auto& got = d.peer->from_relay;
      for (; d.checked < got.size(); ++d.checked) VerifyMessage(d, got[d.checked]);
      // Nothing is left to run: everything due has arrived.
      Check(d.got_forwarded == d.expect.size(), "envelope not delivered", d.id);
      Check(d.got_undeliverable == d.undeliverable.size(), "undeliverable not reported", d.id);
      Check(!d.peer->relay_close && !d.peer->aborted, "relay ended a device's channel", d.id);
    }
  }

  struct Join {
    std::string from, code;
    json::Value body;
  };

  asio::io_context ioc_;
  Config config_;
  Observer observer_;
  applog::Logger log_{std::make_shared<NullSink>(), applog::Level::kError};
  Hub hub_;
  Device dev_[2];
  std::map<std::string, std::string> owners_;  // code id to the device that opened it
  std::vector<Join> joins_;
  std::string last_code_ = "0000";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Harness h;
  for (int steps = 0; !in.empty() && steps < 64; ++steps) h.Step(in);
  h.Finish();
  return 0;
}
