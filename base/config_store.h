#pragma once
// The settings store: one XML file "vlmr.config" per user, each setting an attribute of the
// root element CONFIG. Read once when opened; every change is saved at once (temporary file
// renamed into place). Used from the main thread only; the daemon reads the file itself.
#include <memory>
#include <string>
#include <vector>

class TConfigStore {
 public:
  // Reads fileName when it exists (raises EConfigError when it cannot be read or parsed);
  // a missing file gives an empty CONFIG document that is written on the first change.
  explicit TConfigStore(std::string fileName);
  ~TConfigStore();

  std::string GetString(const std::string& key, const std::string& defaultValue) const;
  int GetInt(const std::string& key, int defaultValue) const;
  bool GetBool(const std::string& key, bool defaultValue) const;
  bool Has(const std::string& key) const;
  // Raise EConfigError when the file cannot be written; the new value is kept in memory and
  // saved by the next successful write.
  void SetString(const std::string& key, const std::string& value);
  void SetBool(const std::string& key, bool value);
  void Delete(const std::string& key);
  const std::string& FileName() const { return FFileName; }

 private:
  void Save();
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
  std::string FFileName;
  bool FModified = false;
};

// The settings folder of the real user: GetUserHomeDir() + "/.zentrovar/vlmr/".
std::string GetConfigDir();
inline constexpr const char* kConfigFileName = "vlmr.config";
inline constexpr const char* kConfigPort = "Port";
inline constexpr const char* kConfigAutoRestart = "AutoRestart";
inline constexpr const char* kConfigVaultFileName = "VaultFileName";
inline constexpr const char* kConfigVaultPassword = "VaultPassword";
inline constexpr int kDefaultPort = 24443;

// The settings that the command line may set.
const std::vector<std::string>& CommandLineConfigKeys();

// The agent's one settings object. OpenConfig creates it (the folder with its parents too);
// the free functions below use it and must not be called before.
void OpenConfig();
// Opens a settings object on an explicit folder (tests, the daemon's own rules).
void OpenConfigAt(const std::string& folder);
TConfigStore& Config();
std::string GetConfigString(const std::string& key, const std::string& defaultValue);
int GetConfigInt(const std::string& key, int defaultValue);
bool GetConfigBool(const std::string& key, bool defaultValue);
void SetConfigString(const std::string& key, const std::string& value);
void SetConfigBool(const std::string& key, bool value);
void DeleteConfigValue(const std::string& key);
