/*
 * Implements the settings store over a pugixml document whose root element holds every setting as
 * an attribute. The constructor either parses the existing file or starts a fresh CONFIG root;
 * getters read attributes and fall back to the caller's default on absence or bad text. Each
 * setter marks the document modified and calls Save at once, which writes the whole document
 * atomically and clears the mark only on success. A single global store, made by OpenConfigAt and
 * reached through Config, backs the free functions.
 */
#include "base/config_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>

#include "base/errors.h"
#include "base/utilities.h"

namespace {
const char* const kRootElement = "CONFIG";
// The one store behind Config(); replaced whole by each OpenConfigAt, so a reference taken earlier
// dangles after a reopen.
std::unique_ptr<TConfigStore> gConfig;

}  // namespace

struct TConfigStore::TImpl {
  pugi::xml_document Doc;
  pugi::xml_node Root() { return Doc.document_element(); }
  pugi::xml_attribute Find(const std::string& key) const { return Doc.document_element().attribute(key.c_str()); }
};

TConfigStore::TConfigStore(std::string fileName) : FImpl(std::make_unique<TImpl>()), FFileName(std::move(fileName)) {
  struct stat st {};
  // Existence alone decides the path: an existing but unreadable or malformed file raises rather
  // than starting over empty.
  if (::stat(FFileName.c_str(), &st) == 0) {
    std::ifstream in(FFileName, std::ios::binary);
    if (!in) throw EConfigError("Unable to open file \"" + FFileName + "\": " + std::strerror(errno));
    std::stringstream content;
    content << in.rdbuf();
    pugi::xml_parse_result parsed = FImpl->Doc.load_string(content.str().c_str());
    if (!parsed) throw EConfigError(FFileName + ": " + parsed.description());
    // A root element of another name is accepted as it stands.
    if (!FImpl->Doc.document_element()) throw EConfigError(FFileName + ": No root element");
  } else {
    // Nothing is written yet; FModified stays false until the first change.
    FImpl->Doc.append_child(kRootElement);
  }
}

TConfigStore::~TConfigStore() = default;

bool TConfigStore::Has(const std::string& key) const { return static_cast<bool>(FImpl->Find(key)); }

std::string TConfigStore::GetString(const std::string& key, const std::string& defaultValue) const {
  auto a = FImpl->Find(key);
  return a ? std::string(a.value()) : defaultValue;
}

// Only an optional sign followed by decimal digits is accepted; anything else, including an empty
// text or a sign alone, gives the default.
int TConfigStore::GetInt(const std::string& key, int defaultValue) const {
  auto a = FImpl->Find(key);
  if (!a) return defaultValue;
  std::string text = a.value();
  if (text.empty()) return defaultValue;
  size_t i = 0;
  if (text[0] == '-' || text[0] == '+') i = 1;
  if (i == text.size()) return defaultValue;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return defaultValue;
    value = value * 10 + (text[i] - '0');
    // Stops as soon as the magnitude passes 2^31, so a long digit string cannot overflow the long
    // long. "-2147483648" survives the loop at exactly 2147483648 and is negated into range;
    // "2147483648" survives it too but fails the range check below.
    if (value > 2147483648LL) return defaultValue;
  }
  if (text[0] == '-') value = -value;
  if (value > 2147483647LL || value < -2147483648LL) return defaultValue;
  return static_cast<int>(value);
}

bool TConfigStore::GetBool(const std::string& key, bool defaultValue) const {
  auto a = FImpl->Find(key);
  if (!a) return defaultValue;
  std::string text = a.value();
  // Case is ignored, so "true", "True" and "TRUE" all count; any other text gives the default.
  if (EqualsIgnoreCase(text, "TRUE")) return true;
  if (EqualsIgnoreCase(text, "FALSE")) return false;
  return defaultValue;
}

void TConfigStore::SetString(const std::string& key, const std::string& value) {
  auto a = FImpl->Find(key);
  if (!a) {
    FImpl->Root().append_attribute(key.c_str()).set_value(value.c_str());
    FModified = true;
  } else if (value != a.value()) {
    a.set_value(value.c_str());
    FModified = true;
  }
  // Save is called even when nothing changed and returns at once; if an earlier write failed,
  // FModified is still set, so this call retries it.
  Save();
}

void TConfigStore::SetBool(const std::string& key, bool value) { SetString(key, value ? "True" : "False"); }

void TConfigStore::Delete(const std::string& key) {
  auto a = FImpl->Find(key);
  if (a) {
    FImpl->Root().remove_attribute(a);
    FModified = true;
  }
  Save();
}

void TConfigStore::Save() {
  if (!FModified) return;
  std::ostringstream text;
  FImpl->Doc.save(text, "  ", pugi::format_default, pugi::encoding_utf8);
  try {
    // A new file gets 0600: it may hold the vault password.
    WriteFileAtomically(FFileName, text.str(), 0600);
  } catch (const EVelmoraError& e) {
    throw EConfigError(e.what());
  }
  // Cleared only after a successful write; on failure the change stays pending for the next Save.
  FModified = false;
}

std::string GetConfigDir() { return GetUserHomeDir() + "/.zentrovar/vlmr/"; }

const std::vector<std::string>& CommandLineConfigKeys() {
  static const std::vector<std::string> keys = {kConfigPort};
  return keys;
}

void OpenConfigAt(const std::string& folder) {
  std::error_code ignored;  // a folder that cannot be made shows up at the first write
  std::filesystem::create_directories(folder, ignored);
  std::string dir = folder;
  // Adds the separator when missing, so "/tmp/cfg" opens "/tmp/cfg/vlmr.config".
  if (!dir.empty() && dir.back() != '/') dir += '/';
  gConfig = std::make_unique<TConfigStore>(dir + kConfigFileName);
}

void OpenConfig() { OpenConfigAt(GetConfigDir()); }

TConfigStore& Config() {
  // Raises instead of creating the store lazily, so a missed OpenConfig shows up at once.
  if (!gConfig) throw EConfigError("Settings used before OpenConfig");
  return *gConfig;
}

std::string GetConfigString(const std::string& key, const std::string& d) { return Config().GetString(key, d); }
int GetConfigInt(const std::string& key, int d) { return Config().GetInt(key, d); }
bool GetConfigBool(const std::string& key, bool d) { return Config().GetBool(key, d); }
void SetConfigString(const std::string& key, const std::string& v) { Config().SetString(key, v); }
void SetConfigBool(const std::string& key, bool v) { Config().SetBool(key, v); }
void DeleteConfigValue(const std::string& key) { Config().Delete(key); }
