#pragma once
// A throwaway self-signed certificate for TLS listeners whose peers never
// check certificates (they authenticate inside the connection instead).

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct ssl_ctx_st;

namespace vumo::crypto {

struct SelfSignedCert {
  std::string cert_pem;
  std::string key_pem;  // the private key: keep in memory only
};

// A fresh ECDSA P-256 key and an X.509 certificate signed by it (SHA-256):
// subject and issuer the common name only, serial number the Unix time of
// `now` in nanoseconds, valid from an hour before `now` to 87,600 hours after
// it, no extensions.
Result<SelfSignedCert> MakeSelfSignedP256(std::string_view common_name,
                                          std::chrono::system_clock::time_point now);

// Installs certificate and key into an OpenSSL context (a raw SSL_CTX or an
// Asio ssl::context's native_handle()); "cert_invalid" on failure.
Status UseCertificate(ssl_ctx_st* ctx, const SelfSignedCert& cert);

}  // namespace vumo::crypto
