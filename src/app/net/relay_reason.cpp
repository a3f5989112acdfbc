/*
 * Sorts a failed relay call into one word from its code and detail text.
 */
#include "app/net/relay_reason.hpp"

#include <string_view>

namespace vumo::app::net {

std::string RelayFailureReason(const Error& err) {
  const std::string_view detail = err.detail();
  if (err.is("dial_timeout") || err.is("deadline_exceeded") || detail.find("dial_timeout") != detail.npos ||
      detail.find("deadline_exceeded") != detail.npos || detail.find("timed out") != detail.npos) {
    return "timeout";
  }
  if (err.is("ws_handshake_refused")) return "answer";
  // Without a separator the whole detail is the step.
  const std::string_view step = detail.substr(0, detail.find_first_of(" :"));
  if (step == "resolve") return "dns";
  if (step == "connect") return "refused";
  if (step == "tls") return "tls";
  if (step == "handshake" || step == "write" || step == "answer" || step == "HTTP") return "answer";
  return "";
}

}  // namespace vumo::app::net
