#pragma once
// Job folders ("pfg" followed by a number, in the temporary folder) that a crash or a kill of
// the agent left behind. Each agent run records the job folders it makes in a registry file of
// its own in the temporary folder ("vlmrjobs" and six random characters), locked (flock) for
// the life of the process before it gets that name, so a registry that is not locked belongs
// to a run that has ended, however it ended. At its start an
// agent removes every job folder of its user that no live run has recorded: those a dead run
// recorded at once, unrecorded ones (a run killed between making a folder and recording it, an
// older agent) once they are older than a grace period, so a folder a live run has just made
// and not recorded yet is never taken. Other users' folders are never touched.
//
// Any thread: recording is serialised inside. Start-up calls StartJobFolderRegistry once.
#include <chrono>
#include <cstddef>
#include <string>

inline constexpr const char* kJobFolderNamePrefix = "pfg";
inline constexpr const char* kJobFolderRegistryPrefix = "vlmrjobs";
inline constexpr std::chrono::seconds kUnrecordedJobFolderGrace{60};

// Makes and locks this run's registry in tempDir, then removes what earlier runs left there
// (RemoveLeftJobFolders). Raises EVelmoraError when the registry cannot be made.
void StartJobFolderRegistry(const std::string& tempDir);
// Records the job folder name, just made below the open folder parentFd, in this run's
// registry; nothing when no registry was started (tests of the parser alone).
void RecordJobFolder(int parentFd, const std::string& name);
// Removes the job folders in tempDir owned by this user that no live registry records: those a
// dead run recorded, and unrecorded ones older than grace. Dead registries go too. Returns the
// number of job folders removed.
size_t RemoveLeftJobFolders(const std::string& tempDir, std::chrono::seconds grace = kUnrecordedJobFolderGrace);
// Closes this run's registry and removes its file (tests; a run's end leaves it to the next start).
void StopJobFolderRegistry();
