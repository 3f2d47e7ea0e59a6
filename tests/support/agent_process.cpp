/*
 * Starts the agent as a child with exactly the given arguments and environment, optionally piping
 * its output back, and kills and reaps it on destruction unless Wait already reaped it.
 * TAgentVault runs the agent once with "-c" in a throwaway home to install the vault, then writes
 * settings files that point scratch homes at that vault. Environment builds the small environment
 * every run gets. ReadProcessFigures samples /proc, and CanConnect and FreePort probe loopback
 * ports.
 */
#include "tests/support/agent_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

TAgentProcess::TAgentProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, TOptions options) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  // The pointer vectors are built before fork so the child allocates nothing; they point into argv
  // and env, which stay alive until execve.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  int fds[2] = {-1, -1};
  // O_CLOEXEC keeps both pipe ends out of the exec'd agent; the descriptor that dup2 places on 1
  // or 2 does not carry the flag, so the output survives exec.
  if (options.CaptureOutput && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Only async-signal-safe calls between fork and exec: this process has threads.
  FPid = ::fork();
  if (FPid < 0) throw std::runtime_error("fork");
  if (FPid == 0) {
    if (options.FileLimit > 0) {
      // Soft and hard limits are equal, so the agent cannot raise its own limit.
      rlimit limit{options.FileLimit, options.FileLimit};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (fds[1] >= 0) ::dup2(fds[1], 1);
    if (fds[1] >= 0 && options.CaptureErrors) ::dup2(fds[1], 2);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  // The parent must drop its write end; otherwise read in Wait never sees end-of-file.
  if (fds[1] >= 0) ::close(fds[1]);
  FOut = fds[0];
}

TAgentProcess::~TAgentProcess() {
  if (FPid > 0) {
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
  }
  if (FOut >= 0) ::close(FOut);
}

bool TAgentProcess::Running() { return FPid > 0 && ::waitpid(FPid, &FStatus, WNOHANG) == 0; }

TRun TAgentProcess::Wait(std::chrono::seconds timeout) {
  TRun run;
  // Reading runs until every holder of the pipe's write end has closed it, and the time-out is
  // counted only after that.
  if (FOut >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(FOut, buf, sizeof buf)) > 0) run.Output.append(buf, static_cast<size_t>(n));
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(FPid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, &status, 0);
      run.TimedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Marks the child as reaped, so the destructor neither kills nor waits on a pid that may have
  // been reused.
  FPid = -1;
  // A child killed by SIGKILL (9), for example after the time-out, reports 128 + 9 = 137.
  run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

TProcessFigures ReadProcessFigures(pid_t pid) {
  TProcessFigures figures;
  std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:    1234 kB", stol skips the spaces and stops at " kB", giving 1234.
    if (line.rfind("VmRSS:", 0) == 0) figures.ResidentKiB = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) figures.Threads = std::stoi(line.substr(8));
  }
  // If the process is gone, the iterator fails into its end value and Descriptors stays 0.
  std::error_code ignored;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ignored); it != std::filesystem::directory_iterator();
       it.increment(ignored))
    ++figures.Descriptors;
  return figures;
}

TAgentVault::TAgentVault(const std::string& program) {
  ::chmod(FDir.Path().c_str(), 0755);  // root writes, the agent reads
  TScratchDir home;
  WriteConfig(home.Path(), "");
  // Empty options mean no capture and no descriptor limit. Wait allows its default of 60 s.
  TAgentProcess install(program, {"-c"}, Environment(home.Path(), {"INSTALL_PKG_SESSION_ID=agent-test"}), {});
  FInstallExitCode = install.Wait().ExitCode;
}

void TAgentVault::WriteConfig(const std::string& home, const std::string& attributes, const std::string& vault) const {
  std::filesystem::create_directories(home + "/.zentrovar/vlmr");
  WriteWholeFile(home + "/.zentrovar/vlmr/vlmr.config", "<?xml version=\"1.0\"?>\n<CONFIG VaultFileName=\"" +
                                                             (vault.empty() ? VaultFile() : vault) + "\" " +
                                                             attributes + " />\n");
}

std::vector<std::string> TAgentVault::Environment(const std::string& home, std::vector<std::string> extra) {
  std::vector<std::string> env = {"USER=tester", "HOME=" + home, "SUDO_USER=", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                  "QT_QPA_PLATFORM=offscreen", "VLMR_DIALOG_LOG=" + home + "/dialogs.log"};
  for (const char* keep : {"TMPDIR", "CUPS_SERVER"})
    if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
  // A variable given in extra replaces the one above ("NAME=" leaves it empty).
  for (const auto& e : extra) {
    if (e.find('=') == std::string::npos) continue;
    // The name keeps its '=', so "PATH=" does not also remove "PATHX=". Entries without '=' are
    // skipped here but are still appended below.
    const std::string name = e.substr(0, e.find('=') + 1);
    env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& v) { return v.rfind(name, 0) == 0; }),
              env.end());
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t size = sizeof address;
  int port = -1;
  // The zeroed port asks the kernel to choose one. The socket is closed afterwards, so another
  // process may take the port before it is used.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}
