/*
 * Opens a direct link between two paired devices and proves to each who the other is. The dialler
 * sets up TLS and a WebSocket, then three text messages follow: the listener's challenge, the
 * dialler's signed claim and the listener's signed proof. Both signatures are made over the
 * challenge nonce, the claim's fields and a key exported from the TLS session, which ties them to
 * this one connection. Either side gives up at the first step that fails, and the dialler records
 * the stage, from which a short reason text is made.
 */
#include "app/direct/handshake.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <limits>

#include "app/direct/addr.hpp"
#include "app/direct/punch.hpp"
#include "crypto/random.hpp"
#include "json/json.hpp"
#include "runtime/asio_ops.hpp"
#include "runtime/ws_beast.hpp"
#include "seal/direct_sig.hpp"
#include "seal/tls_exporter.hpp"

namespace vumo::app::direct {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;

namespace {

// Length of the challenge's nonce and of the claim's; each side refuses a nonce of another length.
constexpr std::size_t kNonceBytes = 32;

// One client context for every direct dial, kept for the life of the
// program (the connections made with it may outlive any caller).
const std::shared_ptr<ssl::context>& ClientTls() {
  // A local static is initialised once even when several threads dial at the same time.
  static const std::shared_ptr<ssl::context> tls = [] {
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    // A listener that cannot speak TLS 1.3 fails the TLS handshake, before any message is
    // exchanged.
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_3_VERSION);
    // Never checked: the signed handshake inside proves who is on the other end.
    c->set_verify_mode(ssl::verify_none);
    return c;
  }();
  return tls;
}

// The fields under both signatures, gathered in one place so that signer and verifier use the same
// ones. The claim's own signature is left out, as it does not exist yet when the claim is signed.
// The nonce is passed as a view, so the claim has to outlive its use.
seal::DirectClaimFields Fields(const protocol::DirectClaim& c) {
  return seal::DirectClaimFields{c.from, c.to, c.pipe, c.role, ByteView(c.nonce)};
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A text message, read whole under the handshake's read limit.
asio::awaitable<Result<std::string>> ReadText(const runtime::Context& ctx, runtime::WsConn& ws) {
  Bytes buf;
  Result<runtime::WsType> t = co_await ws.ReadWhole(ctx, buf);
  if (!t) co_return t.error();
  if (*t != runtime::WsType::kText) co_return Error(std::string(kHandshakeInvalid), "binary message");
  co_return std::string(buf.begin(), buf.end());
}

// The claim: one text message of at most kHandshakeReadLimit bytes. The
// transport's own limit is lifted while it is read, since it would end a
// longer message itself with 1009 and no reason, where a claim that is
// refused for its size is closed with 1008 "handshake_invalid" like any
// other; what is longer is never kept.
asio::awaitable<Result<std::string>> ReadClaim(const runtime::Context& ctx, runtime::WsConn& ws) {
  ws.SetReadLimit(std::numeric_limits<std::size_t>::max());
  Bytes buf(kHandshakeReadLimit);
  Result<runtime::WsMessage> m = co_await ws.Read(ctx, MutByteView(buf.data(), buf.size()));
  // Put back before the result is looked at, so the normal limit holds again on the error paths
  // too.
  ws.SetReadLimit(kHandshakeReadLimit);
  if (!m) co_return Error(std::string(kHandshakeInvalid), m.error().text());
  if (m->type != runtime::WsType::kText) co_return Error(std::string(kHandshakeInvalid), "binary message");
  co_return std::string(m->data.begin(), m->data.end());
}

// Turns each decoding error into kHandshakeInvalid and keeps the decoder's text as the detail.
template <class T>
Result<T> DecodeMessage(const std::string& text) {
  auto r = json::Decode<T>(text, kHandshakeReadLimit);
  if (!r) return Error(std::string(kHandshakeInvalid), r.error().text());
  return r;
}

}  // namespace

// Accepts 8 to 64 characters out of ASCII letters, digits, "_" and "-". "abc-1234" passes with 8,
// "abc-123" fails with 7. The ranges are spelled out so that the locale has no say.
bool validPipeName(std::string_view pipe) {
  if (pipe.size() < 8 || pipe.size() > 64) return false;
  for (char c : pipe) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string directURL(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return "wss://" + h + ":" + std::to_string(port) + "/v1/direct";
}

Result<crypto::Key32> directExporter(ssl_st* ssl) { return seal::DirectExporter(ssl); }

asio::awaitable<Result<DirectDialed>> DirectClient::Dial(const runtime::Context& ctx,
                                                         std::string_view url_text) {
  auto url = runtime::ParseWsUrl(url_text);
  if (!url) co_return url.error();
  if (!url->tls) co_return Error("ws_url_invalid", "direct links run over TLS only");
  std::optional<asio::ip::tcp::socket> sock;
  // A client that was given a connected socket uses it for one dial only. The flag stays set after
  // the socket is taken, so a second call reports kConnUsed and does not quietly dial anew.
  if (has_handed_) {
    if (!handed_) co_return Error(std::string(kConnUsed));
    sock = std::move(handed_);
    // Moving out of an optional leaves it engaged, so it has to be emptied for the check above to
    // work the next time.
    handed_.reset();
  } else {
    // Only a literal address is accepted, with no name lookup, and an address with a zone is
    // refused.
    auto addr = ParseAddr(url->host);
    if (!addr || !addr->zone.empty()) co_return Error("ws_url_invalid", "not an address: " + url->host);
    Dialled d = co_await plainDial(ctx, addr->ip, url->port);
    if (!d) co_return d.error();
    sock = std::move(*d);
  }
  runtime::LinkTlsStream tls(beast::tcp_stream(std::move(*sock)), ClientTls()->native_handle());
  auto [ec] = co_await runtime::AwaitOp(
      ctx, [&](auto tok) { return tls.async_handshake(ssl::stream_base::client, tok); });
  if (ec) {
    // A cancelled context also shows up as a failed operation, so its cause is reported in place
    // of the TLS error.
    if (ctx.Cancelled()) co_return *ctx.Cause();
    co_return Error("ws_dial_failed", "tls: " + ec.message());
  }
  DirectDialed out;
  // Taken now, while the stream is still here; the WebSocket handshake below moves it away. A
  // failure is only stored, and dialDirect reports it as its own stage.
  out.exporter = directExporter(tls.native_handle());
  runtime::WsClientOptions options;
  options.read_limit = kHandshakeReadLimit;
  runtime::WsDialResult ws = co_await runtime::WsClientHandshake(ctx, std::move(tls), url->host_header,
                                                                 url->target, std::move(options));
  if (!ws.ok()) co_return ws.error.value_or(Error("ws_dial_failed"));
  out.conn = std::move(ws.conn);
  co_return out;
}

// The checks run from the most exact to the least: the peer's own close reason, then a timeout,
// then a closed connection. A peer that closes with "handshake_invalid" while the proof is awaited
// gives "proof_refused_handshake_invalid"; a deadline at the same point gives "proof_timeout".
std::string handshakeReason(const DirectStageError& e) {
  const std::string stage = e.stage.empty() ? "handshake" : e.stage;
  if (e.close && !e.close->reason.empty()) return stage + "_refused_" + e.close->reason;
  const Error& c = e.cause;
  // The detail is searched as well as the code, because dialDirect wraps a failed challenge read
  // in kHandshakeInvalid and the original error survives only as text.
  if (c.is("deadline_exceeded") || Contains(c.detail(), "deadline_exceeded")) return stage + "_timeout";
  // A close with a reason was handled above; one without, an end of
  // stream or a connection closed under the read all count as closed.
  const std::string t = c.text();
  const bool closed = Contains(t, "ws_closed") || Contains(t, "End of file") ||
                      Contains(t, "end of stream") || Contains(t, "stream truncated") ||
                      Contains(t, "Bad file descriptor");
  if (closed) return stage + "_closed";
  return stage + "_failed";
}

std::string handshakeReason(const Error& e) { return handshakeReason(DirectStageError{"", e, std::nullopt}); }

asio::awaitable<DialedDirect> dialDirect(const runtime::Context& ctx, const protocol::Identity& self,
                                         std::string host, int port, std::string pipe,
                                         const DialTarget& target, DirectClient& client) {
  DialedDirect out;
  runtime::WsConnPtr ws;
  // The common way out for failures up to the proof. The peer's close is read before the
  // connection is torn down, so that its reason reaches the error. A failed dial has no connection
  // yet and so no close. The result is moved out, so the caller has to return right after.
  auto fail = [&](std::string stage, Error cause) {
    std::optional<runtime::WsClose> close;
    if (ws) {
      close = ws->PeerClose();
      ws->CloseNow();
    }
    out.conn.reset();
    out.error = DirectStageError{std::move(stage), std::move(cause), std::move(close)};
    return std::move(out);
  };

  const std::string url = directURL(host, port);
  Result<DirectDialed> dialed = co_await client.Dial(ctx, url);
  if (!dialed) co_return fail("dial", dialed.error());
  ws = dialed->conn;
  if (!dialed->exporter) co_return fail("exporter", dialed->exporter.error());
  const crypto::Key32 exporter = *dialed->exporter;
  ws->SetReadLimit(kHandshakeReadLimit);

  Result<std::string> text = co_await ReadText(ctx, *ws);
  if (!text) co_return fail("challenge", Error(std::string(kHandshakeInvalid), text.error().text()));
  Result<protocol::DirectChallenge> challenge = DecodeMessage<protocol::DirectChallenge>(*text);
  if (!challenge || challenge->nonce.size() != kNonceBytes)
    co_return fail("challenge", Error(std::string(kHandshakeInvalid), "challenge"));

  protocol::DirectClaim claim;
  claim.from = self.ID();
  claim.to = target.card.id;
  claim.pipe = pipe;
  claim.role = target.role;
  // The dialler adds a random value of its own, so the listener's proof has to be made for this
  // claim and an earlier one will not fit.
  claim.nonce = crypto::RandomBytes(kNonceBytes);
  // Signed after the other fields are filled in; changing one of them later would break the
  // signature.
  auto sig = seal::SignDirectClaim(self.SignKey(), challenge->nonce, exporter, Fields(claim));
  if (!sig) co_return fail("claim", sig.error());
  claim.sig.assign(sig->begin(), sig->end());
  const std::string claim_text = json::EncodeCompact(claim);
  Status wrote = co_await ws->WriteText(ctx, claim_text);
  if (!wrote.ok()) co_return fail("claim", wrote.error());

  Result<std::string> proof_text = co_await ReadText(ctx, *ws);
  if (!proof_text) co_return fail("proof", proof_text.error());
  Result<protocol::DirectProof> proof = DecodeMessage<protocol::DirectProof>(*proof_text);
  if (!proof) co_return fail("proof", proof.error());

  // The key comes from the card the caller chose, not from the connection. The listener has to
  // have signed the same nonce, exported key and claim fields, so a proof from another session
  // does not verify.
  Status verified =
      seal::VerifyDirectProof(target.card.sign_pub, proof->sig, challenge->nonce, exporter, Fields(claim));
  if (!verified.ok()) {
    // A fresh context, so that a deadline or cancellation of the caller's does not stop the close
    // message. This branch does not use fail, which would drop the connection without telling the
    // peer a reason.
    const runtime::Context closing = runtime::Context::Background();
    (void)co_await ws->Close(closing, runtime::kClosePolicy, kHandshakeInvalid);
    out.error = DirectStageError{"verify", Error(std::string(kHandshakeInvalid), verified.error().text()),
                                 std::nullopt};
    co_return out;
  }
  // The connection is handed out only here, after the proof has been verified.
  out.conn = std::move(ws);
  co_return out;
}

// The two expected refusals are shortened to their bare code, without the detail; other errors
// keep their full text.
std::string refusalReason(const Error& e) {
  return (e.is(kHandshakeInvalid) || e.is(kNotPaired)) ? e.code() : e.text();
}

// The listener's half. It returns an error without closing the connection, which is left to the
// caller. The plain field checks come before the card lookup and the signature.
asio::awaitable<Result<protocol::DirectClaim>> acceptDirectHandshake(const runtime::Context& ctx,
                                                                     runtime::WsConn& ws,
                                                                     const crypto::Key32& exporter,
                                                                     const protocol::Identity& self,
                                                                     const CardLookup& lookup) {
  protocol::DirectChallenge challenge{crypto::RandomBytes(kNonceBytes)};
  const std::string challenge_text = json::EncodeCompact(challenge);
  Status wrote = co_await ws.WriteText(ctx, challenge_text);
  if (!wrote.ok()) co_return wrote.error();

  Result<std::string> text = co_await ReadClaim(ctx, ws);
  if (!text) co_return text.error();
  Result<protocol::DirectClaim> claim = DecodeMessage<protocol::DirectClaim>(*text);
  if (!claim) co_return claim.error();
  // The claim must name this device as its receiver, so one written for another device is refused
  // even if its signature is good.
  if ((claim->role != "send" && claim->role != "recv") || claim->to != self.ID() ||
      !validPipeName(claim->pipe) || claim->nonce.size() != kNonceBytes) {
    co_return Error(std::string(kHandshakeInvalid), "claim");
  }
  // An empty lookup function counts as knowing nobody, and each claim is then refused as not
  // paired.
  std::optional<protocol::Card> card = lookup ? lookup(claim->from) : std::nullopt;
  if (!card) co_return Error(std::string(kNotPaired));
  Status good =
      seal::VerifyDirectClaim(card->sign_pub, challenge.nonce, exporter, Fields(*claim), claim->sig);
  if (!good.ok()) co_return Error(std::string(kHandshakeInvalid), good.error().text());

  // The proof is signed only once the claim has been verified, so an unknown dialler receives the
  // challenge and nothing signed by this device.
  auto sig = seal::SignDirectProof(self.SignKey(), challenge.nonce, exporter, Fields(*claim));
  if (!sig) co_return sig.error();
  protocol::DirectProof proof{Bytes(sig->begin(), sig->end())};
  const std::string proof_text = json::EncodeCompact(proof);
  wrote = co_await ws.WriteText(ctx, proof_text);
  if (!wrote.ok()) co_return wrote.error();
  // Returned only after the proof has been written; from here the caller can rely on the sender,
  // role and pipe named in the claim.
  co_return std::move(*claim);
}

}  // namespace vumo::app::direct
