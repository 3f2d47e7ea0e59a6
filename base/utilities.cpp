#include "base/utilities.h"

#include <fcntl.h>
#include <ftw.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/errors.h"
#include "base/streams.h"
#include "base/descriptor.h"
#include "base/version.h"

extern char** environ;

std::string ErrorClassName(const std::exception& e) {
  if (auto* own = dynamic_cast<const EVelmoraError*>(&e)) return own->ClassName();
  return "Exception";
}

std::string ErrorMessage(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

// ---------------------------------------------------------------- text

std::string TrimLeadingSpaces(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  return text.substr(i);
}

std::string TrimTrailingSpaces(const std::string& text) {
  size_t n = text.size();
  while (n > 0 && text[n - 1] == ' ') --n;
  return text.substr(0, n);
}

std::string TextBefore(const std::string& text, const std::string& delimiter) {
  size_t at = text.find(delimiter);
  return at == std::string::npos ? text : text.substr(0, at);
}

std::string TextAfter(const std::string& text, const std::string& delimiter) {
  size_t at = text.find(delimiter);
  return at == std::string::npos ? text : text.substr(at + delimiter.size());
}

std::string FetchText(std::string& text, const std::string& delimiter) {
  size_t at = text.find(delimiter);
  std::string result;
  if (at == std::string::npos) {
    result = text;
    text.clear();
  } else {
    result = text.substr(0, at);
    text = text.substr(at + delimiter.size());
  }
  return result;
}

std::string FetchTrimmed(std::string& text, const std::string& delimiter) {
  std::string result = TrimSpaces(FetchText(text, delimiter));
  text = TrimSpaces(text);
  return result;
}

std::string SpacesToUnderscores(const std::string& text) {
  std::string result = text;
  for (char& c : result)
    if (c == ' ') c = '_';
  return result;
}

std::string BoolToText(bool value) { return value ? "true" : "false"; }

// ---------------------------------------------------------------- addresses

bool IsIPv4Octet(const std::string& text) {
  if (text.empty()) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return false;
  }
  return true;
}

bool IsIPv4Address(const std::string& text) {
  std::string rest = text;
  std::string a = FetchTrimmed(rest, ".");
  std::string b = FetchTrimmed(rest, ".");
  std::string c = FetchTrimmed(rest, ".");
  return IsIPv4Octet(a) && IsIPv4Octet(b) && IsIPv4Octet(c) && IsIPv4Octet(rest);
}

std::string GetURLPath(const std::string& text) {
  if (!text.empty() && text[0] == '/') return text;
  std::string url = TrimControlsAndSpaces(text);
  if (url.rfind("./", 0) == 0) url = url.substr(2);
  size_t scheme = url.find("://");
  if (scheme != std::string::npos) url = url.substr(scheme + 3);
  size_t slash = url.find('/');
  std::string authority = slash == std::string::npos ? url : url.substr(0, slash);
  size_t at = authority.find('@');
  if (at != std::string::npos) url = url.substr(at + 1);
  slash = url.find('/');
  if (slash == std::string::npos) return "/";
  std::string path = url.substr(slash);
  size_t cut = path.find_first_of("?#");
  if (cut != std::string::npos) path = path.substr(0, cut);
  return path.empty() ? "/" : path;
}

// ---------------------------------------------------------------- bytes

std::vector<uint8_t> Int64ToBytes(int64_t value) {
  std::vector<uint8_t> bytes(8);
  auto u = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(u >> (8 * i));
  return bytes;
}

