/*
 * Builds a two-level certificate chain in memory with OpenSSL and returns it as PEM text: a
 * self-signed CA and a server certificate it signs, each with a fresh P-256 key. MakeCert fills
 * the common fields, and AddExtension adds X.509 v3 extensions in the issuer's context. Each
 * certificate is signed only after all its extensions are added, because the signature covers
 * them. Every failure throws std::runtime_error through Check.
 */
#include "tests/support/test_certificates.h"

#include <memory>
#include <stdexcept>

#include <openssl/pem.h>

#include "net/openssl_handles.h"

namespace {
using TKey = EVP_PKEYPtr;
using TCert = X509Ptr;
using TBio = BIOPtr;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer is given so that extensions which refer to it, such as the authority key
  // identifier, can read its fields.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSIONPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  Check(ext != nullptr, "extension");
  // Position -1 appends the extension at the end.
  X509_add_ext(cert, ext.get(), -1);
}

TCert MakeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  TCert cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // The value 2 means X.509 version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // The certificate is valid from one hour in the past, which allows for clock differences, until
  // 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  // With no issuer, the certificate names itself as issuer, which makes it self-signed by name.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

std::string ToPEM(X509* cert) {
  TBio bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The memory BIO's bytes are copied into the string before the BIO is freed.
  return std::string(data, static_cast<size_t>(size));
}

std::string ToPEM(EVP_PKEY* key) {
  TBio bio(BIO_new(BIO_s_mem()));
  // The key is written without encryption.
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}
}  // namespace

TTestCertificates MakeTestCertificates(const std::string& caName, const std::vector<std::string>& dnsNames) {
  TKey caKey(EVP_EC_gen("P-256"));
  TKey serverKey(EVP_EC_gen("P-256"));
  Check(caKey && serverKey, "key");

  // The CA gets serial 1 and the server serial 2.
  TCert ca = MakeCert(caKey.get(), caName, nullptr, nullptr, 1);
  AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The CA's subject key identifier is what the server's authority key identifier refers to below
  // with keyid:always.
  AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  Check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "sign CA");

  TCert server = MakeCert(serverKey.get(), "localhost", ca.get(), caKey.get(), 2);
  std::string san;
  for (const auto& dns : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  san += ",IP:127.0.0.1";
  AddExtension(server.get(), ca.get(), NID_subject_alt_name, san);
  AddExtension(server.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
  AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // The server certificate is signed with the CA key, not with its own key.
  Check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "sign server");

  return {ToPEM(ca.get()), ToPEM(server.get()), ToPEM(serverKey.get())};
}
