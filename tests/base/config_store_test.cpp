/*
 * Tests the agent's XML config store against a scratch HOME. The global functions (OpenConfig,
 * SetConfig*, GetConfig*) work on $HOME/.zentrovar/vlmr/vlmr.config, while TConfigStore reads and
 * writes a file at any given path. The tests cover when the file is created and with which mode,
 * how typed reads treat odd values, that unchanged values write nothing, that malformed files
 * throw EConfigError, and that a failed write keeps the value so a later write saves it.
 */
#include "base/config_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "tests/support/test_doubles.h"

namespace {

class ConfigStore : public ::testing::Test {
 protected:
  TScratchDir Dir;
  // Declared after Dir, whose path it reads, so Dir is constructed first.
  TEnvScope Home{"HOME", Dir.Path()};
  TEnvScope User{"USER", "tester"};
  std::string File() const { return Dir.Path() + "/.zentrovar/vlmr/vlmr.config"; }
};

TEST_F(ConfigStore, OpenCreatesFolderButNoFileUntilFirstChange) {
  OpenConfig();
  EXPECT_TRUE(std::filesystem::is_directory(Dir.Path() + "/.zentrovar/vlmr"));
  EXPECT_FALSE(std::filesystem::exists(File()));
  // With no file yet, the default port is returned.
  EXPECT_EQ(GetConfigInt(kConfigPort, kDefaultPort), 24443);
  SetConfigBool(kConfigAutoRestart, false);
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it may hold the vault password
  TConfigStore reread(File());
  // A bool is stored as the text "False" or "True".
  EXPECT_EQ(reread.GetString(kConfigAutoRestart, ""), "False");
  EXPECT_FALSE(reread.GetBool(kConfigAutoRestart, true));
  EXPECT_NE(ReadWholeFile(File()).find("<CONFIG"), std::string::npos);
}

TEST_F(ConfigStore, TypedReads) {
  std::filesystem::create_directories(Dir.Path() + "/.zentrovar/vlmr");
  WriteWholeFile(File(),
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<OTHER a=\"true\" b=\"TRUE\" c=\"True\" d=\"yes\" "
                 "e=\"1\" f=\"fAlSe\" p=\"8443\" q=\"abc\" r=\"\" s=\"-5\" t=\"99999999999\"/>\n");
  TConfigStore c(File());  // a root of another name is read as it stands
  for (const char* k : {"a", "b", "c"}) EXPECT_TRUE(c.GetBool(k, false)) << k;
  // "yes" and "1" count as neither true nor false, so the caller's default comes back; "fAlSe"
  // reads false whatever its case.
  EXPECT_TRUE(c.GetBool("d", true));
  EXPECT_FALSE(c.GetBool("d", false));
  EXPECT_FALSE(c.GetBool("e", false));
  EXPECT_FALSE(c.GetBool("f", true));
  EXPECT_TRUE(c.GetBool("missing", true));
  EXPECT_EQ(c.GetInt("p", 1), 8443);
  // A non-number, an empty value and 99999999999, which exceeds int, all give the default; "-5"
  // parses.
  EXPECT_EQ(c.GetInt("q", 1), 1);
  EXPECT_EQ(c.GetInt("r", 1), 1);
  EXPECT_EQ(c.GetInt("s", 1), -5);
  EXPECT_EQ(c.GetInt("t", 1), 1);
  // A key that is present with an empty value gives "", not the default.
  EXPECT_EQ(c.GetString("r", "x"), "");
  EXPECT_EQ(c.GetString("missing", "x"), "x");
}

TEST_F(ConfigStore, UnchangedValuesWriteNothing) {
  std::filesystem::create_directories(Dir.Path() + "/.zentrovar/vlmr");
  TConfigStore c(File());
  c.SetString("Port", "8443");
  auto first = std::filesystem::last_write_time(File());
  // With the file removed, any later write would recreate it, so whether it exists shows whether a
  // write happened.
  std::filesystem::remove(File());
  c.SetString("Port", "8443");  // the same value: no write
  c.Delete("Absent");           // nothing to delete: no write
  EXPECT_FALSE(std::filesystem::exists(File()));
  c.Delete("Port");
  EXPECT_TRUE(std::filesystem::exists(File()));
  EXPECT_FALSE(TConfigStore(File()).Has("Port"));
  (void)first;
}

TEST_F(ConfigStore, BadFilesRaise) {
  std::filesystem::create_directories(Dir.Path() + "/.zentrovar/vlmr");
  // The first case is an unclosed tag and the second an empty file; both throw from the
  // constructor.
  WriteWholeFile(File(), "<CONFIG Port=\"1\"");
  EXPECT_THROW(TConfigStore c(File()), EConfigError);
  WriteWholeFile(File(), "");
  EXPECT_THROW(TConfigStore c(File()), EConfigError);
}

TEST_F(ConfigStore, WriteFailureKeepsValueForNextWrite) {
  // Root ignores folder permissions, so a folder in the file's place forces the failure.
  std::string folder = Dir.Path() + "/ro";
  std::filesystem::create_directories(folder);
  TConfigStore c(folder + "/vlmr.config");
  std::filesystem::create_directory(folder + "/vlmr.config");  // rename over a folder fails
  EXPECT_THROW(c.SetString("Port", "1"), EConfigError);
  // The throw leaves the new value in memory.
  EXPECT_EQ(c.GetString("Port", ""), "1");
  std::filesystem::remove(folder + "/vlmr.config");
  c.SetBool("AutoRestart", true);  // saves both
  TConfigStore reread(folder + "/vlmr.config");
  EXPECT_EQ(reread.GetString("Port", ""), "1");
  EXPECT_EQ(reread.GetString("AutoRestart", ""), "True");
}

TEST_F(ConfigStore, ExistingModeIsKept) {
  OpenConfig();
  SetConfigString("Port", "1");
  ::chmod(File().c_str(), 0644);
  SetConfigString("Port", "2");
  struct stat st {};
  ::stat(File().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(CommandLineConfigKeys(), std::vector<std::string>{"Port"});
}

}  // namespace