uint32_t BytesToLongWord(const std::vector<uint8_t>& bytes) {
  if (bytes.size() != 4) return 0;
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

std::vector<uint8_t> StreamToBytes(TStream& stream) {
  stream.SetPosition(0);
  std::vector<uint8_t> bytes(static_cast<size_t>(stream.Size()));
  int64_t got = bytes.empty() ? 0 : stream.Read(bytes.data(), static_cast<int64_t>(bytes.size()));
  bytes.resize(static_cast<size_t>(got));
  return bytes;
}

// ---------------------------------------------------------------- dates

static TDateTime FromTm(const std::tm& tm) {
  TDateTime d;
  d.Year = tm.tm_year + 1900;
  d.Month = tm.tm_mon + 1;
  d.Day = tm.tm_mday;
  d.Hour = tm.tm_hour;
  d.Minute = tm.tm_min;
  d.Second = tm.tm_sec;
  return d;
}

TDateTime DateTimeFromUnixUTC(int64_t seconds) {
  std::tm tm{};
  time_t t = static_cast<time_t>(seconds);
  gmtime_r(&t, &tm);
  return FromTm(tm);
}

TDateTime DateTimeFromUnixLocal(int64_t seconds) {
  std::tm tm{};
  time_t t = static_cast<time_t>(seconds);
  localtime_r(&t, &tm);
  return FromTm(tm);
}

// Minutes such that UTC = local time + offset (east of UTC is negative), for the zone now.
static int LocalTimeZoneOffsetMinutes() {
  tzset();
  std::tm tm{};
  time_t now = time(nullptr);
  localtime_r(&now, &tm);
  return static_cast<int>(-tm.tm_gmtoff / 60);
}

std::string FormatISO8601(const TDateTime& d, bool isUTC) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", d.Year, d.Month, d.Day, d.Hour, d.Minute,
                d.Second, d.Millisecond);
  std::string text = buf;
  int offset = isUTC ? 0 : LocalTimeZoneOffsetMinutes();
  if (offset == 0) return text + "Z";
  int a = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset > 0 ? '-' : '+', a / 60, a % 60);
  return text + buf;
}

// ---------------------------------------------------------------- files and names

static std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string GetTempDir() {
  std::string dir;
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
    dir = GetEnv(name);
    if (!dir.empty()) break;
  }
  if (dir.empty()) dir = "/tmp/";
  if (dir.back() != '/') dir += '/';
  return dir;
}

// Any entry, a dangling symlink included, counts as taken.
static bool EntryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string MakeTempFileName(const std::string& prefix) {
  std::string p = prefix.empty() ? "tmpfile" : prefix;
  std::string dir = GetTempDir();
  for (unsigned long n = 1;; ++n) {
    std::string name = p + std::to_string(n);
    std::string path = dir + name;
    struct stat st {};
    // A symlink counts by what it points to, a folder counts too.
    if (::stat(path.c_str(), &st) != 0) return name;
  }
}

