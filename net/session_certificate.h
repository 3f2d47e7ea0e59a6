#pragma once
// The certificate a connection hands to its page on "session_certificate": the page encrypts
// file passwords for it. The certificate code provides the implementation (certificates.h).
#include <string>

class TSessionCertificate {
 public:
  virtual ~TSessionCertificate() = default;
  // Decrypts base64 text of a CMS enveloped-data message made for this certificate and
  // returns the content as text. Raises an exception (with its class name) on any failure.
  virtual std::string DecryptEnvelopedBase64(const std::string& base64) = 0;
  // The reply's "certificate": PEM with the label CERTIFICATE.
  virtual std::string CertificatePEM() const = 0;
  // The reply's "public_key": the SubjectPublicKeyInfo DER as a PEM block labelled
  // RSA PUBLIC KEY, 64-character lines, no line feed after the end line.
  virtual std::string PublicKeyPEM() const = 0;
};

// The certificate storage opened from the vault (its certificate 0 is the CA).
class TCertStorage;
