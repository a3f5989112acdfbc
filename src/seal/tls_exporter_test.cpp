/*
 * Runs real TLS 1.3 handshakes over loopback and checks that DirectExporter gives both ends of a
 * connection the same key, and two connections different keys. Loopback builds the connected
 * sockets with an SSL object on each, and its Handshake has to succeed before the exporter yields
 * anything. The keys then go into the direct claim and proof signatures, which verify with the
 * other end's key from the same connection and fail with a key from the second one.
 */
#include "seal/tls_exporter.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "crypto/cert.hpp"
#include "seal/direct_sig.hpp"

namespace vumo::seal {
namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// Minimum and maximum are both TLS 1.3, so a handshake cannot settle on an older version. A null
// context goes back to the caller, which has to check it.
CtxPtr Tls13Context(bool server) {
  CtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) return ctx;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  // Like the direct links: the certificate is not checked; the handshake
  // signatures inside the connection prove who is at the other end.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// One real TLS 1.3 connection over loopback TCP, both ends in this thread:
// non-blocking sockets, each handshake step run in turn until both finish.
class Loopback {
 public:
  Loopback(SSL_CTX* client_ctx, SSL_CTX* server_ctx) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is still 0, so bind lets the kernel pick a free one; getsockname writes it back
    // into addr, where connect needs it.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
      if (listener >= 0) close(listener);
      return;
    }
    client_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes this connection from the listen backlog, so connect returns before
    // accept is called and one thread is enough.
    if (connect(client_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect";
    server_fd_ = accept(listener, nullptr, nullptr);
    close(listener);
    if (server_fd_ < 0) ADD_FAILURE() << "accept";
    // Only now non-blocking: with blocking sockets, SSL_do_handshake would wait for a peer that
    // this same thread has yet to run.
    fcntl(client_fd_, F_SETFL, O_NONBLOCK);
    fcntl(server_fd_, F_SETFL, O_NONBLOCK);
    client_ = SSL_new(client_ctx);
    server_ = SSL_new(server_ctx);
    SSL_set_fd(client_, client_fd_);
    SSL_set_fd(server_, server_fd_);
    SSL_set_connect_state(client_);
    SSL_set_accept_state(server_);
  }
  ~Loopback() {
    // After an early return in the constructor both pointers are still null, which SSL_free
    // accepts. SSL_set_fd leaves the descriptors with the caller, so they are closed separately.
    SSL_free(client_);
    SSL_free(server_);
    if (client_fd_ >= 0) close(client_fd_);
    if (server_fd_ >= 0) close(server_fd_);
  }

  bool Handshake() {
    bool client_done = false, server_done = false;
    // Generous: a handshake on loopback takes a few round trips.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(client_done && server_done)) {
      if (!client_done && !Step(client_, client_done)) return false;
      if (!server_done && !Step(server_, server_done)) return false;
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Waits until either end has bytes to read; the 50 ms limit brings the loop back to the
      // deadline check even when nothing arrives.
      pollfd fds[2] = {{client_fd_, POLLIN, 0}, {server_fd_, POLLIN, 0}};
      if (!(client_done && server_done)) poll(fds, 2, 50);
    }
    return true;
  }

  SSL* client() const { return client_; }
  SSL* server() const { return server_; }

 private:
  // Returns false only when the handshake failed. True with done still unset means this end is
  // waiting for its socket and has to be stepped again.
  static bool Step(SSL* ssl, bool& done) {
    int rc = SSL_do_handshake(ssl);
    if (rc == 1) {
      done = true;
      return true;
    }
    int err = SSL_get_error(ssl, rc);
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
  }

  int client_fd_ = -1, server_fd_ = -1;
  SSL* client_ = nullptr;
  SSL* server_ = nullptr;
};

TEST(TlsExporterTest, BothEndsAgreePerConnectionAndSignaturesDoNotCarryOver) {
  auto cert = crypto::MakeSelfSignedP256("vumo-direct", std::chrono::system_clock::now());
  ASSERT_TRUE(cert.ok()) << cert.error().text();
  CtxPtr server_ctx = Tls13Context(true);
  CtxPtr client_ctx = Tls13Context(false);
  ASSERT_TRUE(server_ctx && client_ctx);
  ASSERT_TRUE(crypto::UseCertificate(server_ctx.get(), *cert).ok());

  Loopback first(client_ctx.get(), server_ctx.get());
  EXPECT_EQ(DirectExporter(first.client()).error().code(), "direct_tls_missing");  // not yet
  ASSERT_TRUE(first.Handshake());
  ASSERT_EQ(SSL_version(first.client()), TLS1_3_VERSION);
  auto c1 = DirectExporter(first.client());
  auto s1 = DirectExporter(first.server());
  ASSERT_TRUE(c1.ok() && s1.ok());
  EXPECT_EQ(*c1, *s1);
  // Equal keys alone would also pass if both ends returned an untouched, zeroed buffer.
  EXPECT_NE(*c1, crypto::Key32{});

  // Same contexts and certificate as before, so a different key can only come from the connection
  // itself.
  Loopback second(client_ctx.get(), server_ctx.get());
  ASSERT_TRUE(second.Handshake());
  auto c2 = DirectExporter(second.client());
  auto s2 = DirectExporter(second.server());
  ASSERT_TRUE(c2.ok() && s2.ok());
  EXPECT_EQ(*c2, *s2);
  EXPECT_NE(*c1, *c2);

  // A claim signed on the first connection, replayed on the second.
  auto dialer = crypto::Ed25519Key::Generate();
  auto acceptor = crypto::Ed25519Key::Generate();
  Bytes challenge(32, 0x11), nonce(32, 0x22);
  DirectClaimFields claim{"4jyjtvvomob7xcl6", "fchefssxk6cm32io", "t_8c1f2e9d4b7a", "send", nonce};
  auto claim_sig = SignDirectClaim(dialer, challenge, *c1, claim);
  auto proof_sig = SignDirectProof(acceptor, challenge, *s1, claim);
  ASSERT_TRUE(claim_sig.ok() && proof_sig.ok());
  // Each signature is checked with the key exported at the opposite end from the signer's, as the
  // two peers would do.
  EXPECT_TRUE(VerifyDirectClaim(dialer.public_key(), challenge, *s1, claim, *claim_sig).ok());
  EXPECT_TRUE(VerifyDirectProof(acceptor.public_key(), *proof_sig, challenge, *c1, claim).ok());
  // Only the exported key differs from the accepted call above, so the rejection is due to the
  // connection.
  auto replayed = VerifyDirectClaim(dialer.public_key(), challenge, *s2, claim, *claim_sig);
  ASSERT_FALSE(replayed.ok());
  EXPECT_EQ(replayed.error().code(), "direct_signature");
  auto replayed_proof = VerifyDirectProof(acceptor.public_key(), *proof_sig, challenge, *c2, claim);
  ASSERT_FALSE(replayed_proof.ok());
  EXPECT_EQ(replayed_proof.error().code(), "direct_signature");
}

TEST(TlsExporterTest, NoConnectionIsAnError) {
  auto r = DirectExporter(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "direct_tls_missing");
}

}  // namespace
}  // namespace vumo::seal
