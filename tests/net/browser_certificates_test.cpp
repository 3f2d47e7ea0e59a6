// CA installation into NSS databases with the real certutil, on scratch homes with Firefox-like
// profiles of every database format. pkexec is replaced by a stub that records its arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "net/browser_certificates.h"
#include "tests/net/certificate_test_env.h"
#include "base/folder.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kCertutil = "/usr/bin/certutil";

void MakeDB(const std::string& database) {
  std::string folder = database.substr(database.find(':') + 1);
  fs::create_directories(folder);
  RunProgram({kCertutil, "-N", "-d", database, "--empty-password"});
}

// The trust flags of the CA's entry in a database, empty when it holds none.
std::string CATrustIn(const std::string& database) {
  std::string list = RunProgram({kCertutil, "-L", "-d", database});
  size_t at = list.find("Velmora CA Root - ");
  if (at == std::string::npos) return "";
  size_t end = list.find('\n', at);
  std::string line = TrimSpaces(list.substr(at, end - at));
  return line.substr(line.find_last_of(' ') + 1);
}

std::vector<std::string> FilesBelow(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) files.push_back(entry.path().string());
  return files;
}

struct TPkexecStub {
  explicit TPkexecStub(const TCertificateEnv& env, int exitCode)
      : Path(env.Scratch("pkexec stub")), Args(env.Scratch("pkexec.args")) {
    WriteWholeFile(Path, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + Args + "'\nexit " +
                             std::to_string(exitCode) + "\n");
    ::chmod(Path.c_str(), 0755);
    SetPkexecPath(Path);
  }
  ~TPkexecStub() { SetPkexecPath("/usr/bin/pkexec"); }
  std::string Path, Args;
};

}  // namespace

TEST(BrowserCertificates, NSSDatabaseFormat) {
  TScratchDir dir;
  struct TCase {
    std::vector<std::string> Files, Folders, Links;
    int Format;
  };
  const TCase cases[] = {
      {{"cert9.db", "key4.db"}, {}, {}, kNSSFormatSQL},
      {{"cert8.db", "key3.db"}, {}, {}, kNSSFormatLegacy},
      {{"cert8.db", "key3.db", "cert9.db", "key4.db"}, {}, {}, kNSSFormatSQL},
      {{"cert9.db"}, {}, {}, kNSSFormatNone},
      {{"key4.db"}, {"cert9.db"}, {}, kNSSFormatNone},
      {{"cert8.db", "key3.db", "key4.db"}, {"cert9.db"}, {}, kNSSFormatLegacy},
      {{"key4.db"}, {}, {"cert9.db"}, kNSSFormatNone},
      {{}, {}, {}, kNSSFormatNone},
  };
  int n = 0;
  for (const TCase& c : cases) {
    std::string folder = dir.File(std::to_string(n++));
    fs::create_directories(folder);
    for (const std::string& f : c.Files) WriteWholeFile(folder + "/" + f, "x");
    for (const std::string& f : c.Folders) fs::create_directories(folder + "/" + f);
    for (const std::string& f : c.Links) fs::create_symlink(folder + "/key4.db", folder + "/" + f);
    EXPECT_EQ(GetNSSDBFormat(folder), c.Format) << folder;
  }
  EXPECT_EQ(GetNSSDBFormat(dir.File("missing")), kNSSFormatNone);
}

// A root run on a home whose path holds spaces: the shared database and every profile of a
// known format gains the CA; the others, and whatever a link points at, stay as they were.
TEST(BrowserCertificates, RootRunInstallsInEveryDatabase) {
  TCertificateEnv env(TRunKind::Root, "home with spaces");
  const std::string home = env.Home();
  const std::string firefox = home + "/.mozilla/firefox/";
  MakeDB("sql:" + home + "/.pki/nssdb");
  MakeDB("sql:" + firefox + "abc.default");
  MakeDB("sql:" + firefox + "Profiles/deep one.default");
  MakeDB("dbm:" + firefox + "legacy.default");
  MakeDB("sql:" + firefox + "both.default");
  WriteWholeFile(firefox + "both.default/cert8.db", "old leftover");
  fs::create_directories(firefox + "half.profile");
  WriteWholeFile(firefox + "half.profile/cert9.db", "half");
  fs::create_directories(firefox + "odd.profile/cert7.db");
  ASSERT_EQ(::mkfifo((firefox + "odd.profile/certfifo.db").c_str(), 0600), 0);
  MakeDB("sql:" + env.Scratch("outside"));
  fs::create_symlink(env.Scratch("outside"), firefox + "link.default");
  fs::create_directories(firefox + "legacy.link");
  fs::create_symlink(firefox + "legacy.default/cert8.db", firefox + "legacy.link/cert8.db");
  fs::create_symlink(firefox + "legacy.default/key3.db", firefox + "legacy.link/key3.db");

  std::string failure;
  ASSERT_TRUE(InstallCertificates(&failure)) << failure;
  EXPECT_EQ(CATrustIn("sql:" + home + "/.pki/nssdb"), "C,,");
  EXPECT_EQ(CATrustIn("sql:" + firefox + "abc.default"), "C,,");
  EXPECT_EQ(CATrustIn("sql:" + firefox + "Profiles/deep one.default"), "C,,");
  EXPECT_EQ(CATrustIn("sql:" + firefox + "both.default"), "C,,");
  EXPECT_EQ(CATrustIn("dbm:" + firefox + "legacy.default"), "C,,");
  EXPECT_FALSE(fs::exists(firefox + "legacy.default/cert9.db"));
  EXPECT_EQ(ReadWholeFile(firefox + "half.profile/cert9.db"), "half");
  EXPECT_EQ(CATrustIn("sql:" + env.Scratch("outside")), "");
  EXPECT_TRUE(fs::is_symlink(firefox + "legacy.link/cert8.db"));
  // The private working folders are gone.
  for (const auto& entry : fs::directory_iterator(env.Scratch("tmp"))) ADD_FAILURE() << entry.path();
}

