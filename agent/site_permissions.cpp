#include "agent/site_permissions.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "base/errors.h"
#include "base/utilities.h"

namespace {

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsHostEnd(char c) { return c == ':' || c == '/' || c == '?' || c == '#'; }

void CopyListOnce(const std::string& folder, const char* oldName, const char* newName) {
  std::string from = folder + oldName, to = folder + newName;
  if (!FileExists(from) || FileExists(to)) return;
  try {
    std::ifstream in(from, std::ios::binary);
    if (!in) return;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return;
    WriteFileAtomically(to, content, 0644);
  } catch (const std::exception&) {
    // The old list is still there; the next check tries again.
  }
}

std::string WithSlash(const std::string& folder) {
  return (folder.empty() || folder.back() == '/') ? folder : folder + "/";
}

}  // namespace

std::string SiteTextOf(const std::string& url) {
  std::string text = TrimSpaces(url);
  // Sandboxed frames and local files send the origin "null": no site.
  if (EqualsIgnoreCase(text, "null")) return "";
  if (text.rfind("./", 0) == 0) text.erase(0, 2);
  size_t scheme = text.find("://");
  if (scheme != std::string::npos) text.erase(0, scheme + 3);
  size_t at = text.find('@');
  if (at != std::string::npos && at < text.find('/')) text.erase(0, at + 1);

  std::string host;
  size_t rest;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) throw EVelmoraError("Invalid host in \"" + url + "\": missing \"]\"");
    host = text.substr(1, close - 1);
    rest = close + 1;
  } else {
    rest = 0;
    while (rest < text.size() && !IsHostEnd(text[rest])) ++rest;
    host = text.substr(0, rest);
  }

  unsigned port = 0;
  if (rest < text.size() && text[rest] == ':') {
    size_t end = rest + 1;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#') ++end;
    std::string digits = text.substr(rest + 1, end - rest - 1);
    std::optional<uint16_t> number = ParseDecimal<uint16_t>(digits);
    // A port above 65535 is refused rather than wrapped into another site's port.
    if (!number) throw EVelmoraError("\"" + digits + "\" is not a valid port number");
    port = *number;
  }
  return port == 0 ? host : host + ":" + std::to_string(port);
}

std::string LowerSiteTextOf(const std::string& url) { return AsciiLowerCase(SiteTextOf(url)); }

bool SiteListHolds(const std::vector<std::string>& list, const std::string& site) {
  for (const auto& entry : list)
    if (EqualsIgnoreCase(entry, site)) return true;
  return false;
}

void WriteSiteList(const std::string& path, const std::vector<std::string>& entries) {
  std::string text;
  for (const auto& entry : entries) text += entry + "\n";
  WriteFileAtomically(path, text, 0644);
}

void AppendSiteToList(const std::string& path, const std::string& site) {
  std::vector<std::string> entries = LoadListFile(path);
  entries.push_back(site);
  WriteSiteList(path, entries);
}

void MigrateSiteLists(const std::string& folder) {
  std::string dir = WithSlash(folder);
  CopyListOnce(dir, kOldAllowListFileName, kAllowListFileName);
  CopyListOnce(dir, kOldBlockListFileName, kBlockListFileName);
  for (const char* name : {kAllowListFileName, kBlockListFileName}) {
    try {
      if (!FileExists(dir + name)) LoadListFile(dir + name);  // creates it empty
    } catch (const std::exception&) {
      // Reported by the check that reads it.
    }
  }
}

TSiteAccess CheckSiteAccess(const std::string& origin, const std::string& folder) {
  MigrateSiteLists(folder);
  try {
    std::string site = LowerSiteTextOf(origin);
    if (site.empty()) return saAsk;
    std::string dir = WithSlash(folder);
    std::vector<std::string> allowed = LoadListFile(dir + kAllowListFileName);
    std::vector<std::string> blocked = LoadListFile(dir + kBlockListFileName);
    if (SiteListHolds(allowed, site)) return saAllow;
    if (SiteListHolds(blocked, site)) return saBlock;
  } catch (const std::exception&) {
    // Unreadable lists or an origin without a valid port: the person at the desk decides.
  }
  return saAsk;
}

bool AskSiteAccess(const std::string& origin, const std::string& folder, TQuestionWithdrawal* withdrawal) {
  std::string site = LowerSiteTextOf(origin);
  if (withdrawal && withdrawal->Withdrawn()) return false;
  TSiteAnswer answer = Prompts().AskSiteAccess(site, withdrawal);
  // Whoever answers a form whose page has gone decides nothing for that site.
  if (withdrawal && withdrawal->Withdrawn()) return false;
  if (answer.Remember && !site.empty()) {
    try {
      AppendSiteToList(WithSlash(folder) + (answer.Allowed ? kAllowListFileName : kBlockListFileName), site);
    } catch (const std::exception& e) {
      Prompts().ShowMessage(kListsErrorCaption, std::string(kListsWriteError) + e.what(), TMsgDlgType::mtError);
    }
  }
  return answer.Allowed;
}
