#pragma once
// Trust for the agent's CA in the browsers of the real user: the CA copy is imported with
// certutil into the user's shared NSS database and into every Firefox profile. Needs
// administrator rights; without them an elevated copy of the agent ("-c") does the work.
// Main thread. In a root run every path below the user's home is opened without following
// links, and files certutil creates there are handed to the user.
#include <string>
#include <vector>

// GetNSSDBFormat results.
inline constexpr int kNSSFormatLegacy = 0;  // "cert8.db" and "key3.db"
inline constexpr int kNSSFormatSQL = 1;     // "cert9.db" and "key4.db"
inline constexpr int kNSSFormatNone = 2;    // neither complete pair: left alone

inline constexpr const char* kCATrust = "C,,";

// 1, 0 or 2 as above; only regular files count (not folders, not links).
int GetNSSDBFormat(const std::string& folder);

// The user's shared database: "~/.pki/nssdb" when that folder exists, else
// "~/.local/share/pki/nssdb" when that one exists, else empty.
std::string GetUserNSSDBDir();

// Each returns the databases that could not be changed, as "database: reason" texts. When the
// user has no shared database (no folder, or a folder without any database file),
// InstallCAInUserNSSDB first makes the one Chromium opens: "~/.pki/nssdb", shared format, empty
// password, private to the user and owned by the user.
// Raises ECertificateError when certutil cannot be run at all.
std::vector<std::string> InstallCAInUserNSSDB();
std::vector<std::string> InstallCAInFirefoxProfiles();

// As administrator: opens (creating, repairing or renewing) the vault and installs the CA in
// the user's databases. Otherwise: runs the agent elevated with "-c" and waits for it.
// Returns false, with the text to show in *failure, when the elevation was refused or failed
// or a database could not be changed; raises the errors of the vault (ECertificateError).
bool InstallCertificates(std::string* failure = nullptr);

// certutil is run by this absolute path (tests point it elsewhere).
void SetCertutilPath(const std::string& path);
std::string GetCertutilPath();
