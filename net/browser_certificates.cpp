#include "net/browser_certificates.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "net/certificates.h"
#include "base/folder.h"
#include "base/utilities.h"

namespace {

constexpr const char* kDefaultCertutilPath = "/usr/bin/certutil";
constexpr const char* kFixedPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kUserNSSDBParent = ".pki";
constexpr const char* kUserNSSDB = ".pki/nssdb";
constexpr const char* kUserNSSDBNew = ".local/share/pki/nssdb";
constexpr const char* kFirefoxFolder = ".mozilla/firefox";
constexpr const char* kProfileDBMask = "cert*.db";
constexpr int kMaxSearchDepth = 32;
// pkexec's own answers when the user dismisses or is refused the authentication.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

TProgramPath gCertutilPath(kDefaultCertutilPath);

int FormatOf(const TFolder& folder) {
  if (folder.HasRegularFile("cert9.db") && folder.HasRegularFile("key4.db")) return kNSSFormatSQL;
  if (folder.HasRegularFile("cert8.db") && folder.HasRegularFile("key3.db")) return kNSSFormatLegacy;
  return kNSSFormatNone;
}

// Runs certutil on one database: delete, then add, each with a freshly drawn nickname.
// Returns the add's failure text, empty on success.
std::string DeleteAndAddCA(const std::string& database) {
  std::string certutil = GetCertutilPath();
  std::vector<std::string> env = {kFixedPath};
  // The nickname is new, so certutil's complaint that it finds nothing to delete is expected:
  // it is captured with the output and dropped.
  TProcessResult deleted = RunProcess({certutil, "-d", database, "-D", "-n", GetCAName()}, true, &env, true);
  if (!deleted.Started) throw ECertificateError("Could not run " + certutil);
  TProcessResult added =
      RunProcess({certutil, "-d", database, "-A", "-t", kCATrust, "-n", GetCAName(), "-i", GetCACopyFileName()}, true, &env);
  if (!added.Started) throw ECertificateError("Could not run " + certutil);
  if (added.ExitCode != 0) return database + ": certutil ended with exit code " + std::to_string(added.ExitCode);
  return "";
}

// Makes an empty shared-format database with an empty password, as Chromium would at its first
// start. Returns the failure text, empty on success.
std::string CreateEmptyDatabase(const TFolder& folder) {
  std::string certutil = GetCertutilPath();
  std::vector<std::string> env = {kFixedPath};
  TProcessResult created = RunProcess({certutil, "-N", "-d", "sql:" + folder.Path(), "--empty-password"}, true, &env);
  if (!created.Started) throw ECertificateError("Could not run " + certutil);
  if (created.ExitCode != 0)
    return folder.Path() + ": certutil could not create a database (exit code " + std::to_string(created.ExitCode) + ")";
  return "";
}

// True when the folder holds no file of any database format, so that a new one harms nothing.
bool HoldsNoDatabase(const TFolder& folder) {
  for (const char* name : {"cert9.db", "key4.db", "cert8.db", "key3.db", "pkcs11.txt", "secmod.db"})
    if (folder.ModeOf(name) >= 0) return false;
  return true;
}

// The database in place: "sql:" for the shared format (safe while a browser has it open),
// "dbm:" for the old one (a bare folder would mean "sql:" to current NSS tools).
void InstallInPlace(const TFolder& folder, int format, std::vector<std::string>& failures) {
  std::string database = (format == kNSSFormatSQL ? "sql:" : "dbm:") + folder.Path();
  std::string failure = DeleteAndAddCA(database);
  if (!failure.empty()) failures.push_back(failure);
  if (std::optional<TOwner> owner = TOwner::OfRootRun()) folder.HandTo(*owner, true, true);
}

// An old-format profile is changed on a copy in a private working folder, then copied back;
// nothing in the profile is read or written through a link.
void InstallInCopy(const TFolder& profile, std::vector<std::string>& failures) {
  std::string pattern = GetTempDir() + "TMPXXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) throw ECertificateError(pattern + ": " + std::strerror(errno));
  std::string workPath = name.data();
  TFolder temp = TFolder::Open(GetTempDir(), "", false);
  std::string workName = workPath.substr(workPath.rfind('/') + 1);
  try {
    TFolder work = TFolder::Open(workPath, "", false);
    const char* files[] = {"cert8.db", "key3.db"};
    for (const char* file : files) work.WriteFile(file, profile.ReadFile(file), 0600);
    std::string failure = DeleteAndAddCA("dbm:" + workPath);
    if (!failure.empty()) {
      failures.push_back(profile.Path() + ": certutil failed on its copy (" + failure + ")");
    } else {
      std::optional<TOwner> owner = TOwner::OfRootRun();
      for (const char* file : files) {
        int mode = profile.ModeOf(file);
        profile.WriteFile(file, work.ReadFile(file), mode < 0 ? 0600 : (static_cast<unsigned>(mode) & 07777),
                          owner ? &*owner : nullptr);
      }
    }
  } catch (...) {
    temp.RemoveTree(workName);
    throw;
  }
  temp.RemoveTree(workName);
}

void InstallInProfile(const TFolder& profile, std::vector<std::string>& failures) {
  int format = FormatOf(profile);
  if (format == kNSSFormatSQL) {
    InstallInPlace(profile, format, failures);
  } else if (format == kNSSFormatLegacy) {
    try {
      InstallInCopy(profile, failures);
    } catch (const ECertificateError&) {
      throw;
    } catch (const std::exception& e) {
      failures.push_back(profile.Path() + ": " + e.what());
    }
  }
}

// Every "cert*.db" below the folder (all depths, links neither followed nor counted); each
// one found makes its folder a profile.
void SearchProfiles(const TFolder& folder, int depth, std::vector<std::string>& failures) {
  if (depth > kMaxSearchDepth) return;
  for (const std::string& name : folder.Names()) {
    int mode = folder.ModeOf(name);
    if (mode < 0) continue;
    if (S_ISREG(mode) && ::fnmatch(kProfileDBMask, name.c_str(), 0) == 0) {
      InstallInProfile(folder, failures);
    } else if (S_ISDIR(mode)) {
      if (std::optional<TFolder> sub = folder.TrySub(name)) SearchProfiles(*sub, depth + 1, failures);
    }
  }
}

std::string Join(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) joined += (joined.empty() ? "" : "\r\n") + text;
  return joined;
}

}  // namespace

