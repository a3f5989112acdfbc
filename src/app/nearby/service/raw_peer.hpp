#pragma once
// A hand-written nearby peer, for tests that make a device say what a real
// one never would: its own steps on a nearby WebSocket, and a requester of
// a send that runs the exchange up to the transfer, after which the test
// writes whatever frames it likes. Used by the unit tests and by the
// namespace bed's device program alike (no test framework here).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "app/direct/handshake.hpp"
#include "base/error.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "json/json.hpp"
#include "protocol/identity.hpp"
#include "protocol/nearby.hpp"
#include "runtime/context.hpp"
#include "runtime/ws_conn.hpp"
#include "seal/nearby.hpp"
#include "seal/pake.hpp"

namespace vumo::app::nearby::testing {

inline boost::asio::awaitable<Result<direct::DirectDialed>> DialRaw(std::string url) {
  direct::DirectClient c;
  const runtime::Context ctx = runtime::Context::Background().WithTimeout(std::chrono::seconds(10));
  auto r = co_await c.Dial(ctx, url);
  co_return r;
}
inline boost::asio::awaitable<Status> WriteRaw(runtime::WsConnPtr c, runtime::WsType type, Bytes data) {
  const runtime::Context ctx = runtime::Context::Background().WithTimeout(std::chrono::seconds(10));
  auto st = co_await c->Write(ctx, type, data);
  co_return st;
}
inline boost::asio::awaitable<Status> WriteText(runtime::WsConnPtr c, const protocol::NearbyFrame& f) {
  const std::string t = json::EncodeCompact(f);
  co_return co_await WriteRaw(std::move(c), runtime::WsType::kText, Bytes(t.begin(), t.end()));
}
// The next text frame, or the error that ended the stream.
inline boost::asio::awaitable<Result<protocol::NearbyFrame>> ReadRaw(
    runtime::WsConnPtr c, std::chrono::seconds within = std::chrono::seconds(20)) {
  Bytes buf;
  const runtime::Context ctx = runtime::Context::Background().WithTimeout(within);
  auto t = co_await c->ReadWhole(ctx, buf);
  if (!t) co_return t.error();
  co_return json::Decode<protocol::NearbyFrame>(
      std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

inline protocol::NearbyFrame FileHead(const std::string& name, std::int64_t size) {
  protocol::NearbyFrame f;
  f.t = "file";
  f.name = name;
  f.size = size;
  return f;
}
// An "end" whose tag is the SHA-256 of `body`, whatever was sent.
inline protocol::NearbyFrame FileEnd(ByteView body) {
  protocol::NearbyFrame f;
  f.t = "end";
  const auto d = crypto::Sha256Digest(body);
  f.tag = Bytes(d.begin(), d.end());
  return f;
}

// A send offer that reached the receiver's code.
struct RawOffer {
  runtime::WsConnPtr conn;
  std::string code;  // the four digits both users compare
};

// Dials `url`, offers `files` to the device whose nearby id is `to` as
// `me` (with the device name and relay given), opens its commitment and
// sends its tag. The receiver's own tag follows once its user confirmed
// (ReadRaw); then the transfer's frames are the caller's.
inline boost::asio::awaitable<Result<RawOffer>> OfferRaw(std::string url, std::string to,
                                                         const protocol::Identity& me, std::string name,
                                                         std::string relay,
                                                         std::vector<protocol::NearbyFile> files) {
  auto d = co_await DialRaw(url);
  if (!d) co_return d.error();
  RawOffer out{d->conn, ""};
  const crypto::Key32 exporter = *d->exporter;
  seal::NearbyKey key = seal::NearbyKey::New();
  const Bytes share(key.Share().begin(), key.Share().end());
  const Bytes nonce = crypto::RandomBytes(16);
  const protocol::Card card = me.Card(std::move(name));
  protocol::NearbyFrame req;
  req.t = "request";
  req.v = 1;
  req.purpose = "send";
  req.to = std::move(to);
  req.card = card;
  req.relay = std::move(relay);
  auto commit = seal::NearbyCommit(share, nonce);
  if (!commit) co_return commit.error();
  req.commit = Bytes(commit->begin(), commit->end());
  req.files = files;
  if (auto st = co_await WriteText(out.conn, req); !st.ok()) co_return st.error();
  auto reply = co_await ReadRaw(out.conn);
  if (!reply) co_return reply.error();
  if (reply->t != "reply" || !reply->card) co_return Error("raw_refused", reply->t + " " + reply->reason);
  protocol::NearbyFrame open;
  open.t = "open";
  open.share = share;
  open.nonce = nonce;
  if (auto st = co_await WriteText(out.conn, open); !st.ok()) co_return st.error();
  auto purpose = seal::NearbySendPurpose(files);
  if (!purpose) co_return purpose.error();
  seal::NearbyTranscript tr{*purpose,     card,  *reply->card, share,
                            reply->share, nonce, reply->nonce, Bytes(exporter.begin(), exporter.end())};
  auto sk = key.SessionKey(reply->share, tr);
  if (!sk) co_return sk.error();
  auto code = tr.Code();
  if (!code) co_return code.error();
  out.code = *code;
  const crypto::Digest256 tag = seal::PairTag(*sk, "initiator", card.Canonical(), reply->card->Canonical());
  protocol::NearbyFrame t;
  t.t = "tag";
  t.tag = Bytes(tag.begin(), tag.end());
  if (auto st = co_await WriteText(out.conn, t); !st.ok()) co_return st.error();
  co_return out;
}

}  // namespace vumo::app::nearby::testing
