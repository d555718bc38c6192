/*
 * Generates a P-256 key and a certificate signed with that same key, then writes both as PEM
 * files. Subject and issuer are the same and the extensions mark it as a CA, so one file can serve
 * as the server's certificate and as the client's trust anchor.
 */
#include "support/test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace qv::testing {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Builds the extension from OpenSSL's configuration syntax, with cert as both issuer and subject
// because it signs itself. X509_add_ext stores a copy, so ext is freed here whether or not it was
// added.
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

// Writes the certificate when cert is given, otherwise the key. The result of fclose counts too,
// since buffered bytes may fail to reach the disk only then.
bool writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f) return false;
  bool written = cert ? PEM_write_X509(f, cert) == 1
                      : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && written;
}

}  // namespace

std::optional<TestCertificate> makeTestCertificate(const std::filesystem::path& dir,
                                                   const std::string& name) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!key || !cert) return std::nullopt;
  X509* x = cert.get();
  // X.509 numbers versions from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Offsets in seconds from now: valid from an hour ago, so a clock slightly behind still accepts
  // it, until a day ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key.get());
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, subject);
  // Its own trust anchor, valid for the loopback address.
  if (!addExtension(x, NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(x, NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !addExtension(x, NID_subject_alt_name, "IP:127.0.0.1"))
    return std::nullopt;
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) return std::nullopt;

  char hashed[16];
  // Eight hex digits, ".0" and the terminating zero take 11 of the 16 bytes.
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(x));
  TestCertificate out{(dir / (name + ".crt")).string(), (dir / (name + ".key")).string(), hashed};
  if (!writePem(out.certificateFile, x, nullptr) ||
      !writePem(out.privateKeyFile, nullptr, key.get()))
    return std::nullopt;
  return out;
}

}  // namespace qv::testing
