// The control channel as devices use it: forwarding with the relay's stamp,
// presence, pairing codes, wake requests and bad input.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixture.hpp"
#include "protocol/envelope.hpp"

namespace vumo::relay::testing {
namespace {

class RelayControlTest : public RelayFixture {};

json::Value Body(const json::Value& envelope) {
  return envelope.contains("body") ? envelope["body"] : json::Value();
}
// Equal as JSON values, whatever the order of keys.
bool Same(const json::Value& a, const json::Value& b) {
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

TEST_F(RelayControlTest, DialRefusals) {
  StartRelay();
  auto d = NewDevice();
  auto stranger = TestDevice::New("stranger");
  struct Case {
    std::string name, auth;
    int status;
    std::string code;
  };
  std::vector<Case> cases = {
      {"unknown device", stranger.Auth("GET", "/v1/control"), 404, "device_unknown"},
      {"clock far off", d.AuthAt("GET", "/v1/control", UnixNow() - 3600), 401, "auth_expired"},
      {"signed for another path", d.Auth("GET", "/v1/controls"), 401, "auth_invalid"},
      {"no header", "", 401, "auth_missing"},
  };
  for (const auto& c : cases) {
    HttpReply refusal;
    auto ws = WsClient::Dial("127.0.0.1", port(), "/v1/control", c.auth, &refusal);
    EXPECT_FALSE(ws.ok()) << c.name;
    EXPECT_EQ(refusal.status, c.status) << c.name;
    EXPECT_EQ(refusal.Code(), c.code) << c.name;
  }
  EXPECT_TRUE(Online(d));
}

TEST_F(RelayControlTest, ForwardingStampsTheSender) {
  StartRelay();
  auto a = NewDevice("A");
  auto b = NewDevice("B");
  auto wa = Online(a);
  auto wb = Online(b);
  json::Value body = {{"transfer_id", "0123456789abcdef0123456789abcdef"}, {"salt", "AAAA"}, {"n", 1.5}};
  // A "from" written by the sender is overwritten by the relay.
  ASSERT_TRUE(wa->SendText(EnvelopeText("offer", b.id(), body, "aaaaaaaaaaaaaaaa")).ok());
  auto got = ReadEnvelope(*wb, "offer");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ((*got)["from"], a.id());
  EXPECT_FALSE(got->contains("to"));
  EXPECT_EQ(Body(*got), body);
  // Every device-to-device type passes, also ones the relay does not know.
  for (std::string type :
       {"hello", "pair_confirm", "pair_done", "invite_join", "share_open", "future_kind"}) {
    ASSERT_TRUE(wb->SendText(EnvelopeText(type, a.id(), {{"k", type}})).ok());
    auto e = ReadEnvelope(*wa, type);
    ASSERT_TRUE(e.ok()) << type;
    EXPECT_EQ((*e)["from"], b.id());
    EXPECT_EQ(Body(*e)["k"], type);
  }
  // Without a body, none is delivered.
  ASSERT_TRUE(wa->SendText(EnvelopeText("accept", b.id(), json::Value())).ok());
  auto bare = ReadEnvelope(*wb, "accept");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->contains("body"));

  // To a device that is not online: "undeliverable" back with what was sent.
  auto c = NewDevice("C");
  ASSERT_TRUE(wa->SendText(EnvelopeText("offer", c.id(), body)).ok());
  auto u = ReadEnvelope(*wa, "undeliverable");
  ASSERT_TRUE(u.ok());
  EXPECT_FALSE(u->contains("from"));
  EXPECT_EQ(Body(*u), json::Value({{"type", "offer"}, {"to", c.id()}, {"body", body}}));
}

TEST_F(RelayControlTest, ForwardedEnvelopesStayWithinWhatDevicesRead) {
  // Number forms that grow when decoded and written again (1e9 as
  // 1000000000.0): the relay passes the body on as it came, so an envelope
  // the relay took in is one its receiver can read.
  StartRelay();
  auto a = NewDevice("A");
  auto b = NewDevice("B");
  auto offline = NewDevice("Offline");
  auto wa = Online(a);
  auto wb = Online(b);
  wa->SetReadLimit(protocol::kMaxEnvelopeBytes);
  wb->SetReadLimit(protocol::kMaxEnvelopeBytes);
  constexpr std::size_t kRelayLimit = (1u << 20) - 256;  // the largest envelope the relay takes in
  for (std::string number : {"1e9", "1E+9", "5e-324", "0.1e1", "-1e-7", "1e300"}) {
    for (bool online : {true, false}) {
      SCOPED_TRACE(number + (online ? " to an online device" : " to an offline one"));
      const std::string to = online ? b.id() : offline.id();
      std::string head = R"({"type":"offer","to":")" + to + R"(","body":{"n":[)";
      std::string tail = "]}}";
      std::string items;
      while (head.size() + items.size() + number.size() + 1 + tail.size() < kRelayLimit) {
        if (!items.empty()) items += ',';
        items += number;
      }
      items.append(kRelayLimit - head.size() - items.size() - tail.size(), ' ');
      std::string text = head + items + tail;
      ASSERT_EQ(text.size(), kRelayLimit);
      ASSERT_TRUE(wa->SendText(text).ok());
      WsClient& receiver = online ? *wb : *wa;
      auto m = receiver.Read(std::chrono::seconds(30));
      ASSERT_EQ(m.error, "") << m.close_code << " " << m.close_reason;
      EXPECT_LE(m.data.size(), protocol::kMaxEnvelopeBytes);
      // The body's bytes, exactly as sent.
      EXPECT_NE(m.data.find("{\"n\":[" + items + "]}"), std::string::npos);
      auto v = json::Parse(m.data, protocol::kMaxEnvelopeBytes);
      ASSERT_TRUE(v.ok());
      EXPECT_EQ((*v)["type"], online ? "offer" : "undeliverable");
      // And the receiver is still served.
      ASSERT_TRUE(wa->SendText(EnvelopeText("hello", to, {})).ok());
      if (online) {
        EXPECT_TRUE(ReadEnvelope(*wb, "hello").ok());
      } else {
        EXPECT_TRUE(ReadEnvelope(*wa, "undeliverable").ok());
      }
    }
  }
}

TEST_F(RelayControlTest, OneDeviceCannotSweepPairingCodes) {
  StartRelay();
  auto owner = NewDevice("Owner");
  auto sweeper = NewDevice("Sweeper");
  auto joiner = NewDevice("Joiner");
  auto wo = Online(owner);
  auto ws = Online(sweeper);
  auto wj = Online(joiner);
  ASSERT_TRUE(wo->SendText(EnvelopeText("pair_open", "", json::Value())).ok());
  auto opened = ReadEnvelope(*wo, "pair_opened");
  ASSERT_TRUE(opened.ok());
  const std::string code = Body(*opened)["code_id"];
  auto join = [&](WsClient& w, const TestDevice& d, const std::string& id) {
    json::Value body = {{"code_id", id}, {"card", json::ToJson(d.card())}, {"share", std::string(44, 'A')}};
    EXPECT_TRUE(w.SendText(EnvelopeText("pair_join", "", body)).ok());
  };
  // The sweeper walks the code ids; after a few (failures count too) it is refused.
  std::vector<std::string> answers;
  for (int n = 0; answers.size() < 20; ++n) {
    char id[12];
    std::snprintf(id, sizeof id, "%04d", n);
    if (id == code) continue;
    join(*ws, sweeper, id);
    auto e = ReadEnvelope(*ws, "error");
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(Body(*e)["ref"], "pair_join");
    answers.push_back(Body(*e)["code"]);
  }
  auto first_refusal = std::find(answers.begin(), answers.end(), "too_many_attempts");
  ASSERT_NE(first_refusal, answers.end());
  EXPECT_GE(first_refusal - answers.begin(), 1);
  EXPECT_LE(first_refusal - answers.begin(), 10);
  for (auto it = answers.begin(); it != answers.end(); ++it) {
    EXPECT_EQ(*it, it < first_refusal ? "pair_code_unknown" : "too_many_attempts");
  }
  // Reaching the real code now changes nothing: refused, the code kept.
  join(*ws, sweeper, code);
  auto refused = ReadEnvelope(*ws, "error");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(Body(*refused), json::Value({{"code", "too_many_attempts"}, {"ref", "pair_join"}}));
  // Another device's join still reaches the owner, and is the first it gets.
  join(*wj, joiner, code);
  auto req = ReadEnvelope(*wo, "pair_request");
  ASSERT_TRUE(req.ok());
  EXPECT_EQ((*req)["from"], joiner.id());
}

TEST_F(RelayControlTest, BadEnvelopesAreRefusedAndTheChannelGoesOn) {
  StartRelay({"--refuse-type", "share_open"});
  auto a = NewDevice("A");
  auto b = NewDevice("B");
  auto wa = Online(a);
  auto wb = Online(b);
  struct Case {
    std::string name, text, code, ref;
  };
  std::vector<Case> cases = {
      {"not json", "{\"type\":", "envelope_invalid", ""},
      {"not an object", "[1,2]", "envelope_invalid", ""},
      {"type of wrong kind", R"({"type":5})", "envelope_invalid", ""},
      {"bad type", R"({"type":"Bad Type","to":")" + b.id() + "\"}", "envelope_invalid", ""},
      {"relay's own type", EnvelopeText("presence", b.id(), {{"online", {{a.id(), true}}}}), "type_invalid",
       "presence"},
      {"pair_request forged", EnvelopeText("pair_request", b.id(), {}), "type_invalid", "pair_request"},
      {"unknown type to the relay", EnvelopeText("hello", "", {}), "type_unknown", "hello"},
      {"bad addressee", EnvelopeText("offer", "NOT-AN-ID", {}), "envelope_invalid", "offer"},
      {"forced refusal", EnvelopeText("share_open", b.id(), {{"session_id", "x"}}), "refused", "share_open"},
      {"bad watch", EnvelopeText("watch", "", {{"ids", "me"}}), "envelope_invalid", "watch"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(wa->SendText(c.text).ok()) << c.name;
    auto e = ReadEnvelope(*wa, "error");
    ASSERT_TRUE(e.ok()) << c.name;
    EXPECT_EQ(Body(*e)["code"], c.code) << c.name;
    if (c.ref.empty()) {
      EXPECT_FALSE(Body(*e).contains("ref")) << c.name;
    } else {
      EXPECT_EQ(Body(*e)["ref"], c.ref) << c.name;
    }
  }
  // A binary message is no envelope either.
  ASSERT_TRUE(wa->Send(true, "\x01\x02").ok());
  EXPECT_EQ(Body(*ReadEnvelope(*wa, "error"))["code"], "envelope_invalid");
  // Nothing of that reached B, and A's channel still forwards.
  ASSERT_TRUE(wa->SendText(EnvelopeText("hello", b.id(), {{"features", json::Value::array()}})).ok());
  auto h = wb->Read();
  ASSERT_EQ(h.error, "");
  EXPECT_EQ(json::Parse(h.data).value()["type"], "hello");

  // An oversized message ends that channel only.
  std::string huge = EnvelopeText("offer", b.id(), {{"pad", std::string(1100000, 'x')}});
  ASSERT_TRUE(wa->SendText(huge).ok());
  auto end = wa->Read();
  EXPECT_EQ(end.error, "closed");
  EXPECT_EQ(end.close_code, 1009);
  auto wc = Online(NewDevice("C"));
  ASSERT_TRUE(wb->SendText(EnvelopeText("hello", a.id(), {})).ok());
  EXPECT_TRUE(ReadEnvelope(*wb, "undeliverable").ok());  // A is gone, B is still served
}

// An envelope over the limit ends its channel with 1009, and the sender
// reads that close: the relay reads on (and drops) what is still coming
// until its close has gone out, instead of closing on unread bytes, which
// resets the connection and loses the close frame.
TEST_F(RelayControlTest, AnEnvelopeOverTheLimitIsClosedWith1009AndTheSenderSeesIt) {
  for (bool over_tls : {false, true}) {
    if (over_tls) {
      StartTlsRelay();
    } else {
      StartPlainRelay();
    }
    auto b = NewDevice("B");
    constexpr std::size_t kRelayLimit = (1u << 20) - 256;
    for (std::size_t size : {kRelayLimit + 1, std::size_t{1100000}, std::size_t{3u << 20}}) {
      for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(std::string(over_tls ? "TLS, " : "plain, ") + std::to_string(size) + " bytes, round " +
                     std::to_string(round));
        auto wa = Online(NewDevice("A"));
        ASSERT_TRUE(wa);
        std::string head = R"({"type":"offer","to":")" + b.id() + R"(","body":{"pad":")";
        std::string text = head + std::string(size - head.size() - 3, 'x') + "\"}}";
        ASSERT_EQ(text.size(), size);
        auto sent = wa->SendText(text);
        EXPECT_TRUE(sent.ok()) << sent.error().text();
        auto end = wa->Read();
        EXPECT_EQ(end.error, "closed");
        EXPECT_EQ(end.close_code, 1009);
      }
    }
  }
}

