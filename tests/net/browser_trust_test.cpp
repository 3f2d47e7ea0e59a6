// End to end: headless Chromium, reading the NSS database of a scratch home, accepts a TLS
// server that presents a fresh localhost certificate once the CA is installed, and refuses it
// before. The server is openssl s_server on a port of the test range.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "net/browser_certificates.h"
#include "tests/net/certificate_test_env.h"

extern char** environ;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr int kFirstPort = 26040;
constexpr int kLastPort = 26099;

// openssl s_server in the background; stopped by its process id.
class TTestServer {
 public:
  TTestServer(const std::string& certificate, const std::string& key) {
    for (int port = kFirstPort; port <= kLastPort && FPid < 0; ++port) {
      std::string accept = std::to_string(port);
      std::vector<std::string> args = {"/usr/bin/openssl", "s_server", "-quiet", "-accept", accept, "-cert", certificate,
                                       "-key", key, "-www"};
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = -1;
      if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == 0) {
        FPid = pid;
        Port = port;
      }
    }
  }
  ~TTestServer() {
    if (FPid > 0) {
      ::kill(FPid, SIGTERM);
      ::waitpid(FPid, nullptr, 0);
    }
  }
  bool Running() const { return FPid > 0; }
  int Port = 0;

 private:
  pid_t FPid = -1;
};

std::string PageAsChromiumSeesIt(const std::string& home, int port) {
  std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin"};
  TProcessResult run = RunProcess({kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                   "--user-data-dir=" + home + "/chromium profile",
                                   "--dump-dom", "https://localhost:" + std::to_string(port) + "/"},
                                  true, &env);
  return run.Output;
}

}  // namespace

TEST(BrowserTrust, ChromiumAcceptsTheLocalhostCertificateOnceTheCAIsInstalled) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "no chromium";
  TCertificateEnv env(TRunKind::Root);
  std::filesystem::create_directories(env.Home() + "/.pki/nssdb");
  RunProgram({"/usr/bin/certutil", "-N", "-d", "sql:" + env.Home() + "/.pki/nssdb", "--empty-password"});
  // Extra names with an empty line: the empty name does not make the certificate unacceptable.
  WriteWholeFile(env.Home() + "/.zentrovar/vlmr/san", "printer.example\n\n10.9.8.7\n");

  std::shared_ptr<TCertStorage> storage = OpenVault();
  TServerCredentials credentials = InstallLocalhostCertificate(*storage);
  std::string certificate = WriteTempPEM(env, "server.pem", credentials.CertificatePEM + credentials.ChainPEM);
  std::string key = WriteTempPEM(env, "server.key", credentials.PrivateKeyPEM);
  TTestServer server(certificate, key);
  ASSERT_TRUE(server.Running()) << "no free port in the test range";

  EXPECT_FALSE(Contains(PageAsChromiumSeesIt(env.Home(), server.Port), "s_server"));
  std::string failure;
  ASSERT_TRUE(InstallCertificates(&failure)) << failure;
  // A loaded machine can make one headless run come back empty; a refused certificate never
  // yields the page, so a second try cannot hide a trust failure.
  bool served = false;
  for (int attempt = 0; attempt < 3 && !served; ++attempt)
    served = Contains(PageAsChromiumSeesIt(env.Home(), server.Port), "s_server");
  EXPECT_TRUE(served);
}
