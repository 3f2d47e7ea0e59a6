/*
 * Tests the shared utilities, from text splitting, IPv4 and URL parsing, byte packing and ISO 8601
 * formatting through to temporary names, list files, atomic writes and path expansion. The
 * real-user rules and elevated runs are checked against a pkexec stub, and port waiting against a
 * netstat stub. Both stubs are shell scripts written into scratch folders and plugged in through
 * SetPkexecPath and SetNetstatPath. RunProcess is checked for output bounds, time-outs, ending
 * together with the process that started it, and missing programs. TEnvScope sets environment
 * variables for the duration of a block.
 */
#include "base/utilities.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/streams.h"
#include "tests/support/test_doubles.h"

namespace {

TEST(Utilities, TextRoutines) {
  EXPECT_EQ(TrimSpaces("  \ta b  "), "\ta b");  // only blanks are trimmed
  EXPECT_EQ(TrimLeadingSpaces("  x "), "x ");
  EXPECT_EQ(TrimTrailingSpaces("  x "), "  x");
  EXPECT_EQ(TextBefore("a=b=c", "="), "a");
  EXPECT_EQ(TextAfter("a=b=c", "="), "b=c");
  EXPECT_EQ(TextBefore("abc", "="), "abc");
  // With no separator, TextAfter returns the whole text, not an empty one.
  EXPECT_EQ(TextAfter("abc", "="), "abc");
  std::string v = "a.b.c";
  // FetchText returns the part before the first separator and leaves the remainder in v.
  EXPECT_EQ(FetchText(v, "."), "a");
  EXPECT_EQ(v, "b.c");
  v = "abc";
  // With no separator the whole text is taken and v is emptied.
  EXPECT_EQ(FetchText(v, "."), "abc");
  EXPECT_EQ(v, "");
  v = " a . b ";
  // FetchTrimmed trims both the part taken and what is left: " a " gives "a" and " b " gives "b".
  EXPECT_EQ(FetchTrimmed(v, "."), "a");
  EXPECT_EQ(v, "b");
  EXPECT_EQ(SpacesToUnderscores("My Printer 2"), "My_Printer_2");
  EXPECT_EQ(BoolToText(true), "true");
  EXPECT_EQ(BoolToText(false), "false");
}

TEST(Utilities, IPv4) {
  struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"192.168.0.1", true}, {" 192 . 168 . 0 . 1 ", true}, {"007.0.0.255", true}, {"1.2.3", false},
      {"1.2.3.4.5", false},  {"1.2.3.256", false},          {"1.2.a.4", false},    {"", false},
      {"+1.2.3.4", false},   {"0x1.2.3.4", false},
  };
  // Blanks around octets and leading zeros are accepted; signs, hex, letters, counts other than
  // four and values over 255 are refused.
  for (const auto& c : cases) EXPECT_EQ(IsIPv4Address(c.text), c.ok) << c.text;
  EXPECT_TRUE(IsIPv4Octet("0"));
  EXPECT_FALSE(IsIPv4Octet("256"));
  EXPECT_FALSE(IsIPv4Octet(""));
}

TEST(Utilities, URLPath) {
  // Text that is already a path comes back as it is, query included.
  EXPECT_EQ(GetURLPath("/a/b?x=1"), "/a/b?x=1");
  // For a full URL, the scheme, credentials, host, port, query and fragment are all dropped.
  EXPECT_EQ(GetURLPath("https://user:pw@host:8443/p/q?x=1#f"), "/p/q");
  EXPECT_EQ(GetURLPath("https://host:8443"), "/");
  // Outer blanks are trimmed, and the segment after "./" is taken as a host, as the expected "/x"
  // shows.
  EXPECT_EQ(GetURLPath("  ./host/x#a "), "/x");
  EXPECT_EQ(GetURLPath(""), "/");
}

