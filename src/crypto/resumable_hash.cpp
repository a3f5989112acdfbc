// The low-level SHA-256 interface is the only one whose state can be read
// and set; OpenSSL 3 marks it deprecated but keeps it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/resumable_hash.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vumo::crypto {
namespace {

constexpr std::uint8_t kMagic[4] = {'v', 's', 'h', '1'};
constexpr std::size_t kBlock = 64;
constexpr std::size_t kCheck = 8;
// Magic, eight words, the byte count.
constexpr std::size_t kHead = 4 + 8 * 4 + 8;

// The SHA-256 calls return 1 on success. The methods here have no way to report a failure, so
// anything else ends the program.
void Check(int rc) {
  if (rc != 1) std::abort();
}

// OpenSSL keeps the length in bits, split over two 32-bit words with Nh the high one. After 56
// bytes Nl is 448 and Nh is 0, which gives 56 again.
std::uint64_t ByteCount(const SHA256_CTX& c) {
  std::uint64_t bits = (std::uint64_t{c.Nh} << 32) | c.Nl;
  return bits / 8;
}

}  // namespace

ResumableSha256::ResumableSha256() : ctx_(std::make_unique<SHA256_CTX>()) { Reset(); }
// Defined here because the header only declares the context type, and unique_ptr needs the
// complete type to delete it.
ResumableSha256::~ResumableSha256() = default;
// The moved-from object is left with a null ctx_, so it may only be destroyed or move-assigned;
// the other methods dereference the pointer.
ResumableSha256::ResumableSha256(ResumableSha256&& other) noexcept = default;
ResumableSha256& ResumableSha256::operator=(ResumableSha256&& other) noexcept = default;

ResumableSha256::ResumableSha256(const ResumableSha256& other) : ctx_(std::make_unique<SHA256_CTX>()) {
  *ctx_ = *other.ctx_;
}

ResumableSha256& ResumableSha256::operator=(const ResumableSha256& other) {
  if (this != &other) *ctx_ = *other.ctx_;
  return *this;
}

void ResumableSha256::Reset() { Check(SHA256_Init(ctx_.get())); }

void ResumableSha256::Update(ByteView data) {
  if (!data.empty()) Check(SHA256_Update(ctx_.get(), data.data(), data.size()));
}

Digest256 ResumableSha256::Sum() const {
  // SHA256_Final pads and finishes the context it is given, so it gets a copy and ctx_ stays open
  // for more input.
  SHA256_CTX copy = *ctx_;
  Digest256 out;
  Check(SHA256_Final(out.data(), &copy));
  return out;
}

std::uint64_t ResumableSha256::Size() const { return ByteCount(*ctx_); }

Bytes ResumableSha256::Marshal() const {
  const SHA256_CTX& c = *ctx_;
  std::uint64_t total = ByteCount(c);
  // After 1000 bytes, 15 blocks (960 bytes) are already folded into the words and 40 bytes wait in
  // c.data, so the saved form takes 44 + 40 + 8 = 92 bytes.
  std::size_t pending = total % kBlock;
  Bytes out(kHead + pending + kCheck);
  std::memcpy(out.data(), kMagic, 4);
  for (int i = 0; i < 8; ++i) PutU32BE(out.data() + 4 + 4 * i, c.h[i]);
  PutU64BE(out.data() + 4 + 32, total);
  std::memcpy(out.data() + kHead, c.data, pending);
  Digest256 sum = Sha256Digest(ByteView(out).first(kHead + pending));
  std::copy_n(sum.begin(), kCheck, out.begin() + static_cast<std::ptrdiff_t>(kHead + pending));
  return out;
}

Result<ResumableSha256> ResumableSha256::Restore(ByteView state) {
  Error bad("hash_state_invalid");
  // The length is tested first, so that the magic and the count can be read without running past
  // the end.
  if (state.size() < kHead + kCheck || !std::equal(kMagic, kMagic + 4, state.begin())) return bad;
  std::uint64_t total = GetU64BE(state.data() + 4 + 32);
  std::size_t pending = total % kBlock;
  // The bit count must fit the state's 64 bits.
  if (total > (~std::uint64_t{0} >> 3) || state.size() != kHead + pending + kCheck) return bad;
  Digest256 sum = Sha256Digest(state.first(kHead + pending));
  if (!std::equal(sum.begin(), sum.begin() + kCheck,
                  state.begin() + static_cast<std::ptrdiff_t>(kHead + pending))) {
    return bad;
  }
  ResumableSha256 h;
  SHA256_CTX& c = *h.ctx_;
  for (int i = 0; i < 8; ++i) c.h[i] = GetU32BE(state.data() + 4 + 4 * i);
  // Cannot overflow, as total is at most 2^61 - 1 here.
  std::uint64_t bits = total * 8;
  c.Nl = static_cast<SHA_LONG>(bits);
  c.Nh = static_cast<SHA_LONG>(bits >> 32);
  std::memset(c.data, 0, sizeof(c.data));
  std::memcpy(c.data, state.data() + kHead, pending);
  // Must equal the pending length, since the next SHA256_Update appends at this offset in c.data.
  c.num = static_cast<unsigned int>(pending);
  // SHA256_Final takes the digest length from this field, so it has to be set along with the rest.
  c.md_len = SHA256_DIGEST_LENGTH;
  return h;
}

}  // namespace vumo::crypto
