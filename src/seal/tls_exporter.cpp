#include "seal/tls_exporter.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace vumo::seal {

Result<crypto::Key32> DirectExporter(ssl_st* ssl) {
  if (ssl == nullptr || SSL_is_init_finished(ssl) != 1) return Error("direct_tls_missing");
  crypto::Key32 out{};
  // use_context = 0: "no context" differs from an empty context in TLS 1.2,
  // and both ends must make the same choice.
  if (SSL_export_keying_material(ssl, out.data(), out.size(), kDirectExporterLabel.data(),
                                 kDirectExporterLabel.size(), nullptr, 0, 0) != 1) {
    ERR_clear_error();
    return Error("direct_tls_missing", "keying material export failed");
  }
  return out;
}

}  // namespace vumo::seal