TEST(Utilities, Bytes) {
  // The first byte is the lowest, and any length other than four gives 0.
  EXPECT_EQ(BytesToLongWord({1, 2, 3, 4}), 0x04030201u);
  EXPECT_EQ(BytesToLongWord({1, 2, 3}), 0u);
  EXPECT_EQ(BytesToLongWord({1, 2, 3, 4, 5}), 0u);
  // Also little-endian, so -2 in two's complement has 0xFF as its top byte.
  EXPECT_EQ(Int64ToBytes(1), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Int64ToBytes(-2)[7], 0xFF);
  TMemoryStream s(std::string("hello"));
  s.SetPosition(3);
  // The whole stream is returned from its start, even though its position was 3.
  EXPECT_EQ(StreamToBytes(s), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
}

TEST(Utilities, ISO8601InZones) {
  // 2021-03-04 05:06:07 plus 9 milliseconds, printed as ".009".
  TDateTime d{2021, 3, 4, 5, 6, 7, 9};
  struct {
    const char* tz;
    bool utc;
    const char* expected;
  } cases[] = {
      {"UTC0", true, "2021-03-04T05:06:07.009Z"},
      {"UTC0", false, "2021-03-04T05:06:07.009Z"},
      {"IST-5:30", false, "2021-03-04T05:06:07.009+05:30"},
      {"BRT3", false, "2021-03-04T05:06:07.009-03:00"},
      {"CET-1", false, "2021-03-04T05:06:07.009+01:00"},
      {"CET-1", true, "2021-03-04T05:06:07.009Z"},
  };
  for (const auto& c : cases) {
    // TZ uses the POSIX form, where the sign is inverted: "IST-5:30" is +05:30 and "BRT3" is
    // -03:00. With utc set, the result always ends in "Z".
    TEnvScope tz("TZ", c.tz);
    EXPECT_EQ(FormatISO8601(d, c.utc), c.expected) << c.tz;
  }
  EXPECT_EQ(FormatISO8601(DateTimeFromUnixUTC(0), true), "1970-01-01T00:00:00.000Z");
}

class TempNames : public ::testing::Test {
 protected:
  TScratchDir Dir;
  // TEMP points at the scratch folder, so names are counted there.
  TEnvScope Temp{"TEMP", Dir.Path()};
};

TEST_F(TempNames, NextFreeNumberCountsFilesFoldersAndLinks) {
  // An empty prefix falls back to "tmpfile".
  EXPECT_EQ(MakeTempFileName(""), "tmpfile1");
  WriteWholeFile(Dir.File("pfg1"), "x");
  std::filesystem::create_directory(Dir.File("pfg2"));
  // Both the file pfg1 and the folder pfg2 take a number, so the next free name is pfg3.
  EXPECT_EQ(MakeTempFileName("pfg"), "pfg3");
  EXPECT_EQ(GetTempDir(), Dir.Path() + "/");
}

TEST_F(TempNames, CreateTakesNextNumberAndNeverFollowsLinks) {
  // A dangling link where the first name would be must not be followed or reused.
  ASSERT_EQ(::symlink((Dir.Path() + "/elsewhere").c_str(), Dir.File("tmpfile1").c_str()), 0);
  TTempFile f = CreateTempFile("");
  // The link's name is skipped rather than opened.
  EXPECT_EQ(f.Name, "tmpfile2");
  struct stat st {};
  ASSERT_EQ(::fstat(f.Fd.Get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(::fcntl(f.Fd.Get(), F_GETFD) & FD_CLOEXEC);
  // The link's target was never created, so the link was not followed.
  EXPECT_FALSE(std::filesystem::exists(Dir.File("elsewhere")));
}

TEST(Utilities, TempDirOrder) {
  // With TEMP cleared, TMP wins over TMPDIR; clearing each in turn falls through to the next and
  // finally to "/tmp/", always with a trailing slash.
  TEnvScope a("TEMP", "", true), b("TMP", "/x/tmp"), c("TMPDIR", "/y");
  EXPECT_EQ(GetTempDir(), "/x/tmp/");
  TEnvScope d("TMP", "", true);
  EXPECT_EQ(GetTempDir(), "/y/");
  TEnvScope e("TMPDIR", "", true);
  EXPECT_EQ(GetTempDir(), "/tmp/");
}

TEST(Utilities, LoadListFileLineEnds) {
  TScratchDir dir;
  std::string path = dir.File("list");
  // A missing list file is created empty.
  EXPECT_TRUE(LoadListFile(path).empty());  // created empty
  EXPECT_TRUE(std::filesystem::exists(path));
  // \r\n, a lone \r and \n all end a line. Empty lines and inner blanks are kept.
  WriteWholeFile(path, "a\r\nb\rc\n\n d \ne");
  EXPECT_EQ(LoadListFile(path), (std::vector<std::string>{"a", "b", "c", "", " d ", "e"}));
  WriteWholeFile(path, "x\n");
  // A final newline adds no empty entry.
  EXPECT_EQ(LoadListFile(path), (std::vector<std::string>{"x"}));
  std::filesystem::create_directory(dir.File("folder"));
  EXPECT_THROW(LoadListFile(dir.File("folder")), EVelmoraError);
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  // A fifo is refused instead of blocking on open or read.
  EXPECT_THROW(LoadListFile(dir.File("fifo")), EVelmoraError);  // no hang
}

TEST(Utilities, WriteFileAtomicallyKeepsModeAndLeavesNoTemporary) {
  TScratchDir dir;
  std::string path = dir.File("f");
  // A new file gets mode 0600.
  WriteFileAtomically(path, "one");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod(path.c_str(), 0640);
  // Rewriting keeps the mode the file already had.
  WriteFileAtomically(path, "two");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadWholeFile(path), "two");
  // Exactly one entry is left in the folder, so no temporary file remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
  EXPECT_THROW(WriteFileAtomically(dir.File("missing/f"), "x"), std::exception);
}

TEST(Utilities, ExpandPath) {
  TEnvScope home("HOME", "/home/tester"), user("VLMR_X", "val");
  // "~" becomes HOME, "$NAME" its value, an unset name empty, and "~user" that user's home. An
  // unknown user is left as written, and outer blanks are trimmed.
  EXPECT_EQ(ExpandPath("~"), "/home/tester");
  EXPECT_EQ(ExpandPath("~/.zentrovar/vlmr/"), "/home/tester/.zentrovar/vlmr/");
  EXPECT_EQ(ExpandPath("$VLMR_X/a"), "val/a");
  EXPECT_EQ(ExpandPath("$VLMR_UNSET_VARIABLE"), "");
  EXPECT_EQ(ExpandPath("~root/x"), "/root/x");
  EXPECT_EQ(ExpandPath("~no_such_user_vlmr/x"), "~no_such_user_vlmr/x");
  EXPECT_EQ(ExpandPath("  $(rm -rf /) `id` ; x  "), "$(rm -rf /) `id` ; x");  // nothing runs
  TEnvScope odd("HOME", "/h/$VLMR_X");
  // The HOME value is used as it is, without a second pass of expansion.
  EXPECT_EQ(ExpandPath("~/a"), "/h/$VLMR_X/a");  // a home folder is not expanded again
}

TEST(Utilities, RealUserRules) {
  // INSTALL_PKG_SESSION_ID is cleared so that only USER and SUDO_USER decide, until the last
  // block.
  TEnvScope home("HOME", "/home/h"), inst("INSTALL_PKG_SESSION_ID", "", true);
  {
    // Under root, the sudo user is taken as the real user.
    TEnvScope u("USER", "root"), s("SUDO_USER", "alice");
    EXPECT_TRUE(IsRootOrInstallerSession());
    EXPECT_EQ(GetRealUserName(), "alice");
  }
  {
    // A non-root USER is the real user, and SUDO_USER is ignored.
    TEnvScope u("USER", "bob"), s("SUDO_USER", "alice");
    EXPECT_FALSE(IsRootOrInstallerSession());
    EXPECT_EQ(GetRealUserName(), "bob");
    EXPECT_EQ(GetUserHomeDir(), "/home/h");
  }
  {
    // "Root" still counts as a root session, yet its home stays HOME.
    TEnvScope u("USER", "Root");
    EXPECT_TRUE(IsRootOrInstallerSession());
    EXPECT_EQ(GetUserHomeDir(), "/home/h");  // only the exact "root" takes the real user's home
  }
  {
    TEnvScope u("USER", "root"), s("SUDO_USER", "", true);
    EXPECT_EQ(GetUserHomeDir(), "/home/h");  // no real user: "~" is HOME
  }
  {
    TEnvScope u("USER", "root"), s("SUDO_USER", "root");
    // When SUDO_USER is itself root, the home is "/root".
    EXPECT_EQ(GetUserHomeDir(), "/root");
  }
  {
    TEnvScope u("USER", "bob"), i("INSTALL_PKG_SESSION_ID", "42");
    // The installer session variable alone makes this count as root or installer, while the real
    // user is still USER.
    EXPECT_TRUE(IsRootOrInstallerSession());
    EXPECT_EQ(GetRealUserName(), "bob");
  }
}

class ElevatedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    Stub = Dir.File("pkexec");
    // The stub writes each argument on its own line to "args" and exits with STUB_EXIT, or 0 if it
    // is unset.
    WriteWholeFile(Stub, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" + Dir.File("args") +
                             "\"\nexit ${STUB_EXIT:-0}\n");
    ::chmod(Stub.c_str(), 0755);
    SetPkexecPath(Stub);
  }
  // Restores the default so later tests use the system pkexec.
  void TearDown() override { SetPkexecPath("/usr/bin/pkexec"); }
  TScratchDir Dir;
  std::string Stub;
};

