// Time the agent's start spends on certificates: the vault opened twice (server storage and
// CA storage) and a fresh localhost certificate, against the bare RSA-2048 key generation that
// dominates it, measured in the same run. The vault is made once beforehand in a scratch home.
// Run: build/bench/certificates/vlmr_certificates_bench --benchmark_repetitions=15 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "net/certificates.h"
#include "base/config_store.h"

namespace {

struct TScratchHome {
  TScratchHome() {
    char name[] = "/tmp/vlmr-bench-XXXXXX";
    Path = ::mkdtemp(name);
    ::setenv("HOME", Path.c_str(), 1);
    ::setenv("USER", "vlmr-bench", 1);
    ::setenv("INSTALL_PKG_SESSION_ID", "1", 1);
    OpenConfigAt(Path + "/.zentrovar/vlmr/");
    SetConfigString(kConfigVaultFileName, Path + "/vault/vault.db");
    OpenVault();
    // The agent of a user only reads the vault.
    ::unsetenv("INSTALL_PKG_SESSION_ID");
  }
  ~TScratchHome() {
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }
  std::string Path;
};

TScratchHome& Home() {
  static TScratchHome home;
  return home;
}

void BM_StartupCertificates(benchmark::State& state) {
  Home();
  for (auto _ : state) {
    std::shared_ptr<TCertStorage> server = OpenVault();
    std::shared_ptr<TCertStorage> ca = OpenVault();
    TServerCredentials credentials = InstallLocalhostCertificate(*server);
    benchmark::DoNotOptimize(credentials);
  }
}

void BM_OpenVault(benchmark::State& state) {
  Home();
  for (auto _ : state) benchmark::DoNotOptimize(OpenVault());
}

void BM_CreateLocalhostCertificate(benchmark::State& state) {
  Home();
  std::shared_ptr<TCertStorage> storage = OpenVault();
  for (auto _ : state) benchmark::DoNotOptimize(CreateLocalhostCertificate(*storage->Certificate(0)));
}

void BM_BaselineRSA2048(benchmark::State& state) {
  Home();
  for (auto _ : state) benchmark::DoNotOptimize(EVP_PKEYPtr(EVP_RSA_gen(2048)));
}

}  // namespace

BENCHMARK(BM_BaselineRSA2048)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_OpenVault)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CreateLocalhostCertificate)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StartupCertificates)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_MAIN();
