/*
 * Turns an Authorization header into the id of the device that signed it, or into an error code.
 * VerifyAuth parses the header first, then looks up the key, compares the time and last checks the
 * signature, and the first failure decides the code.
 */
#include "relay/auth.hpp"

#include <charconv>

#include "crypto/encoding.hpp"
#include "crypto/keys.hpp"
#include "protocol/identity.hpp"

namespace vumo::relay {

bool ValidDeviceIdText(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

Result<AuthClaim> ParseAuthHeader(std::string_view value) {
  auto bad = [] { return Error("auth_invalid"); };
  // Cuts the next part off the front of value. Two spaces in a row give an empty part, which
  // fails.
  auto next = [&value](std::string_view& part) {
    auto sp = value.find(' ');
    part = value.substr(0, sp);
    value = sp == std::string_view::npos ? std::string_view{} : value.substr(sp + 1);
    return !part.empty();
  };
  // A single trailing space would otherwise vanish in the split, since what follows it is empty.
  if (value.empty() || value.back() == ' ') return bad();
  std::string_view scheme, id, t, sig;
  if (!next(scheme) || scheme != "Vumo" || !next(id) || !next(t) || !next(sig) || !value.empty())
    return bad();
  if (!ValidDeviceIdText(id)) return bad();
  // The largest 64-bit signed number has 19 digits. A lone "0" passes, "01" does not.
  if (t.size() > 19 || (t.size() > 1 && t[0] == '0')) return bad();
  AuthClaim claim;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), claim.time);
  if (ec != std::errc() || ptr != t.data() + t.size() || claim.time < 0) return bad();
  // 64 bytes take 86 characters without padding: 63 bytes make 84, the last one 2.
  if (sig.size() != 86) return bad();
  auto decoded = crypto::Base64UrlDecode(sig);
  if (!decoded || decoded->size() != 64) return bad();
  claim.device_id = std::string(id);
  claim.signature = std::move(*decoded);
  return claim;
}

std::string AuthText(std::string_view method, std::string_view path, std::int64_t time) {
  return protocol::AuthSignedText(method, path, time);
}

Result<std::string> VerifyAuth(std::string_view header, std::string_view method, std::string_view path,
                               std::int64_t now,
                               const std::function<std::optional<Bytes>(const std::string&)>& lookup) {
  if (header.empty()) return Error("auth_missing");
  auto claim = ParseAuthHeader(header);
  if (!claim) return claim.error();
  auto key = lookup(claim->device_id);
  if (!key) return Error("device_unknown");
  // Both ends of the window are still accepted.
  std::int64_t skew = claim->time - now;
  if (skew > kAuthWindowSeconds || skew < -kAuthWindowSeconds) return Error("auth_expired");
  if (!crypto::Ed25519Verify(*key, AsBytes(AuthText(method, path, claim->time)), claim->signature)) {
    return Error("auth_invalid");
  }
  return claim->device_id;
}

}  // namespace vumo::relay