TEST_F(ElevatedRun, ArgumentVectorAndExitStatus) {
  TEnvScope u("USER", "bob"), h("HOME", "/home/bob"), d("DISPLAY", ":5"), x("XAUTHORITY", "/x a"),
      p("PATH", "/home/bob/evil:/usr/bin"), i("INSTALL_PKG_SESSION_ID", "", true);
  TProcessResult r = RunElevated("/usr/bin/vlmr4", "-c --quiet");
  ASSERT_TRUE(r.Ok());
  // pkexec is handed env, then HOME, a fixed system PATH in place of the caller's, SUDO_USER set
  // to USER, DISPLAY, and XAUTHORITY as one argument despite its blank. The program and its
  // options follow, split on blanks.
  EXPECT_EQ(ReadWholeFile(Dir.File("args")),
            "env\nHOME=/home/bob\nPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
            "SUDO_USER=bob\nDISPLAY=:5\nXAUTHORITY=/x a\n/usr/bin/vlmr4\n-c\n--quiet\n");
  TEnvScope e("STUB_EXIT", "126");
  r = RunElevated("/usr/bin/vlmr4", "-c");
  EXPECT_TRUE(r.Started);
  // A nonzero exit still counts as started but not Ok.
  EXPECT_EQ(r.ExitCode, 126);
  EXPECT_FALSE(r.Ok());
}

