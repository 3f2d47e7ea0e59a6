// File groups on a recording printer: stand-in members whose page counts come from their files
// record the pages each run gives them, so the tables show runs, new pages and documents; then
// the unpacking and metadata refusals, the limits, and real PDF, text and image members.
#include <filesystem>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <typeinfo>

#include "printing/files/file_group.h"
#include "printing/zip_archive.h"
#include "tests/printing/drawn_fixtures.h"
#include "tests/printing/error_text.h"
#include "tests/printing/payload_test_support.h"
#include "tests/printing/recording_printer.h"
#include "tests/support/test_doubles.h"

namespace {

// Every test gets a fresh recording printer. Its sheet is 5100 x 6600 dots, which at 600 dots per
// inch is 8.5 x 11 inches, and the first rectangle lies inside that sheet.
std::unique_ptr<TRecordingPrinter> Letter600() {
  return std::make_unique<TRecordingPrinter>(600, 600, TRect32{100, 100, 5000, 6500}, TRect32{0, 0, 5100, 6600});
}

// A member whose file holds its page count, optionally followed by " fail<page>": printing that
// page raises. Each page it prints is logged as its name and page number among the canvas's
// document calls; it begins and ends a document only when none is open, like the drawn kinds.
class TFakeMember : public TFileBase {
 public:
  // The page count is the number the file starts with; the name is the file name up to its first
  // dot, so "B.txt" logs as "B" and "sub/A.pdf" as "sub/A". For a file holding "2 fail2", FPages
  // is 2 and FFailAt is 2.
  TFakeMember(TJobFileInfo& info, TPrinter& printer) : TFileBase(info.FilePath(), printer, info) {
    // The head of the file only: some members are large and listed many times.
    std::string content(64, '\0');
    // A file shorter than 64 bytes leaves the rest of the buffer as zero bytes, so the text always
    // ends within the buffer. For "1" followed by 3 MiB of spaces, only the leading "1" is read.
    std::ifstream(Path).read(content.data(), 64);
    FPages = std::atoi(content.c_str());
    // The offset of 4 skips the letters of "fail", so atoi reads the page number right after them.
    size_t fail = content.find("fail");
    if (fail != std::string::npos) FFailAt = std::atoi(content.c_str() + fail + 4);
    FName = info.FileName.substr(0, info.FileName.find('.'));
  }
  int32_t GetPageCount() override { return FPages; }
  // Every page but the first is preceded by NewPage, so a member's own pages are separated just as
  // the runs are. A failing page throws after its NewPage and before it is logged, which is why
  // the failure test's log ends with "NewPage" and then "Abort".
  int32_t PrintPages(const TPageList& pages) override {
    TDocumentGuard document(Printer);
    // This cast is valid only because every test here hands the group a TRecordingPrinter.
    auto& calls = static_cast<TRecordingPrinter&>(Printer).Recorded().Calls;
    for (size_t i = 0; i < pages.size(); ++i) {
      if (i > 0) Printer.NewPage();
      // The page strings are numbers in the member's own numbering, so stoi cannot throw on them
      // once the group has checked the range.
      if (std::stoi(pages[i]) == FFailAt) throw EPrinter(FName + " cannot print page " + pages[i]);
      calls.push_back(FName + pages[i]);
    }
    // End is told whether this run had no pages; its return value is the member's result.
    return document.End(pages.empty());
  }

