#pragma once
// TFileGroup: a job file that is itself a ZIP archive of printable files with a "metadata.json"
// of its own (an array of {"file_name", "file_type"}), printed as one document with one page
// numbering: page 1 is the first page of the first member, and the group's page range, reverse
// order and manual duplex apply to the pages of the whole group.
//
// Creation unpacks the archive into "<name before its first dot>_files" beside the group file
// (made anew, mode 0700) through the one extraction routine, under the job's unpacking budget,
// and opens every member: images (0, or 1 when the file is an image the image kind prints), PDF
// (5), text (6) and TIFF (8); type 1 files that are no such image are left out without a word.
// The unpacked folder goes with the group (and at once when its creation fails).
//
// PrintPages cuts the listed pages into runs of consecutive pages of one member, prints each
// run with the member's own kind into the group's document and starts a new page between runs.
// A failing member aborts the group's document and its error is the one raised; an empty list
// aborts it too, so nothing is submitted. Main thread only. The group owns its members and
// their descriptions.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "printing/files/file_base.h"

struct TExtractBudget;

inline constexpr const char* kErrorGroupFolder = "Could not create the group file folder";
inline constexpr const char* kErrorGroupMetadataMissing = "Corrupted File range. Metadata file missing";
inline constexpr const char* kErrorGroupMetadataCorrupt = "Corrupted File range. Metadata corrupt";
inline constexpr const char* kErrorGroupMetadataTooLarge = "Corrupted File range. Metadata is larger than 1 MiB";
inline constexpr const char* kErrorGroupMemberNotFound = "Corrupted file range. %s not found";
inline constexpr const char* kErrorGroupMemberNotSupported = "Invalid File Range. File %s not supported";
inline constexpr const char* kErrorGroupTooManyMembers = "Invalid File Range. A file group holds at most 1000 files";
inline constexpr const char* kErrorGroupMembersTooLarge = "Invalid File Range. The files of the group are larger than %lld bytes";

inline constexpr const char* kGroupMetadataFileName = "metadata.json";
// The group's "metadata.json" is read whole: at most this much.
inline constexpr int64_t kMaxGroupMetadataBytes = int64_t(1) << 20;
// Members are opened together (PDF and text files are read into memory, TIFF files stay open):
// at most this many, and at most the bytes a job may unpack, counting a file as often as it is
// listed.
inline constexpr size_t kMaxGroupMembers = 1000;

// Makes a member's printable file from the description the group made for it; the default is
// the description's own kind (tests put stand-ins in their place).
using TGroupMemberMaker = std::function<std::unique_ptr<TFileBase>(TJobFileInfo& info, TPrinter& printer)>;

class TFileGroup : public TFileBase {
 public:
  // Unpacks and opens the members. budget: what the job may still unpack, drawn from here;
  // null: a budget of the group's own. Raises the texts above, the extraction's and the JSON
  // reader's errors and a member's own; the first failure ends the creation.
  TFileGroup(std::string path, TPrinter& printer, TJobFileGroupInfo& info, TExtractBudget* budget = nullptr,
             TGroupMemberMaker makeMember = {});
  ~TFileGroup() override;

  int32_t PrintPages(const TPageList& pages) override;
  // The sum of the members' page counts, kept once it is not 0.
  int32_t GetPageCount() override;

  const std::string& Folder() const { return FFolder; }
  size_t MemberCount() const { return Files.size(); }
  TFileBase& Member(size_t index) { return *Files[index]; }

 private:
  struct TRun {
    size_t Member;
    TPageList Pages;  // the member's pages, in print order
  };
  void Unpack(TExtractBudget& budget);
  void RemoveFolder();
  void LoadMembers(const TGroupMemberMaker& makeMember);
  // Each member draws on the custom paper the group was lent.
  void LendPaper();
  // The runs of the listed pages; raises the group's invalid-range error for a page that maps to
  // no member.
  std::vector<TRun> SplitIntoRuns(const TPageList& pages);
  void PrintRun(const TRun& run);

  int32_t CachedPageCount = 0;
  std::string FFolder;
  bool FMadeFolder = false;
  // The members' descriptions outlive the members, which refer to them.
  std::vector<std::unique_ptr<TJobFileInfo>> FMemberInfos;
  std::vector<std::unique_ptr<TFileBase>> Files;
};