TEST_F(ElevatedRun, RootStartsNothingAndMissingProgramFails) {
  {
    TEnvScope u("USER", "root");
    // As root nothing is started, yet the result is Ok; the missing args file proves the stub
    // never ran.
    EXPECT_TRUE(RunElevated("/usr/bin/vlmr4", "-c").Ok());
    EXPECT_FALSE(std::filesystem::exists(Dir.File("args")));
  }
  TEnvScope u("USER", "bob");
  SetPkexecPath(Dir.File("no-such-pkexec"));
  // A pkexec that does not exist makes the run fail.
  EXPECT_FALSE(RunElevated("/usr/bin/vlmr4", "-c").Ok());
}

TEST(Utilities, ChangeOwnerNeverFollowsLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TScratchDir dir;
  std::string outside = dir.File("outside");
  WriteWholeFile(outside, "x");
  std::filesystem::create_directory(dir.File("tree"));
  WriteWholeFile(dir.File("tree/f"), "y");
  ASSERT_EQ(::symlink(outside.c_str(), dir.File("tree/link").c_str()), 0);
  // Changes owners recursively to nobody. The uid of tree/f is then read back, since it is not
  // known in advance.
  ChangeOwner(dir.File("tree"), "nobody", true);
  struct stat st {};
  ::stat(dir.File("tree/f").c_str(), &st);
  uid_t nobody = st.st_uid;
  EXPECT_NE(nobody, 0u);
  ::lstat(dir.File("tree/link").c_str(), &st);
  // The link itself is given the new owner.
  EXPECT_EQ(st.st_uid, nobody);
  ::stat(outside.c_str(), &st);
  EXPECT_EQ(st.st_uid, 0u);  // the link's target is untouched
}

