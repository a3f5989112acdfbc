#pragma once
// Why a call could not reach the relay, as one word the interface turns
// into its own sentence. The calls report every such failure under one code
// ("relay_unreachable", or the WebSocket layer's "ws_dial_failed"); the
// step that failed leads the detail text ("resolve <host>: …", "connect
// <host>: …", "tls …", "handshake: …", "HTTP 502"), and a time-out shows as
// its cause.

#include <string>

#include "base/error.hpp"

namespace vumo::app::net {

// "dns"      the host name does not resolve;
// "refused"  no connection could be made (refused, host or network down);
// "timeout"  nothing answered in time;
// "tls"      the secure connection failed (a relay without TLS, say);
// "answer"   something answered, but not as a Vumo relay does.
// Empty when the failure says nothing of the kind.
std::string RelayFailureReason(const Error& err);

}  // namespace vumo::app::net
