#pragma once
// What the TLS server is given: the localhost certificate, the CA as its chain, and the
// localhost key, all PEM. Made by the certificate code, used by the server.
#include <string>

struct TServerCredentials {
  std::string CertificatePEM, ChainPEM, PrivateKeyPEM;
};
