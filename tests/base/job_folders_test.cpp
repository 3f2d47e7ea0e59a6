// Removal of job folders: a tree of any depth goes whole without following links, and the job
// folders a run left behind (a crash, a kill) go at the next start, while those of live runs,
// other names and links stay.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/folder.h"
#include "base/job_folders.h"
#include "tests/support/test_doubles.h"

namespace {

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void MakeFolder(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path; }

// A registry line as a run writes it.
std::string Line(const std::string& folder, const std::string& name) {
  return std::to_string(InodeOf(folder + "/" + name)) + " " + name + "\n";
}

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

class JobFoldersTest : public ::testing::Test {
 protected:
  void TearDown() override { StopJobFolderRegistry(); }
  TScratchDir Temp;
};

TEST_F(JobFoldersTest, WhatEndedRunsLeftGoesAndLiveRunsKeepTheirs) {
  const std::string t = Temp.Path();
  for (const char* name : {"pfg7", "pfg8", "pfg9", "pfg10", "pfgx", "other"}) MakeFolder(t + "/" + name);
  WriteWholeFile(t + "/pfg7/inside", "x");
  MakeFolder(t + "/pfg7/sub");
  TScratchDir outside;
  ASSERT_EQ(::symlink(outside.Path().c_str(), (t + "/pfg11").c_str()), 0);
  // pfg7: recorded by a run that has ended (its registry is not locked).
  WriteWholeFile(t + "/vlmrjobsENDED1", Line(t, "pfg7") + "12 half-written-line");
  // pfg8: recorded by a live run, which holds its registry locked.
  WriteWholeFile(t + "/vlmrjobsLIVE01", Line(t, "pfg8"));
  int live = ::open((t + "/vlmrjobsLIVE01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);
  // pfg10 is recorded by the ended run under another inode: a folder made since, not its own.
  WriteWholeFile(t + "/vlmrjobsENDED2", "1 pfg10\n");

  // pfg9 and pfg10 are recorded by no run and young: a live run may have just made them.
  EXPECT_EQ(RemoveLeftJobFolders(t, std::chrono::seconds(60)), 1u);
  EXPECT_FALSE(Exists(t + "/pfg7"));
  for (const char* name : {"pfg8", "pfg9", "pfg10", "pfgx", "other", "pfg11", "vlmrjobsLIVE01"})
    EXPECT_TRUE(Exists(t + "/" + name)) << name;
  EXPECT_FALSE(Exists(t + "/vlmrjobsENDED1"));
  EXPECT_FALSE(Exists(t + "/vlmrjobsENDED2"));

  // Past the grace, unrecorded ones go too; the live run's stays, as does the link.
  EXPECT_EQ(RemoveLeftJobFolders(t, std::chrono::seconds(0)), 2u);
  EXPECT_TRUE(Exists(t + "/pfg8"));
  EXPECT_FALSE(Exists(t + "/pfg9"));
  EXPECT_FALSE(Exists(t + "/pfg10"));
  EXPECT_TRUE(Exists(t + "/pfg11"));
  EXPECT_TRUE(std::filesystem::is_empty(outside.Path()));
  ::close(live);
}

// A run killed with its job folder on disk: the next start removes it at once.
TEST_F(JobFoldersTest, KilledRunsFoldersGoAtTheNextStart) {
  const std::string t = Temp.Path();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      StartJobFolderRegistry(t);
      ::mkdir((t + "/pfg3").c_str(), 0700);
      WriteWholeFile(t + "/pfg3/raw", "data");
      int folder = ::open(t.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      RecordJobFolder(folder, "pfg3");
    } catch (...) {
      ::_exit(1);
    }
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(Exists(t + "/pfg3/raw"));

  // This run's own folders are live for every other start meanwhile.
  StartJobFolderRegistry(t);
  EXPECT_FALSE(Exists(t + "/pfg3"));
  MakeFolder(t + "/pfg4");
  TFolder folder = TFolder::Open(t, "", false);
  RecordJobFolder(folder.Fd(), "pfg4");
  EXPECT_EQ(RemoveLeftJobFolders(t, std::chrono::seconds(0)), 0u);
  EXPECT_TRUE(Exists(t + "/pfg4"));
  // Only its own registry is left.
  size_t registries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(t))
    registries += entry.path().filename().string().rfind("vlmrjob", 0) == 0;
  EXPECT_EQ(registries, 1u);
}

}  // namespace
