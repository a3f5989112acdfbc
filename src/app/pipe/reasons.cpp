/*
 * Reduces the outcome of a direct attempt, or the lack of one, to a single short reason code, by
 * substring search or from two flags.
 */
#include "app/pipe/reasons.hpp"

namespace vumo::app::pipe {

std::string_view relayCode(std::string_view text) {
  static constexpr std::string_view kOrder[] = {kWhyPortBusy,   kWhyDeclined, "refused",   kWhyUnreachable,
                                                "dial_timeout", kWhyTimeout,  kWhyPreamble};
  // The list's order decides, not the text's: "lan:timeout,nat:port_busy" gives "port_busy".
  for (std::string_view word : kOrder) {
    if (text.find(word) == std::string_view::npos) continue;
    return word == "dial_timeout" ? kWhyTimeout : word;
  }
  return kWhyFailed;
}

std::string_view noDirectCode(bool listening, bool knows_direct) {
  if (!listening) return kWhyDirectOff;
  return knows_direct ? kWhyNoCandidate : kWhyNoDirect;
}

}  // namespace vumo::app::pipe
