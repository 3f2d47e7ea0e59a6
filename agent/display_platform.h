#pragma once
// Which Qt platforms the agent tries, in order. Without a display that answers, Qt would end
// the process; the offscreen platform is always the last choice, and an agent that lands on it
// when no one asked for it has no desktop: its boxes are written to the log instead of shown.
#include <string>

inline constexpr const char* kOffscreenPlatform = "offscreen";

// requested: QT_QPA_PLATFORM (nullptr or empty: not set); wayland: WAYLAND_DISPLAY is set.
// The result is a list for Qt's "-platform" argument, entries separated by ";".
std::string PlatformsToTry(const char* requested, bool wayland);
// Whether the platform Qt settled on means that there is no desktop to show anything on:
// offscreen, when it was not the first choice of requested.
bool IsWithoutDesktop(const std::string& platform, const char* requested);
