// Fuzzes what a session reader does with what arrives: the input is read as
// frames (each a 2-byte length and that many bytes), first opened as they
// are, then sealed under the reader's keys (so that the assembly behind the
// tag check is reached) and assembled into messages whose heads are decoded.

#include <cstddef>
#include <cstdint>
#include <string>

#include "seal/frames.hpp"
#include "seal/session_frames.hpp"

namespace {

struct Head {
  std::string op;
  std::int64_t n = 0;
};
VUMO_JSON_FIELDS(Head, vumo::json::F("op", &R::op), vumo::json::F("n", &R::n))

const vumo::Bytes kKey(32, 0x42);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vumo;
  using namespace vumo::seal;
  ByteView input(data, size);
  Head head;
  (void)DecodeSessionMessage(input, head);

  auto raw = FrameOpener::New(kKey);
  auto sealer = FrameSealer::New(kKey);
  SessionAssembler assembler(*FrameOpener::New(kKey));
  FrameBuffer buf;
  FrameBuffer plain;
  std::size_t pos = 0;
  while (pos + 2 <= size) {
    std::size_t n = GetU16BE(data + pos);
    pos += 2;
    if (n > size - pos) n = size - pos;
    ByteView piece = input.subspan(pos, n);
    pos += n;
    (void)raw->OpenFrame(piece, plain);
    auto frame = sealer->SealChunk(piece, buf);
    if (!frame) continue;
    auto done = assembler.Add(MutByteView(buf.data(), buf.size()));
    if (!done) break;
    if (*done) {
      auto tail = DecodeSessionMessage(assembler.message(), head);
      if (tail) (void)assembler.TakeTail(tail->size());
    }
  }
  return 0;
}
