#include "app/store/job.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "app/common/tables.hpp"
#include "app/store/jsonfile.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"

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

namespace {

// Compact JSON like json::Dump, except that floating-point numbers take the
// form of FormatJsonFloat.
void DumpPlainFloats(const json::Value& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      out += json::Dump(json::Value(it.key()));
      out += ':';
      DumpPlainFloats(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      DumpPlainFloats(v[i], out);
    }
    out += ']';
  } else if (v.is_number_float()) {
    out += FormatJsonFloat(v.get<double>());
  } else {
    out += json::Dump(v);
  }
}

}  // namespace

std::string EncodeJobLine(const Job& job) {
  std::string out;
  out.reserve(256);
  DumpPlainFloats(json::ToJson(job), out);
  EscapeHtmlInJson(out);
  return out;
}

}  // namespace vumo::app
