#pragma once
// TLS towards the relay. OpenSSL checks nothing unless told to, so every
// relay connection is set up here: the certificate chain must lead to a
// trusted root and the certificate must name the host that was dialled.

#include <memory>
#include <string_view>

#include "base/error.hpp"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace vumo::app::net {

// A client context for relay connections: TLS 1.2 at least, peer
// verification on, trusting the system's roots, or, when trust_pem is given
// (tests), only the certificates it holds. "tls_invalid" when the roots or
// the given certificates cannot be loaded.
Result<std::shared_ptr<boost::asio::ssl::context>> NewRelayTls(std::string_view trust_pem = {});

// Prepares one connection before its handshake: server name indication (for
// names, not address literals), peer verification, and the check that the
// certificate names host (a DNS name, or an IP address for a literal).
Status PrepareRelayTls(ssl_st* ssl, const std::string& host);

}  // namespace vumo::app::net
