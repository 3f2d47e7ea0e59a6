/*
 * Reduces URLs and origins to site text, "host" or "host:port", and matches that text against the
 * allow and block list files. CheckSiteAccess first migrates the lists from their older names and
 * then looks the site up. Any error it meets leads to asking. AskSiteAccess puts the question
 * through Prompts(), and an answer to be remembered is appended to the chosen list file. Sites are
 * compared without letter case and without a trailing dot.
 */
#include "agent/site_permissions.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "base/errors.h"
#include "base/text.h"
#include "base/utilities.h"

namespace {

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsHostEnd(char c) { return c == ':' || c == '/' || c == '?' || c == '#'; }

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
// Only ASCII letters count, whatever the locale.
bool IsAsciiLetterOrDigit(char c) { return IsAsciiDigit(c) || (AsciiLower(c) >= 'a' && AsciiLower(c) <= 'z'); }

bool IsDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsAsciiDigit);
}

// A port text as a number; raises for anything else, and above 65535 (never wrapped into
// another site's port).
unsigned PortOf(const std::string& digits) {
  std::optional<uint16_t> number = ParseDecimal<uint16_t>(digits);
  if (!number) throw EVelmoraError("\"" + digits + "\" is not a valid port number");
  return *number;
}

std::string JoinSite(const std::string& host, unsigned port) {
  // Port 0 counts as no port, so "example.com:0" becomes "example.com".
  return port == 0 ? host : host + ":" + std::to_string(port);
}

bool IsSchemeText(const std::string& scheme) {
  // The first character must be a letter, and the rest may be letters, digits, "+", "-" or ".".
  if (scheme.empty() || IsAsciiDigit(scheme[0]) || !IsAsciiLetterOrDigit(scheme[0])) return false;
  return std::all_of(scheme.begin(), scheme.end(),
                     [](char c) { return IsAsciiLetterOrDigit(c) || c == '+' || c == '-' || c == '.'; });
}

// Letters, digits, "-", "." and "_" (and bytes of non-ASCII names); nothing that could start a
// user part, a path, a query or a fragment.
bool IsHostText(const std::string& host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return IsAsciiLetterOrDigit(c) || c == '-' || c == '.' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
  });
}

bool IsIPv6Text(const std::string& host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    char lower = AsciiLower(c);
    return IsAsciiDigit(c) || (lower >= 'a' && lower <= 'f') || c == ':' || c == '.';
  });
}

// "host." names the same host as "host": the dot is dropped before sites are compared.
std::string WithoutTrailingDot(std::string site) {
  size_t colon = site.rfind(':');
  // Drops one dot before a numeric port or at the end: "host.:443" becomes "host:443" and "host."
  // becomes "host". A second trailing dot is kept.
  if (colon != std::string::npos && colon > 0 && site[colon - 1] == '.' && IsDigits(site.substr(colon + 1)))
    site.erase(colon - 1, 1);
  else if (!site.empty() && site.back() == '.')
    site.pop_back();
  return site;
}

void CopyListOnce(const std::string& folder, const char* oldName, const char* newName) {
  std::string from = folder + oldName, to = folder + newName;
  // The new file is never overwritten: the copy is made only while the old list exists and the new
  // one does not.
  if (!FileExists(from) || FileExists(to)) return;
  try {
    std::ifstream in(from, std::ios::binary);
    if (!in) return;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read that failed partway leaves nothing written, so a partial list is never copied.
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
  // The scheme is optional here, unlike in OriginSiteTextOf.
  if (text.rfind("./", 0) == 0) text.erase(0, 2);
  size_t scheme = text.find("://");
  if (scheme != std::string::npos) text.erase(0, scheme + 3);
  size_t at = text.find('@');
  // "@" ends a user part only before the first "/", or anywhere when there is no "/". "user@host"
  // gives "host", while in "host/a@b" the "@" is left alone.
  if (at != std::string::npos && at < text.find('/')) text.erase(0, at + 1);

  std::string host;
  size_t rest;
  // A bracketed host is kept without its brackets, so "[::1]:8080" gives "::1:8080".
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
    // The port text runs up to "/", "?" or "#", so "host:80/x" gives port 80.
    port = PortOf(text.substr(rest + 1, end - rest - 1));
  }
  return JoinSite(host, port);
}

