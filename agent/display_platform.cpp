#include "agent/display_platform.h"

#include "base/text.h"

namespace {

// The platform name of a ";" list's first entry, without its ":arguments", in lower case, as
// Qt reads it.
std::string FirstName(const std::string& list) {
  size_t end = list.find_first_of(";:");
  return AsciiLowerCase(list.substr(0, end));
}

// Whether an entry of the list names the platform.
bool Names(const std::string& list, const std::string& name) {
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(';', at);
    if (end == std::string::npos) end = list.size();
    if (FirstName(list.substr(at, end - at)) == name) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::string PlatformsToTry(const char* requested, bool wayland) {
  std::string list = requested && *requested ? requested : wayland ? "wayland;xcb" : "xcb";
  if (!Names(list, kOffscreenPlatform)) list += std::string(";") + kOffscreenPlatform;
  return list;
}

bool IsWithoutDesktop(const std::string& platform, const char* requested) {
  if (AsciiLowerCase(platform) != kOffscreenPlatform) return false;
  return !(requested && *requested && FirstName(requested) == kOffscreenPlatform);
}
