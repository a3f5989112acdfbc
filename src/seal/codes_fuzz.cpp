// Typed codes come from a person and links from anywhere: the readers of
// pairing codes, one-time codes and invitation codes must accept exactly the
// forms they describe, give back what the matching writer put in, and catch
// a mistyped one-time code.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "base/utf8.hpp"
#include "seal/invite.hpp"
#include "seal/once.hpp"
#include "seal/pair_code.hpp"

namespace {

using namespace vumo;
using namespace vumo::seal;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool AllDigits(std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; }

// What CodeDigits should give: the input without spaces, "-" and ".", or
// nothing when any other character is present.
std::optional<std::string> ExpectedDigits(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '-' || c == '.') continue;
    if (c < '0' || c > '9') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

void CheckPairCode(std::string_view text, const std::optional<std::string>& digits) {
  auto parts = ParsePairCode(text);
  Check(parts.ok() == (digits && digits->size() == 12), "pair code accepted wrongly");
  if (!parts.ok()) {
    Check(parts.error().is("pair_code_invalid"), "pair code error");
    return;
  }
  Check(parts->code_id.size() == 4 && parts->secret.size() == 8, "pair code parts");
  Check(parts->code_id + parts->secret == *digits, "pair code digits");
}

bool IsTypo(const Result<CodeParts>& r) { return !r.ok() && r.error().is("once_code_typo"); }

void CheckOnceCode(std::string_view text, const std::optional<std::string>& digits) {
  auto parts = ParseOnceCode(text);
  if (!digits || digits->size() != 13) {
    Check(!parts.ok() && parts.error().is("once_code_invalid"), "once code accepted wrongly");
    return;
  }
  // Damm's check digit catches every single wrong digit and every swap of
  // two different neighbouring digits.
  const bool checks = DammDigit(*digits) == '0';
  if (!checks) {
    Check(IsTypo(parts), "once code typo missed");
    return;
  }
  Check(parts.ok() && parts->code_id + parts->secret == digits->substr(0, 12), "once code parts");
  auto shown = FormatOnceCode(parts->code_id, parts->secret);
  Check(shown.ok() && shown->size() == 16, "once code format");
  auto again = ParseOnceCode(*shown);
  Check(again.ok() && again->code_id == parts->code_id && again->secret == parts->secret,
        "once code round trip");
  for (std::size_t i = 0; i < digits->size(); ++i) {
    std::string typo = *digits;
    typo[i] = static_cast<char>('0' + (typo[i] - '0' + 1 + (i % 9)) % 10);
    Check(IsTypo(ParseOnceCode(typo)), "once code wrong digit missed");
    if (i + 1 < digits->size() && (*digits)[i] != (*digits)[i + 1]) {
      std::string swapped = *digits;
      std::swap(swapped[i], swapped[i + 1]);
      Check(IsTypo(ParseOnceCode(swapped)), "once code swap missed");
    }
  }
}

// White space as a code copied from a page may end in: any Unicode space.
bool AllWhite(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    auto c = utf8::Next(s, pos);
    if (!c || !utf8::IsSpace(*c)) return false;
  }
  return true;
}

void CheckInviteCode(std::string_view text) {
  auto secret = ParseInviteCode(text);
  if (!secret.ok()) {
    Check(secret.error().is("invite_code_invalid"), "invite code error");
    return;
  }
  // The code stands in the text, with nothing but white space after it.
  const std::string code = InviteCode(*secret);
  const std::size_t at = text.find(kInviteCodePrefix);
  Check(at != std::string_view::npos && text.substr(at, code.size()) == code, "invite code not in text");
  Check(AllWhite(text.substr(at + code.size())), "invite code followed by text");
}

void CheckInviteSecret(ByteView data) {
  if (data.size() < 32) return;
  InviteSecret secret;
  std::copy(data.begin(), data.begin() + 32, secret.begin());
  const std::string code = InviteCode(secret);
  Check(code.size() == 55 && code.rfind(kInviteCodePrefix, 0) == 0, "invite code form");
  for (const std::string& text : {code, InviteLink("https://relay.example//", secret),
                                  "join me: " + InviteLink("http://127.0.0.1:47300", secret) + " \n"}) {
    auto back = ParseInviteCode(text);
    Check(back.ok() && *back == secret, "invite code round trip");
  }
  Check(!ParseInviteCode(code.substr(0, code.size() - 1)).ok(), "short invite code accepted");
  Check(!ParseInviteCode(code + "x").ok(), "long invite code accepted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto digits = CodeDigits(text);
  const auto expected = ExpectedDigits(text);
  Check(digits == expected, "code digits");
  if (digits) Check(AllDigits(*digits), "code digits not digits");

  CheckPairCode(text, digits);
  CheckOnceCode(text, digits);
  CheckInviteCode(text);
  CheckInviteSecret(ByteView(data, size));
  return 0;
}