TEST(Utilities, LocalAddressesExcludeLoopback) {
  for (const auto& a : GetLocalIPv4Addresses()) {
    EXPECT_TRUE(IsIPv4Address(a)) << a;
    EXPECT_NE(a, "127.0.0.1");
  }
}

TEST(Utilities, NetstatListenerMatchesListeningTcpPortExactly) {
  const std::string out =
      "Active Internet connections (servers and established)\n"
      "Proto Recv-Q Send-Q Local Address           Foreign Address         State\n"
      "tcp        0      0 0.0.0.0:4430            0.0.0.0:*               LISTEN\n"
      "tcp        0      0 10.0.0.2:50000          1.2.3.4:443             ESTABLISHED\n"
      "tcp        0      0 127.0.0.1:24443         127.0.0.1:41000         TIME_WAIT\n"
      "tcp6       0      0 :::8080                 :::*                    LISTEN\n"
      "udp        0      0 0.0.0.0:5353            0.0.0.0:*\n"
      "udp        0      0 127.0.0.1:9000          127.0.0.1:9001          ESTABLISHED\n"
      "unix  2      [ ACC ]     STREAM     LISTENING     1234     /run/x:443\n";
  struct {
    int Port;
    bool Busy;
  } cases[] = {{443, false}, {80, false}, {4430, true}, {8080, true}, {50000, false},
               {24443, false}, {5353, false}, {9000, false}, {430, false}};
  // Only tcp and tcp6 LISTEN lines count, and only when the local port is equal. That is why 443,
  // seen only as a foreign port and in a unix path, is free, and why 430 does not match 4430. UDP,
  // TIME_WAIT and ESTABLISHED lines are ignored.
  for (const auto& c : cases) EXPECT_EQ(NetstatShowsListener(out, c.Port), c.Busy) << c.Port;
}

TEST(Utilities, WaitForPortFreePollsUntilFree) {
  TScratchDir dir;
  std::string stub = dir.File("netstat");
  std::string counter = dir.File("count");
  // Shows the port twice, then no longer.
  WriteWholeFile(stub, "#!/bin/sh\necho x >> \"" + counter + "\"\n[ $(wc -l < \"" + counter +
                           "\") -le 2 ] && echo 'tcp 0 0 127.0.0.1:24443 0.0.0.0:* LISTEN'\nexit 0\n");
  ::chmod(stub.c_str(), 0755);
  SetNetstatPath(stub);
  int pauses = 0;
  WaitForPortFree(24443, [&] { ++pauses; });
  SetNetstatPath("/bin/netstat");
  // Two busy answers and one free one are expected to give three calls of the pause callback.
  EXPECT_EQ(pauses, 3);
}

TEST(Utilities, AppVersion) { EXPECT_EQ(GetAppVersion(), "4.0.0.0"); }

}  // namespace

// A program run for a page is bounded: what it says is kept up to a size (the rest is read, so it
// never stalls on a full pipe), and when its time is up it ends with everything it started.
TEST(Utilities, RunProcessWithinLimits) {
  TProcessLimits bounded;
  bounded.Timeout = std::chrono::seconds(20);
  bounded.MaxOutput = 1000;
  // The shell writes three million zero bytes, of which only the first 1000 are kept. The rest
  // must still be read, or the child would block on the pipe and never exit with 3.
  TProcessResult talkative = RunProcess({"/bin/sh", "-c", "head -c 3000000 /dev/zero; echo done >&2; exit 3"}, bounded,
                                        true, nullptr, true);
  EXPECT_TRUE(talkative.Started);
  EXPECT_FALSE(talkative.TimedOut);
  EXPECT_EQ(talkative.ExitCode, 3);
  EXPECT_EQ(talkative.Output, std::string(1000, '\0'));

  TScratchDir scratch;
  const std::string pidFile = scratch.File("child.pid");
  TProcessLimits brief;
  brief.Timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  TProcessResult hung =
      RunProcess({"/bin/sh", "-c", "sleep 30 & echo $! > '" + pidFile + "'; sleep 30"}, brief, true, nullptr, true);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(hung.Started);
  EXPECT_TRUE(hung.TimedOut);
  EXPECT_FALSE(hung.Ok());
  EXPECT_LT(took, std::chrono::seconds(5));
  // The child it left in the background went with it.
  const pid_t child = static_cast<pid_t>(std::stol(ReadWholeFile(pidFile)));
  bool gone = false;
  // Polls for up to 2 s (200 rounds of 10 ms); kill with signal 0 fails once the pid is gone.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "pid " << child;

  // Without capture the time-out holds too.
  TProcessResult quiet = RunProcess({"/bin/sleep", "30"}, brief, false);
  EXPECT_TRUE(quiet.TimedOut);
}

