#pragma once
// Free routines shared by the agent and the daemon: text, addresses, bytes, dates, temporary
// names, the real user and its home folder, processes. No state; callable from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/descriptor.h"
#include "base/text.h"

class TStream;

// --- text
std::string TrimLeadingSpaces(const std::string& text);
std::string TrimTrailingSpaces(const std::string& text);
std::string TextBefore(const std::string& text, const std::string& delimiter);
std::string TextAfter(const std::string& text, const std::string& delimiter);
std::string FetchText(std::string& text, const std::string& delimiter);
std::string FetchTrimmed(std::string& text, const std::string& delimiter);
std::string SpacesToUnderscores(const std::string& text);
std::string BoolToText(bool value);

// --- addresses
bool IsIPv4Octet(const std::string& text);
bool IsIPv4Address(const std::string& text);
std::string GetURLPath(const std::string& text);

// --- bytes
std::vector<uint8_t> Int64ToBytes(int64_t value);
uint32_t BytesToLongWord(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> StreamToBytes(TStream& stream);

// --- dates: a local calendar value; FormatISO8601 never converts it between zones.
struct TDateTime {
  int Year = 1899, Month = 12, Day = 30, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};
TDateTime DateTimeFromUnixUTC(int64_t seconds);
TDateTime DateTimeFromUnixLocal(int64_t seconds);
std::string FormatISO8601(const TDateTime& date, bool isUTC);

// --- files and names
// The temporary folder with a trailing "/": TEMP, TMP or TMPDIR, else "/tmp/".
std::string GetTempDir();
// A name (without folder) that no file or folder in the temporary folder has yet.
std::string MakeTempFileName(const std::string& prefix = "");
struct TTempFile {
  std::string Name;  // bare name, as MakeTempFileName gives it
  std::string Path;  // full path
  TUniqueFd Fd;      // open read-write, close-on-exec
};
// Creates prefix+N in the temporary folder with O_EXCL|O_NOFOLLOW, mode 0600, taking the next
// number when a name is taken meanwhile. Raises EVelmoraError when nothing can be created.
TTempFile CreateTempFile(const std::string& prefix = "");
// Folders of a run's own (job folders, conversions) are made in its private folder instead:
// base/job_folders.h.
std::vector<std::string> LoadListFile(const std::string& path);
// Writes text to a temporary file in path's folder and renames it over path, keeping the mode
// of an existing file (newMode otherwise). Raises EVelmoraError with the system's message.
void WriteFileAtomically(const std::string& path, const std::string& text, unsigned newMode = 0600);
// The same in the folder dirFd, with the exact mode and, when given, owner; nothing is followed
// through a link. Returns 0, or the errno of the step that failed (no temporary file stays).
int WriteFileAtomicallyAt(int dirFd, const std::string& name, std::string_view bytes, unsigned mode, int uid = -1,
                          int gid = -1);
std::string GetInstallDir();
std::string GetAppVersion();

// --- users, rights and processes
std::string ExpandPath(const std::string& text);
std::string GetUserHomeDir();
inline std::string GetHomeDir() { return GetUserHomeDir(); }
bool IsRootOrInstallerSession();
std::string GetRealUserName();

struct TProcessResult {
  bool Started = false;  // false: the program could not be started
  int ExitCode = -1;     // exit status; 128+signal when killed by a signal
  std::string Output;    // standard output, when captured
  bool TimedOut = false; // ended (with everything it started) because its time was up
  bool Ok() const { return Started && !TimedOut && ExitCode == 0; }
};
// Bounds on a program the agent runs for a page: how long it may take (0: no bound) and how
// much of its output is kept (the rest is read and dropped, so the program never stalls on a
// full pipe).
struct TProcessLimits {
  std::chrono::milliseconds Timeout{0};
  size_t MaxOutput = SIZE_MAX;
};
// Runs argv[0] with the argument vector, no shell, and waits; a name without "/" is looked up
// on PATH. Standard output is captured when asked, and standard error with it when
// captureErrors is set too; standard input is /dev/null. env, when given, replaces the
// environment.
TProcessResult RunProcess(const std::vector<std::string>& argv, bool captureOutput = false,
                          const std::vector<std::string>* env = nullptr, bool captureErrors = false);
// The same within limits: with a time-out the program runs in a process group of its own, and
// when the time is up that whole group is killed (TimedOut set).
TProcessResult RunProcess(const std::vector<std::string>& argv, const TProcessLimits& limits, bool captureOutput,
                          const std::vector<std::string>* env = nullptr, bool captureErrors = false);

// The path of a program the agent runs, which tests may point at a stand-in; any thread.
class TProgramPath {
 public:
  explicit TProgramPath(std::string path) : FPath(std::move(path)) {}
  void Set(const std::string& path) {
    std::lock_guard<std::mutex> lock(FLock);
    FPath = path;
  }
  std::string Get() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FPath;
  }

 private:
  mutable std::mutex FLock;
  std::string FPath;
};

// The program that runs a command as administrator; tests point it at a stub.
void SetPkexecPath(const std::string& path);
std::string GetPkexecPath();
// Runs program with the blank-separated arguments through pkexec and waits. Started false when
// it could not be started; the child's exit status otherwise (pkexec: 126/127 when refused).
// In a root or installer session nothing is started and the result is a success.
TProcessResult RunElevated(const std::string& program, const std::string& arguments);
// Changes the owner of path (and, when recursive, of everything below it) to owner without
// following symbolic links. Errors are ignored, as for "chown".
void ChangeOwner(const std::string& path, const std::string& owner, bool recursive);

// --- network
std::vector<std::string> GetLocalIPv4Addresses();
// True when "netstat -an" output shows a TCP socket listening on this exact local port. Other
// states (TIME_WAIT after a restart, connections to or from the port) and UDP sockets do not
// keep a listener with SO_REUSEADDR from binding, so they do not count.
bool NetstatShowsListener(const std::string& netstatOutput, int port);
// Returns once no TCP socket listens on the port; polls once a second (pause injectable).
void WaitForPortFree(int port, const std::function<void()>& pause = nullptr);
void SetNetstatPath(const std::string& path);
