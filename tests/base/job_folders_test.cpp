// Removal of job folders: a tree of any depth goes whole without following links. The run's
// private folder: its entries are made there whatever the temporary folder holds, and the folder
// a run left behind (a crash, a kill) goes at the next start, while those of live runs, other
// users' entries, other names and links stay.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/descriptor.h"
#include "base/folder.h"
#include "base/job_folders.h"
#include "tests/support/test_doubles.h"

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void MakeFolder(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path; }

TEST(RemoveTree, ReachesAnyDepthAndFollowsNoLink) {
  TScratchDir temp, outside;
  WriteWholeFile(outside.File("kept"), "outside");
  TFolder root = TFolder::Open(temp.Path(), "", false);
  // 300 levels of 200-character names: far past PATH_MAX and past any fixed depth.
  ASSERT_EQ(::mkdirat(root.Fd(), "job", 0700), 0);
  int fd = ::openat(root.Fd(), "job", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string level(200, 'd');
  for (int i = 0; i < 300; ++i) {
    int file = ::openat(fd, ("f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ::close(file);
    if (i % 50 == 0) ASSERT_EQ(::symlinkat(outside.Path().c_str(), fd, "link"), 0);
    ASSERT_EQ(::mkdirat(fd, level.c_str(), 0700), 0);
    int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
  }
  for (int i = 0; i < 2000; ++i) ::close(::openat(fd, ("w" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ::close(fd);
  ASSERT_EQ(::symlink(outside.Path().c_str(), temp.File("alias").c_str()), 0);

  root.RemoveTree("job");
  EXPECT_FALSE(Exists(temp.File("job")));
  root.RemoveTree("alias");  // the link itself goes, not what it points at
  EXPECT_FALSE(Exists(temp.File("alias")));
  EXPECT_EQ(ReadWholeFile(outside.File("kept")), "outside");
}

int ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The folders named "vlmrrun..." in a temporary folder.
std::vector<std::string> RunFolders(const std::string& temp) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(temp))
    if (entry.path().filename().string().rfind(kRunFolderPrefix, 0) == 0) found.push_back(entry.path().string());
  return found;
}

class RunFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { StopRunFolders(); }
  void TearDown() override { StopRunFolders(); }
  TScratchDir Temp;
  TEnvScope NoTemp{"TEMP", "", true}, NoTmp{"TMP", "", true}, TmpDir{"TMPDIR", Temp.Path()};
};

// Another user's names in the temporary folder ("pfg1" and on, the run folder's own prefixes)
// change nothing: the run's entries are made in a folder of its own, numbered from 1.
TEST_F(RunFolderTest, EntriesAreMadeInAPrivateFolderWhateverTheTemporaryFolderHolds) {
  const std::string t = Temp.Path();
  for (int i = 1; i <= 50; ++i) MakeFolder(t + "/pfg" + std::to_string(i));
  WriteWholeFile(t + "/" + kRunFolderPrefix + "AAAAAA", "planted");
  const std::string run = RunFolderPath();
  EXPECT_EQ(run.rfind(t + "/" + kRunFolderPrefix, 0), 0u) << run;
  EXPECT_EQ(run.size(), t.size() + 1 + std::strlen(kRunFolderPrefix) + 6);
  EXPECT_EQ(ModeOf(run), 0700);
  EXPECT_EQ(RunFolderPath(), run);  // the same for the whole run

  std::string path;
  EXPECT_EQ(CreateRunEntry(kJobFolderNamePrefix, TRunEntryKind::reFolder, &path), "pfg1");
  EXPECT_EQ(path, run + "/pfg1");
  EXPECT_EQ(ModeOf(path), 0700);
  EXPECT_EQ(CreateRunEntry(kJobFolderNamePrefix, TRunEntryKind::reFolder), "pfg2");
  EXPECT_EQ(CreateRunEntry("ppd", TRunEntryKind::reFile, &path), "ppd3");
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ReadWholeFile(t + "/" + kRunFolderPrefix + "AAAAAA"), "planted");

  // A run that ends on its own takes its folder with it.
  StopRunFolders();
  EXPECT_FALSE(Exists(run));
  EXPECT_TRUE(Exists(t + "/pfg1"));
}

// What ended runs left goes whole; live runs' folders, other users' entries, links and other
// names stay.
TEST_F(RunFolderTest, EndedRunsFoldersGoAndEverythingElseStays) {
  const std::string t = Temp.Path();
  const std::string ended = t + "/" + kRunFolderPrefix + "ENDED1";
  MakeFolder(ended);
  MakeFolder(ended + "/pfg1");
  WriteWholeFile(ended + "/pfg1/raw", "x");
  MakeFolder(ended + "/vlmr_office2");
  const std::string live = t + "/" + kRunFolderPrefix + "LIVE01";
  MakeFolder(live);
  MakeFolder(live + "/pfg1");
  TUniqueFd liveLock(::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(liveLock.Get(), LOCK_EX | LOCK_NB), 0);
  const std::string halfMade = t + "/" + kNewRunFolderPrefix + "HALF01";
  MakeFolder(halfMade);
  TScratchDir outside;
  WriteWholeFile(outside.File("kept"), "outside");
  ASSERT_EQ(::symlink(outside.Path().c_str(), (t + "/" + kRunFolderPrefix + "LINK01").c_str()), 0);
  WriteWholeFile(t + "/" + kRunFolderPrefix + "FILE01", "a file");
  MakeFolder(t + "/pfg1");
  const std::string own = RunFolderPath();
  ASSERT_EQ(CreateRunEntry(kJobFolderNamePrefix, TRunEntryKind::reFolder), "pfg1");
  // Another user's: never entered, never removed (root can hand it over; others skip this).
  const std::string others = t + "/" + kRunFolderPrefix + "OTHER1";
  MakeFolder(others);
  const bool handedOver = ::chown(others.c_str(), 54321, 54321) == 0;

  // A folder still being made is left alone while it is young.
  EXPECT_EQ(RemoveEndedRunFolders(t, std::chrono::seconds(60)), 1u);
  EXPECT_FALSE(Exists(ended));
  for (const std::string& kept : {live + "/pfg1", halfMade, own + "/pfg1", t + "/pfg1",
                                  t + "/" + kRunFolderPrefix + "LINK01", t + "/" + kRunFolderPrefix + "FILE01"})
    EXPECT_TRUE(Exists(kept)) << kept;
  EXPECT_EQ(ReadWholeFile(outside.File("kept")), "outside");
  EXPECT_EQ(RemoveEndedRunFolders(t, std::chrono::seconds(0)), handedOver ? 1u : 2u);
  EXPECT_FALSE(Exists(halfMade));
  EXPECT_TRUE(Exists(live + "/pfg1"));
  EXPECT_TRUE(Exists(own + "/pfg1"));
  if (handedOver) EXPECT_TRUE(Exists(others));

  // Once its run has ended, the live one goes too.
  liveLock.Reset();
  EXPECT_EQ(RemoveEndedRunFolders(t, std::chrono::seconds(0)), handedOver ? 1u : 0u);
  EXPECT_FALSE(Exists(live));
  EXPECT_TRUE(Exists(own + "/pfg1"));
}

// A run killed with a job folder on disk: the next start removes its whole folder at once,
// while its own stays for every other start meanwhile.
TEST_F(RunFolderTest, AKilledRunsFolderGoesAtTheNextStart) {
  const std::string t = Temp.Path();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      std::string path;
      CreateRunEntry(kJobFolderNamePrefix, TRunEntryKind::reFolder, &path);
      WriteWholeFile(path + "/raw", "data");
    } catch (...) {
      ::_exit(1);
    }
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<std::string> left = RunFolders(t);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(Exists(left[0] + "/pfg1/raw"));

  const std::string own = RunFolderPath();
  EXPECT_EQ(RemoveEndedRunFolders(t, std::chrono::seconds(0)), 1u);
  EXPECT_FALSE(Exists(left[0]));
  EXPECT_EQ(RunFolders(t), std::vector<std::string>{own});
  EXPECT_EQ(RemoveEndedRunFolders(t, std::chrono::seconds(0)), 0u);
  EXPECT_TRUE(Exists(own));
}

}  // namespace