void SetCertutilPath(const std::string& path) { gCertutilPath.Set(path); }
std::string GetCertutilPath() { return gCertutilPath.Get(); }

int GetNSSDBFormat(const std::string& folder) {
  std::optional<TFolder> opened = TFolder::TryOpen(folder, "");
  return opened ? FormatOf(*opened) : kNSSFormatNone;
}

std::string GetUserNSSDBDir() {
  std::string home = GetUserHomeDir();
  for (const char* relative : {kUserNSSDB, kUserNSSDBNew}) {
    struct stat st {};
    if (::lstat((home + "/" + relative).c_str(), &st) == 0) return home + "/" + relative;
  }
  return "";
}

std::vector<std::string> InstallCAInUserNSSDB() {
  std::vector<std::string> failures;
  std::string home = GetUserHomeDir();
  std::string path = GetUserNSSDBDir();
  std::optional<TFolder> folder;
  if (path.empty()) {
    // A user who has never started Chromium has no database: make the one it will open.
    path = home + "/" + kUserNSSDB;
    try {
      std::optional<TOwner> owner = TOwner::OfRootRun();
      bool hadParent = TFolder::TryOpen(home, kUserNSSDBParent).has_value();
      folder = TFolder::Open(home, kUserNSSDB, true, owner ? &*owner : nullptr);
      // Private to the user, as Chromium makes them.
      (void)::fchmod(folder->Fd(), 0700);
      if (!hadParent)
        if (std::optional<TFolder> parent = TFolder::TryOpen(home, kUserNSSDBParent)) (void)::fchmod(parent->Fd(), 0700);
    } catch (const std::exception& e) {
      failures.push_back(path + ": " + e.what());
      return failures;
    }
  } else {
    int error = 0;
    folder = TFolder::TryOpen(home, path.substr(home.size() + 1), &error);
    if (!folder) {
      failures.push_back(path + ": " + std::strerror(error));
      return failures;
    }
  }
  int format = FormatOf(*folder);
  if (format == kNSSFormatNone && HoldsNoDatabase(*folder)) {
    std::string failure = CreateEmptyDatabase(*folder);
    if (!failure.empty()) {
      failures.push_back(failure);
      return failures;
    }
    format = FormatOf(*folder);
  }
  if (format != kNSSFormatNone) InstallInPlace(*folder, format, failures);
  return failures;
}

std::vector<std::string> InstallCAInFirefoxProfiles() {
  std::vector<std::string> failures;
  std::optional<TFolder> firefox = TFolder::TryOpen(GetUserHomeDir(), kFirefoxFolder);
  if (!firefox) return failures;
  SearchProfiles(*firefox, 0, failures);
  return failures;
}

bool InstallCertificates(std::string* failure) {
  auto fail = [&](const std::string& text) {
    if (failure) *failure = text;
    return false;
  };
  if (!IsRootOrInstallerSession()) {
    TProcessResult run = RunElevated(GetAgentExecutable(), "-c");
    if (!run.Started) return fail("Could not start " + GetPkexecPath());
    if (run.ExitCode == kPkexecDismissed || run.ExitCode == kPkexecNotAuthorized)
      return fail("The administrator rights were refused.");
    if (run.ExitCode != 0)
      return fail("The certificate installation with administrator rights failed (exit code " +
                  std::to_string(run.ExitCode) + ").");
    return true;
  }
  std::shared_ptr<TCertStorage> storage = OpenVault();
  std::vector<std::string> failures = InstallCAInUserNSSDB();
  std::vector<std::string> more = InstallCAInFirefoxProfiles();
  failures.insert(failures.end(), more.begin(), more.end());
  if (!failures.empty()) return fail("The CA certificate could not be added to:\r\n" + Join(failures));
  return true;
}
