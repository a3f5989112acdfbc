#pragma once
// The handshake inside a direct WebSocket. TLS certificates are never
// checked; instead the acceptor sends a challenge, the dialler a signed
// claim (its id, the acceptor's id, the pipe, its role, a nonce) and the
// acceptor a signed proof, both signatures covering keying material
// exported from the TLS session, so that neither can be replayed on
// another connection. Also the HTTP client of every direct WebSocket and
// the short failure texts that a pipe attempt collects.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "crypto/keys.hpp"
#include "protocol/card.hpp"
#include "protocol/direct.hpp"
#include "protocol/identity.hpp"
#include "runtime/context.hpp"
#include "runtime/ws_conn.hpp"

struct ssl_st;

namespace vumo::app::direct {

// The pipe of a device's multiplexed link.
inline constexpr std::string_view kMuxLinkPipe = "vumo-mux-link";
// Largest handshake message, on both ends.
inline constexpr std::size_t kHandshakeReadLimit = 4096;
// The acceptor's bound for the whole handshake.
inline constexpr runtime::Duration kAcceptWait = std::chrono::seconds(5);

inline constexpr std::string_view kHandshakeInvalid = "handshake_invalid";
inline constexpr std::string_view kNotPaired = "not_paired";
inline constexpr std::string_view kTlsMissing = "direct_tls_missing";
inline constexpr std::string_view kConnUsed = "direct_conn_used";

// ^[A-Za-z0-9_-]{8,64}$: a transfer, batch or session id, or the mux pipe.
bool validPipeName(std::string_view pipe);

// "wss://host:port/v1/direct", an IPv6 host in brackets.
std::string directURL(std::string_view host, int port);

// The exported keying material of a finished TLS session, or
// "direct_tls_missing".
Result<crypto::Key32> directExporter(ssl_st* ssl);

// A WebSocket dialled over TLS and the exporter value of its session.
struct DirectDialed {
  runtime::WsConnPtr conn;
  Result<crypto::Key32> exporter = Error(std::string(kTlsMissing));
};

// The client of one direct WebSocket dial: TLS 1.3 at least, the server's
// certificate unchecked, no reuse, no proxy. Its connection is an ordinary
// TCP dial with the direct keep-alive or, when one is handed in, that
// connection, for exactly one dial ("direct_conn_used" after).
class DirectClient {
 public:
  explicit DirectClient(std::optional<boost::asio::ip::tcp::socket> handed = std::nullopt)
      : handed_(std::move(handed)), has_handed_(handed_.has_value()) {}

  // The WebSocket upgrade of url ("wss://ip:port/path"); its error is the
  // dial's failure.
  boost::asio::awaitable<Result<DirectDialed>> Dial(const runtime::Context& ctx, std::string_view url);

 private:
  std::optional<boost::asio::ip::tcp::socket> handed_;
  bool has_handed_ = false;
};

// Why a direct dial failed: the stage ("dial", "exporter", "challenge",
// "claim", "proof", "verify") and its cause, with the close the other end
// sent, if any. Its text is the stage, ": " and the cause's text.
struct DirectStageError {
  std::string stage;
  Error cause;
  std::optional<runtime::WsClose> close;
  std::string text() const { return stage + ": " + cause.text(); }
};

// A short text for a dial or handshake failure: the stage ("handshake" when
// none), then "_refused_" and the close reason when the other end closed
// with one, "_timeout" for a deadline, "_closed" for an end of stream or a
// closed connection, "_failed" otherwise: proof_refused_not_paired,
// dial_timeout, verify_failed.
std::string handshakeReason(const DirectStageError& e);
std::string handshakeReason(const Error& e);

// Who this device dials: the other device's card (its id and signing key)
// and the dialler's role on the pipe.
struct DialTarget {
  protocol::Card card;
  std::string role;
};

// The dialler's side: the WebSocket to url over `client`, the challenge,
// the signed claim and the proof checked against the target's key. An
// authenticated WebSocket, or the stage that failed.
struct DialedDirect {
  runtime::WsConnPtr conn;
  std::optional<DirectStageError> error;
};
boost::asio::awaitable<DialedDirect> dialDirect(const runtime::Context& ctx, const protocol::Identity& self,
                                                std::string host, int port, std::string pipe,
                                                const DialTarget& target, DirectClient& client);

// The linked device (not pending) for an id, with its card; none otherwise.
using CardLookup = std::function<std::optional<protocol::Card>(const std::string& id)>;

// The acceptor's side on an upgraded WebSocket: challenge, claim checked
// (shape, a linked device, its signature), proof. The verified claim, or
// "handshake_invalid", "not_paired" or a failed write's error.
boost::asio::awaitable<Result<protocol::DirectClaim>> acceptDirectHandshake(const runtime::Context& ctx,
                                                                            runtime::WsConn& ws,
                                                                            const crypto::Key32& exporter,
                                                                            const protocol::Identity& self,
                                                                            const CardLookup& lookup);

// The reason an acceptor closes a refused handshake with (status 1008):
// "handshake_invalid" or "not_paired", else the failure's text.
std::string refusalReason(const Error& e);

}  // namespace vumo::app::direct