namespace {

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
bool Ended(pid_t pid) {
  // If the pid still exists, the state letter in /proc/<pid>/stat follows ") ". rfind is used
  // because the command name in parentheses may itself hold ')'.
  if (::kill(pid, 0) != 0) return true;
  std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool EndsSoon(pid_t pid) {
  // Waits up to 3 s (300 rounds of 10 ms).
  for (int i = 0; i < 300; ++i) {
    if (Ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

// Programs the agent runs end when the agent ends, however it ends (here: killed): the program
// itself always, and with a time-out (a program in a group of its own, like the converter) also
// what it started, through its guard.
TEST(Utilities, RunProcessProgramsEndWithTheProcessThatRunsThem) {
  // The first pass runs without a time-out and the second with one, which per the test comment
  // puts the program in a group of its own.
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "in a group of its own" : "without a time-out");
    TScratchDir scratch;
    const std::string pids = scratch.File("pids");
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      TProcessLimits limits;
      if (bounded) limits.Timeout = std::chrono::seconds(60);
      const std::string script =
          "sleep 60 & echo $$ $! > '" + pids + ".new'; mv '" + pids + ".new' '" + pids + "'; wait";
      RunProcess({"/bin/sh", "-c", script}, limits, false);
      ::_exit(0);
    }
    // Waits up to 5 s for the pids file.
    for (int i = 0; i < 500 && !std::filesystem::exists(pids); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(pids));
    pid_t program = 0, child = 0;
    ASSERT_EQ(std::sscanf(ReadWholeFile(pids).c_str(), "%d %d", &program, &child), 2);
    EXPECT_FALSE(Ended(program));
    ::kill(starter, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    EXPECT_TRUE(EndsSoon(program)) << "pid " << program;
    if (bounded) {
      EXPECT_TRUE(EndsSoon(child)) << "pid " << child;
    }
    ::kill(child, SIGKILL);  // without a group the program's own child is its own
  }
}

// A program that is not there, or may not be run, is reported as not started, whatever the way
// it is found.
TEST(Utilities, RunProcessReportsAMissingProgram) {
  TScratchDir scratch;
  WriteWholeFile(scratch.File("not-runnable"), "#!/bin/sh\n");
  TProcessLimits bounded;
  bounded.Timeout = std::chrono::seconds(5);
  for (const std::string& program :
       {scratch.File("missing"), scratch.File("not-runnable"), std::string("vlmr-no-such-program")}) {
    SCOPED_TRACE(program);
    // Covers a missing path, a file without execute permission, and a bare name not found on PATH;
    // both the plain and the bounded, capturing form must report not started.
    EXPECT_FALSE(RunProcess({program}).Started);
    EXPECT_FALSE(RunProcess({program}, bounded, true).Started);
  }
  // Puts the scratch folder first on PATH, so bare names are looked up there before /bin and
  // /usr/bin.
  TEnvScope path("PATH", scratch.Path() + ":/bin:/usr/bin");
  TProcessResult found = RunProcess({"true"}, bounded, false);
  EXPECT_TRUE(found.Ok());
  EXPECT_EQ(RunProcess({"sh", "-c", "exit 4"}).ExitCode, 4);
  TProcessResult killed = RunProcess({"sh", "-c", "kill -TERM $$"}, bounded, false);
  EXPECT_TRUE(killed.Started);
  // A program ended by a signal reports 128 plus the signal number, as a shell does.
  EXPECT_EQ(killed.ExitCode, 128 + SIGTERM);
}