// Chromium's database: the old folder when it exists, else the new one. A user who has none
// (a fresh account: Chromium never started) gets the one Chromium will open, with the CA.
TEST(BrowserCertificates, UserDatabaseIsTheOneChromiumReads) {
  struct TCase {
    std::string Old;  // ~/.pki/nssdb: "sql:" or "dbm:" database, "empty" folder, "half" (cert9.db only), "" none
    bool New;
    const char* Used;  // after the installation; empty: none
    const char* Trust;  // of the CA in the used database
  };
  const TCase cases[] = {{"sql:", false, "/.pki/nssdb", "C,,"},
                         {"", true, "/.local/share/pki/nssdb", "C,,"},
                         {"sql:", true, "/.pki/nssdb", "C,,"},
                         {"dbm:", false, "/.pki/nssdb", "C,,"},
                         {"", false, "/.pki/nssdb", "C,,"},
                         {"empty", false, "/.pki/nssdb", "C,,"},
                         {"half", false, "/.pki/nssdb", ""}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Old + c.Used);
    TCertificateEnv env(TRunKind::Root);
    OpenVault();
    const std::string oldPath = env.Home() + "/.pki/nssdb", newPath = env.Home() + "/.local/share/pki/nssdb";
    if (c.Old == "sql:" || c.Old == "dbm:") MakeDB(c.Old + oldPath);
    if (c.Old == "empty" || c.Old == "half") fs::create_directories(oldPath);
    if (c.Old == "half") WriteWholeFile(oldPath + "/cert9.db", "half");
    if (c.New) MakeDB("sql:" + newPath);
    EXPECT_TRUE(InstallCAInUserNSSDB().empty());
    ASSERT_EQ(GetUserNSSDBDir(), env.Home() + c.Used);
    std::string kind = c.Old == "dbm:" ? "dbm:" : "sql:";
    if (c.Old == "half")
      EXPECT_EQ(ReadWholeFile(oldPath + "/cert9.db"), "half");  // someone else's half database stays
    else
      EXPECT_EQ(CATrustIn((GetUserNSSDBDir() == oldPath ? kind : "sql:") + GetUserNSSDBDir()), c.Trust);
    if (c.New && GetUserNSSDBDir() == oldPath) {
      EXPECT_EQ(CATrustIn("sql:" + newPath), "");
    }
    EXPECT_FALSE(fs::exists(oldPath + "/cert9.db") && c.Old == "dbm:");
    if (c.Old.empty() && !c.New) {
      // Made as Chromium makes them: private to the user.
      for (const std::string& folder : {env.Home() + "/.pki", oldPath}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
      }
    }
  }
}

TEST(BrowserCertificates, LinksAndMissingToolsChangeNothing) {
  TCertificateEnv env(TRunKind::Root);
  MakeDB("sql:" + env.Scratch("elsewhere"));
  fs::create_directories(env.Home() + "/.pki");
  fs::create_symlink(env.Scratch("elsewhere"), env.Home() + "/.pki/nssdb");
  std::string failure;
  EXPECT_FALSE(InstallCertificates(&failure));
  EXPECT_TRUE(Contains(failure, "The CA certificate could not be added to:\r\n" + env.Home() + "/.pki/nssdb: ")) << failure;
  EXPECT_EQ(CATrustIn("sql:" + env.Scratch("elsewhere")), "");

  fs::remove(env.Home() + "/.pki/nssdb");
  MakeDB("sql:" + env.Home() + "/.pki/nssdb");
  SetCertutilPath(env.Scratch("no certutil"));
  try {
    InstallCertificates();
    ADD_FAILURE() << "no error";
  } catch (const ECertificateError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not run " + env.Scratch("no certutil"));
  }
  SetCertutilPath(kCertutil);
  EXPECT_EQ(CATrustIn("sql:" + env.Home() + "/.pki/nssdb"), "");
}

