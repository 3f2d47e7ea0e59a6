#include <gtest/gtest.h>

#include "agent/command_line.h"
#include "agent/font_families.h"
#include "agent/instance_lock.h"
#include "tests/support/test_doubles.h"

namespace {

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
    EXPECT_EQ(line.HasOption('c', kOptionReinstall), c.Reinstall);
    EXPECT_EQ(line.HasOption('q', kOptionQuiet), c.Quiet);
    EXPECT_EQ(line.HasOption(kOptionVerbose), c.Verbose);
    EXPECT_EQ(line.GetOptionValue("Port"), c.Port);
  }
}

TEST(InstanceLockTest, OneHolderAtATime) {
  TScratchDir dir;
  std::string path = dir.File("sub/folder/vlmr4.lock");
  std::unique_ptr<TInstanceLock> first, second;
  ASSERT_EQ(TInstanceLock::Acquire(path, first), TInstanceLock::TResult::lrAcquired);  // makes the folders
  EXPECT_EQ(TInstanceLock::Acquire(path, second), TInstanceLock::TResult::lrHeldByOther);
  EXPECT_EQ(second, nullptr);
  first.reset();
  EXPECT_EQ(TInstanceLock::Acquire(path, second), TInstanceLock::TResult::lrAcquired);
  std::unique_ptr<TInstanceLock> none;
  EXPECT_EQ(TInstanceLock::Acquire(dir.File("sub"), none), TInstanceLock::TResult::lrFailed);  // a folder
}

// Qt lists a family once per foundry when several supply it.
TEST(FontFamiliesTest, EachFamilyOnceByItsPlainName) {
  EXPECT_EQ(PlainFontFamilies({"DejaVu Sans", "Nimbus Sans [UKWN]", "Nimbus Sans [URW ]", "Nimbus Sans [urw]",
                               "Nimbus Sans Narrow", "Odd [Name", "[x]", "Z003"}),
            (std::vector<std::string>{"DejaVu Sans", "Nimbus Sans", "Nimbus Sans Narrow", "Odd [Name", "[x]", "Z003"}));
  EXPECT_EQ(PlainFontFamilies({"Serif", "Serif [a]"}), std::vector<std::string>{"Serif"});
  EXPECT_TRUE(PlainFontFamilies({}).empty());
}

}  // namespace
