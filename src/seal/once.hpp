#pragma once
// One-time codes and the sealed two-way channel of a one-time transfer.
//
// The code is the code id and eight-digit secret of a pairing code with a
// Damm check digit, so a mistyped code is caught on the device before the
// relay sees anything. After the code-based agreement both ends derive, from
// the session key, the relay pipe they meet on and one key per direction.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/aead.hpp"
#include "crypto/keys.hpp"
#include "seal/frames.hpp"
#include "seal/pair_code.hpp"

namespace vumo::seal {

inline constexpr std::uint8_t kOnceKindData = 0;
inline constexpr std::uint8_t kOnceKindControl = 1;
inline constexpr std::size_t kOnceFrameMin = kFrameMinSize;
inline constexpr std::size_t kOnceFrameMax = kFrameMaxSize;

// The check digit of a string of ASCII digits (Damm's quasigroup of order 10):
// appending it makes the whole string check to 0.
char DammDigit(std::string_view digits);

// The code id (4 digits) and secret (8 digits) with their check digit, shown
// as 4, 3, 3 and 3 digits joined by "-". Other input is "once_code_invalid".
Result<std::string> FormatOnceCode(std::string_view code_id, std::string_view secret);
// "once_code_invalid" for a foreign character or not thirteen digits,
// "once_code_typo" when the check digit does not match.
Result<CodeParts> ParseOnceCode(std::string_view text);

// The relay pipe both ends open: 32 lower-case hexadecimal digits.
std::string OncePipeID(ByteView session_key);

crypto::Key32 NewOnceNonce();

struct OnceMessage {
  std::uint8_t kind;
  MutByteView plain;  // inside the frame that was opened
};

class OnceChannel {
 public:
  // Receives each sealed frame; the bytes are valid only during the call.
  using WriteFn = std::function<Status(ByteView frame)>;

  // Both nonces must have 32 bytes, else "once_nonce_invalid".
  static Result<std::unique_ptr<OnceChannel>> New(ByteView session_key, ByteView sender_nonce,
                                                  ByteView receiver_nonce, bool is_sender);

  // Seals one frame with the next send counter and hands it to write while
  // still holding the lock, so frames reach the pipe in counter order even
  // when several tasks send. Returns write's error. A plaintext too long for
  // one frame is "frame_invalid" and uses no counter.
  Status Seal(std::uint8_t kind, ByteView plain, const WriteFn& write);

  // Opens the next frame in place. "frame_invalid" for a frame of the wrong
  // length, "frame_forged" when it does not authenticate; a failure leaves
  // the receive counter as it was. Only one task may read.
  Result<OnceMessage> Open(MutByteView frame);

  OnceChannel(crypto::AesGcm out, crypto::AesGcm in)
      : out_(std::move(out), 0), in_(std::move(in), 0, /*max_kind=*/255) {}
  OnceChannel(const OnceChannel&) = delete;
  OnceChannel& operator=(const OnceChannel&) = delete;

 private:
  FrameSealer out_;  // guarded by mu_
  FrameOpener in_;   // the reading task's own; any kind byte is returned to the caller
  std::mutex mu_;
  FrameBuffer buf_;  // guarded by mu_; reused for every frame sent
};

}  // namespace vumo::seal