 private:
  std::string FName;
  int FPages = 0;
  // With -1, no page the group passes matches, because the group refuses page 0 and anything that
  // is not a number.
  int FFailAt = -1;
};

// This is the member factory TFileGroup takes. Every member the metadata accepts becomes a
// TFakeMember, whatever its type, so page counts come from the files' contents.
std::unique_ptr<TFileBase> MakeFake(TJobFileInfo& info, TPrinter& printer) {
  return std::make_unique<TFakeMember>(info, printer);
}

class FileGroupTest : public ::testing::Test {
 protected:
  // Writes the group file name into the job folder.
  void WriteGroup(const std::string& name, const std::vector<TZipEntry>& entries) {
    WriteWholeFile(Dir.File(name), MakeZip(entries));
  }
  // The description of a group file in the fixture's folder, printing one copy, with no page
  // range, reverse or manual duplex set.
  std::unique_ptr<TJobFileGroupInfo> Info(const std::string& name) {
    auto info = std::make_unique<TJobFileGroupInfo>();
    info->Folder = Dir.Path();
    info->FileName = name;
    info->Copies = 1;
    return info;
  }
  // A group file "group.zip" of these entries in folder, and its description.
  std::unique_ptr<TJobFileGroupInfo> GroupIn(const TScratchDir& folder, const std::vector<TZipEntry>& entries) {
    auto info = Info("group.zip");
    info->Folder = folder.Path();
    WriteWholeFile(folder.File("group.zip"), MakeZip(entries));
    return info;
  }
  // The group from entries, with stand-in members.
  std::unique_ptr<TFileGroup> FakeGroup(const std::vector<TZipEntry>& entries, TJobFileGroupInfo& info,
                                        TPrinter& printer) {
    // The group unpacks while it is constructed, so the archive must be written first. The null
    // budget leaves unpacking without a job budget.
    WriteGroup(info.FileName, entries);
    return std::make_unique<TFileGroup>(info.FilePath(), printer, info, nullptr, MakeFake);
  }
  TScratchDir Dir;
};

// A has 3 pages and B has 2, so group pages 1-3 are A1-A3 and pages 4-5 are B1-B2.
const std::vector<TZipEntry> kAB = {
    {"metadata.json", R"([{"file_name":"A.pdf","file_type":5},{"file_name":"B.txt","file_type":6}])"},
    {"A.pdf", "3"},
    {"B.txt", "2"},
};

TEST_F(FileGroupTest, PagesRunThroughTheMembersAsOneDocument) {
  struct TCase {
    const char* Name;
    std::vector<TZipEntry> Entries;
    std::string Range;
    bool Reverse, ManualDuplex;
    std::vector<std::string> Calls;
  };
  const std::vector<TZipEntry> withEmptyAndImage = {
      {"metadata.json",
       R"([{"file_name":"A.pdf","file_type":5},{"file_name":"Z.pdf","file_type":5},)"
       R"({"file_name":"C.png","file_type":0},{"file_name":"B.txt","file_type":6}])"},
      {"A.pdf", "3"},
      {"Z.pdf", "0"},
      {"C.png", "1"},
      {"B.txt", "2"},
  };
  // Manual duplex with "1-5" first prints the even group pages from last to first (4 then 2, that
  // is B1 and A2), then the odd pages in order (1, 3, 5, that is A1, A3 and B2). With the empty Z
  // in the group, "3-5" maps 3 to A3, 4 to the image C and 5 to B1.
  const TCase cases[] = {
      {"every page: a run per member, a new page between runs and between a member's own pages",
       kAB, "", false, false,
       {"BeginDoc", "A1", "NewPage", "A2", "NewPage", "A3", "NewPage", "B1", "NewPage", "B2", "EndDoc"}},
      {"pages out of order make three runs", kAB, "4,1,5", false, false,
       {"BeginDoc", "B1", "NewPage", "A1", "NewPage", "B2", "EndDoc"}},
      {"a range across the members' border", kAB, "2-4", false, false,
       {"BeginDoc", "A2", "NewPage", "A3", "NewPage", "B1", "EndDoc"}},
      {"reverse applies to the whole group", kAB, "1-5", true, false,
       {"BeginDoc", "B2", "NewPage", "B1", "NewPage", "A3", "NewPage", "A2", "NewPage", "A1", "EndDoc"}},
      {"manual duplex: two documents, each with its runs", kAB, "1-5", false, true,
       {"BeginDoc", "B1", "NewPage", "A2", "EndDoc", "BeginDoc", "A1", "NewPage", "A3", "NewPage", "B2", "EndDoc"}},
      {"a member of no pages is passed over; an image prints its one page", withEmptyAndImage, "3-5", false, false,
       {"BeginDoc", "A3", "NewPage", "C1", "NewPage", "B1", "EndDoc"}},
      {"an image run of repeated pages still prints one page", withEmptyAndImage, "4,4,4", false, false,
       {"BeginDoc", "C1", "EndDoc"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case gets a fresh folder and printer, so the recorded calls and the submission count
    // cover that case alone.
    TScratchDir folder;
    auto printer = Letter600();
    auto info = GroupIn(folder, c.Entries);
    info->PageRange = c.Range;
    info->Reverse = c.Reverse;
    info->ManualDuplex = c.ManualDuplex;
    TFileGroup group(info->FilePath(), *printer, *info, nullptr, MakeFake);
    const int32_t id = group.PrintFile();
    EXPECT_EQ(printer->Recorded().Calls, c.Calls);
    EXPECT_EQ(printer->Submitted, c.ManualDuplex ? 2 : 1);
    // The recording printer numbers documents from 101, so the returned id is that of the last
    // document submitted: 102 when manual duplex submits two.
    EXPECT_EQ(id, 100 + printer->Submitted);
    EXPECT_FALSE(printer->Printing());
  }
}

TEST_F(FileGroupTest, AnEmptyPageListSubmitsNothing) {
  auto printer = Letter600();
  auto info = Info("group.zip");
  auto group = FakeGroup(kAB, *info, *printer);
  // With no pages, a document is still begun and then aborted, the result is 0 and nothing is
  // submitted.
  EXPECT_EQ(group->PrintPages({}), 0);
  EXPECT_EQ(printer->Recorded().Calls, (std::vector<std::string>{"BeginDoc", "Abort"}));
  EXPECT_EQ(printer->Submitted, 0);
  EXPECT_FALSE(printer->Printing());
}

TEST_F(FileGroupTest, EachRunIsStoredAsTheMembersPageRange) {
  auto printer = Letter600();
  auto info = Info("group.zip");
  auto group = FakeGroup(kAB, *info, *printer);
  EXPECT_EQ(group->GetPageCount(), 5);
  // The reversed list 5,4,1,3,2 splits into a run in B (pages 5 and 4) and a run in A (pages 1, 3
  // and 2). Each run is stored in the member's own numbering, with its order kept.
  EXPECT_EQ(group->PrintPages({"5", "4", "1", "3", "2"}), 101);
  EXPECT_EQ(static_cast<TJobFileInfoDuplexable&>(group->Member(0).Info).PageRange, "1,3,2");
  EXPECT_EQ(static_cast<TJobFileInfoDuplexable&>(group->Member(1).Info).PageRange, "2,1");
  EXPECT_EQ(printer->Recorded().Calls, (std::vector<std::string>{"BeginDoc", "B2", "NewPage", "B1", "NewPage", "A1",
                                                                 "NewPage", "A3", "NewPage", "A2", "EndDoc"}));
}

TEST_F(FileGroupTest, AFailingMemberAbortsTheGroupsDocumentWithItsError) {
  auto printer = Letter600();
  auto info = Info("group.zip");
  // B's file holds "2 fail2", so B fails on its second page, which is group page 5, after A's
  // three pages and B1 have been drawn.
  auto group = FakeGroup({kAB[0], {"A.pdf", "3"}, {"B.txt", "2 fail2"}}, *info, *printer);
  EXPECT_EQ(ErrorOf([&] { group->PrintFile(); }), "B cannot print page 2");
  EXPECT_EQ(printer->Recorded().Calls, (std::vector<std::string>{"BeginDoc", "A1", "NewPage", "A2", "NewPage", "A3",
                                                                 "NewPage", "B1", "NewPage", "Abort"}));
  EXPECT_FALSE(printer->Printing());
  EXPECT_EQ(printer->Submitted, 0);
  // The printer takes the next document.
  info->PageRange = "1";
  EXPECT_EQ(group->PrintFile(), 101);
}

TEST_F(FileGroupTest, PagesOutsideTheGroupAreRefusedBeforeAnyDocument) {
  auto printer = Letter600();
  auto info = Info("group.zip");
  auto group = FakeGroup(kAB, *info, *printer);
  // Page 6 is past the five pages, page 0 comes before the first, and "x" is no number. Each is
  // refused with the group file's name in front of the message.
  for (TPageList pages : {TPageList{"6"}, TPageList{"0"}, TPageList{"1", "x"}}) {
    EXPECT_EQ(ErrorOf([&] { group->PrintPages(pages); }), "group.zip: Invalid Page Range");
  }
  info->PageRange = "1-6";
  EXPECT_EQ(ErrorOf([&] { group->PrintFile(); }), "group.zip: Invalid Page Range");
  // No call is recorded at all, so the range is checked before any document is begun.
  EXPECT_TRUE(printer->Recorded().Calls.empty());
}

TEST_F(FileGroupTest, TheGroupFolderIsNamedAfterTheGroupFile) {
  // The folder name drops the file name from its first dot, so "a.b.zip" gives "a_files". A name
  // that begins with its dot keeps it, so ".zip" gives ".zip_files", and a dot in a directory name
  // such as "sub.d" is not looked at.
  EXPECT_EQ(TJobFileGroupInfo::GroupFolderOf("/tmp/pfg1/photos.zip"), "/tmp/pfg1/photos_files");
  EXPECT_EQ(TJobFileGroupInfo::GroupFolderOf("/tmp/pfg1/a.b.zip"), "/tmp/pfg1/a_files");
  EXPECT_EQ(TJobFileGroupInfo::GroupFolderOf("/tmp/pfg1/.zip"), "/tmp/pfg1/.zip_files");
  EXPECT_EQ(TJobFileGroupInfo::GroupFolderOf("/tmp/pfg1/sub.d/group"), "/tmp/pfg1/sub.d/group_files");

  auto printer = Letter600();
  auto info = Info(".zip");
  // A member in a subfolder of the archive is unpacked to the same relative path below the group
  // folder.
  auto group = FakeGroup({{"metadata.json", R"([{"file_name":"sub/A.pdf","file_type":5}])"}, {"sub/A.pdf", "2"}},
                         *info, *printer);
  EXPECT_EQ(group->Folder(), Dir.File(".zip_files"));
  EXPECT_EQ(ReadWholeFile(Dir.File(".zip_files/sub/A.pdf")), "2");
  struct stat st {};
  ASSERT_EQ(::stat(group->Folder().c_str(), &st), 0);
  // The group folder is made readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(group->GetPageCount(), 2);
}

TEST_F(FileGroupTest, CreationRefusals) {
  // "<folder>" in an expected message is replaced with the job folder joined to this name; the
  // trailing slash matches the member names that follow it in the messages.
  const std::string folder = "group_files/";
  struct TCase {
    const char* Name;
    std::vector<TZipEntry> Entries;
    std::string Error;  // "<folder>" stands for the group's folder
  };
  // A member name that is no string becomes empty, so the message ends with the folder alone.
  // Metadata of 64 MiB is refused by its 1 MiB cap. The 33-level name has 32 directories plus its
  // file.
  const TCase cases[] = {
      {"no metadata", {{"A.pdf", "1"}}, "Corrupted File range. Metadata file missing"},
      {"metadata is a folder", {{"metadata.json/", ""}}, "Corrupted File range. Metadata file missing"},
      {"metadata holds no value", {{"metadata.json", " \n"}}, "Corrupted File range. Metadata corrupt"},
      {"metadata is no array", {{"metadata.json", R"({"file_name":"A.pdf"})"}}, "Corrupted File range. Metadata corrupt"},
      {"an entry that is no object", {{"metadata.json", "[1]"}}, "Corrupted File range. Metadata corrupt"},
      {"an entry without file_type", {{"metadata.json", R"([{"file_name":"A.pdf"}])"}, {"A.pdf", "1"}},
       "Corrupted File range. Metadata corrupt"},
      {"an entry without file_name", {{"metadata.json", R"([{"file_type":5}])"}}, "Corrupted File range. Metadata corrupt"},
      {"a missing member", {{"metadata.json", R"([{"file_name":"A.pdf","file_type":5}])"}},
       "Corrupted file range. <folder>A.pdf not found"},
      {"a member name that is no string names no file", {{"metadata.json", R"([{"file_name":7,"file_type":5}])"}},
       "Corrupted file range. <folder> not found"},
      {"a member outside the folder", {{"metadata.json", R"([{"file_name":"../group.zip","file_type":5}])"}},
       "Corrupted file range. <folder>../group.zip not found"},
      {"a member that is a folder", {{"metadata.json", R"([{"file_name":"sub","file_type":5}])"}, {"sub/", ""}},
       "Corrupted file range. <folder>sub not found"},
      {"a nested group", {{"metadata.json", R"([{"file_name":"g.zip","file_type":7}])"}, {"g.zip", "1"}},
       "Invalid File Range. File <folder>g.zip not supported"},
      {"an office document", {{"metadata.json", R"([{"file_name":"a.doc","file_type":3}])"}, {"a.doc", "1"}},
       "Invalid File Range. File <folder>a.doc not supported"},
      {"the first bad entry ends the creation after the good ones",
       {{"metadata.json", R"([{"file_name":"A.pdf","file_type":5},{"file_name":"x","file_type":2}])"}, {"A.pdf", "1"},
        {"x", "1"}},
       "Invalid File Range. File <folder>x not supported"},
      {"an entry leading out of the folder",
       {{"metadata.json", "[]"}, {"../evil", "x"}},
       "Refused archive entry \"../evil\": the name must stay inside the job folder"},
      {"a link entry", {{"metadata.json", "[]"}, {"link", "/etc/passwd", S_IFLNK | 0777}},
       "Refused archive entry \"link\": only regular files are unpacked"},
      {"metadata past its cap", {{"metadata.json", std::string(64 << 20, ' ')}, {"A.pdf", "1"}},
       "Corrupted File range. Metadata is larger than 1 MiB"},
      {"a name of 33 levels", {{"metadata.json", "[]"}, {"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z/1/2/3/4/5/6/f", "x"}},
       "Refused archive entry \"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z/1/2/3/4/5/6/f\": the name has more than "
       "32 levels"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScratchDir job;
    auto printer = Letter600();
    auto info = GroupIn(job, c.Entries);
    std::string error = c.Error;
    // 8 is the length of "<folder>".
    if (size_t at = error.find("<folder>"); at != std::string::npos) error.replace(at, 8, job.File(folder));
    EXPECT_EQ(ErrorOf([&] { TFileGroup(info->FilePath(), *printer, *info, nullptr, MakeFake); }), error);
    // Nothing of a refused group stays on disk.
    EXPECT_FALSE(std::filesystem::exists(job.File("group_files")));
  }
}

TEST_F(FileGroupTest, ReaderErrorsAndTheSecondGroupOfTheSameName) {
  auto printer = Letter600();
  auto info = Info("group.zip");
  // A file that is no archive is refused by the archive reader before any folder is made.
  WriteWholeFile(Dir.File("group.zip"), "not an archive");
  EXPECT_EQ(ErrorOf([&] { TFileGroup(info->FilePath(), *printer, *info, nullptr, MakeFake); }), "Not a zip archive");
  // A failed group leaves no folder behind.
  EXPECT_FALSE(std::filesystem::exists(Dir.File("group_files")));
  // While a group's folder is there, a second group file of the same name cannot make it again.
  WriteGroup("group.zip", kAB);
  {
    // The first group keeps its folder until it is destroyed, so a second construction with the
    // same description finds the folder already there and fails. That failure must not remove the
    // first group's files.
    TFileGroup first(info->FilePath(), *printer, *info, nullptr, MakeFake);
    EXPECT_EQ(ErrorOf([&] { TFileGroup(info->FilePath(), *printer, *info, nullptr, MakeFake); }),
              "Could not create the group file folder");
    EXPECT_TRUE(std::filesystem::exists(Dir.File("group_files/metadata.json")));
  }
  // The folder goes with the group.
  EXPECT_FALSE(std::filesystem::exists(Dir.File("group_files")));

  auto bad = Info("metadata.zip");
  WriteGroup("metadata.zip", {{"metadata.json", "[{"}});
  // Malformed JSON surfaces with the parser's own message, which contains "parse error".
  EXPECT_NE(ErrorOf([&] { TFileGroup(bad->FilePath(), *printer, *bad, nullptr, MakeFake); }).find("parse error"),
            std::string::npos);
}

TEST_F(FileGroupTest, MemberTypesAsTheMetadataGivesThem) {
  MakeImage(Dir.File("photo.png"), {40, 30, 300});
  // Type 1 becomes an image when the file is one (told by its contents, whatever its name) and
  // is left out otherwise; a type that is no number reads as 0, an image.
  const std::string metadata =
      R"([{"file_name":"photo.png","file_type":1},{"file_name":"photo.bin","file_type":1},)"
      R"({"file_name":"notes.txt","file_type":1},{"file_name":"label.png","file_type":"5"},)"
      R"({"file_name":"A.pdf","file_type":5.2},{"file_name":"T.tif","file_type":8},{"file_name":"B.txt","file_type":6}])";
  const std::string png = ReadWholeFile(Dir.File("photo.png"));
  std::vector<std::string> kinds;
  auto printer = Letter600();
  auto info = Info("group.zip");
  WriteGroup("group.zip", {{"metadata.json", metadata}, {"photo.png", png}, {"photo.bin", png},
                           {"notes.txt", "just text"}, {"label.png", "1"}, {"A.pdf", "2"}, {"T.tif", "3"},
                           {"B.txt", "4"}});
  TFileGroup group(info->FilePath(), *printer, *info, nullptr, [&](TJobFileInfo& member, TPrinter& on) {
    kinds.push_back(typeid(member).name());
    EXPECT_EQ(member.Folder, Dir.File("group_files"));
    // Copies stays 0 because members get fresh descriptions rather than the group's one copy.
    EXPECT_EQ(member.Copies, 0);  // the members' descriptions are empty
    return MakeFake(member, on);
  });
  EXPECT_EQ(kinds, (std::vector<std::string>{typeid(TJobFileImageInfo).name(), typeid(TJobFileImageInfo).name(),
                                             typeid(TJobFileImageInfo).name(), typeid(TJobFilePDFInfo).name(),
                                             typeid(TJobFileTIFInfo).name(), typeid(TJobFileTXTInfo).name()}));
  EXPECT_EQ(group.MemberCount(), 6u);
}

TEST_F(FileGroupTest, UnpackingDrawsFromTheJobsBudget) {
  auto printer = Letter600();
  auto info = Info("group.zip");
  WriteGroup("group.zip", kAB);
  // The budget allows 1000 bytes and 10 entries. The three entries of kAB leave 7, and the bytes
  // left are 1000 minus the metadata's size minus 1 byte each for "3" and "2".
  TExtractBudget budget = TExtractBudget::Of(1000, 10);
  TFileGroup group(info->FilePath(), *printer, *info, &budget, MakeFake);
  EXPECT_EQ(budget.Entries, 7);
  EXPECT_EQ(budget.Bytes, 1000 - int64_t(kAB[0].Content.size()) - 2);

  // A small archive that unpacks to far more than the job may still unpack.
  auto bomb = Info("bomb.zip");
  // 1 MiB of zero bytes compresses to under 10000 bytes in the archive, yet unpacked it exceeds
  // the 1000 bytes left in the budget.
  WriteGroup("bomb.zip", {{"metadata.json", "[]"}, {"zeros", std::string(1 << 20, '\0')}});
  EXPECT_LT(ReadWholeFile(Dir.File("bomb.zip")).size(), 10000u);
  EXPECT_EQ(ErrorOf([&] { TFileGroup(bomb->FilePath(), *printer, *bomb, &budget, MakeFake); }),
            "The archive unpacks to more than 1000 bytes");
  // The refused entry is not left behind on disk.
  EXPECT_FALSE(::access(Dir.File("bomb_files/zeros").c_str(), F_OK) == 0);
}

TEST_F(FileGroupTest, MembersOpenedTogetherAreBounded) {
  auto printer = Letter600();
  std::string many = "[";
  // The loop runs for i from 0 to kMaxGroupMembers, so it lists one entry more than the limit. All
  // entries name the same file.
  for (size_t i = 0; i <= kMaxGroupMembers; ++i) many += std::string(i ? "," : "") + R"({"file_name":"A.pdf","file_type":5})";
  auto info = Info("many.zip");
  WriteGroup("many.zip", {{"metadata.json", many + "]"}, {"A.pdf", "1"}});
  EXPECT_EQ(ErrorOf([&] { TFileGroup(info->FilePath(), *printer, *info, nullptr, MakeFake); }),
            "Invalid File Range. A file group holds at most 1000 files");

  // One file of 3 MiB listed 700 times would open more than 2 GiB.
  std::string repeated = "[";
  for (int i = 0; i < 700; ++i) repeated += std::string(i ? "," : "") + R"({"file_name":"big.pdf","file_type":5})";
  auto big = Info("big.zip");
  // 700 listings of 3 MiB plus one byte make 2,202,010,300 bytes, which is past 2,147,483,648.
  // Each listing counts the file's size again.
  WriteGroup("big.zip", {{"metadata.json", repeated + "]"}, {"big.pdf", "1" + std::string(3 << 20, ' ')}});
  EXPECT_EQ(ErrorOf([&] { TFileGroup(big->FilePath(), *printer, *big, nullptr, MakeFake); }),
            "Invalid File Range. The files of the group are larger than 2147483648 bytes");
}

TEST_F(FileGroupTest, RealMembersDrawIntoOneDocument) {
  // A PDF of two pages, a text of three pages and an image.
  const std::string staging = Dir.File("staging");
  // A subfolder of the job folder, used only to build the fixtures before they are zipped.
  ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
  MakePdf(staging + "/doc.pdf", {{612, 792, FillRect(0, 0, 72, 72, 1, 0, 0)}, {612, 792, FillRect(0, 0, 72, 72, 1, 0, 0)}});
  std::string text;
  // Three times 52 lines, so the text runs to at least two pages (the assertion below).
  for (int i = 1; i <= 3 * 52; ++i) text += "Line " + std::to_string(i) + "\n";
  MakeImage(staging + "/photo.png", {40, 30, 300});
  auto printer = Letter600();
  auto info = Info("group.zip");
  WriteGroup("group.zip",
             {{"metadata.json", R"([{"file_name":"doc.pdf","file_type":5},{"file_name":"notes.txt","file_type":6},)"
                                R"({"file_name":"photo.png","file_type":0}])"},
              {"doc.pdf", ReadWholeFile(staging + "/doc.pdf")},
              {"notes.txt", text},
              {"photo.png", ReadWholeFile(staging + "/photo.png")}});
  auto file = info->CreateFile(*printer);
  const int32_t textPages = file->GetPageCount() - 3;
  ASSERT_GE(textPages, 2);

  // PDF page 2, then text pages 1 and 2, then the image.
  info->PageRange = "2-4," + std::to_string(file->GetPageCount());
  EXPECT_EQ(file->PrintFile(), 101);
  const TRecordingCanvas& canvas = printer->Recorded();
  EXPECT_EQ(canvas.Emitted, 4);
  ASSERT_EQ(canvas.Drawn.size(), 2u);
  EXPECT_EQ(canvas.Drawn[0].Page, 0);
  EXPECT_EQ(canvas.Drawn[1].Page, 3);
  EXPECT_EQ(canvas.Drawn[1].Width, 40);
  ASSERT_FALSE(canvas.Texts.empty());
  EXPECT_EQ(canvas.Texts.front().Text, "Line 1");
  EXPECT_EQ(canvas.Texts.front().Page, 1);
  EXPECT_EQ(canvas.Texts.back().Page, 2);
  // All members draw into one document, so only one BeginDoc is recorded.
  EXPECT_EQ(std::count(canvas.Calls.begin(), canvas.Calls.end(), "BeginDoc"), 1);
}

}  // namespace
