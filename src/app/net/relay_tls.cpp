/*
 * Makes OpenSSL verify the relay in two stages. NewRelayTls builds the context with its protocol
 * floor and trusted roots; PrepareRelayTls then ties one connection to the host it dialled, as a
 * name or as an address.
 */
#include "app/net/relay_tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <string>

namespace vumo::app::net {
namespace {

// Reports the oldest queued error and clears the rest, so that a later failure does not pick up a
// stale one.
std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> NewRelayTls(std::string_view trust_pem) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* raw = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1) return Error("tls_invalid", OpenSslError());
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  if (trust_pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(raw) != 1)
      return Error("tls_invalid", "system roots: " + OpenSslError());
    return ctx;
  }
  boost::system::error_code ec;
  ctx->add_certificate_authority(boost::asio::buffer(trust_pem.data(), trust_pem.size()), ec);
  if (ec) return Error("tls_invalid", "trust: " + ec.message());
  return ctx;
}

Status PrepareRelayTls(ssl_st* ssl, const std::string& host) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  // Borrowed from ssl, which keeps ownership; it must not be freed here.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (ec) {
    // A name: announce it and demand it in the certificate.
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
      return Error("relay_unreachable", "tls: server name refused");
    // A certificate for "*.example" still matches "relay.example", but one for "re*.example" does
    // not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
      return Error("relay_unreachable", "tls: host check: " + OpenSslError());
    }
    return Ok();
  }
  // An address literal: the certificate must carry it as an IP address.
  std::string text = addr.to_string();
  if (X509_VERIFY_PARAM_set1_ip_asc(param, text.c_str()) != 1) {
    return Error("relay_unreachable", "tls: address check: " + OpenSslError());
  }
  return Ok();
}

}  // namespace vumo::app::net
