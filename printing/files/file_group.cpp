#include "printing/files/file_group.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/folder.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "printing/files/drawn_document.h"
#include "printing/files/freeimage_image.h"
#include "printing/files/job_file_info_factory.h"
#include "printing/printer.h"
#include "printing/zip_archive.h"

namespace {

constexpr char kFileName[] = "file_name";
constexpr char kFileType[] = "file_type";

std::string WithName(const char* pattern, const std::string& name) {
  std::string text = pattern;
  text.replace(text.find("%s"), 2, name);
  return text;
}

bool HoldsNoValue(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// "file_type": a number rounded to a whole one (out of range: no kind); anything else reads as 0.
int32_t MemberType(const TJSON& entry) {
  const TJSON* value = JSONMember(entry, kFileType);
  if (!value || !value->is_number()) return ftImage;
  return ReadJSONRoundedInt32(entry, kFileType, -1);
}

}  // namespace

std::unique_ptr<TFileBase> TJobFileGroupInfo::CreateFile(TPrinter& printer) {
  return std::make_unique<TFileGroup>(FilePath(), printer, *this, Budget);
}

TFileGroup::TFileGroup(std::string path, TPrinter& printer, TJobFileGroupInfo& info, TExtractBudget* budget,
                       TGroupMemberMaker makeMember)
    : TFileBase(std::move(path), printer, info), FFolder(TJobFileGroupInfo::GroupFolderOf(Path)) {
  TExtractBudget own;
  // A constructor that throws runs no destructor: what was unpacked goes here.
  try {
    Unpack(budget ? *budget : own);
    if (!makeMember) makeMember = [](TJobFileInfo& member, TPrinter& on) { return member.CreateFile(on); };
    LoadMembers(makeMember);
  } catch (...) {
    RemoveFolder();
    throw;
  }
}

// The members were drawn into the group's documents: their unpacked files are not needed after
// the group, and a job of many groups must not hold all of them on disk.
TFileGroup::~TFileGroup() { RemoveFolder(); }

void TFileGroup::RemoveFolder() {
  Files.clear();  // members may hold their files open
  FMemberInfos.clear();
  if (!FMadeFolder) return;
  FMadeFolder = false;
  const size_t slash = FFolder.rfind('/');
  if (slash == std::string::npos) return;
  try {
    if (std::optional<TFolder> parent = TFolder::TryOpen(FFolder.substr(0, slash == 0 ? 1 : slash), ""))
      parent->RemoveTree(FFolder.substr(slash + 1));
  } catch (...) {
  }
}

void TFileGroup::Unpack(TExtractBudget& budget) {
  const size_t slash = FFolder.rfind('/');
  const std::string parentPath = FFolder.substr(0, slash == 0 ? 1 : slash);
  const std::string name = FFolder.substr(slash + 1);
  // One level, made anew: an existing folder (a second group file of the same name) is refused.
  std::optional<TFolder> parent = TFolder::TryOpen(parentPath, "");
  if (!parent || ::mkdirat(parent->Fd(), name.c_str(), 0700) != 0) throw EPrinter(kErrorGroupFolder);
  FMadeFolder = true;
  std::optional<TFolder> folder = parent->TrySub(name);
  if (!folder) throw EPrinter(kErrorGroupFolder);
  (void)::fchmod(folder->Fd(), 0700);  // whatever the umask

  std::unique_ptr<TZipArchive> archive = TZipArchive::OpenFile(Path);
  // The metadata is read no further than one byte past its cap.
  try {
    archive->ExtractAll(*folder, budget, kGroupMetadataFileName, kMaxGroupMetadataBytes);
  } catch (const EZipEntryTooLarge&) {
    throw EPrinter(kErrorGroupMetadataTooLarge);
  }
}

void TFileGroup::LoadMembers(const TGroupMemberMaker& makeMember) {
  std::optional<TFolder> folder = TFolder::TryOpen(FFolder, "");
  if (!folder) throw EPrinter(kErrorGroupMetadataMissing);
  std::optional<int64_t> metadataSize = folder->RegularFileSize(kGroupMetadataFileName);
  if (!metadataSize) throw EPrinter(kErrorGroupMetadataMissing);
  if (*metadataSize > kMaxGroupMetadataBytes) throw EPrinter(kErrorGroupMetadataTooLarge);

  const std::string text = folder->ReadFile(kGroupMetadataFileName);
  if (HoldsNoValue(text)) throw EPrinter(kErrorGroupMetadataCorrupt);
  TJSON metadata;
  try {
    metadata = ParseJSON(text);
  } catch (const std::exception& e) {  // not JSON, or nested too deep
    throw EPrinter(e.what());
  }
  if (!metadata.is_array()) throw EPrinter(kErrorGroupMetadataCorrupt);

  // Members listing the same file each open it: their sizes add up.
  const int64_t byteLimit = TExtractBudget::kDefaultBytes;
  int64_t memberBytes = 0;
  for (const TJSON& entry : metadata) {
    if (!entry.is_object() || !entry.contains(kFileName) || !entry.contains(kFileType))
      throw EPrinter(kErrorGroupMetadataCorrupt);
    const TJSON& nameValue = entry[kFileName];
    const std::string name = nameValue.is_string() ? nameValue.get<std::string>() : "";
    const std::string memberPath = FFolder + "/" + name;
    std::optional<int64_t> memberSize = IsSafeEntryName(name) ? folder->RegularFileSize(name) : std::nullopt;
    if (!memberSize) throw EPrinter(WithName(kErrorGroupMemberNotFound, memberPath));

    std::unique_ptr<TJobFileInfo> memberInfo;
    switch (MemberType(entry)) {
      case ftImage: memberInfo = std::make_unique<TJobFileImageInfo>(); break;
      case ftAuto:
        if (CommonImageFormat(memberPath) == FIF_UNKNOWN) continue;  // no image: left out
        memberInfo = std::make_unique<TJobFileImageInfo>();
        break;
      case ftPDF: memberInfo = std::make_unique<TJobFilePDFInfo>(); break;
      case ftText: memberInfo = std::make_unique<TJobFileTXTInfo>(); break;
      case ftTIFF: memberInfo = std::make_unique<TJobFileTIFInfo>(); break;
      default: throw EPrinter(WithName(kErrorGroupMemberNotSupported, memberPath));
    }
    if (Files.size() >= kMaxGroupMembers) throw EPrinter(kErrorGroupTooManyMembers);
    memberBytes += *memberSize;
    if (memberBytes > byteLimit) {
      std::string message = kErrorGroupMembersTooLarge;
      message.replace(message.find("%lld"), 4, std::to_string(byteLimit));
      throw EPrinter(message);
    }
    memberInfo->Folder = FFolder;
    memberInfo->FileName = name;
    FMemberInfos.push_back(std::move(memberInfo));
    Files.push_back(makeMember(*FMemberInfos.back(), Printer));
  }
}

void TFileGroup::LendPaper() {
  for (const auto& member : Files) member->CustomPaper = CustomPaper;
}

int32_t TFileGroup::GetPageCount() {
  if (CachedPageCount != 0) return CachedPageCount;
  LendPaper();
  int64_t sum = 0;
  for (const auto& member : Files) sum += std::max<int32_t>(0, member->GetPageCount());
  CachedPageCount = static_cast<int32_t>(std::min<int64_t>(sum, std::numeric_limits<int32_t>::max()));
  return CachedPageCount;
}

std::vector<TFileGroup::TRun> TFileGroup::SplitIntoRuns(const TPageList& pages) {
  // Group page p belongs to the first member whose running total reaches p.
  std::vector<int64_t> ends;
  std::vector<int32_t> counts;
  int64_t total = 0;
  for (const auto& member : Files) {
    counts.push_back(std::max<int32_t>(0, member->GetPageCount()));
    total += counts.back();
    ends.push_back(total);
  }
  std::vector<TRun> runs;
  for (const std::string& text : pages) {
    int64_t page = 0;
    try {
      page = PageNumberFromText(text);
    } catch (const EPrinter&) {
      RaiseInvalidPageRange();
    }
    if (page < 1 || page > total) RaiseInvalidPageRange();
    const size_t member = static_cast<size_t>(std::lower_bound(ends.begin(), ends.end(), page) - ends.begin());
    const int64_t memberPage = page - (ends[member] - counts[member]);
    if (runs.empty() || runs.back().Member != member) runs.push_back({member, {}});
    runs.back().Pages.push_back(std::to_string(memberPage));
  }
  return runs;
}

void TFileGroup::PrintRun(const TRun& run) {
  TFileBase& member = *Files[run.Member];
  if (auto* paged = dynamic_cast<TJobFileInfoDuplexable*>(&member.Info)) {
    std::string range;
    for (const std::string& page : run.Pages) {
      if (!range.empty()) range += ',';
      range += page;
    }
    paged->PageRange = std::move(range);
  }
  member.PrintFile();  // inside the group's document: no job id of its own
}

int32_t TFileGroup::PrintPages(const TPageList& pages) {
  LendPaper();
  const std::vector<TRun> runs = SplitIntoRuns(pages);
  // A failing member aborts the document (the guard), and its error is the one reported.
  TDocumentGuard document(Printer);
  for (size_t i = 0; i < runs.size(); ++i) {
    PrintRun(runs[i]);
    if (i + 1 < runs.size()) Printer.NewPage();
  }
  return document.End(runs.empty());
}
