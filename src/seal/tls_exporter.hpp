#pragma once
// Keying material exported from a TLS 1.3 session (RFC 8446 §7.5). Both ends
// of one connection get the same bytes and any other connection other bytes,
// which is what ties the direct and nearby handshakes to their connection.

#include <string_view>

#include "base/error.hpp"
#include "crypto/keys.hpp"

struct ssl_st;

namespace vumo::seal {

inline constexpr std::string_view kDirectExporterLabel = "EXPORTER-vumo-direct-v1";

// 32 bytes exported with the label "EXPORTER-vumo-direct-v1" and no context.
// A null connection, or one whose handshake has not finished, is
// "direct_tls_missing".
Result<crypto::Key32> DirectExporter(ssl_st* ssl);

}  // namespace vumo::seal
