// Whatever another device sends as a name, the cleaned path must stay inside
// the folder it is joined to and be a portable name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/common/names.hpp"
#include "app/common/paths.hpp"
#include "base/utf8.hpp"

namespace {

// Unlike assert, this check also runs in a build with NDEBUG, and the abort makes the fuzzer
// report the input.
void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const vumo::Result<std::string> clean = vumo::app::SanitizeRelativePath(input);
  if (!clean.ok()) {
    Check(clean.error().code() == vumo::app::kNameInvalid);
    return 0;
  }
  const std::string& path = *clean;
  Check(!path.empty() && path.front() != '/' && path.back() != '/');
  Check(vumo::utf8::Valid(path));
  Check(vumo::app::InsideDir("/downloads", "/downloads/" + path));
  std::size_t pieces = 0;
  std::string_view rest = path;
  while (true) {
    const std::size_t slash = rest.find('/');
    // After the last slash find gives npos and substr takes all that is left, so the final piece
    // is checked before the loop ends.
    const std::string_view piece = rest.substr(0, slash);
    ++pieces;
    Check(!piece.empty() && piece != "." && piece != "..");
    // The spare byte is for the "_" put before a reserved device name, as in "_con.txt".
    Check(piece.size() <= vumo::app::kMaxSegmentBytes + 1);
    Check(piece.back() != '.' && piece.back() != ' ');
    Check(!vumo::app::IsReservedDeviceName(piece));
    for (char c : piece) {
      // Without the cast, a UTF-8 byte such as 0xC3 is negative where char is signed and would
      // fail the 0x20 test.
      const auto u = static_cast<unsigned char>(c);
      Check(u >= 0x20 && u != 0x7F && std::string_view("<>:\"\\|?*").find(c) == std::string_view::npos);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  Check(pieces <= vumo::app::kMaxPathPieces);
  return 0;
}
