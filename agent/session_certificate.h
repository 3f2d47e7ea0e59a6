#pragma once
// The certificate a connection hands to its page on "session_certificate": the page encrypts
// file passwords for it. The certificate code provides the implementation.
#include <string>

#include "errors.h"

class TSessionCertificate {
 public:
  virtual ~TSessionCertificate() = default;
  // Decrypts base64 text of a CMS enveloped-data message made for this certificate and
  // returns the content as text. Raises an exception (with its class name) on any failure.
  virtual std::string DecryptEnvelopedBase64(const std::string& base64) = 0;
  // The certificate in PEM with the label CERTIFICATE.
  virtual std::string CertificatePEM() const { throw EVelmoraError("The session certificate has no PEM form"); }
  // The SubjectPublicKeyInfo DER in base64 lines of 64, framed with the label RSA PUBLIC KEY,
  // no line feed after the end line.
  virtual std::string PublicKeyPEM() const { throw EVelmoraError("The session certificate has no public key"); }
};

// The certificate storage opened from the vault (its certificate 0 is the CA).
class TCertStorage;