// A device that sends but never reads: once the relay's write to it stops
// going anywhere, its channel is closed within --write-timeout, instead of
// being kept for good with all that is queued for it.
TEST_F(RelayControlTest, AChannelThatNeverReadsIsClosed) {
  StartRelay({"--write-timeout", "1"});
  auto deaf = NewDevice("Deaf");
  auto watcher = NewDevice("Watcher");
  auto sender = NewDevice("Sender");
  auto wd = Online(deaf);
  auto ww = Online(watcher);
  auto wsend = Online(sender);
  ASSERT_TRUE(ww->SendText(EnvelopeText("watch", "", {{"ids", {deaf.id()}}})).ok());
  auto first = ReadEnvelope(*ww, "presence");
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(Body(*first)["online"][deaf.id()], true);
  // More than the sockets between hold, less than they hold with what the
  // relay queues, so that nothing comes back to the sender as undeliverable.
  const std::string pad(900000, 'x');
  for (int i = 0; i < 9; ++i)
    ASSERT_TRUE(wsend->SendText(EnvelopeText("hello", deaf.id(), {{"pad", pad}})).ok());
  // The deaf device still sends; it just reads nothing.
  ASSERT_TRUE(wd->SendText(EnvelopeText("hello", watcher.id(), {{"n", 1}})).ok());
  auto gone = ReadEnvelope(*ww, "presence", std::chrono::seconds(60));
  ASSERT_TRUE(gone.ok()) << gone.error().text();
  EXPECT_EQ(Body(*gone), json::Value({{"online", {{deaf.id(), false}}}}));
  // The others are still served.
  ASSERT_TRUE(wsend->SendText(EnvelopeText("hello", watcher.id(), {})).ok());
  EXPECT_TRUE(ReadEnvelope(*ww, "hello").ok());
}

