// Fuzzes the messages of the nearby link and send exchange as a session's
// reader and the responder take them. The input is read as messages (each
// a 2-byte length, then a byte whose low bit marks a binary message, then
// the message). Every message goes through the reader: binary ones are
// data as they are, text ones a frame that encodes and reads back the same.
// Every frame is also taken as the first frame of a connection: a request
// that passes, of purpose "send", whose manifest passes its check, must
// name only files that stay one clean name in the download folder and must
// have the digest both sides put in their transcript.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/nearby/manifest_fuzz.hpp"
#include "app/nearby/service/nearby.hpp"
#include "json/json.hpp"
#include "seal/nearby.hpp"

namespace {

using namespace vumo;
using namespace vumo::app::nearby;

[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::abort();
}

// This device's nearby id and device id, as a request names them.
constexpr const char* kOwnNearbyID = "0123456789abcdef";
constexpr const char* kOwnDevice = "own-device";

std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void CheckSend(const protocol::NearbyFrame& req) {
  auto checked = app::fuzzing::CheckManifestHolds(req.files, app::kNearbyManifestLimits);
  // The responder fails a send whose purpose it cannot compute.
  if (checked && !seal::NearbySendPurpose(checked->files).ok())
    Fail("a checked manifest has no transcript purpose", "");
}

void CheckFrame(const protocol::NearbyFrame& f) {
  const std::string text = json::EncodeCompact(f);
  auto again = json::Decode<protocol::NearbyFrame>(text);
  if (!again.ok() || !(*again == f)) Fail("a frame does not read back", text);
  // As the first frame of a connection: addressed to this device when the
  // fuzzer chose this id, or to whatever id it gave.
  for (const std::string& own : {std::string(kOwnNearbyID), f.to}) {
    if (!validRequest(f, own, kOwnDevice)) continue;
    if (own.empty() || f.to != own || !f.card || f.card->id == kOwnDevice || f.commit.size() != 32)
      Fail("a request that is not one passed", text);
    if (f.purpose == "send") CheckSend(f);
  }
  (void)declineCode(f.reason);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  while (pos + 3 <= size) {
    std::size_t n = U16(data + pos);
    const bool binary = data[pos + 2] & 1;
    pos += 3;
    if (n > size - pos) n = size - pos;
    Bytes message(data + pos, data + pos + n);
    pos += n;
    const std::size_t length = message.size();
    auto f = readFrame(binary ? runtime::WsType::kBinary : runtime::WsType::kText, std::move(message));
    if (binary) {
      if (!f || f->f.t != "data" || f->data.size() != length) Fail("binary message", "");
      continue;
    }
    if (!f) continue;
    if (f->f.t.empty() || f->f.t == "data" || !f->data.empty()) Fail("a text message read as data", f->f.t);
    CheckFrame(f->f);
  }
  return 0;
}
