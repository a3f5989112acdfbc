// Feeds arbitrary bytes to the envelope decoder (and to the body decoder its
// type names), to the beacon decoder and to the decoder of every record.
// Whatever decodes must encode again without throwing and read back as the
// same record with the same text. Runs with a dictionary of the records'
// names (corpus/records_fuzz.dict) and inputs up to the envelope limit.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/direct.hpp"
#include "protocol/envelope.hpp"
#include "protocol/hello.hpp"
#include "protocol/invite.hpp"
#include "protocol/nearby.hpp"
#include "protocol/once.hpp"
#include "protocol/pair.hpp"
#include "protocol/relay.hpp"
#include "protocol/share.hpp"
#include "protocol/transfer.hpp"

namespace vumo::protocol {
namespace {

[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::abort();
}

// T decoded from v: its text must decode again to an equal record with the
// same text.
template <class T>
void RoundTrip(const T& r) {
  std::string text = json::EncodeCompact(r);
  auto again = json::Decode<T>(text);
  if (!again.ok()) Fail("re-decoding failed", text + " -> " + again.error().text());
  if (!(*again == r)) Fail("re-decoded record differs", text);
  if (json::EncodeCompact(*again) != text) Fail("re-encoded text differs", text);
}

template <class T>
void Check(const json::Value& v) {
  T r{};
  if (!json::FromJson(v, r).ok()) return;
  RoundTrip(r);
}

template <class T>
void CheckBody(const Envelope& e) {
  auto body = DecodeBody<T>(e);
  if (body.ok()) RoundTrip(*body);
}

// The size limit holds at its edge on both ends: the envelope padded to
// exactly the limit is written and read back, one byte more is refused by
// the writer and the reader alike.
void CheckLimit(const Envelope& e, std::size_t over) {
  Envelope padded = e;
  padded.body = json::Value::array({e.body, ""});
  const std::size_t bare = json::EncodeCompact(padded).size();
  if (bare > kMaxEnvelopeBytes) return;
  padded.body[1] = std::string(kMaxEnvelopeBytes - bare + over, 'x');
  auto text = EncodeEnvelope(padded);
  if (over > 0) {
    if (text.ok() || !text.error().is("message_too_large")) Fail("envelope over the limit written", e.type);
    const std::string raw = json::EncodeCompact(padded);
    if (raw.size() != kMaxEnvelopeBytes + over) Fail("padding is not exact", e.type);
    if (DecodeEnvelope(raw).ok()) Fail("envelope over the limit read", e.type);
    return;
  }
  if (!text.ok() || text->size() != kMaxEnvelopeBytes) Fail("envelope at the limit not written", e.type);
  auto back = DecodeEnvelope(*text);
  if (!back.ok() || !(*back == padded)) Fail("envelope at the limit not read back", e.type);
}

void CheckEnvelope(std::string_view text) {
  auto e = DecodeEnvelope(text);
  if (!e.ok()) return;
  RoundTrip(*e);
  // A megabyte each time would slow the search; a sixteenth of the inputs,
  // chosen by their length, try the limit.
  if (text.size() % 16 == 0) CheckLimit(*e, (text.size() / 16) % 2);
  auto encoded = EncodeEnvelope(*e);
  if (!encoded.ok() && !encoded.error().is("message_too_large"))
    Fail("envelope not encoded", std::string(text));

  const std::string& t = e->type;
  if (t == envtype::kWatch) CheckBody<Watch>(*e);
  if (t == envtype::kPairJoin || t == envtype::kPairRequest) CheckBody<PairJoin>(*e);
  if (t == envtype::kPresence) CheckBody<Presence>(*e);
  if (t == envtype::kError) CheckBody<ErrorBody>(*e);
  if (t == envtype::kPairOpened) CheckBody<PairOpened>(*e);
  if (t == envtype::kHello) CheckBody<Hello>(*e);
  if (t == envtype::kOffer) CheckBody<Offer>(*e);
  if (t == envtype::kAccept) CheckBody<Accept>(*e);
  if (t == envtype::kReject) CheckBody<Reject>(*e);
  if (t == envtype::kBatchOffer) CheckBody<BatchOffer>(*e);
  if (t == envtype::kBatchAccept) CheckBody<BatchAccept>(*e);
  if (t == envtype::kCancel) CheckBody<Cancel>(*e);
  if (t == envtype::kResume) CheckBody<Resume>(*e);
  if (t == envtype::kShareOpen) CheckBody<ShareOpen>(*e);
  if (t == envtype::kPairConfirm) CheckBody<PairConfirm>(*e);
  if (t == envtype::kPairDone) CheckBody<PairDone>(*e);
  if (t == envtype::kInviteJoin || t == envtype::kInviteConfirm) CheckBody<InviteJoin>(*e);
  if (t == envtype::kUndeliverable) {
    auto u = DecodeBody<Undeliverable>(*e);
    if (u.ok()) {
      RoundTrip(*u);
      // The dispatcher reads the undelivered offer's id from the inner body.
      Envelope inner{u->type, u->to, "", u->body};
      if (u->type == envtype::kOffer) CheckBody<Offer>(inner);
      if (u->type == envtype::kBatchOffer) CheckBody<BatchOffer>(inner);
    }
  }
}

void CheckBeacon(std::string_view text) {
  auto b = DecodeBeacon(text);
  if (!b.ok()) return;
  (void)b->Valid();
  RoundTrip(*b);
  auto encoded = EncodeBeacon(*b);
  if (encoded.ok() != (json::EncodeCompact(*b).size() <= kMaxBeaconBytes))
    Fail("beacon limit", std::string(text));
}

}  // namespace
}  // namespace vumo::protocol

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vumo;
  using namespace vumo::protocol;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckEnvelope(text);
  CheckBeacon(text);

  auto v = json::Parse(text, kMaxEnvelopeBytes);
  if (!v.ok()) return 0;
  Check<ErrorBody>(*v);
  Check<Undeliverable>(*v);
  Check<Presence>(*v);
  Check<Watch>(*v);
  Check<Hello>(*v);
  Check<HelloSealed>(*v);
  Check<FamilyHello>(*v);
  Check<DirectInfo>(*v);
  Check<PairOpened>(*v);
  Check<PairJoin>(*v);
  Check<PairConfirm>(*v);
  Check<PairDone>(*v);
  Check<InviteJoin>(*v);
  Check<RegisterRequest>(*v);
  Check<RegisterResponse>(*v);
  Check<InviteCreate>(*v);
  Check<InviteInfo>(*v);
  Check<std::vector<InviteInfo>>(*v);
  Check<Observed>(*v);
  Check<RelayInfo>(*v);
  Check<RelayLimits>(*v);
  Check<DeviceLimits>(*v);
  Check<TransferMeta>(*v);
  Check<ShareDest>(*v);
  Check<BatchItem>(*v);
  Check<std::vector<BatchItem>>(*v);
  Check<Offer>(*v);
  Check<BatchOffer>(*v);
  Check<Accept>(*v);
  Check<Reject>(*v);
  Check<BatchAccept>(*v);
  Check<Cancel>(*v);
  Check<Resume>(*v);
  Check<TransferAck>(*v);
  Check<BatchSkip>(*v);
  Check<ShareOpen>(*v);
  Check<DirectChallenge>(*v);
  Check<DirectClaim>(*v);
  Check<DirectProof>(*v);
  Check<DirectUse>(*v);
  Check<DirectVerdict>(*v);
  Check<NearbyFrame>(*v);
  Check<NearbyFile>(*v);
  Check<OnceFrame>(*v);
  return 0;
}
