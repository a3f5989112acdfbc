#include "app/store/job.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "app/common/tables.hpp"
#include "app/store/jsonfile.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "json/writer.hpp"

namespace vumo::app {

bool Job::Finished() const { return IsFinishedJobState(state); }

std::string NewJobID() {
  std::array<std::uint8_t, 16> raw{};
  crypto::RandomFill(MutByteView(raw.data(), raw.size()));
  return crypto::HexEncode(ByteView(raw.data(), raw.size()));
}

std::string FormatJsonFloat(double x) {
  if (!std::isfinite(x)) return "0";
  double a = std::fabs(x);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  std::array<char, 64> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf.data(), r.ptr);
  if (exponent) {
    // "1e-07" → "1e-7": the exponent carries no leading zero.
    auto e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && e + 3 < s.size()) s.erase(e + 2, 1);
  }
  return s;
}

std::string EncodeJobLine(const Job& job) {
  // Written straight from the job's fields (the document type would build a
  // tree of them first, and each save writes every job that changed).
  std::string out;
  out.reserve(320);
  json::AppendCompact(out, job);
  // The writer gives the rate in the document type's form of a float; the
  // file has FormatJsonFloat's. "rate" is one of the job's own keys, never
  // left out, and the first ',"rate":' of the text is that key: inside a
  // string every quote is escaped.
  std::string dumped;
  json::detail::AppendDouble(dumped, job.rate);
  const std::string plain = FormatJsonFloat(job.rate);
  if (dumped != plain) {
    constexpr std::string_view kKey = ",\"rate\":";
    const std::size_t at = out.find(std::string(kKey) + dumped);
    if (at != std::string::npos) out.replace(at + kKey.size(), dumped.size(), plain);
  }
  EscapeHtmlInJson(out);
  return out;
}

}  // namespace vumo::app
