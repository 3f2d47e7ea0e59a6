#pragma once
// The agent's own certificate authority and its vault: the CA certificate with its key in a
// password-protected PKCS#12 file, the CA copy in PEM for the browsers, and the certificates
// issued from the CA (a localhost server certificate at every start, one session certificate
// per connection). Main thread (start-up, tray, request handlers); no shared state besides the
// settings and the test seams below.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "net/openssl_handles.h"
#include "net/server_credentials.h"
#include "net/session_certificate.h"

VLMR_DECLARE_ERROR(ECertificateError);
// Failures of the enveloped-data decryption of file passwords.
VLMR_DECLARE_ERROR(ECMSError);

inline constexpr const char* kVaultBaseName = "vault.db";
inline constexpr const char* kCACopyBaseName = "vlmr_ca.cer";
inline constexpr const char* kSANBaseName = "san";

// One X.509 certificate, with its private key when it has one. Immutable once made.
class TCertificate {
 public:
  TCertificate(X509Ptr certificate, EVP_PKEYPtr privateKey);
  X509* Certificate() const { return FCertificate.get(); }
  EVP_PKEY* PrivateKey() const { return FPrivateKey.get(); }
  bool HasPrivateKey() const { return FPrivateKey != nullptr; }
  // "-----BEGIN CERTIFICATE-----" PEM, lines of 64 characters, LF after every line.
  std::string CertificatePEM() const;
  // The private key as unencrypted PKCS#8 PEM, for the TLS server in memory only.
  std::string PrivateKeyPEM() const;
  std::string CommonName() const;
  time_t NotAfter() const;

 private:
  X509Ptr FCertificate;
  EVP_PKEYPtr FPrivateKey;
};
using TCertificatePtr = std::shared_ptr<TCertificate>;

// An in-memory list of certificates; an opened vault's certificate 0 is the CA with its key.
class TCertStorage {
 public:
  size_t Count() const { return FCertificates.size(); }
  // Raises ECertificateError when there is no certificate at index.
  const TCertificatePtr& Certificate(size_t index) const;
  void Add(TCertificatePtr certificate) { FCertificates.push_back(std::move(certificate)); }
  void Remove(size_t index);

 private:
  std::vector<TCertificatePtr> FCertificates;
};

// Folders and files. They create nothing.
std::string GetVaultDir();
std::string GetVaultFileName();
std::string GetCADir();
std::string GetCACopyFileName();
std::string GetSANFileName();
// "Velmora CA Root - " and 8 characters drawn from a generator seeded with the clock's whole
// seconds: two calls within one second give the same name.
std::string GetCAName();

TCertificatePtr CreateCACertificate();
// The CA must carry its private key; raises ECertificateError otherwise.
TCertificatePtr CreateLocalhostCertificate(const TCertificate& ca);
TCertificatePtr CreateSessionCertificateFrom(const TCertificate& ca);

// Creates the vault and the CA copy; without administrator rights an elevated copy of the agent
// does it ("-c") and a failure of that run is not reported here.
void CreateVault();
// A new storage loaded from the vault (certificate 0: the CA with its key); creates, repairs
// or renews the vault first where needed and rewrites the CA copy. Raises ECertificateError.
std::shared_ptr<TCertStorage> OpenVault();

// The agent's own executable, which the elevated run starts with "-c".
std::string GetAgentExecutable();

// Makes a fresh localhost certificate from the storage's CA (certificate 0) and puts it in the
// CA's place, as the server storage holds it; returns its PEM forms.
TServerCredentials InstallLocalhostCertificate(TCertStorage& serverStorage);

// The session certificate of one connection, made from the storage's CA (certificate 0).
std::shared_ptr<TSessionCertificate> CreateSessionCertificate(TCertStorage& caStorage);

// The SubjectPublicKeyInfo DER of key framed as a PEM block labelled RSA PUBLIC KEY, base64
// lines of 64 characters, no line feed after the end line (what pages have always received).
std::string PublicKeyPEMOf(EVP_PKEY* key);

// Test seams. The clock gives the current time (time(nullptr) when empty); the key generator
// makes an RSA key of the given size (a fresh one when empty). Not for use by the program.
void SetCertificateClock(std::function<time_t()> now);
void SetRSAKeyGenerator(std::function<EVP_PKEYPtr(int bits)> generate);
EVP_PKEYPtr GenerateRSAKey(int bits);
