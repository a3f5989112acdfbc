/*
 * Turns a code id and a secret into a thirteen-digit code, reads such a code back, and runs the
 * encrypted channel that follows once a session key is agreed. Formatting and parsing share
 * DammDigit: one appends its result, the other requires the whole string to check to 0. The
 * channel derives one AES-GCM key per direction from the session key and both nonces, and the two
 * ends use those keys in opposite roles. Sending is serialised by a lock, while receiving keeps
 * separate state.
 */
#include "seal/once.hpp"

#include <cstring>

#include "crypto/encoding.hpp"
#include "crypto/kdf.hpp"
#include "crypto/random.hpp"

namespace vumo::seal {
namespace {

// The key-derivation infos of the two directions, as fixed by the protocol.
constexpr std::string_view kFromSenderInfo = "amlf-hbkr-iifo-zoowxi-c4";
constexpr std::string_view kFromReceiverInfo = "drdy-gifn-tycc-ycbmdbzm-r4";
constexpr std::string_view kPipeInfo = "vumo-once-pipe-v1";

// Damm's totally anti-symmetric quasigroup of order 10: it catches every
// single-digit error and every transposition of adjacent digits.
constexpr std::uint8_t kDamm[10][10] = {
    {0, 3, 1, 7, 5, 9, 8, 6, 4, 2}, {7, 0, 9, 2, 1, 5, 4, 8, 6, 3}, {4, 2, 0, 6, 8, 7, 1, 3, 5, 9},
    {1, 7, 5, 0, 9, 8, 3, 4, 2, 6}, {6, 1, 2, 3, 0, 4, 5, 9, 7, 8}, {3, 6, 7, 4, 2, 0, 9, 5, 8, 1},
    {5, 8, 6, 9, 7, 2, 0, 1, 3, 4}, {8, 9, 4, 5, 3, 6, 2, 0, 1, 7}, {9, 4, 3, 8, 6, 1, 7, 2, 0, 5},
    {2, 5, 8, 1, 4, 3, 6, 7, 9, 0},
};

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// The running value picks the row and the next digit the column. The table's diagonal is all 0, so
// feeding the result back in as the last digit ends at 0. An empty string gives '0'.
char DammDigit(std::string_view digits) {
  std::uint8_t interim = 0;
  for (char c : digits) interim = kDamm[interim][static_cast<std::uint8_t>(c - '0') % 10];
  return static_cast<char>('0' + interim);
}

Result<std::string> FormatOnceCode(std::string_view code_id, std::string_view secret) {
  if (code_id.size() != 4 || secret.size() != 8 || !AllDigits(code_id) || !AllDigits(secret)) {
    return Error("once_code_invalid");
  }
  std::string digits = std::string(code_id) + std::string(secret);
  digits.push_back(DammDigit(digits));
  return digits.substr(0, 4) + "-" + digits.substr(4, 3) + "-" + digits.substr(7, 3) + "-" +
         digits.substr(10, 3);
}

Result<CodeParts> ParseOnceCode(std::string_view text) {
  auto digits = CodeDigits(text);
  // The length test has to come first: an empty string would pass the check digit test below.
  if (!digits || digits->size() != 13) return Error("once_code_invalid");
  if (DammDigit(*digits) != '0') return Error("once_code_typo");
  // The thirteenth digit is dropped here: 5310007204581 gives 5310 and 00720458.
  return CodeParts{digits->substr(0, 4), digits->substr(4, 8)};
}

std::string OncePipeID(ByteView session_key) {
  // 16 bytes are far below HKDF's limit, so the derivation cannot fail.
  auto id = crypto::HkdfSha256(session_key, {}, AsBytes(kPipeInfo), 16);
  return crypto::HexEncode(*id);
}

crypto::Key32 NewOnceNonce() { return crypto::RandomArray<32>(); }

Result<std::unique_ptr<OnceChannel>> OnceChannel::New(ByteView session_key, ByteView sender_nonce,
                                                      ByteView receiver_nonce, bool is_sender) {
  // The copies below read exactly 32 bytes from each nonce, so both sizes must be settled first.
  if (sender_nonce.size() != 32 || receiver_nonce.size() != 32) return Error("once_nonce_invalid");
  std::uint8_t salt[64];
  // The sender's nonce comes first on both ends, whatever is_sender says; otherwise the two would
  // derive different keys.
  std::memcpy(salt, sender_nonce.data(), 32);
  std::memcpy(salt + 32, receiver_nonce.data(), 32);
  auto from_sender = crypto::HkdfSha256Key(session_key, salt, AsBytes(kFromSenderInfo));
  auto from_receiver = crypto::HkdfSha256Key(session_key, salt, AsBytes(kFromReceiverInfo));
  auto a = crypto::AesGcm::New(from_sender);
  auto b = crypto::AesGcm::New(from_receiver);
  if (!a.ok()) return a.error();
  if (!b.ok()) return b.error();
  // The first cipher seals and the second opens, so the receiver gets the same pair swapped.
  if (is_sender) return std::make_unique<OnceChannel>(std::move(*a), std::move(*b));
  return std::make_unique<OnceChannel>(std::move(*b), std::move(*a));
}

Status OnceChannel::Seal(std::uint8_t kind, ByteView plain, const WriteFn& write) {
  // Since write runs under this lock, it must not call Seal on the same channel: std::mutex is not
  // recursive.
  std::lock_guard lock(mu_);
  // A plaintext too long for one frame is refused before a counter is used.
  auto frame = out_.Seal(kind, plain, buf_);
  if (!frame.ok()) return frame.error();
  return write(*frame);
}

// Takes no lock, because in_ shares nothing with the sending state. The returned plain points into
// frame, which must outlive it.
Result<OnceMessage> OnceChannel::Open(MutByteView frame) {
  auto opened = in_.OpenInPlace(frame);
  if (!opened.ok()) return opened.error();
  return OnceMessage{opened->kind, opened->plain};
}

}  // namespace vumo::seal
