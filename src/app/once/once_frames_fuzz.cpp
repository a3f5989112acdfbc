// Fuzzes what the receiving end of a one-time link does with what arrives.
// The input is read as pieces (each a 2-byte length and that many bytes).
// The first piece is offered as the other side's nonce. Every piece is then
// opened as a frame as it is (almost always forged, so it must fail and
// leave the channel usable), and sealed by the other side, whose first byte
// is the kind and the rest the plaintext, then opened and read as the
// reader does: a sealed frame must open to what was sealed, a control frame
// that reads must encode and read back the same, and a manifest that passes
// its check must name only files that stay one clean name in a folder.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/nearby/manifest_fuzz.hpp"
#include "app/once/link.hpp"
#include "base/bytes.hpp"
#include "json/json.hpp"
#include "seal/once.hpp"

namespace {

using namespace vumo;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

const Bytes kSessionKey(32, 0x5a);
const Bytes kSenderNonce(32, 0x11);
const Bytes kReceiverNonce(32, 0x22);

std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void CheckControl(const protocol::OnceFrame& f) {
  const std::string text = json::EncodeCompact(f);
  auto again = json::Decode<protocol::OnceFrame>(text);
  if (!again.ok() || !(*again == f)) Fail("a control frame does not read back");
  (void)app::once::TranslateStop(f.reason);
  if (f.t == "manifest") (void)app::fuzzing::CheckManifestHolds(f.files, app::kOnceManifestLimits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vumo;
  auto sender = seal::OnceChannel::New(kSessionKey, kSenderNonce, kReceiverNonce, true);
  auto receiver = seal::OnceChannel::New(kSessionKey, kSenderNonce, kReceiverNonce, false);
  if (!sender.ok() || !receiver.ok()) Fail("channel");
  bool first = true;
  std::size_t pos = 0;
  while (pos + 2 <= size) {
    std::size_t n = U16(data + pos);
    pos += 2;
    if (n > size - pos) n = size - pos;
    const ByteView piece(data + pos, n);
    pos += n;
    if (first) {
      first = false;
      auto other = seal::OnceChannel::New(kSessionKey, piece, kReceiverNonce, false);
      if (other.ok() != (piece.size() == 32))
        Fail("a nonce of the wrong size was taken, or a right one refused");
    }

    Bytes raw(piece.begin(), piece.end());
    if ((*receiver)->Open(MutByteView(raw.data(), raw.size())).ok()) Fail("an unsealed frame opened");

    if (piece.empty()) continue;
    const std::uint8_t kind = piece[0];
    const ByteView plain = piece.subspan(1);
    Bytes sealed;
    Status st = (*sender)->Seal(kind, plain, [&sealed](ByteView frame) {
      sealed.assign(frame.begin(), frame.end());
      return Ok();
    });
    if (!st.ok()) continue;
    auto opened = (*receiver)->Open(MutByteView(sealed.data(), sealed.size()));
    if (!opened.ok()) Fail("a sealed frame did not open");
    if (opened->kind != kind ||
        !std::equal(plain.begin(), plain.end(), opened->plain.begin(), opened->plain.end()))
      Fail("a frame opened to something else than was sealed");
    auto m = app::once::ReadOnceMessage(*opened);
    if (!m.ok() || !*m) continue;
    if ((*m)->isData()) {
      if (kind != seal::kOnceKindData || (*m)->data.size() != plain.size()) Fail("data frame");
    } else {
      CheckControl((*m)->frame);
    }
  }
  return 0;
}
