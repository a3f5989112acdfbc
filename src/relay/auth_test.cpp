/*
 * Signs headers with freshly generated keys and runs them through the parser and VerifyAuth, then
 * tests the relay's command line as well. The header tests start from a valid header and change
 * one thing at a time, so that a refusal can be traced to that change. The clock is a fixed
 * number, which makes the edges of the time window exact.
 */
#include "relay/auth.hpp"

#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "crypto/keys.hpp"
#include "protocol/card.hpp"
#include "relay/config.hpp"

namespace vumo::relay {
namespace {

// A device with its own key pair. Header signs the same text that VerifyAuth rebuilds, so a
// mismatch in method, path or time shows up as a bad signature.
struct Signer {
  crypto::Ed25519Key key = crypto::Ed25519Key::Generate();
  std::string id = protocol::DeviceID(key.public_key());
  std::string Header(std::string_view method, std::string_view path, std::int64_t t) const {
    auto sig = key.Sign(AsBytes(AuthText(method, path, t)));
    return "Vumo " + id + " " + std::to_string(t) + " " +
           crypto::Base64UrlEncode(ByteView(sig.data(), sig.size()));
  }
};

TEST(AuthTest, TextHasFourLinesWithoutFinalNewline) {
  EXPECT_EQ(AuthText("GET", "/v1/control", 1700000000), "vumo-auth-v1\nGET\n/v1/control\n1700000000");
}

TEST(AuthTest, ParseRefusesMalformedHeaders) {
  Signer s;
  auto good = s.Header("GET", "/v1/control", 1700000000);
  ASSERT_TRUE(ParseAuthHeader(good).ok());
  // Base64url text holds no space, so the last space in the header is the one before the
  // signature.
  std::string sig = good.substr(good.rfind(' ') + 1);
  // Each entry breaks one rule of the form. The 20-digit time falls to the length check before it
  // is read as a number, while -5 is read and then refused for its sign.
  for (std::string bad : {
           std::string(""),
           "vumo " + s.id + " 1700000000 " + sig,                  // scheme is case-sensitive
           "Vumo " + s.id + "  1700000000 " + sig,                 // doubled space
           "Vumo " + s.id + " 1700000000 " + sig + " ",            // trailing space
           "Vumo " + s.id + " 01700000000 " + sig,                 // leading zero
           "Vumo " + s.id + " -5 " + sig,                          // negative time
           "Vumo " + s.id + " 99999999999999999999 " + sig,        // beyond 64 bits
           "Vumo " + s.id.substr(1) + " 1700000000 " + sig,        // 15-character id
           "Vumo " + std::string(16, 'A') + " 1700000000 " + sig,  // upper case
           "Vumo " + s.id + " 1700000000 " + sig.substr(1),        // 85 characters
           "Vumo " + s.id + " 1700000000 " + sig + "=",            // padded
       }) {
    EXPECT_FALSE(ParseAuthHeader(bad).ok()) << bad;
  }
}

TEST(AuthTest, VerifyOrder) {
  Signer s, other;
  const std::int64_t now = 1700000000;
  // Knows only the device s, so that a header from other stands for an unregistered one.
  auto lookup = [&](const std::string& id) -> std::optional<Bytes> {
    if (id != s.id) return std::nullopt;
    return Bytes(s.key.public_key().begin(), s.key.public_key().end());
  };
  // Folds both outcomes into one string: "ok:" and the device id, or the error code.
  auto code = [&](const std::string& header, std::string_view method = "GET",
                  std::string_view path = "/v1/limits") {
    auto r = VerifyAuth(header, method, path, now, lookup);
    return r ? std::string("ok:") + *r : r.error().code();
  };
  EXPECT_EQ(code(s.Header("GET", "/v1/limits", now)), "ok:" + s.id);
  // Exactly 300 seconds old is still inside the window; the next check, 301 seconds ahead, is
  // outside.
  EXPECT_EQ(code(s.Header("GET", "/v1/limits", now - kAuthWindowSeconds)), "ok:" + s.id);
  EXPECT_EQ(code(s.Header("GET", "/v1/limits", now + kAuthWindowSeconds + 1)), "auth_expired");
  EXPECT_EQ(code(""), "auth_missing");
  EXPECT_EQ(code(other.Header("GET", "/v1/limits", now)), "device_unknown");
  // The header was signed for GET, so the text rebuilt with DELETE does not match its signature.
  EXPECT_EQ(code(s.Header("GET", "/v1/limits", now), "DELETE"), "auth_invalid");
  EXPECT_EQ(code(s.Header("GET", "/v1/limits", now), "GET", "/v1/limit"), "auth_invalid");
  // The time in the value must be the one under the signature.
  auto h = s.Header("GET", "/v1/limits", now);
  auto moved = h;
  // The ten digits cannot turn up earlier, inside the id, whose alphabet has neither 0 nor 1. One
  // second more stays within the window, so only the signature can fail.
  moved.replace(moved.find(std::to_string(now)), 10, std::to_string(now + 1));
  EXPECT_EQ(code(moved), "auth_invalid");
}

TEST(ConfigTest, SwitchesAndRefusals) {
  auto c = ParseArgs({"--listen", "[::1]:0", "--refuse-type", "offer", "--pipe-fault", "flip=3",
                      "--pipe-fault", "pipes=1", "--quota-period", "month"});
  ASSERT_TRUE(c.ok()) << c.error().text();
  // The given address replaces the default one instead of joining it.
  EXPECT_EQ(c->listen, std::vector<std::string>{"[::1]:0"});
  EXPECT_TRUE(c->refuse_types.count("offer"));
  // The two --pipe-fault options fill different fields of the same struct.
  EXPECT_EQ(c->faults.flip_offset, 3);
  EXPECT_EQ(c->faults.pipes, 1);
  EXPECT_TRUE(c->observe_path.empty());  // test switches stay off unless given
  auto d = ParseArgs({});
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->faults.any());
  EXPECT_EQ(d->listen, std::vector<std::string>{"127.0.0.1:47300"});
  EXPECT_EQ(d->write_timeout_ms, 60000);
  EXPECT_EQ(d->max_connections_per_address, 256);
  EXPECT_EQ(d->joins_per_address, 10);
  EXPECT_EQ(d->registrations_per_address, 30);
  auto limits = ParseArgs({"--write-timeout", "2", "--max-connections-per-address", "0",
                           "--joins-per-address", "3", "--registrations-per-address", "4"});
  ASSERT_TRUE(limits.ok()) << limits.error().text();
  // The option is given in seconds and stored in milliseconds.
  EXPECT_EQ(limits->write_timeout_ms, 2000);
  EXPECT_EQ(limits->max_connections_per_address, 0);
  EXPECT_EQ(limits->joins_per_address, 3);
  EXPECT_EQ(limits->registrations_per_address, 4);
  // Some of these fail on a single option, such as "12x" or an unknown fault kind. Password mode
  // without a key file and a certificate without its key are only refused once all arguments have
  // been read.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{{"--quota"},
                                                                            {"--quota", "-1"},
                                                                            {"--quota", "12x"},
                                                                            {"--registration", "closed"},
                                                                            {"--registration", "password"},
                                                                            {"--tls-cert", "a.pem"},
                                                                            {"--pipe-fault", "melt=1"},
                                                                            {"--write-timeout", "0"},
                                                                            {"--joins-per-address", "-1"},
                                                                            {"stray"}}) {
    EXPECT_FALSE(ParseArgs(bad).ok()) << bad[0];
  }
  // Help comes back as an error, so a caller has to tell its code from "usage".
  EXPECT_EQ(ParseArgs({"--help"}).error().code(), "help");
}

}  // namespace
}  // namespace vumo::relay
