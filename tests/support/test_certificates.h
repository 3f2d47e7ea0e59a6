#pragma once
// A throw-away CA and a localhost server certificate signed by it (EC P-256), PEM text, for
// tests and benchmarks of the TLS server.
#include <string>
#include <vector>

struct TTestCertificates {
  std::string CAPEM;
  std::string ServerPEM;
  std::string ServerKeyPEM;
};

TTestCertificates MakeTestCertificates(const std::string& caName = "Velmora Test CA",
                                       const std::vector<std::string>& dnsNames = {"localhost"});
