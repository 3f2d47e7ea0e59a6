#pragma once
// Shared set-up of the certificate tests: one key of each size per test program (key
// generation is slow), a scratch home with its settings, and the environment of a root or a
// user run, set and restored by the test itself.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/certificates.h"
#include "base/config_store.h"
#include "tests/support/test_doubles.h"
#include "base/utilities.h"

// CTest runs every case in a process of its own: the keys are made once per build folder and
// kept next to the test program (written to a temporary name, then renamed, for parallel runs).
inline EVP_PKEY* LoadOrMakeTestKey(int bits) {
  std::string path = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/test_rsa_" +
                     std::to_string(bits) + ".pem";
  if (BIOPtr in{BIO_new_file(path.c_str(), "r")}) {
    if (EVP_PKEY* key = PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr)) return key;
  }
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  std::string tmp = path + "." + std::to_string(::getpid());
  if (BIOPtr out{BIO_new_file(tmp.c_str(), "w")}) {
    bool written = PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    out.reset();
    if (written) std::filesystem::rename(tmp, path);
  }
  return key;
}

inline EVP_PKEYPtr SharedTestKey(int bits) {
  static EVP_PKEY* ca = LoadOrMakeTestKey(4096);
  static EVP_PKEY* issued = LoadOrMakeTestKey(2048);
  EVP_PKEY* key = bits == 4096 ? ca : issued;
  EVP_PKEY_up_ref(key);
  return EVP_PKEYPtr(key);
}

// Runs a program and returns its standard output; the test fails when it does not exit 0.
inline std::string RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>* env = nullptr,
                       int* exitCode = nullptr) {
  TProcessResult result = RunProcess(argv, true, env);
  if (exitCode) {
    *exitCode = result.ExitCode;
  } else {
    EXPECT_TRUE(result.Ok()) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << " exit " << result.ExitCode;
  }
  return result.Output;
}

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

enum class TRunKind { Root, User };

// A scratch home with the settings folder opened, a vault named in the settings (so nothing
// touches the install folder), and USER/HOME/INSTALL_PKG_SESSION_ID set for the kind of run.
// A root run here is an installer session: the real user is USER, the home is HOME.
class TCertificateEnv {
 public:
  explicit TCertificateEnv(TRunKind kind, const std::string& homeName = "home")
      : FHome(FScratch.File(homeName)),
        FHomeEnv("HOME", FHome),
        FUserEnv("USER", "vlmr-nobody"),
        FSudoEnv("SUDO_USER", "", true),
        FInstallerEnv("INSTALL_PKG_SESSION_ID", "1", kind == TRunKind::User),
        FTmpEnv("TMPDIR", FScratch.File("tmp")) {
    std::filesystem::create_directories(FHome);
    std::filesystem::create_directories(FScratch.File("tmp"));
    OpenConfigAt(FHome + "/.zentrovar/vlmr/");
    SetConfigString(kConfigVaultFileName, VaultFileName());
    SetRSAKeyGenerator(SharedTestKey);
  }
  ~TCertificateEnv() {
    SetRSAKeyGenerator(nullptr);
    SetCertificateClock(nullptr);
  }
  const std::string& Home() const { return FHome; }
  std::string Scratch(const std::string& name) const { return FScratch.File(name); }
  std::string VaultFileName() const { return FScratch.File("vault dir") + "/vault.db"; }

 private:
  TScratchDir FScratch;
  std::string FHome;
  TEnvScope FHomeEnv, FUserEnv, FSudoEnv, FInstallerEnv, FTmpEnv;
};

inline std::string WriteTempPEM(const TCertificateEnv& env, const std::string& name, const std::string& pem) {
  std::string path = env.Scratch(name);
  WriteWholeFile(path, pem);
  return path;
}
