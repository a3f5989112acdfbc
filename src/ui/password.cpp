/*
 * Turns a password into a text line that carries its own salt and round count, and later derives a
 * key again from a typed password with those stored values. Reading a line goes through one strict
 * parser, so a malformed line ends in a refusal before any key is derived. The limiter stands
 * apart from the hashing: a caller reserves before a check and settles after it, and a mutex
 * guards the failure times and the running count that both calls share.
 */
#include "ui/password.hpp"

#include <charconv>
#include <limits>
#include <vector>

#include "base/utf8.hpp"
#include "crypto/encoding.hpp"
#include "crypto/kdf.hpp"
#include "crypto/random.hpp"

namespace vumo::ui {
namespace {

Error Invalid() { return Error("password_hash_invalid"); }

// Empty pieces are kept, so "a$$b" gives three fields and an empty line gives one; that lets the
// parser catch missing and extra separators by count alone. The views point into the caller's text
// and must not outlive it.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = line.find('$');
    out.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return out;
    line.remove_prefix(at + 1);
  }
}

}  // namespace

Result<std::string> HashPassword(std::string_view password, std::uint32_t iterations) {
  if (password.size() < kPasswordMinBytes) return Error("password_too_short");
  const Bytes salt = crypto::RandomBytes(kPasswordSaltBytes);
  auto key = crypto::Pbkdf2Sha256(AsBytes(password), salt, iterations, kPasswordKeyBytes);
  if (!key.ok()) return key.error();
  return std::string(kPasswordScheme) + "$" + std::to_string(iterations) + "$" + crypto::HexEncode(salt) +
         "$" + crypto::HexEncode(*key);
}

Result<PasswordHash> parsePasswordHash(std::string_view line) {
  const std::vector<std::string_view> f = Fields(utf8::TrimSpace(line));
  if (f.size() != 4 || f[0] != kPasswordScheme) return Invalid();
  PasswordHash h;
  const std::string_view n = f[1];
  // Digits only: no sign, no spaces, and a count that fits.
  if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos) return Invalid();
  std::uint64_t count = 0;
  // A number beyond 64 bits fails here through ec; 4294967296 still parses and is refused by the
  // 32-bit bound below, before the narrowing cast.
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), count);
  if (ec != std::errc() || end != n.data() + n.size()) return Invalid();
  if (count < kPasswordMinIterations || count > std::numeric_limits<std::uint32_t>::max()) return Invalid();
  h.iterations = static_cast<std::uint32_t>(count);
  auto salt = crypto::HexDecode(f[2]);
  if (!salt.ok() || salt->size() < kPasswordMinSaltBytes) return Invalid();
  auto key = crypto::HexDecode(f[3]);
  if (!key.ok() || key->size() != kPasswordKeyBytes) return Invalid();
  h.salt = std::move(*salt);
  h.key = std::move(*key);
  return h;
}

bool checkPassword(std::string_view line, std::string_view password) {
  auto h = parsePasswordHash(line);
  if (!h.ok()) return false;
  // The line's own round count is used, not the current default, so lines written with another
  // count still check.
  auto derived = crypto::Pbkdf2Sha256(AsBytes(password), h->salt, h->iterations, h->key.size());
  if (!derived.ok()) return false;
  return crypto::ConstantTimeEqual(*derived, h->key);
}

bool LoginLimiter::reserve() {
  const runtime::SteadyTime now = clock_.Now();
  std::lock_guard lk(mu_);
  // Failures not later than now - window no longer count.
  while (!failures_.empty() && failures_.front() <= now - kLoginWindow) failures_.pop_front();
  // With 7 failures and 3 running checks the sum is 10, so the next is refused.
  if (failures_.size() + checking_ >= kLoginMaxAttempts) return false;
  ++checking_;
  return true;
}

void LoginLimiter::settle(bool ok) {
  const runtime::SteadyTime now = clock_.Now();
  std::lock_guard lk(mu_);
  if (checking_ > 0) --checking_;
  if (!ok) failures_.push_back(now);
}

}  // namespace vumo::ui