TEST_F(RelayControlTest, PresenceOnWatchAndOnEveryChange) {
  StartRelay();
  auto a = NewDevice("A");
  auto b = NewDevice("B");
  auto c = NewDevice("C");
  auto wa = Control(a);
  ASSERT_TRUE(wa);
  auto wc = Online(c);
  ASSERT_TRUE(wa->SendText(EnvelopeText("watch", "", {{"ids", {b.id(), c.id(), "not-an-id"}}})).ok());
  auto first = ReadEnvelope(*wa, "presence");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(Same(Body(*first), {{"online", {{b.id(), false}, {c.id(), true}}}})) << Body(*first);

  auto wb = Online(b);
  auto on = ReadEnvelope(*wa, "presence");
  ASSERT_TRUE(on.ok());
  EXPECT_EQ(Body(*on), json::Value({{"online", {{b.id(), true}}}}));

  // A second channel of B replaces the first without B going offline.
  auto wb2 = Online(b);
  auto old = wb->Read();
  EXPECT_EQ(old.error, "closed");
  EXPECT_EQ(old.close_code, 1008);
  EXPECT_EQ(old.close_reason, "replaced");
  EXPECT_TRUE(wc->Close(1000, "").ok());
  wc.reset();
  auto off = ReadEnvelope(*wa, "presence");
  ASSERT_TRUE(off.ok());
  // The replacement of B caused no report: the next one is C going away.
  EXPECT_EQ(Body(*off), json::Value({{"online", {{c.id(), false}}}}));
  wb2->Abort();
  auto off2 = ReadEnvelope(*wa, "presence");
  ASSERT_TRUE(off2.ok());
  EXPECT_EQ(Body(*off2), json::Value({{"online", {{b.id(), false}}}}));

  // A new watch list replaces the old one.
  ASSERT_TRUE(wa->SendText(EnvelopeText("watch", "", {{"ids", json::Value()}})).ok());
  ASSERT_TRUE(ReadEnvelope(*wa, "presence").ok());
  auto wb3 = Online(b);
  EXPECT_EQ(wa->Read(std::chrono::milliseconds(500)).error, "timeout");
}

