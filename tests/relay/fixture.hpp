/*
 * Gives each test its own relay process and the signed requests that devices make to it. A test
 * calls one of the Start methods first, because the HTTP and WebSocket helpers take the port from
 * relay_ and the TLS settings from tls_, and so follow the relay started last. Call signs and
 * sends a request; RegisterRaw builds on it, and NewDevice on RegisterRaw. Control, Online and
 * Pipe open WebSockets with the same kind of signed header.
 */
#pragma once
// A relay process per test, devices that register with it, and short-hands
// for their signed calls.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/cert.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "relay_testing/client.hpp"

namespace vumo::relay::testing {

class RelayFixture : public ::testing::Test {
 protected:
  void StartRelay(std::vector<std::string> args = {}) {
    // The assignment destroys any earlier RelayProcess, so port() answers for the new one from
    // here on.
    relay_ = std::make_unique<RelayProcess>(VUMO_RELAY_BIN, std::move(args));
    auto st = relay_->Start();
    // A fatal gtest assertion returns from its function without a value, so the start helpers must
    // stay void.
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  // A relay serving TLS with a fresh certificate for "localhost"; the
  // fixture's calls go over TLS from then on.
  void StartTlsRelay(std::vector<std::string> args = {}) {
    auto cert = crypto::MakeSelfSignedP256("localhost", std::chrono::system_clock::now());
    ASSERT_TRUE(cert.ok()) << cert.error().text();
    // The folder is made once per test; a second TLS start overwrites the files in it.
    if (tls_dir_.empty()) {
      char tmpl[] = "/tmp/vumo-relay-tls-XXXXXX";
      // mkdtemp writes the chosen name over the X characters, so it needs a writable array.
      ASSERT_NE(::mkdtemp(tmpl), nullptr);
      tls_dir_ = tmpl;
    }
    for (auto [name, pem] : {std::pair{"cert.pem", cert->cert_pem}, std::pair{"key.pem", cert->key_pem}}) {
      // The temporary stream closes at the end of this statement, so the file is complete before
      // the relay starts.
      std::ofstream(tls_dir_ + "/" + name) << pem;
      ::chmod((tls_dir_ + "/" + name).c_str(), 0600);
    }
    args.insert(args.end(), {"--tls-cert", tls_dir_ + "/cert.pem", "--tls-key", tls_dir_ + "/key.pem"});
    tls_ = TlsClient{cert->cert_pem};
    StartRelay(std::move(args));
  }
  // Plain HTTP again for the next relay.
  void StartPlainRelay(std::vector<std::string> args = {}) {
    // Left set, tls_ would make the helpers speak TLS to a plain listener.
    tls_.reset();
    StartRelay(std::move(args));
  }
  const TlsClient* tls() const { return tls_ ? &*tls_ : nullptr; }

  void TearDown() override {
    if (relay_ && HasFailure()) std::cerr << "relay log:\n" << relay_->log();
    if (!tls_dir_.empty()) {
      std::error_code ec;
      // The error_code overload keeps a failed removal from throwing out of TearDown.
      std::filesystem::remove_all(tls_dir_, ec);
    }
  }
  int port() const { return relay_->port(); }

  HttpReply Call(const TestDevice& d, std::string_view method, std::string_view path,
                 std::string_view body = {}) {
    // Without a '?', find gives npos and the whole path is signed.
    std::string_view signed_path = path.substr(0, path.find('?'));
    return Http("127.0.0.1", port(), method, path, body, d.Auth(method, signed_path), tls());
  }
  // Hands back the reply unchecked, so tests can examine refusals too.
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
    auto ws =
        WsClient::Dial("127.0.0.1", port(), "/v1/control", d.Auth("GET", "/v1/control"), refusal, tls());
    if (!ws) return nullptr;
    return std::move(*ws);
  }
  // A control channel that has seen its first answer (so the relay has attached it).
  std::unique_ptr<WsClient> Online(const TestDevice& d) {
    auto ws = Control(d);
    EXPECT_TRUE(ws);
    if (!ws) return nullptr;
    // Watching no ids still brings a presence answer, which is the proof of attachment.
    EXPECT_TRUE(ws->SendText(EnvelopeText("watch", "", {{"ids", json::Value::array()}})).ok());
    EXPECT_TRUE(ReadEnvelope(*ws, "presence").ok());
    return ws;
  }
  std::unique_ptr<WsClient> Pipe(const TestDevice& d, const std::string& pipe, const std::string& other,
                                 const std::string& role, HttpReply* refusal = nullptr, bool stream = false) {
    std::string path = "/v1/pipe/" + pipe + "/" + other + "/" + role;
    // The signature covers the path without "?kind=stream".
    auto ws = WsClient::Dial("127.0.0.1", port(), stream ? path + "?kind=stream" : path, d.Auth("GET", path),
                             refusal, tls());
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
  std::optional<TlsClient> tls_;
  std::string tls_dir_;
};

}  // namespace vumo::relay::testing
