/*
 * Parses generated certificates back with OpenSSL and compares their fields with what was asked
 * for, then installs them into real TLS contexts. A fixed time makes the serial number and the
 * validity predictable. The private key is random, so it is only compared between two calls.
 */
#include "crypto/cert.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace vumo::crypto {
namespace {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};

// The BIO only reads from the string, and the parsed certificate does not depend on either
// afterwards. Text that does not parse gives a null pointer.
std::unique_ptr<X509, X509Free> ParsePem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<X509, X509Free>(x);
}

TEST(CertTest, SelfSignedP256WithTheAskedFields) {
  // 2024-03-01T12:00:00.123456789Z
  const auto now =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(1709294400123456789)));
  auto cert = MakeSelfSignedP256("vumo-direct", now);
  ASSERT_TRUE(cert.ok()) << cert.error().text();
  auto x = ParsePem(cert->cert_pem);
  ASSERT_TRUE(x);

  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "vumo-direct");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x.get())), 1);
  // Zero means equal: subject and issuer are the same name, as self-signing requires.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(X509_get_ext_count(x.get()), 0);

  std::int64_t serial = 0;
  ASSERT_EQ(ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(x.get())), 1);
  // The serial number keeps the nanoseconds, whereas the validity times are cut to whole seconds.
  EXPECT_EQ(serial, std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());

  int days = 0, secs = 0;
  ASN1_TIME* start = ASN1_TIME_new();
  ASN1_TIME_set(start, 1709294400);
  // ASN1_TIME_diff splits the distance into days and seconds, so both are added up again. The
  // start lies 0 days and -3600 seconds away, the end 3650 days, which is 315360000 seconds.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, start, X509_get0_notBefore(x.get())), 1);
  EXPECT_EQ(days * 86400 + secs, -3600);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, start, X509_get0_notAfter(x.get())), 1);
  EXPECT_EQ(static_cast<std::int64_t>(days) * 86400 + secs, 87600LL * 3600);
  ASN1_TIME_free(start);

  // A borrowed pointer that lives as long as the certificate, so it is not freed.
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(pub, "EC"));
  char group[32] = {};
  std::size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, &glen), 1);
  // OpenSSL's own name for the P-256 curve.
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(x.get(), pub), 1);  // signed by its own key

  // Each call makes a new key.
  auto again = MakeSelfSignedP256("vumo-direct", now);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->key_pem, cert->key_pem);
}

TEST(CertTest, InstallsIntoAnOpenSslContext) {
  auto cert = MakeSelfSignedP256("vumo-direct", std::chrono::system_clock::now());
  ASSERT_TRUE(cert.ok());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  EXPECT_TRUE(UseCertificate(ctx, *cert).ok());
  // A key that does not belong to the certificate is refused.
  auto other = MakeSelfSignedP256("vumo-direct", std::chrono::system_clock::now());
  // Both halves are valid by themselves, so only the check that they match can refuse this pair.
  SelfSignedCert mixed{cert->cert_pem, other->key_pem};
  SSL_CTX* ctx2 = SSL_CTX_new(TLS_server_method());
  EXPECT_FALSE(UseCertificate(ctx2, mixed).ok());
  // Here the PEM parsing already fails, before the context is touched.
  EXPECT_FALSE(UseCertificate(ctx2, SelfSignedCert{"garbage", "garbage"}).ok());
  SSL_CTX_free(ctx2);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace vumo::crypto
