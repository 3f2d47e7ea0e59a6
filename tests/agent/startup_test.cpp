/*
 * Table tests for the agent's startup helpers: the list of Qt platforms to try and whether ending
 * up on offscreen means there is no desktop, command-line option parsing, the single-instance lock
 * file, and collapsing font families that several foundries supply. Each test feeds a function a
 * table of inputs and compares the results with fixed expectations.
 */
#include <gtest/gtest.h>

#include "agent/command_line.h"
#include "agent/display_platform.h"
#include "agent/font_families.h"
#include "agent/instance_lock.h"
#include "tests/support/test_doubles.h"

namespace {

TEST(DisplayPlatformTest, OffscreenComesLastAndMeansNoDesktopOnlyWhenNotAskedFor) {
  struct TCase {
    const char* Requested;  // QT_QPA_PLATFORM; nullptr: not set
    bool Wayland;
    const char* Platforms;
  };
  // An empty request counts as unset. A Wayland session puts wayland first only when nothing was
  // requested. Offscreen is appended as a fallback unless an entry, in any case and before any ":"
  // options, already names it; "offscreenx" does not.
  const TCase tries[] = {
      {nullptr, false, "xcb;offscreen"},
      {"", false, "xcb;offscreen"},
      {nullptr, true, "wayland;xcb;offscreen"},
      {"xcb", true, "xcb;offscreen"},
      {"offscreen", false, "offscreen"},
      {"wayland;OFFSCREEN", false, "wayland;OFFSCREEN"},
      {"offscreen:fontengine=freetype", false, "offscreen:fontengine=freetype"},
      {"vnc:size=800x600", false, "vnc:size=800x600;offscreen"},
      {"offscreenx", false, "offscreenx;offscreen"},
  };
  for (const auto& c : tries)
    EXPECT_EQ(PlatformsToTry(c.Requested, c.Wayland), c.Platforms) << (c.Requested ? c.Requested : "(not set)");

  struct TLanded {
    const char* Platform;
    const char* Requested;
    bool WithoutDesktop;
  };
  // Landing on offscreen means no desktop unless the request itself starts with offscreen, in any
  // case; "wayland;offscreen" still counts as no desktop.
  const TLanded landed[] = {
      {"offscreen", nullptr, true},        {"offscreen", "", true},
      {"offscreen", "xcb", true},          {"offscreen", "offscreen", false},
      {"offscreen", "Offscreen:x=1", false}, {"offscreen", "wayland;offscreen", true},
      {"xcb", nullptr, false},             {"wayland", "wayland;xcb", false},
  };
  for (const auto& c : landed)
    EXPECT_EQ(IsWithoutDesktop(c.Platform, c.Requested), c.WithoutDesktop)
        << c.Platform << " for " << (c.Requested ? c.Requested : "(not set)");
}

TEST(CommandLineTest, Options) {
  struct {
    std::vector<std::string> Args;
    bool Reinstall, Quiet, Verbose;
    std::optional<std::string> Port;
  } cases[] = {
      {{}, false, false, false, std::nullopt},
      {{"-c"}, true, false, false, std::nullopt},
      {{"--reinstall-certificates"}, true, false, false, std::nullopt},
      {{"-C", "--Quiet", "--VERBOSE"}, false, false, false, std::nullopt},  // names are case-sensitive
      {{"-q", "--verbose"}, false, true, true, std::nullopt},
      {{"--quiet"}, false, true, false, std::nullopt},
      {{"--Port=8443"}, false, false, false, "8443"},
      {{"--Port=1", "--Port=2"}, false, false, false, "2"},  // the last one counts
      {{"--Port"}, false, false, false, ""},
      {{"--Port="}, false, false, false, ""},
      {{"--port=8443", "-Port=1", "--Portx=3"}, false, false, false, std::nullopt},
      {{"--Port=a=b"}, false, false, false, "a=b"},
      {{"-cq"}, false, false, false, std::nullopt},  // letters are not combined
  };
  for (const auto& c : cases) {
    TCommandLine line(c.Args);
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    // An option matches only by its exact short letter or exact long name; verbose has no letter.
    EXPECT_EQ(line.HasOption('c', kOptionReinstall), c.Reinstall);
    EXPECT_EQ(line.HasOption('q', kOptionQuiet), c.Quiet);
    EXPECT_EQ(line.HasOption(kOptionVerbose), c.Verbose);
    // An absent --Port gives nullopt, a bare one an empty string, and the value is everything
    // after the first "=".
    EXPECT_EQ(line.GetOptionValue("Port"), c.Port);
  }
}

TEST(InstanceLockTest, OneHolderAtATime) {
  TScratchDir dir;
  std::string path = dir.File("sub/folder/vlmr4.lock");
  std::unique_ptr<TInstanceLock> first, second;
  // Missing parent folders are created on the first acquisition.
  ASSERT_EQ(TInstanceLock::Acquire(path, first), TInstanceLock::TResult::lrAcquired);  // makes the folders
  // A refused acquisition leaves the out pointer null.
  EXPECT_EQ(TInstanceLock::Acquire(path, second), TInstanceLock::TResult::lrHeldByOther);
  EXPECT_EQ(second, nullptr);
  // Destroying the holder frees the lock for the next caller.
  first.reset();
  EXPECT_EQ(TInstanceLock::Acquire(path, second), TInstanceLock::TResult::lrAcquired);
  std::unique_ptr<TInstanceLock> none;
  EXPECT_EQ(TInstanceLock::Acquire(dir.File("sub"), none), TInstanceLock::TResult::lrFailed);  // a folder
}

// Qt lists a family once per foundry when several supply it.
TEST(FontFamiliesTest, EachFamilyOnceByItsPlainName) {
  // A trailing bracketed foundry suffix is dropped, and each family keeps the place of its first
  // occurrence; names without a closing bracket, or made only of brackets, stay as they are.
  EXPECT_EQ(PlainFontFamilies({"DejaVu Sans", "Nimbus Sans [UKWN]", "Nimbus Sans [URW ]", "Nimbus Sans [urw]",
                               "Nimbus Sans Narrow", "Odd [Name", "[x]", "Z003"}),
            (std::vector<std::string>{"DejaVu Sans", "Nimbus Sans", "Nimbus Sans Narrow", "Odd [Name", "[x]", "Z003"}));
  EXPECT_EQ(PlainFontFamilies({"Serif", "Serif [a]"}), std::vector<std::string>{"Serif"});
  EXPECT_TRUE(PlainFontFamilies({}).empty());
}

}  // namespace
