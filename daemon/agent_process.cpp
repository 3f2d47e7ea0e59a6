#include "daemon/agent_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "base/errors.h"

extern char** environ;

namespace {

// posix_spawnattr_t released on every path.
class TSpawnAttr {
 public:
  TSpawnAttr() { ::posix_spawnattr_init(&FAttr); }
  ~TSpawnAttr() { ::posix_spawnattr_destroy(&FAttr); }
  posix_spawnattr_t* Get() { return &FAttr; }

 private:
  posix_spawnattr_t FAttr;
};

}  // namespace

TSpawnedProcess::TSpawnedProcess(std::string program, std::vector<std::string> arguments, int fileMask)
    : FProgram(std::move(program)), FArguments(std::move(arguments)), FFileMask(fileMask) {}

void TSpawnedProcess::Start() {
  Poll();
  if (FRunning) return;
  std::vector<char*> argv;
  argv.push_back(FProgram.data());
  for (auto& a : FArguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The daemon blocks the stop signals to wait for them and ignores SIGPIPE; the agent gets
  // an empty mask and default actions instead.
  TSpawnAttr attr;
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
  ::posix_spawnattr_setsigmask(attr.Get(), &empty);
  ::posix_spawnattr_setsigdefault(attr.Get(), &defaults);
  ::posix_spawnattr_setflags(attr.Get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // posix_spawn has no file-mask attribute: the child takes the mask current at the call. Only
  // the thread that starts the agent makes files in the daemon, so the swap is seen by no one.
  mode_t ownMask = 0;
  if (FFileMask >= 0) ownMask = ::umask(static_cast<mode_t>(FFileMask & 0777));
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, FProgram.c_str(), nullptr, attr.Get(), argv.data(), environ);
  if (FFileMask >= 0) ::umask(ownMask);
  if (rc != 0) throw EVelmoraError("Failed to execute \"" + FProgram + "\": " + std::strerror(rc));
  FPid = pid;
  FRunning = true;
  FExitCode = 0;
}

void TSpawnedProcess::Poll() {
  if (!FRunning) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(FPid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return;
  FRunning = false;
  // An end by a signal (or a child reaped elsewhere) reads as 0, so it is restarted.
  FExitCode = (r == FPid && WIFEXITED(status)) ? WEXITSTATUS(status) : 0;
}

bool TSpawnedProcess::Running() {
  Poll();
  return FRunning;
}

int TSpawnedProcess::ExitCode() {
  Poll();
  return FExitCode;
}
