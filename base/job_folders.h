#pragma once
// The private folder of an agent run, which holds everything its jobs put on disk: the job
// folders ("pfg" followed by a number), the converter's folders, the copies of printer
// descriptions. It is made in the temporary folder under a random name ("vlmrrun" and six
// characters, mode 0700, by mkdtemp), so no other user can make, take or foresee a name inside
// it, whatever they put in the temporary folder; the names inside are simply numbered.
//
// Each run holds its folder locked (flock) for the life of the process, and takes the lock
// before the folder gets its name ("vlmrnew" while it is being made), so a named folder that
// nobody holds locked belongs to a run that has ended, however it ended: the next start removes
// it whole. Entries of other users are never opened or removed.
//
// Any thread. The folder is made on first use, in the temporary folder of that moment (tests
// point it elsewhere per test), and is the same for every later use there.
#include <chrono>
#include <cstddef>
#include <string>

#include "base/folder.h"

inline constexpr const char* kJobFolderNamePrefix = "pfg";
inline constexpr const char* kRunFolderPrefix = "vlmrrun";
inline constexpr const char* kNewRunFolderPrefix = "vlmrnew";
// A folder still named "vlmrnew..." is left alone this long: a run may be making it right now.
inline constexpr std::chrono::seconds kNewRunFolderGrace{60};

// This run's folder in the temporary folder (GetTempDir()), without a trailing "/". Raises
// EVelmoraError when it cannot be made.
std::string RunFolderPath();
// This run's folder, opened anew (a descriptor of the caller's own).
TFolder OpenRunFolder();

enum class TRunEntryKind { reFolder, reFile };
// Makes prefix+N in this run's folder, N the next number of the run (1 first): an empty folder
// (mode 0700) or an empty file (mode 0600). Returns the name; *path gets the full path.
// Raises EVelmoraError.
std::string CreateRunEntry(const std::string& prefix, TRunEntryKind kind, std::string* path = nullptr);

// Removes, whole, the folders in tempDir that ended runs of this user left, and the half-made
// ones older than grace. Folders of live runs (this one included) and other users' entries
// stay. Returns the number of folders removed. Lists tempDir once; only names with the two
// prefixes above are looked at.
size_t RemoveEndedRunFolders(const std::string& tempDir, std::chrono::seconds grace = kNewRunFolderGrace);

// Removes this run's folders whole and forgets them: a run's normal end, and tests.
void StopRunFolders();