std::string LowerSiteTextOf(const std::string& url) { return AsciiLowerCase(SiteTextOf(url)); }

std::string OriginSiteTextOf(const std::string& origin) {
  std::string text = TrimSpaces(origin);
  if (EqualsIgnoreCase(text, "null")) return "";
  auto invalid = [&origin] { return EVelmoraError("\"" + origin + "\" is not a valid origin"); };
  size_t scheme = text.find("://");
  // An origin must have a scheme. Its letters are checked and then dropped, so http and https
  // origins of one host give the same site.
  if (scheme == std::string::npos || !IsSchemeText(text.substr(0, scheme))) throw invalid();
  std::string rest = text.substr(scheme + 3);
  std::string host, after;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) throw invalid();
    host = rest.substr(1, close - 1);
    if (!IsIPv6Text(host)) throw invalid();
    after = rest.substr(close + 1);
  } else {
    // The host runs up to the first ":", so anything else after it, such as "/x", stays in host
    // and fails IsHostText.
    size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (!IsHostText(host)) throw invalid();
    if (colon != std::string::npos) after = rest.substr(colon);
  }
  unsigned port = 0;
  if (!after.empty()) {
    // After "]" only ":port" may follow: "[::1]x" is rejected.
    if (after[0] != ':') throw invalid();
    port = PortOf(after.substr(1));
  }
  return JoinSite(host, port);
}

std::string LowerOriginSiteTextOf(const std::string& origin) { return AsciiLowerCase(OriginSiteTextOf(origin)); }

bool SiteListHolds(const std::vector<std::string>& list, const std::string& site) {
  // Both sides lose a trailing dot and are compared without letter case, so "Example.com." matches
  // "example.com".
  std::string wanted = WithoutTrailingDot(site);
  for (const auto& entry : list)
    if (EqualsIgnoreCase(WithoutTrailingDot(entry), wanted)) return true;
  return false;
}

void WriteSiteList(const std::string& path, const std::vector<std::string>& entries) {
  std::string text;
  // Each entry ends with a line feed, and an empty list writes an empty file.
  for (const auto& entry : entries) text += entry + "\n";
  WriteFileAtomically(path, text, 0644);
}

void AppendSiteToList(const std::string& path, const std::string& site) {
  // Reads the whole list, adds the site at the end and writes the list back. A site that is
  // already listed is added a second time.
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
  // Runs before every check, so old lists are taken over whenever they show up.
  MigrateSiteLists(folder);
  try {
    std::string site = LowerOriginSiteTextOf(origin);
    // A "null" origin gives no site, and so it is always asked about.
    if (site.empty()) return saAsk;
    std::string dir = WithSlash(folder);
    std::vector<std::string> allowed = LoadListFile(dir + kAllowListFileName);
    std::vector<std::string> blocked = LoadListFile(dir + kBlockListFileName);
    // The allow list is checked first, so a site on both lists is allowed.
    if (SiteListHolds(allowed, site)) return saAllow;
    if (SiteListHolds(blocked, site)) return saBlock;
  } catch (const std::exception&) {
    // Unreadable lists or an origin without a valid port: the person at the desk decides.
  }
  return saAsk;
}

void AskSiteAccess(const std::string& origin, const std::string& folder,
                   std::shared_ptr<TQuestionWithdrawal> withdrawal, std::function<void(bool allowed)> answered) {
  // Outside any try: an invalid origin raises here, before any form is built.
  std::string site = LowerOriginSiteTextOf(origin);
  Prompts().AskSiteAccessAsync(
      site, withdrawal,
      [site, folder = WithSlash(folder), withdrawal, answered = std::move(answered)](TSiteAnswer answer) {
        // Whoever answers a form whose page has gone decides nothing for that site.
        if (withdrawal && withdrawal->Withdrawn()) {
          answered(false);
          return;
        }
        // A "null" origin gives an empty site, which is never written to a list.
        if (answer.Remember && !site.empty()) {
          try {
            AppendSiteToList(folder + (answer.Allowed ? kAllowListFileName : kBlockListFileName), site);
          } catch (const std::exception& e) {
            // The failed write is shown, but the answer is still delivered below.
            Prompts().ShowMessage(kListsErrorCaption, std::string(kListsWriteError) + e.what(), TMsgDlgType::mtError);
          }
        }
        answered(answer.Allowed);
      });
}
