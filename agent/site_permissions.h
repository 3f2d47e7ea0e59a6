#pragma once
// Site permissions: which web sites may connect. A page's origin is reduced to a site text
// (host, and ":port" when the origin names a port); "allow_list" and "block_list" in the
// settings folder hold remembered site texts, one a line, compared without regard to case.
// The origin "null" (sandboxed frames, local files) has an empty site text: it is asked about
// every time and never stored, since one stored empty entry would admit every such page.
//
// Main thread only (the lists are plain files read again at every check). The folder argument
// defaults to the settings folder; tests name their own.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/config_store.h"
#include "dispatch/prompts.h"

inline constexpr const char* kAllowListFileName = "allow_list";
inline constexpr const char* kBlockListFileName = "block_list";
inline constexpr const char* kOldAllowListFileName = "white_list";
inline constexpr const char* kOldBlockListFileName = "black_list";

inline constexpr const char* kListsErrorCaption = "Velmora - Error";
inline constexpr const char* kListsWriteError = "Cannot write to Allow/Block Lists: ";

enum TSiteAccess : int { saAsk = 0, saAllow = 1, saBlock = 2 };

// The site text of a URL or origin, letter case kept. Raises EVelmoraError when the port is
// not a number from 0 to 65535 or a bracketed host is not closed.
std::string SiteTextOf(const std::string& url);
// The same with the letters A-Z lowered.
std::string LowerSiteTextOf(const std::string& url);
// The site text of a page's "Origin": scheme "://" host [":" port] and nothing more, as browsers
// send it; a trailing dot of the host is dropped, "null" gives the empty text. Anything else (a
// path, query, fragment or user part, a bad port) is no valid site: raises EVelmoraError.
std::string OriginSiteTextOf(const std::string& origin);
// The same with the letters A-Z lowered: the form used for checks and in the ask form.
std::string LowerOriginSiteTextOf(const std::string& origin);

// True when an entry equals the site text without regard to letter case, a trailing dot of
// either host aside.
bool SiteListHolds(const std::vector<std::string>& list, const std::string& site);
// Replaces the list file with the entries, each followed by LF.
void WriteSiteList(const std::string& path, const std::vector<std::string>& entries);
// Creates the file when missing, then appends the site as its last entry.
void AppendSiteToList(const std::string& path, const std::string& site);

// Takes over "white_list" and "black_list" once and creates missing lists empty. Never raises.
void MigrateSiteLists(const std::string& folder = GetConfigDir());
// saAllow, saBlock or saAsk; every failure (an origin that is no valid site included), and an
// empty site text, gives saAsk. Never raises.
TSiteAccess CheckSiteAccess(const std::string& origin, const std::string& folder = GetConfigDir());
// Asks the person at the desk through the prompt seam (the ask form) without waiting: answered
// gets the decision once, later, on the main thread, after a remembered answer has been stored.
// Raises, before asking, when the origin is no valid site; a failed write is shown in a box and
// the answer is kept. A question withdrawn (before or while it is open) refuses and stores
// nothing. withdrawal may be null.
void AskSiteAccess(const std::string& origin, const std::string& folder,
                   std::shared_ptr<TQuestionWithdrawal> withdrawal, std::function<void(bool allowed)> answered);