TEST_F(RelayControlTest, PairingCodes) {
  StartRelay({"--pair-code-ttl", "2"});
  auto owner = NewDevice("Owner");
  auto joiner = NewDevice("Joiner");
  auto wo = Online(owner);
  auto wj = Online(joiner);
  ASSERT_TRUE(wo->SendText(EnvelopeText("pair_open", "", json::Value())).ok());
  auto opened = ReadEnvelope(*wo, "pair_opened");
  ASSERT_TRUE(opened.ok());
  auto code = Body(*opened)["code_id"].get<std::string>();
  EXPECT_EQ(code.size(), 4u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  auto expires = Body(*opened)["expires_at"].get<std::int64_t>();
  EXPECT_GE(expires, UnixNow() + 1);
  EXPECT_LE(expires, UnixNow() + 3);

  auto join = [&](WsClient& ws, const TestDevice& d, const std::string& id) {
    json::Value body = {{"code_id", id}, {"card", json::ToJson(d.card())}, {"share", std::string(44, 'A')}};
    EXPECT_TRUE(ws.SendText(EnvelopeText("pair_join", "", body)).ok());
    return body;
  };
  // The owner's own code.
  join(*wo, owner, code);
  auto own = ReadEnvelope(*wo, "error");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(Body(*own), json::Value({{"code", "pair_code_own"}, {"ref", "pair_join"}}));

  auto sent = join(*wj, joiner, code);
  auto req = ReadEnvelope(*wo, "pair_request");
  ASSERT_TRUE(req.ok());
  EXPECT_EQ((*req)["from"], joiner.id());
  EXPECT_EQ(Body(*req), sent);
  // The rest of the exchange is ordinary forwarding.
  ASSERT_TRUE(wo->SendText(EnvelopeText("pair_confirm", joiner.id(), {{"tag", "x"}})).ok());
  EXPECT_EQ((*ReadEnvelope(*wj, "pair_confirm"))["from"], owner.id());

  // A code is joined once; a second join (a guess) finds nothing.
  join(*wj, joiner, code);
  auto again = ReadEnvelope(*wj, "error");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Body(*again), json::Value({{"code", "pair_code_unknown"}, {"ref", "pair_join"}}));

  // Answers come in the order of the requests; codes expire.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(wo->SendText(EnvelopeText("pair_open", "", json::Value())).ok());
  std::vector<std::string> codes;
  for (int i = 0; i < 3; ++i) codes.push_back(Body(*ReadEnvelope(*wo, "pair_opened"))["code_id"]);
  EXPECT_NE(codes[0], codes[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  join(*wj, joiner, codes[2]);
  EXPECT_EQ(Body(*ReadEnvelope(*wj, "error"))["code"], "pair_code_unknown");

  // An owner that went offline cannot be reached.
  ASSERT_TRUE(wo->SendText(EnvelopeText("pair_open", "", json::Value())).ok());
  auto last = Body(*ReadEnvelope(*wo, "pair_opened"))["code_id"].get<std::string>();
  EXPECT_TRUE(wo->Close(1000, "").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  join(*wj, joiner, last);
  EXPECT_EQ(Body(*ReadEnvelope(*wj, "error")),
            json::Value({{"code", "pair_vumo_offline"}, {"ref", "pair_join"}}));
  json::Value bad = {{"code_id", "12a4"}};
  ASSERT_TRUE(wj->SendText(EnvelopeText("pair_join", "", bad)).ok());
  EXPECT_EQ(Body(*ReadEnvelope(*wj, "error"))["code"], "pair_code_unknown");
}

TEST_F(RelayControlTest, WakeAndRemoval) {
  StartRelay();
  auto a = NewDevice("A");
  auto b = NewDevice("B");
  auto wa = Online(a);
  ASSERT_TRUE(wa->SendText(EnvelopeText("wake", b.id(), json::Value())).ok());
  auto e = ReadEnvelope(*wa, "error");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(Body(*e), json::Value({{"code", "wake_unsupported"}, {"ref", "wake"}}));
  // Waking a device that is online needs nothing.
  auto wb = Online(b);
  ASSERT_TRUE(wa->SendText(EnvelopeText("wake", b.id(), json::Value())).ok());
  EXPECT_EQ(wa->Read(std::chrono::milliseconds(300)).error, "timeout");
  // Removing a device ends its channel.
  EXPECT_EQ(Call(b, "DELETE", "/v1/device").status, 204);
  auto end = wb->Read();
  EXPECT_EQ(end.error, "closed");
  EXPECT_EQ(end.close_reason, "device_removed");
  HttpReply refusal;
  EXPECT_FALSE(Control(b, &refusal));
  EXPECT_EQ(refusal.Code(), "device_unknown");
}

TEST_F(RelayControlTest, ReconnectLoopIsBounded) {
  StartRelay();
  auto loop = NewDevice("Loop");
  auto calm = NewDevice("Calm");
  int refused_at = -1;
  for (int i = 0; i < 40 && refused_at < 0; ++i) {
    HttpReply refusal;
    auto ws = Control(loop, &refusal);
    if (!ws) {
      EXPECT_EQ(refusal.status, 429);
      EXPECT_EQ(refusal.Code(), "too_many_attempts");
      refused_at = i;
    }
  }
  EXPECT_EQ(refused_at, 30);
  EXPECT_TRUE(Online(calm));
}

TEST_F(RelayControlTest, ObservationLog) {
  auto log = std::filesystem::temp_directory_path() / ("vumo-observe-" + RandomHex(6));
  StartRelay({"--observe", log.string()});
  auto a = NewDevice("A");
  auto b = NewDevice("B");
  auto wa = Online(a);
  auto wb = Online(b);
  ASSERT_TRUE(wa->SendText(EnvelopeText("offer", b.id(), {{"meta", "c2VhbGVk"}})).ok());
  ASSERT_TRUE(ReadEnvelope(*wb, "offer").ok());
  std::ifstream in(log);
  std::string line;
  bool envelope = false, delivered = false;
  while (std::getline(in, line)) {
    auto v = json::Parse(line);
    ASSERT_TRUE(v.ok()) << line;
    EXPECT_TRUE(v->contains("t"));
    if ((*v)["ev"] == "envelope" && (*v)["type"] == "offer") {
      envelope = (*v)["from"] == a.id() && (*v)["to"] == b.id() && (*v)["body"]["meta"] == "c2VhbGVk";
    }
    if ((*v)["ev"] == "deliver" && (*v)["type"] == "offer") delivered = (*v)["to"] == b.id();
  }
  EXPECT_TRUE(envelope);
  EXPECT_TRUE(delivered);
  std::filesystem::remove(log);
}

}  // namespace
}  // namespace vumo::relay::testing
