#pragma once
// A relay process per test, devices that register with it, and short-hands
// for their signed calls.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "relay_testing/client.hpp"

namespace vumo::relay::testing {

class RelayFixture : public ::testing::Test {
 protected:
  void StartRelay(std::vector<std::string> args = {}) {
    relay_ = std::make_unique<RelayProcess>(VUMO_RELAY_BIN, std::move(args));
    auto st = relay_->Start();
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  void TearDown() override {
    if (relay_ && HasFailure()) std::cerr << "relay log:\n" << relay_->log();
  }
  int port() const { return relay_->port(); }

  HttpReply Call(const TestDevice& d, std::string_view method, std::string_view path,
                 std::string_view body = {}) {
    std::string_view signed_path = path.substr(0, path.find('?'));
    return Http("127.0.0.1", port(), method, path, body, d.Auth(method, signed_path));
  }
  HttpReply RegisterRaw(const TestDevice& d, const std::string& join_key = "",
                        const std::string& invite = "") {
    json::Value body = {{"card", json::ToJson(d.card())}, {"join_key", join_key}};
    if (!invite.empty()) body["invite"] = invite;
    return Call(d, "POST", "/v1/register", json::Dump(body));
  }
  TestDevice NewDevice(const std::string& name = "Test device") {
    auto d = TestDevice::New(name);
    auto r = RegisterRaw(d);
    EXPECT_EQ(r.status, 200) << r.body;
    return d;
  }
  std::unique_ptr<WsClient> Control(const TestDevice& d, HttpReply* refusal = nullptr) {
    auto ws = WsClient::Dial("127.0.0.1", port(), "/v1/control", d.Auth("GET", "/v1/control"), refusal);
    if (!ws) return nullptr;
    return std::move(*ws);
  }
  // A control channel that has seen its first answer (so the relay has attached it).
  std::unique_ptr<WsClient> Online(const TestDevice& d) {
    auto ws = Control(d);
    EXPECT_TRUE(ws);
    if (!ws) return nullptr;
    EXPECT_TRUE(ws->SendText(EnvelopeText("watch", "", {{"ids", json::Value::array()}})).ok());
    EXPECT_TRUE(ReadEnvelope(*ws, "presence").ok());
    return ws;
  }
  std::unique_ptr<WsClient> Pipe(const TestDevice& d, const std::string& pipe, const std::string& other,
                                 const std::string& role, HttpReply* refusal = nullptr, bool stream = false) {
    std::string path = "/v1/pipe/" + pipe + "/" + other + "/" + role;
    auto ws = WsClient::Dial("127.0.0.1", port(), stream ? path + "?kind=stream" : path, d.Auth("GET", path),
                             refusal);
    if (!ws) return nullptr;
    return std::move(*ws);
  }

  static std::string RandomHex(std::size_t n) { return crypto::HexEncode(crypto::RandomBytes(n)); }
  // An invitation token as devices send it, with the hash the inviter gives the relay.
  static std::pair<std::string, std::string> NewToken() {
    auto token = crypto::RandomBytes(32);
    auto d = crypto::Sha256Digest(ByteView(token));
    return {crypto::Base64UrlEncode(token), crypto::HexEncode(ByteView(d.data(), d.size()))};
  }

  std::unique_ptr<RelayProcess> relay_;
};

}  // namespace vumo::relay::testing
