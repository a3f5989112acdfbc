/*
 * Runs RelayFailureReason over a table of errors and expected words. Rows with the same code but
 * different details show that the detail's first word decides, while the time-out rows show that a
 * time-out anywhere in the detail wins over that word.
 */
#include "app/net/relay_reason.hpp"

#include <gtest/gtest.h>

namespace vumo::app::net {
namespace {

// The failures as the HTTP calls and the WebSocket dials word them.
TEST(RelayReasonTest, EachFailedStepHasItsWord) {
  // Rows with a code alone check that an empty detail is harmless: its step is empty and matches
  // no word, so only the code can decide, as it does for "dial_timeout".
  const std::pair<Error, const char*> cases[] = {
      {Error("relay_unreachable", "resolve relay.example: Host not found (authoritative)"), "dns"},
      {Error("ws_dial_failed", "resolve relay.example: Host not found (authoritative)"), "dns"},
      {Error("relay_unreachable", "connect 127.0.0.1: Connection refused"), "refused"},
      {Error("ws_dial_failed", "connect 10.0.0.9: No route to host"), "refused"},
      {Error("relay_unreachable", "tls 127.0.0.1: wrong version number (SSL routines)"), "tls"},
      {Error("ws_dial_failed", "tls: certificate verify failed"), "tls"},
      {Error("ws_dial_failed", "handshake: The WebSocket handshake was declined by the remote peer"),
       "answer"},
      {Error("ws_handshake_refused", "HTTP 404"), "answer"},
      {Error("relay_unreachable", "HTTP 502"), "answer"},
      {Error("relay_unreachable", "answer: end of stream"), "answer"},
      {Error("relay_unreachable", "write: Broken pipe"), "answer"},
      // A time-out, whichever step it cut.
      {Error("dial_timeout"), "timeout"},
      {Error("relay_unreachable", "connect: deadline_exceeded"), "timeout"},
      {Error("relay_unreachable", "answer: deadline_exceeded"), "timeout"},
      {Error("relay_unreachable", "connect 192.0.2.1: Connection timed out"), "timeout"},
      // Nothing to say.
      {Error("relay_unreachable"), ""},
      {Error("relay_unreachable", "answer is not a list"), "answer"},
      {Error("server_url_invalid", "no TLS context"), ""},
      {Error("shutdown"), ""},
  };
  // The error's text is printed on a mismatch, which tells the failing row apart from the others.
  for (const auto& [err, want] : cases) EXPECT_EQ(RelayFailureReason(err), want) << err.text();
}

}  // namespace
}  // namespace vumo::app::net
