#pragma once
// The relay service: HTTP calls, the control channel and relay pipes on one
// listener (plain HTTP, or TLS when given a certificate and key).

#include "base/error.hpp"
#include "relay/config.hpp"

namespace vumo::relay {

// Runs the relay until an interrupt or terminate signal; an error when it
// cannot start (database, addresses, certificate).
Status Serve(const Config& config);

}  // namespace vumo::relay
