/*
 * Builds a self-signed P-256 certificate in memory and loads such a pair into an OpenSSL context.
 * The two halves are joined by PEM text: the first writes certificate and key as strings, the
 * second parses them again. OpenSSL objects are held in smart pointers, so early returns release
 * them, and failures go through one helper that also empties OpenSSL's error queue.
 */
#include "crypto/cert.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

namespace vumo::crypto {
namespace {

// Turns a free function into a stateless deleter type, so these pointers stay as small as raw
// ones.
template <auto Fn>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;

constexpr long kHour = 3600;
// 3650 days of 24 hours.
constexpr long kValidHours = 87600;

// A failure leaves entries on OpenSSL's per-thread error queue, which would
// make a later SSL_get_error on this thread report a stale error.
Error Failed(std::string detail) {
  ERR_clear_error();
  return Error("cert_invalid", std::move(detail));
}

// The BIO keeps ownership of the memory behind data, so the text is copied out before the BIO is
// freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

Result<SelfSignedCert> MakeSelfSignedP256(std::string_view common_name,
                                          std::chrono::system_clock::time_point now) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr x509(X509_new());
  if (!key || !x509) return Failed("no key or certificate object");

  const auto since_epoch = now.time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::time_t secs =
      static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

  // Points into the certificate and is not owned here; adding the entry below edits the subject
  // directly.
  X509_NAME* name = X509_get_subject_name(x509.get());
  // The chain stops at the first failure, and its order matters: the issuer is copied from the
  // finished subject, and signing comes last because the signature covers all the other fields.
  // X509_sign returns the signature's length, hence "> 0". For a time of 1709294400 the validity
  // runs from 1709290800 to 2024654400.
  bool ok = X509_set_version(x509.get(), X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set_int64(X509_get_serialNumber(x509.get()), ns) == 1 &&
            ASN1_TIME_set(X509_getm_notBefore(x509.get()), secs - kHour) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(x509.get()), secs + kValidHours * kHour) != nullptr &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(common_name.data()),
                                       static_cast<int>(common_name.size()), -1, 0) == 1 &&
            X509_set_issuer_name(x509.get(), name) == 1 && X509_set_pubkey(x509.get(), key.get()) == 1 &&
            X509_sign(x509.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return Failed("building the certificate failed");

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // No cipher is passed, so the private key is written unencrypted.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), x509.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Failed("encoding the certificate failed");
  }
  return SelfSignedCert{BioText(cert_bio.get()), BioText(key_bio.get())};
}

Status UseCertificate(ssl_ctx_st* ctx, const SelfSignedCert& cert) {
  BioPtr cert_bio(BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size())));
  BioPtr key_bio(BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size())));
  if (!ctx || !cert_bio || !key_bio) return Failed("no context");
  X509Ptr x509(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  // The context takes its own references, so the local objects can be freed on return. The last
  // check makes sure that the key belongs to the certificate.
  if (!x509 || !key || SSL_CTX_use_certificate(ctx, x509.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return Failed("certificate or key not usable");
  }
  return Ok();
}

}  // namespace vumo::crypto