TTempFile CreateTempFile(const std::string& prefix) {
  std::string p = prefix.empty() ? "tmpfile" : prefix;
  std::string dir = GetTempDir();
  for (unsigned long n = 1; n < 1000000; ++n) {
    TTempFile f;
    f.Name = p + std::to_string(n);
    f.Path = dir + f.Name;
    if (EntryExists(f.Path)) continue;
    f.Fd.Reset(::open(f.Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.Fd) return f;
    if (errno != EEXIST && errno != ELOOP)
      throw EVelmoraError("Unable to create file \"" + f.Path + "\": " + std::strerror(errno));
  }
  throw EVelmoraError("Unable to create a temporary file in " + dir);
}

std::vector<std::string> LoadListFile(const std::string& path) {
  if (!EntryExists(path)) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);  // a failure shows up in the read below
  }
  // Non-blocking and checked to be a regular file, so a FIFO or a folder in its place gives a
  // clear error instead of a hang.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw EVelmoraError("Unable to open file \"" + path + "\": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw EVelmoraError("Unable to open file \"" + path + "\": not a regular file");
  }
  std::string content;
  try {
    TFileStream file(fd, true);
    content.resize(static_cast<size_t>(st.st_size));
    content.resize(static_cast<size_t>(file.Read(content.data(), static_cast<int64_t>(content.size()))));
  } catch (const EStreamError& e) {
    throw EVelmoraError("Unable to read file \"" + path + "\": " + e.what());
  }
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < content.size(); ++i) {
    char c = content[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

int WriteFileAtomicallyAt(int dirFd, const std::string& name, std::string_view bytes, unsigned mode, int uid, int gid) {
  std::string tmp;
  TUniqueFd fd;
  for (int n = 1; n < 10000 && !fd; ++n) {
    tmp = "." + name + ".tmp" + std::to_string(n);
    fd.Reset(::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return errno;
  }
  if (!fd) return EEXIST;
  auto failWith = [&](int err) {
    fd.Reset();
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return err;
  };
  if (!WriteAll(fd.Get(), bytes.data(), bytes.size())) return failWith(errno);
  if ((uid >= 0 || gid >= 0) && ::fchown(fd.Get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
    return failWith(errno);
  // fchmod is not subject to the umask, so the mode is exactly the one wanted.
  if (::fchmod(fd.Get(), static_cast<mode_t>(mode)) != 0 || ::fsync(fd.Get()) != 0) return failWith(errno);
  if (!fd.Close()) return failWith(errno);
  if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) return failWith(errno);
  return 0;
}

void WriteFileAtomically(const std::string& path, const std::string& text, unsigned newMode) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat st {};
  mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : static_cast<mode_t>(newMode);
  TUniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int err = dirFd ? WriteFileAtomicallyAt(dirFd.Get(), base, text, mode) : errno;
  if (err != 0) throw EVelmoraError("Unable to write file \"" + path + "\": " + std::strerror(err));
}

std::string GetInstallDir() { return "/usr/local/vlmr/"; }

std::string GetAppVersion() {
  return std::to_string(VLMR_VERSION_MAJOR) + "." + std::to_string(VLMR_VERSION_MINOR) + "." +
         std::to_string(VLMR_VERSION_PATCH) + "." + std::to_string(VLMR_VERSION_TWEAK);
}

// ---------------------------------------------------------------- users, rights, processes

static bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

static bool LookUpHome(const std::string& user, std::string& home) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !pw.pw_dir) return false;
  home = pw.pw_dir;
  return true;
}

static std::string ExpandVariables(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '$' && i + 1 < s.size() && IsNameChar(s[i + 1])) {
      size_t j = i + 1;
      while (j < s.size() && IsNameChar(s[j])) ++j;
      out += GetEnv(s.substr(i + 1, j - i - 1).c_str());
      i = j - 1;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Expands only what the callers pass ($NAME, ~, ~user); nothing is run and no shell started.
// A home folder put in place of "~" is taken as it stands, not expanded again.
std::string ExpandPath(const std::string& text) {
  std::string home, rest = text;
  if (!text.empty() && text[0] == '~') {
    size_t slash = text.find('/');
    std::string name = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string after = slash == std::string::npos ? "" : text.substr(slash);
    if (name.empty()) {
      home = GetEnv("HOME");
      rest = after;
    } else if (LookUpHome(name, home)) {
      rest = after;
    }
  }
  return TrimControlsAndSpaces(home + ExpandVariables(rest));
}

bool IsRootOrInstallerSession() {
  return EqualsIgnoreCase(ExpandPath("$USER"), "root") || !GetEnv("INSTALL_PKG_SESSION_ID").empty();
}

std::string GetRealUserName() {
  if (IsRootOrInstallerSession() && GetEnv("INSTALL_PKG_SESSION_ID").empty()) return ExpandPath("$SUDO_USER");
  return ExpandPath("$USER");
}

std::string GetUserHomeDir() {
  if (ExpandPath("$USER") != "root") return ExpandPath("$HOME");
  return ExpandPath("~" + GetRealUserName());
}

TProcessResult RunProcess(const std::vector<std::string>& argv, bool captureOutput,
                          const std::vector<std::string>* env, bool captureErrors) {
  return RunProcess(argv, TProcessLimits{}, captureOutput, env, captureErrors);
}

namespace {

// ---- starting programs
//
// A program is started with fork and exec rather than posix_spawn, because it must end when the
// agent ends, however the agent ends: the child asks the kernel for a signal when its parent
// goes (PR_SET_PDEATHSIG, which follows the thread that forked it; the caller waits in that
// thread until the program has ended) and checks that the parent has not gone already. A program
// in a group of its own (a converter, lpr) is started through a small guard process, a fork of
// the agent that leads the group: the kernel's signal reaches only a direct child, so the guard
// takes it and kills the whole group, the children the program made included (LibreOffice's
// converter is such a grandchild). Between fork and exec only async-signal-safe calls are made.

struct TStartPlan {
  std::vector<const char*> Candidates;  // paths to try, in order, null-terminated
  std::vector<char*> Argv;
  char** Envp = nullptr;
  bool OwnGroup = false;
  bool CaptureErrors = false;
  int OutputWrite = -1;  // standard output (and error) of the program, when captured
  int ErrorWrite = -1;   // close-on-exec pipe: errno of a failed exec
  sigset_t CallerMask;
};

// The paths execvp would try, worked out before fork: a name with "/" as it is, else each folder
// of PATH ("/bin:/usr/bin" without one; an empty entry is the working folder).
std::vector<std::string> ProgramCandidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  size_t start = 0;
  for (;;) {
    size_t colon = folders.find(':', start);
    std::string folder = folders.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    candidates.push_back(folder.empty() ? name : folder + "/" + name);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return candidates;
}

[[noreturn]] void ReportStartFailure(int errorFd, int error) {
  (void)!::write(errorFd, &error, sizeof error);
  ::_exit(127);
}

// In the forked child: standard input from /dev/null, output into the pipe when captured; the
// error pipe moved above them. Returns the error pipe's descriptor.
int PlaceDescriptors(const TStartPlan& plan) {
  const int error = ::fcntl(plan.ErrorWrite, F_DUPFD_CLOEXEC, 3);
  if (error < 0) ::_exit(127);
  const int output = plan.OutputWrite >= 0 ? ::fcntl(plan.OutputWrite, F_DUPFD_CLOEXEC, 3) : -1;
  if (plan.OutputWrite >= 0 && output < 0) ReportStartFailure(error, errno);
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input < 0 || ::dup2(input, 0) < 0) ReportStartFailure(error, errno);
  if (output >= 0 && (::dup2(output, 1) < 0 || (plan.CaptureErrors && ::dup2(output, 2) < 0)))
    ReportStartFailure(error, errno);
  if (input > 2) ::close(input);
  if (output >= 0) ::close(output);
  return error;
}

// Ends the forked child with the program: signals as a fresh program expects them (handlers
// reset, the caller's mask), the parent's end signalled to it, then each candidate path.
[[noreturn]] void ExecProgram(const TStartPlan& plan, int errorFd, pid_t parent) {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler != SIG_IGN && old.sa_handler != SIG_DFL)
      (void)::sigaction(signal, &byDefault, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &plan.CallerMask, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ReportStartFailure(errorFd, errno);
  if (::getppid() != parent) ::_exit(127);  // it went before the signal was asked for
  int error = ENOENT;
  for (size_t i = 0; plan.Candidates[i]; ++i) {
    ::execve(plan.Candidates[i], plan.Argv.data(), plan.Envp);
    // As execvp: a candidate that is missing or may not be run lets the search go on.
    if (errno != ENOENT && errno != ENOTDIR && errno != EACCES && errno != ELOOP && errno != ENAMETOOLONG) {
      error = errno;
      break;
    }
    if (errno == EACCES || error == ENOENT) error = errno;
  }
  ReportStartFailure(errorFd, error);
}

// Passes the program's end on as the guard's own: the same exit code, or the same signal.
[[noreturn]] void EndLikeProgram(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  (void)::sigaction(signal, &byDefault, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::kill(::getpid(), signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + signal);
}

// The guard, in the forked child that leads the program's group (all signals blocked): holds no
// descriptor of the agent's, starts the program, and waits for it or for the agent's end, which
// ends the whole group.
[[noreturn]] void RunGuard(const TStartPlan& plan, pid_t agent) {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  (void)::sigaction(SIGCHLD, &byDefault, nullptr);  // an ignored SIGCHLD would reap the program
  int errorFd = PlaceDescriptors(plan);
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) ReportStartFailure(errorFd, errno);
  if (::getppid() != agent) ::_exit(127);
  // The agent's sockets, locks and files stay with the agent alone.
  if (errorFd != 3) {
    if (::dup3(errorFd, 3, O_CLOEXEC) < 0) ::_exit(127);
    errorFd = 3;
  }
  ::close_range(4, ~0U, 0);
  const pid_t guard = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) ReportStartFailure(errorFd, errno);
  if (program == 0) ExecProgram(plan, errorFd, guard);
  ::close(errorFd);
  for (int fd = 0; fd <= 2; ++fd) ::close(fd);  // the output pipe ends with the program
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int signal : {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaddset(&wanted, signal);
  for (;;) {
    siginfo_t info;
    const int signal = ::sigwaitinfo(&wanted, &info);
    if (signal < 0) continue;
    if (signal == SIGCHLD) {
      int status = 0;
      if (::waitpid(program, &status, WNOHANG) == program) EndLikeProgram(status);
      continue;
    }
    ::kill(0, SIGKILL);  // the agent has gone (or the guard is told to end): the group goes
    ::_exit(128 + SIGKILL);
  }
}

// Forks the child that becomes the program (or its guard). The child's pid, or -1 when it could
// not be started (the program missing included). plan.OutputWrite stays the caller's to close.
pid_t StartChild(TStartPlan& plan) {
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return -1;
  TUniqueFd errorRead(errorPipe[0]);
  plan.ErrorWrite = errorPipe[1];
  // No handler of the agent's may run in the child before exec: every signal is blocked around
  // fork, and the child resets them before it unblocks.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &plan.CallerMask);
  const pid_t agent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (plan.OwnGroup) {
      ::setpgid(0, 0);
      RunGuard(plan, agent);
    }
    ExecProgram(plan, PlaceDescriptors(plan), agent);
  }
  ::pthread_sigmask(SIG_SETMASK, &plan.CallerMask, nullptr);
  ::close(errorPipe[1]);
  if (pid < 0) return -1;
  // Also here, so the group exists before the caller might kill it.
  if (plan.OwnGroup) (void)::setpgid(pid, pid);
  int error = 0;
  ssize_t n;
  while ((n = ::read(errorRead.Get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == 0) return pid;  // the program runs: the pipe closed at its exec
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Appends what the pipe holds now (all of it, or until it would block); false at its end.
bool DrainPipe(int fd, std::string& output, size_t maxOutput) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    if (output.size() < maxOutput)
      output.append(buf, std::min(static_cast<size_t>(n), maxOutput - output.size()));
  }
}

}  // namespace

TProcessResult RunProcess(const std::vector<std::string>& argv, const TProcessLimits& limits, bool captureOutput,
                          const std::vector<std::string>* env, bool captureErrors) {
  TProcessResult result;
  if (argv.empty()) return result;
  TStartPlan plan;
  for (const auto& a : argv) plan.Argv.push_back(const_cast<char*>(a.c_str()));
  plan.Argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  plan.Envp = env ? envp.data() : environ;
  std::vector<std::string> candidates = ProgramCandidates(argv[0]);
  for (const auto& c : candidates) plan.Candidates.push_back(c.c_str());
  plan.Candidates.push_back(nullptr);
  const bool bounded = limits.Timeout.count() > 0;
  // A group of its own, so that what it starts (a converter's own children) ends with it.
  plan.OwnGroup = bounded;
  plan.CaptureErrors = captureOutput && captureErrors;
  int pipeFds[2] = {-1, -1};
  if (captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  TUniqueFd out(pipeFds[0]);
  plan.OutputWrite = pipeFds[1];
  const pid_t pid = StartChild(plan);
  if (plan.OutputWrite >= 0) ::close(plan.OutputWrite);
  if (pid < 0) return result;
  result.Started = true;
  if (!bounded) {
    if (out) {
      while (DrainPipe(out.Get(), result.Output, limits.MaxOutput)) {
      }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.ExitCode = ExitCodeOf(status);
    return result;
  }

  if (out) (void)::fcntl(out.Get(), F_SETFL, O_NONBLOCK);
  const auto until = std::chrono::steady_clock::now() + limits.Timeout;
  bool open = static_cast<bool>(out);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // What it wrote before it ended is still in the pipe; children it left keep their own.
      if (open) DrainPipe(out.Get(), result.Output, limits.MaxOutput);
      result.ExitCode = ExitCodeOf(status);
      return result;
    }
    if (done < 0 && errno != EINTR) return result;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Short steps: the end of the child is seen by waitpid, not by the pipe.
    int step = static_cast<int>(std::min<int64_t>(left.count(), 20));
    if (open) {
      pollfd entry{out.Get(), POLLIN, 0};
      if (::poll(&entry, 1, step) > 0) open = DrainPipe(out.Get(), result.Output, limits.MaxOutput);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(step));
    }
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.TimedOut = true;
  result.ExitCode = ExitCodeOf(status);
  return result;
}

namespace {
TProgramPath gPkexecPath("/usr/bin/pkexec");
TProgramPath gNetstatPath("/bin/netstat");
}  // namespace

void SetPkexecPath(const std::string& path) { gPkexecPath.Set(path); }
std::string GetPkexecPath() { return gPkexecPath.Get(); }
void SetNetstatPath(const std::string& path) { gNetstatPath.Set(path); }

// The elevated process must not search the user's PATH for the programs it runs as root.
static const char* const kRootPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

TProcessResult RunElevated(const std::string& program, const std::string& arguments) {
  if (IsRootOrInstallerSession()) {
    TProcessResult done;
    done.Started = true;
    done.ExitCode = 0;
    return done;
  }
  std::vector<std::string> argv = {GetPkexecPath(),
                                   "env",
                                   "HOME=" + GetUserHomeDir(),
                                   std::string("PATH=") + kRootPath,
                                   "SUDO_USER=" + GetRealUserName(),
                                   "DISPLAY=" + GetEnv("DISPLAY"),
                                   "XAUTHORITY=" + GetEnv("XAUTHORITY"),
                                   program};
  std::string rest = arguments;
  if (!rest.empty()) {
    // Every blank separates; there is no quoting.
    size_t start = 0;
    for (;;) {
      size_t at = rest.find(' ', start);
      argv.push_back(rest.substr(start, at == std::string::npos ? std::string::npos : at - start));
      if (at == std::string::npos) break;
      start = at + 1;
    }
  }
  try {
    return RunProcess(argv);
  } catch (...) {
    return TProcessResult{};
  }
}

namespace {
uid_t gChownUid;
int ChownEntry(const char* path, const struct stat*, int, struct FTW*) {
  (void)::lchown(path, gChownUid, static_cast<gid_t>(-1));
  return 0;
}
std::mutex gChownLock;  // nftw's callback takes no context
}  // namespace

void ChangeOwner(const std::string& path, const std::string& owner, bool recursive) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwnam_r(owner.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return;
  if (!recursive) {
    (void)::lchown(path.c_str(), pw.pw_uid, static_cast<gid_t>(-1));
    return;
  }
  std::lock_guard<std::mutex> lock(gChownLock);
  gChownUid = pw.pw_uid;
  // FTW_PHYS: symbolic links are changed themselves, never followed.
  ::nftw(path.c_str(), ChownEntry, 16, FTW_PHYS);
}

// ---------------------------------------------------------------- network

std::vector<std::string> GetLocalIPv4Addresses() {
  std::vector<std::string> result;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return result;
  for (struct ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !(ifa->ifa_flags & IFF_UP)) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* in = reinterpret_cast<struct sockaddr_in*>(ifa->ifa_addr);
    if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    if (std::string(text) == "127.0.0.1") continue;
    result.emplace_back(text);
  }
  ::freeifaddrs(list);
  return result;
}

bool NetstatShowsListener(const std::string& output, int port) {
  const std::string suffix = ":" + std::to_string(port);
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string proto, recvQ, sendQ, local, foreign, state;
    if (!(fields >> proto >> recvQ >> sendQ >> local >> foreign >> state)) continue;
    if ((proto != "tcp" && proto != "tcp6") || state != "LISTEN") continue;
    if (local.size() > suffix.size() && local.compare(local.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

void WaitForPortFree(int port, const std::function<void()>& pause) {
  const std::string netstat = gNetstatPath.Get();
  for (;;) {
    TProcessResult r = RunProcess({netstat, "-an"}, true);
    std::string output = r.Started ? r.Output : std::string();
    if (pause)
      pause();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    if (!NetstatShowsListener(output, port)) return;
  }
}