TEST(BrowserCertificates, RootRunWithUnsafeVaultNameTouchesNothing) {
  TCertificateEnv env(TRunKind::Root);
  MakeDB("sql:" + env.Home() + "/.pki/nssdb");
  SetConfigString(kConfigVaultFileName, "vault.db");
  try {
    InstallCertificates();
    ADD_FAILURE() << "no error";
  } catch (const ECertificateError& e) {
    EXPECT_STREQ(e.what(), "Invalid vault file name: vault.db");
  }
  EXPECT_EQ(CATrustIn("sql:" + env.Home() + "/.pki/nssdb"), "");
  EXPECT_FALSE(fs::exists(GetCADir()));
}

// Without administrator rights the agent runs itself elevated with "-c"; a refusal or a
// failed run reaches the caller.
TEST(BrowserCertificates, UserRunElevates) {
  struct TCase {
    int ExitCode;
    bool Ok;
    const char* Failure;
  };
  const TCase cases[] = {{0, true, ""},
                         {126, false, "The administrator rights were refused."},
                         {127, false, "The administrator rights were refused."},
                         {3, false, "The certificate installation with administrator rights failed (exit code 3)."}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.ExitCode);
    TCertificateEnv env(TRunKind::User);
    SetConfigString(kConfigVaultPassword, "secret vault word");
    TPkexecStub stub(env, c.ExitCode);
    std::string failure;
    EXPECT_EQ(InstallCertificates(&failure), c.Ok);
    EXPECT_EQ(failure, c.Failure);
    std::string args = ReadWholeFile(stub.Args);
    EXPECT_EQ(args.substr(args.size() - 4), "\n-c\n") << args;
    EXPECT_TRUE(Contains(args, "\n" + GetAgentExecutable() + "\n-c\n")) << args;
    EXPECT_FALSE(Contains(args, "secret vault word"));
    EXPECT_FALSE(fs::exists(env.VaultFileName()));
  }
  TCertificateEnv env(TRunKind::User);
  SetPkexecPath(env.Scratch("no pkexec"));
  std::string failure;
  EXPECT_FALSE(InstallCertificates(&failure));
  EXPECT_EQ(failure, "Could not start " + env.Scratch("no pkexec"));
  SetPkexecPath("/usr/bin/pkexec");
}

// A real root run for a real user (sudo style: USER=root, SUDO_USER): everything made or
// changed in the user's home belongs to the user afterwards, also the database made for a user
// who had none.
TEST(BrowserCertificates, RootRunHandsFilesToTheRealUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "fresh account" : "existing databases");
    TCertificateEnv env(TRunKind::Root, "user home");
    const std::string user = "vlmrcert" + std::to_string(::getpid() % 100000);
    int code = 0;
    RunProgram({"/usr/sbin/useradd", "-M", "-d", env.Home(), "-s", "/usr/sbin/nologin", user}, nullptr, &code);
    if (code != 0) GTEST_SKIP() << "useradd failed";
    struct TUserDel {
      std::string Name;
      ~TUserDel() { RunProcess({"/usr/sbin/userdel", Name}); }
    } userDel{user};
    std::optional<TOwner> owner = TOwner::Of(user);
    ASSERT_TRUE(owner);
    TEnvScope root("USER", "root"), sudo("SUDO_USER", user), noInstaller("INSTALL_PKG_SESSION_ID", "", true);
    ASSERT_EQ(GetUserHomeDir(), env.Home());
    const std::string firefox = env.Home() + "/.mozilla/firefox/";
    if (!fresh) {
      MakeDB("sql:" + env.Home() + "/.local/share/pki/nssdb");
      MakeDB("sql:" + firefox + "a.default");
      MakeDB("dbm:" + firefox + "b.default");
    }
    for (const std::string& path : FilesBelow(env.Home())) (void)::lchown(path.c_str(), owner->Uid, owner->Gid);
    (void)::chown(env.Home().c_str(), owner->Uid, owner->Gid);

    std::string failure;
    ASSERT_TRUE(InstallCertificates(&failure)) << failure;
    if (fresh) {
      EXPECT_EQ(CATrustIn("sql:" + env.Home() + "/.pki/nssdb"), "C,,");
    } else {
      EXPECT_EQ(CATrustIn("sql:" + firefox + "a.default"), "C,,");
      EXPECT_EQ(CATrustIn("dbm:" + firefox + "b.default"), "C,,");
    }
    EXPECT_TRUE(fs::exists(GetCACopyFileName()));
    for (const std::string& path : FilesBelow(env.Home())) {
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, owner->Uid) << path;
    }
    struct stat vault {};
    ASSERT_EQ(::stat(env.VaultFileName().c_str(), &vault), 0);
    EXPECT_EQ(vault.st_uid, 0u);
  }
}
