/*
 * Answers option queries by rescanning the stored arguments each time: a letter matches only an
 * exact two-character "-x", else the long name is looked up as "--name" or "--name=value".
 */
#include "agent/command_line.h"

TCommandLine::TCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) FArguments.emplace_back(argv[i]);
}

bool TCommandLine::HasOption(char letter, const std::string& name) const {
  for (const auto& argument : FArguments)
    if (argument.size() == 2 && argument[0] == '-' && argument[1] == letter) return true;
  return HasOption(name);
}

bool TCommandLine::HasOption(const std::string& name) const { return GetOptionValue(name).has_value(); }

std::optional<std::string> TCommandLine::GetOptionValue(const std::string& name) const {
  std::optional<std::string> value;
  std::string bare = "--" + name;
  for (const auto& argument : FArguments) {
    // Later matches overwrite earlier ones, so "--name=a --name=b" gives "b".
    if (argument == bare)
      value = std::string();
    else if (argument.rfind(bare + "=", 0) == 0)
      value = argument.substr(bare.size() + 1);
  }
  return value;
}
