#pragma once
// TCommandLine: the agent's options. An option is "-" and its letter or "--" and its long
// name, compared case-sensitively; a value option is "--name=value", the last one counting,
// and "--name" alone gives an empty value.
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kOptionReinstall = "reinstall-certificates";
inline constexpr const char* kOptionQuiet = "quiet";
inline constexpr const char* kOptionVersion = "version";
inline constexpr const char* kOptionDebug = "debug";
inline constexpr const char* kOptionVerbose = "verbose";

class TCommandLine {
 public:
  TCommandLine() = default;
  // The arguments after the program name.
  explicit TCommandLine(std::vector<std::string> arguments) : FArguments(std::move(arguments)) {}
  TCommandLine(int argc, char** argv);

  bool HasOption(char letter, const std::string& name) const;
  bool HasOption(const std::string& name) const;
  // The value of the last "--name=value" or "--name"; nothing when the option is absent.
  std::optional<std::string> GetOptionValue(const std::string& name) const;

 private:
  std::vector<std::string> FArguments;
};
