// The single-job and job-group payloads: layout checks, printer descriptions, raw copies
// prefixes, ZIP archives with "metadata.json", the safe extraction rules and the index table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/folder.h"
#include "base/job_folders.h"
#include "base/streams.h"
#include "base/zen_file_stream.h"
#include "printing/files/job_file_info_factory.h"
#include "printing/jobs/client_print_job_group_parser.h"
#include "printing/jobs/client_print_job_parser.h"
#include "printing/kinds/parallel_printer.h"
#include "printing/zip_archive.h"
#include "tests/printing/payload_test_support.h"
#include "tests/support/test_doubles.h"

namespace {

// Exercises the print-job payload parsers and the ZIP reader they rely on, through a fixture that
// hands each payload over as a window inside a larger in-memory message. Single-job tests drive
// TClientPrintJobParser from description errors through raw data with its copies prefix to ZIP
// jobs whose metadata.json lists the files to extract. They check that refusals leave no job
// folder, and that a job's folder is private and goes away with its parser. TZipArchive is also
// called directly to pin its name, size, count and link rules and the TExtractBudget each
// extraction draws from. Group tests drive TClientPrintJobGroupParser's head and index table, and
// show that a listed job gets its own parser and folder each time it is taken.
const std::string kParallel = R"({"type":2,"port":"LPT1"})";

// Wraps comma-joined entries into the JSON array that metadata.json must hold; an object at the
// top is refused, as ZipErrors shows.
std::string Metadata(const std::string& entries) { return "[" + entries + "]"; }
// Builds one metadata.json element; copies and file_type default to 1, so Entry("a.txt", 2) yields
// {"file_name":"a.txt","copies":2,"file_type":1}.
std::string Entry(const std::string& name, int copies = 1, int type = 1) {
  return R"({"file_name":")" + name + R"(","copies":)" + std::to_string(copies) + R"(,"file_type":)" +
         std::to_string(type) + "}";
}

// Members are destroyed in reverse order: Windows go before the Messages they read from, and the
// environment scopes end before Temp is removed.
class PayloadTest : public ::testing::Test {
 protected:
  TScratchDir Temp;
  // TmpDir is built after Temp, so Temp.Path() is ready when TMPDIR takes it; TEMP and TMP are
  // scoped with an empty value and a true flag.
  TEnvScope NoTemp{"TEMP", "", true}, NoTmp{"TMP", "", true}, TmpDir{"TMPDIR", Temp.Path()};

  // Parses payload as the dispatcher hands it over: a window inside a larger message whose
  // bytes around the payload are not the payload's.
  std::unique_ptr<TClientPrintJobParser> Parse(const std::string& payload, TExtractBudget budget = {}) {
    // Offset 4 and the "ABCDEFGH" id put foreign bytes around the payload; the parser gets a
    // reference to a window the fixture keeps, so it must not outlive the fixture.
    return std::make_unique<TClientPrintJobParser>(WindowOver(JobMessage(payload, "ABCDEFGH"), 4), TPrinterKindSettings{},
                                                   budget);
  }
  // Returns the exception text, or "(no error)" on success; either way the parser is dropped at
  // once, which removes its job folder, so JobFolders checks after it see nothing.
  std::string ParseError(const std::string& payload) {
    try {
      Parse(payload);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }
  // The job folders in the run's private folder, where every job makes its own.
  std::vector<std::string> JobFolders() const {
    std::vector<std::string> names;
    // rfind at position 0 is a prefix test: only entries starting with "pfg" count, and other
    // files in the run folder are ignored.
    for (const auto& entry : std::filesystem::directory_iterator(RunFolderPath()))
      if (entry.path().filename().string().rfind("pfg", 0) == 0) names.push_back(entry.path().filename());
    return names;
  }

  // A payload window over a message; both stay readable for the whole test.
  TZenFileStream& WindowOver(const std::string& message, int32_t offset) {
    // Each message and window is held by unique_ptr, so growing the vectors moves pointers, not
    // streams, and references handed out earlier stay valid.
    Messages.push_back(std::make_unique<TMemoryStream>(message));
    Windows.push_back(
        std::make_unique<TZenFileStream>(*Messages.back(), offset, static_cast<int32_t>(Messages.back()->Size() - 10)));
    return *Windows.back();
  }

  // Declared before Windows so it is destroyed after them; a window and the message it reads share
  // the same index.
  std::vector<std::unique_ptr<TMemoryStream>> Messages;
  std::vector<std::unique_ptr<TZenFileStream>> Windows;
};

// Each malformed payload must fail with one exact message, or a message prefix, and leave no job
// folder.
TEST_F(PayloadTest, LayoutAndDescriptionErrors) {
  const std::string json = std::string(kErrorJobJSON);
  // The cases run from layout faults (empty, too short, a leading 32-bit word of 5 or 0xFFFFFFFF
  // with only four more bytes) to description faults. These are absent or broken JSON, a type that
  // is a string, out of range, absent or not in an object, a parallel printer with no port, a port
  // byte that is not valid UTF-8, and a description past the 1 MiB read limit.
  struct TCase {
    std::string Payload;
    std::string Message;  // exact, or a prefix when it ends with ": "
  } cases[] = {
      {"", kErrorJobIndexes},
      {"abc", kErrorJobIndexes},
      {LongWord(5) + "abcd", kErrorJobIndexes},
      {LongWord(0xFFFFFFFF) + "abcd", kErrorJobIndexes},
      {SinglePayload("abc", ""), json},
      {SinglePayload("abc", "{not json"), json},
      {SinglePayload("abc", "{\"type\":\"1\"}"), kErrorInvalidPrinterType},
      {SinglePayload("abc", "{\"type\":6}"), kErrorInvalidPrinterType},
      {SinglePayload("abc", "{}"), kErrorInvalidPrinterType},
      {SinglePayload("abc", "[2]"), kErrorInvalidPrinterType},
      {SinglePayload("abc", "{\"type\":2}"), kErrorParallelPortRequired},
      {SinglePayload("abc", "{\"type\":2,\"port\":\"\xff\"}"), json},
      {SinglePayload("abc", kParallel + std::string((1 << 20), ' ')), json},  // read whole: at most 1 MiB
  };
  for (const TCase& c : cases) {
    std::string got = ParseError(c.Payload);
    // A message ending in ": " counts as a prefix; rfind(msg, 0) == 0 holds only when got starts
    // with msg. The size guard keeps compare inside the string.
    if (c.Message.size() > 2 && c.Message.compare(c.Message.size() - 2, 2, ": ") == 0)
      EXPECT_EQ(got.rfind(c.Message, 0), 0u) << got;
    else
      EXPECT_EQ(got, c.Message);
  }
  // A refused description leaves no job folder behind.
  EXPECT_TRUE(JobFolders().empty());
}

// Raw data takes its copies from an optional "PCC=<digits>" prefix, else 1.
TEST_F(PayloadTest, RawDataAndCopiesPrefix) {
  // The cases pin the prefix rules. Only uppercase "PCC=" is read. Digits stop at the first
  // non-digit, so "PCC=12x" gives 12 with no '|'. Leading zeros are dropped, even 5000 of them. 0
  // is taken here. No digits, a sign, or a value past 2147483647 is refused.
  struct TCase {
    std::string Data;
    int32_t Copies;  // -1: refused
  } cases[] = {
      {"", 1},           {"P", 1},          {"PK", 1},        {"PCC", 1},          {"PCC=3|ABC", 3},
      {"PCC=12x", 12},   {"PCC=007|", 7},   {"pcc=3|", 1},    {"PCC=0|x", 0},      {"PCC=", -1},
      {"PCC=|x", -1},    {"PCC=-3|", -1},   {"PCC=2147483647|", 2147483647},    {"PCC=2147483648|", -1},
      {"PCC=" + std::string(5000, '0') + "9|", 9},
  };
  for (const TCase& c : cases) {
    // Only the first 20 bytes go into the trace, keeping the 5000-zero case readable.
    SCOPED_TRACE(c.Data.substr(0, 20));
    if (c.Copies < 0) {
      EXPECT_EQ(ParseError(SinglePayload(c.Data, kParallel)), kErrorCopiesPrefix);
      continue;
    }
    auto parser = Parse(SinglePayload(c.Data, kParallel));
    EXPECT_EQ(parser->FileType(), TFileType::ftRaw);
    ASSERT_EQ(parser->Files().size(), 1u);
    TJobFileInfo& raw = *parser->Files()[0];
    EXPECT_EQ(raw.FileName, "raw");
    EXPECT_EQ(raw.Copies, c.Copies);
    // For raw data the name is not looked at: the whole data lands in "raw", and the job folder
    // comes back with a trailing '/'.
    EXPECT_EQ(parser->ExtractFile("ignored"), parser->JobFolder() + "/");
    // The whole data, prefix included, and nothing of the description after it.
    EXPECT_EQ(ReadWholeFile(parser->JobFolder() + "/raw"), c.Data);
  }
}

// Each parse makes its own folder, named with "pfg" under the run folder and owner-only, and
// removes it when the parser is destroyed.
TEST_F(PayloadTest, JobFoldersAreFreshAndPrivate) {
  auto a = Parse(SinglePayload("x", kParallel));
  auto b = Parse(SinglePayload("x", kParallel));
  EXPECT_NE(a->JobFolder(), b->JobFolder());
  EXPECT_EQ(a->JobFolder().rfind(RunFolderPath() + "/pfg", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(a->JobFolder().c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // ExtractFile writes the raw file, so its mode is checked only after this call.
  a->ExtractFile("raw");
  ASSERT_EQ(::stat((a->JobFolder() + "/raw").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder and its files go with the job.
  const std::string folder = a->JobFolder();
  a.reset();
  EXPECT_NE(::stat(folder.c_str(), &st), 0);
  // b's folder is untouched, so removal is per job.
  EXPECT_EQ(::stat(b->JobFolder().c_str(), &st), 0);
}

// metadata.json lists a.txt with 2 copies and dir/b.bin; "unlisted" is in the archive but not in
// the list.
TEST_F(PayloadTest, ZipJobWithTwoFiles) {
  std::string zip = MakeZip({{"metadata.json", Metadata(Entry("a.txt", 2) + "," + Entry("dir/b.bin"))},
                             {"a.txt", "hello"},
                             {"dir/b.bin", std::string(300000, 'b')},
                             {"unlisted", "never written"}});
  auto parser = Parse(SinglePayload(zip, kParallel));
  EXPECT_EQ(parser->FileType(), TFileType::ftZIP);
  // DataLength covers the archive alone, not the description after it.
  EXPECT_EQ(parser->DataLength(), zip.size());
  ASSERT_EQ(parser->Files().size(), 2u);
  EXPECT_EQ(parser->Files()[0]->FileName, "a.txt");
  EXPECT_EQ(parser->Files()[0]->Copies, 2);
  // Type 2 in kParallel gives a TParallelPrinter.
  EXPECT_NE(dynamic_cast<TParallelPrinter*>(&parser->PrinterInfo()), nullptr);
  const std::string folder = parser->JobFolder() + "/";
  // metadata.json is in the folder before any ExtractFile, so parsing itself writes it.
  EXPECT_EQ(ReadWholeFile(folder + "metadata.json"), Metadata(Entry("a.txt", 2) + "," + Entry("dir/b.bin")));
  EXPECT_EQ(parser->ExtractFile("a.txt"), folder);
  // A nested name gets its subfolder made inside the job folder.
  EXPECT_EQ(parser->ExtractFile("dir/b.bin"), folder);
  EXPECT_EQ(parser->ExtractFile("a.txt"), folder);  // listed twice: written once
  EXPECT_EQ(ReadWholeFile(folder + "a.txt"), "hello");
  EXPECT_EQ(ReadWholeFile(folder + "dir/b.bin"), std::string(300000, 'b'));
  // A name the archive lacks writes nothing; the file kind fails later.
  EXPECT_EQ(parser->ExtractFile("missing.txt"), folder);
  EXPECT_FALSE(std::filesystem::exists(folder + "missing.txt"));
  EXPECT_FALSE(std::filesystem::exists(folder + "unlisted"));
  // After ReleasePayload the archive can no longer be read, so extracting throws even for a file
  // already written.
  parser->ReleasePayload();
  EXPECT_THROW(parser->ExtractFile("a.txt"), EVelmoraError);
}

// Every bad archive is refused while parsing, and the parse leaves no folder behind.
TEST_F(PayloadTest, ZipErrors) {
  std::string good = MakeZip({{"metadata.json", Metadata(Entry("a.txt"))}, {"a.txt", "x"}});
  // Refusals cover truncation; a lone local-header signature; no metadata.json, or one that is a
  // folder entry; JSON that doesn't parse, isn't an array, or has an element without file_name.
  // They also cover names with ".." or a leading '/'; metadata.json stored as a symlink (mode
  // 0120777); one 1 MiB + 1 byte long; copies of 0; and rotation 9 on a file_type 5 entry.
  struct TCase {
    std::string Data;
    std::string Message;
  } cases[] = {
      {good.substr(0, good.size() / 2), kErrorJobCorrupt},
      {std::string("PK\x03\x04", 4), kErrorJobCorrupt},
      {MakeZip({{"other.txt", "x"}}), kErrorJobNoMetadata},
      {MakeZip({{"metadata.json/", ""}}), kErrorJobNoMetadata},
      {MakeZip({{"metadata.json", "{"}}), "[json.exception.parse_error"},
      {MakeZip({{"metadata.json", "{}"}}), kErrorMetadataNotArray},
      {MakeZip({{"metadata.json", Metadata(R"({"copies":1})")}}), kErrorNoFileName},
      {MakeZip({{"metadata.json", Metadata(Entry("../x"))}}), kErrorBadFileName},
      {MakeZip({{"metadata.json", Metadata(Entry("/tmp/x"))}}), kErrorBadFileName},
      {MakeZip({{"metadata.json", "/tmp/x", 0120777}}), "Refused archive entry \"metadata.json\""},
      {MakeZip({{"metadata.json", std::string((1 << 20) + 1, ' ')}}), "Invalid ClientPrintJob: metadata.json is larger"},
      {MakeZip({{"metadata.json", Metadata(Entry("a.txt", 0))}, {"a.txt", "x"}}), "FileInfo invalid. Must have copies"},
      {MakeZip({{"metadata.json", Metadata(Entry("a.pdf") + "," + R"({"file_name":"b.pdf","copies":1,"file_type":5,"rotation":9})")},
                {"a.pdf", "x"}}),
       "FileInfo invalid. PageRotation out of range"},
  };
  for (const TCase& c : cases) {
    std::string got = ParseError(SinglePayload(c.Data, kParallel));
    // Matched as a prefix, so detail after the message, such as the JSON library's position text,
    // does not matter.
    EXPECT_EQ(got.rfind(c.Message, 0), 0u) << "got: " << got << "\nwanted: " << c.Message;
    // Refused at parse time: neither the job folder nor its metadata.json stays.
    EXPECT_TRUE(JobFolders().empty()) << c.Message;
  }
}

// A metadata.json that inflates far past its cap is read no further than one byte past it: the
// parse fails at once and writes nothing that stays.
TEST_F(PayloadTest, MetadataBombStopsAtItsCap) {
  // 32 MiB of spaces packs to under 1 MiB, as the ASSERT checks, so only inflating it can pass the
  // cap.
  const std::string bomb = MakeZip({{"metadata.json", std::string(32 << 20, ' ')}});
  ASSERT_LT(bomb.size(), 1u << 20);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ParseError(SinglePayload(bomb, kParallel)), "Invalid ClientPrintJob: metadata.json is larger than 1 MiB");
  // The time bound shows reading stopped near the cap instead of running through all 32 MiB.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(JobFolders().empty());

  // The cap counts what is read, whatever the entry's recorded size: an entry of exactly the cap
  // is taken, one byte more is not and leaves no file.
  TScratchDir out;
  TFolder folder = TFolder::Open(out.Path(), "", false);
  TMemoryStream stream(MakeZip({{"exact", std::string(1000, 'e')}, {"over", std::string(1001, 'o')}}));
  auto archive = TZipArchive::Open(stream, stream.Size());
  TExtractBudget budget;
  // The fourth argument is the per-entry cap; an entry of exactly 1000 bytes fits and returns
  // true.
  EXPECT_TRUE(archive->ExtractEntry("exact", folder, budget, 1000));
  EXPECT_THROW(archive->ExtractEntry("over", folder, budget, 1000), EZipEntryTooLarge);
  EXPECT_FALSE(std::filesystem::exists(out.File("over")));
  // Only the taken entry's 1000 bytes are charged; the refused one leaves the budget as it was.
  EXPECT_EQ(budget.Bytes, TExtractBudget::kDefaultBytes - 1000);
}

// Entry names are bounded in length and depth; the refusal names the entry briefly.
TEST_F(PayloadTest, EntryNamesAreBounded) {
  // levels32 ends as 31 "a/" plus "f", which is 32 components; levels33 adds one more "a/" for 33.
  std::string levels32, levels33;
  for (int i = 0; i < 31; ++i) levels32 += "a/";
  levels33 = levels32 + "a/f";
  levels32 += "f";
  std::string long1024;
  // Ten parts of 99 'n' and a '/' make 1000 bytes; 20 'n' plus ".txt" bring long1024 to 1024,
  // while 21 'n' make long1025 1025.
  for (int i = 0; i < 10; ++i) long1024 += std::string(99, 'n') + "/";
  const std::string long1025 = long1024 + std::string(21, 'n') + ".txt";
  long1024 += std::string(20, 'n') + ".txt";
  std::string huge;
  while (huge.size() < 60000) huge += "a/";  // a ZIP name has at most 65535 bytes
  // huge is also far deeper than 32 levels, yet the length error is expected, so length is checked
  // before depth.
  huge += "f";
  struct TCase {
    std::string Name;
    const char* Error;  // null: written
  } cases[] = {
      {levels32, nullptr},
      {"./" + levels32, nullptr},
      {long1024, nullptr},
      {levels33, kErrorNameTooDeep},
      {long1025, kErrorNameTooLong},
      {huge, kErrorNameTooLong},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name.substr(0, 40));
    std::string zip = MakeZip({{"metadata.json", Metadata(Entry("x"))}, {c.Name, "content"}});
    // Each name goes through both ExtractEntry and ExtractAll, which must apply the same limits.
    for (bool all : {false, true}) {
      TScratchDir out;
      TFolder folder = TFolder::Open(out.Path(), "", false);
      TMemoryStream stream(zip);
      auto archive = TZipArchive::Open(stream, stream.Size());
      TExtractBudget budget;
      try {
        if (all)
          archive->ExtractAll(folder, budget);
        else
          archive->ExtractEntry(c.Name, folder, budget);
        EXPECT_EQ(c.Error, nullptr) << "written";
        EXPECT_EQ(ReadWholeFile(out.File(c.Name)), "content");
      } catch (const EZipError& e) {
        ASSERT_NE(c.Error, nullptr) << e.what();
        const std::string message = e.what();
        // c.Error is a format string; its fixed text after "%s" and before any "%lld" must appear
        // in the message, whatever name and numbers fill it.
        const std::string tail = std::string(c.Error).substr(std::string(c.Error).find("%s") + 2);
        EXPECT_EQ(message.rfind("Refused archive entry \"", 0), 0u) << message;
        EXPECT_NE(message.find(tail.substr(0, tail.find("%lld"))), std::string::npos) << message;
        // Even for the 60000-byte name the message stays under 200 characters, so the name is
        // shown shortened.
        EXPECT_LT(message.size(), 200u);
        // Nothing of it was made, not even its folders.
        EXPECT_TRUE(std::filesystem::is_empty(out.Path()) || all);
        // A missing "a" shows the deep name's folders were not made before the refusal.
        EXPECT_FALSE(std::filesystem::exists(out.File("a")));
      }
    }
  }
}

// The entry count and the directory's size are read from the end records before the reader
// loads the directory: a forged count is refused as quickly as a real one.
TEST_F(PayloadTest, DirectoryFiguresAreCheckedFromTheEndRecords) {
  // A one-entry archive; end is the offset of its end-of-central-directory record.
  const std::string small = MakeZip({{"a", "x"}});
  const size_t end = small.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(end, std::string::npos);
  // Overwrites bytes at a field offset in the end record: 8 is the entries on this disk, 10 the
  // total entries, 12 the directory's size, as the ZIP format lays them out.
  auto patched = [&](size_t at, const std::string& bytes) {
    std::string zip = small;
    zip.replace(end + at, bytes.size(), bytes);
    return zip;
  };
  // A ZIP64 end record and its locator in front of the end record, counting 2^40 entries.
  auto zip64 = [&] {
    std::string record = std::string("PK\x06\x06", 4) + std::string(8, '\0') + std::string(4, '\0') +
                         std::string(8, '\0') + std::string(5, '\0') + std::string("\x01", 1) + std::string(2, '\0') +
                         std::string(5, '\0') + std::string("\x01", 1) + std::string(2, '\0') + std::string(16, '\0');
    std::string zip = small.substr(0, end);
    const uint64_t at = zip.size();
    // The locator gives the record's offset as 8 little-endian bytes, then a disk count of 1.
    std::string locator = std::string("PK\x06\x07", 4) + std::string(4, '\0');
    for (int i = 0; i < 8; ++i) locator += static_cast<char>((at >> (8 * i)) & 0xFF);
    locator += LongWord(1);
    // The record and locator go just before the original end record, which is kept.
    return zip + record + locator + small.substr(end);
  };
  std::vector<TZipEntry> many;
  // 10001 entries, one past the limit, built for real instead of patched.
  for (int i = 0; i < 10001; ++i) many.push_back({"f" + std::to_string(i), ""});
  struct TCase {
    const char* What;
    std::string Zip;
    std::string Message;
  } cases[] = {
      {"entries on this disk", patched(8, "\x60\xEA"), "The archive holds more than 10000 entries"},
      {"entries in all", patched(10, "\x60\xEA"), "The archive holds more than 10000 entries"},
      {"directory size", patched(12, LongWord(17 << 20)), "The archive's directory is larger than 16777216 bytes"},
      {"ZIP64 end record", zip64(), "The archive holds more than 10000 entries"},
      {"10001 real entries", MakeZip(many), "The archive holds more than 10000 entries"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TMemoryStream stream(c.Zip);
    try {
      TZipArchive::Open(stream, stream.Size());
      ADD_FAILURE() << "opened";
    } catch (const EZipError& e) {
      EXPECT_EQ(std::string(e.what()), c.Message);
    }
    // The parser reports the same reason after kErrorJobCorrupt, so a bad directory reaches the
    // job as a corrupt job.
    EXPECT_EQ(ParseError(SinglePayload(c.Zip, kParallel)), kErrorJobCorrupt + c.Message);
  }
  EXPECT_TRUE(JobFolders().empty());
}

// A file group unpacks into "<name>_files" beside it: a job that would unpack an entry of its own
// there is refused before anything is unpacked. Entries "metadata.json" does not list are never
// unpacked, so they are no reason to refuse the job, wherever they lie.
TEST_F(PayloadTest, NoUnpackedEntryLiesInAFileGroupsFolder) {
  // A file_type 7 entry named "sub/photos.b.zip"; the cases show its unpack folder is
  // "sub/photos_files".
  const std::string group = R"({"file_name":"sub/photos.b.zip","copies":1,"file_type":7})";
  // Refused are listed entries that are the folder, lie in it, or reach it through "./". Kept are
  // unlisted entries in the folder, a listed entry missing from the archive, a sibling that only
  // starts the same ("photos_filesX") and the same name at the top level.
  struct TCase {
    std::string Entry;
    bool Listed;   // "metadata.json" lists it, so it is unpacked
    bool InArchive;
    bool Refused;
  } cases[] = {
      {"sub/photos_files/metadata.json", true, true, true},
      {"sub/photos_files", true, true, true},
      {"sub/./photos_files/x/y.pdf", true, true, true},
      {"sub/photos_files/a.txt", false, true, false},
      {"sub/photos_files/x/y.pdf", false, true, false},
      {"sub/photos_files/a.txt", true, false, false},
      {"sub/photos_filesX/a", true, true, false},
      {"photos_files/a", true, true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Entry + (c.Listed ? " listed" : " not listed") + (c.InArchive ? "" : ", not in the archive"));
    std::vector<TZipEntry> entries = {{"metadata.json", Metadata(group + (c.Listed ? "," + Entry(c.Entry) : ""))},
                                      {"sub/photos.b.zip", "PK"}};
    if (c.InArchive) entries.push_back({c.Entry, "x"});
    std::string got = ParseError(SinglePayload(MakeZip(entries), kParallel));
    if (c.Refused) {
      // The message names the entry first, then the group file.
      std::string wanted = kErrorEntryInGroupFolder;
      wanted.replace(wanted.find("%s"), 2, c.Entry);
      wanted.replace(wanted.find("%s"), 2, "sub/photos.b.zip");
      EXPECT_EQ(got, wanted);
    } else {
      EXPECT_EQ(got, "(no error)");
    }
    // Accepted jobs leave nothing either, since ParseError drops the parser at once.
    EXPECT_TRUE(JobFolders().empty());
  }
}

// Entries that must never be written where their names point, or at all.
TEST_F(PayloadTest, UnsafeEntriesAreRefused) {
  TScratchDir outside;
  // A relative name that climbs out of the job folder to the outside file, computed against
  // "pfg1", which the ASSERT below confirms is this job's folder.
  const std::string escape = std::filesystem::relative(outside.File("x"), RunFolderPath() + "/pfg1").string();
  // The list names only link and fifo; the other names are extracted by name directly. 0120777 is
  // a symlink's mode, 0010644 a FIFO's.
  std::string zip = MakeZip({{"metadata.json", Metadata(Entry("link") + "," + Entry("fifo"))},
                             {"link", outside.File("x"), 0120777},
                             {"fifo", "", 0010644},
                             {"../x", "slip"},
                             {escape, "slip"},
                             {outside.File("abs"), "slip"},
                             {"a\\..\\x", "slip"}});
  auto parser = Parse(SinglePayload(zip, kParallel));
  ASSERT_EQ(parser->JobFolder(), RunFolderPath() + "/pfg1");
  std::string refused = kErrorNotRegularEntry;
  refused.replace(refused.find("%s"), 2, "link");
  EXPECT_EQ(refused, [&] {
    try {
      parser->ExtractFile("link");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  }());
  EXPECT_THROW(parser->ExtractFile("fifo"), EZipError);
  // Parent steps, a climb out, an absolute path and backslash separators are each refused.
  for (const std::string& name : {std::string("../x"), escape, outside.File("abs"), std::string("a\\..\\x")})
    EXPECT_THROW(parser->ExtractFile(name), EZipError) << name;
  // Nothing reached the outside folder through any of them.
  EXPECT_TRUE(std::filesystem::is_empty(outside.Path()));

  // The whole archive at once, as file groups unpack: the first unsafe entry stops it.
  TFolder folder = TFolder::Open(Temp.Path(), "", false);
  TMemoryStream stream(zip);
  auto archive = TZipArchive::Open(stream, stream.Size());
  TExtractBudget budget;
  EXPECT_THROW(archive->ExtractAll(folder, budget), EZipError);
  EXPECT_TRUE(std::filesystem::is_empty(outside.Path()));
  // The link was not made even inside the target folder.
  EXPECT_FALSE(std::filesystem::exists(Temp.File("link")));
}

// "sub/" is an explicit folder entry, "sub/deeper" is only implied by a file's name, and "./c.txt"
// lands at the top.
TEST_F(PayloadTest, ExtractAllKeepsFoldersAndRefusesLinkedFolders) {
  std::string zip = MakeZip({{"sub/", ""}, {"sub/a.txt", "a"}, {"sub/deeper/b.txt", "b"}, {"./c.txt", "c"}});
  TFolder folder = TFolder::Open(Temp.Path(), "", false);
  TMemoryStream stream(zip);
  auto archive = TZipArchive::Open(stream, stream.Size());
  TExtractBudget budget;
  archive->ExtractAll(folder, budget);
  EXPECT_EQ(ReadWholeFile(Temp.File("sub/a.txt")), "a");
  EXPECT_EQ(ReadWholeFile(Temp.File("sub/deeper/b.txt")), "b");
  EXPECT_EQ(ReadWholeFile(Temp.File("c.txt")), "c");
  struct stat st {};
  ASSERT_EQ(::stat(Temp.File("sub/deeper").c_str(), &st), 0);
  // Implied folders are made owner-only, like job folders.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Unpacked again: every file exists already, and nothing is overwritten.
  EXPECT_THROW(archive->ExtractAll(folder, budget), EZipError);

  // A folder planted as a link is never followed.
  TScratchDir outside, again;
  // A "sub" link to outside stands where the archive wants its "sub" folder.
  ASSERT_EQ(::symlink(outside.Path().c_str(), (again.Path() + "/sub").c_str()), 0);
  TFolder planted = TFolder::Open(again.Path(), "", false);
  EXPECT_THROW(archive->ExtractAll(planted, budget), EZipError);
  EXPECT_TRUE(std::filesystem::is_empty(outside.Path()));
}

// Budgets limit both the bytes written and the count of files and folders made.
TEST_F(PayloadTest, BudgetStopsZipBombs) {
  // 8 MiB of zeros packs to a few KiB; the job may unpack 1 MiB.
  std::string zip = MakeZip({{"metadata.json", Metadata(Entry("bomb.bin"))}, {"bomb.bin", std::string(8 << 20, '\0')}});
  ASSERT_LT(zip.size(), 64u * 1024);
  // Of(bytes, count): 1 MiB and 100 items.
  auto parser = Parse(SinglePayload(zip, kParallel), TExtractBudget::Of(1 << 20, 100));
  try {
    parser->ExtractFile("bomb.bin");
    ADD_FAILURE() << "a bomb was unpacked";
  } catch (const EZipError& e) {
    // The message gives the byte limit, 1 << 20 = 1048576.
    EXPECT_EQ(std::string(e.what()), "The archive unpacks to more than 1048576 bytes");
  }
  // A partly written file is not left behind.
  EXPECT_FALSE(std::filesystem::exists(parser->JobFolder() + "/bomb.bin"));

  // Entries are counted too.
  std::vector<TZipEntry> many;
  for (int i = 0; i < 20; ++i) many.push_back({"f" + std::to_string(i), "x"});
  TFolder folder = TFolder::Open(Temp.Path(), "", false);
  TMemoryStream stream(MakeZip(many));
  // 20 files against a count of 10.
  TExtractBudget budget = TExtractBudget::Of(1 << 20, 10);
  EXPECT_THROW(TZipArchive::Open(stream, stream.Size())->ExtractAll(folder, budget), EZipError);

  // So are the folders their names make: two names of 32 levels are 64 files and folders.
  std::string deep;
  // deep is 31 "d/"; substr(2) drops one, so each name is a top folder, 30 "d" folders and "f": 32
  // items, 64 for both names.
  for (int i = 0; i < 31; ++i) deep += "d/";
  TScratchDir out;
  TFolder outFolder = TFolder::Open(out.Path(), "", false);
  TMemoryStream deepStream(MakeZip({{"a/" + deep.substr(2) + "f", "x"}, {"b/" + deep.substr(2) + "f", "x"}}));
  TExtractBudget folders = TExtractBudget::Of(1 << 20, 40);
  try {
    TZipArchive::Open(deepStream, deepStream.Size())->ExtractAll(outFolder, folders);
    ADD_FAILURE() << "64 files and folders made on a budget of 40";
  } catch (const EZipError& e) {
    EXPECT_EQ(std::string(e.what()), "The archive unpacks to more than 40 files and folders");
  }
  // The first name's 32 items fit in 40, so its file exists.
  EXPECT_TRUE(std::filesystem::exists(out.File("a/" + deep.substr(2) + "f")));
  // The second name has 8 items left: "b" and 7 "d" folders reach 40, so "b" with 8 "d" levels,
  // the 41st item, is never made.
  EXPECT_FALSE(std::filesystem::exists(out.File("b/" + deep.substr(2, 2 * 8))));

  // Raw data counts against the budget as well.
  auto raw = Parse(SinglePayload(std::string(2000, 'r'), kParallel), TExtractBudget::Of(1000, 10));
  // 2000 bytes of raw data against a 1000-byte budget.
  EXPECT_THROW(raw->ExtractFile("raw"), EVelmoraError);
}

// The archive reader sees exactly the data: what lies after it in the payload (the description)
// and in the message (the id) never reaches it.
TEST(ZipArchive, ReadsOnlyItsRange) {
  std::string zip = MakeZip({{"a.txt", "inside"}});
  // A fake end-record signature after the archive would be found by a reader scanning the whole
  // stream; the window and size leave it out, along with "HEAD".
  std::string around = "HEAD" + zip + "PK\x05\x06 trailing bytes that are no archive";
  TMemoryStream stream(around);
  TZenFileStream window(stream, 4, static_cast<int32_t>(4 + zip.size()));
  auto archive = TZipArchive::Open(window, static_cast<int64_t>(zip.size()));
  EXPECT_TRUE(archive->Contains("a.txt"));
  EXPECT_EQ(archive->EntryNames(), std::vector<std::string>{"a.txt"});
  TScratchDir out;
  TFolder folder = TFolder::Open(out.Path(), "", false);
  TExtractBudget budget;
  EXPECT_TRUE(archive->ExtractEntry("a.txt", folder, budget));
  // An absent name returns false instead of throwing.
  EXPECT_FALSE(archive->ExtractEntry("b.txt", folder, budget));
  EXPECT_EQ(ReadWholeFile(out.File("a.txt")), "inside");
}

TEST(ZipArchive, SafeNames) {
  // ".." inside a component is fine, as are doubled slashes and a leading "./"; only a whole ".."
  // component is refused.
  for (const char* name : {"a", "a/b", "./a", "a//b", "a..b", "..a", "a/..b/c"}) EXPECT_TRUE(IsSafeEntryName(name)) << name;
  // Empty, absolute, a ".." component, backslashes and an embedded NUL (length 3 keeps it) are
  // refused.
  for (std::string name : {std::string(""), std::string("/a"), std::string(".."), std::string("a/../b"),
                           std::string("a/.."), std::string("a\\b"), std::string("a\0b", 3)})
    EXPECT_FALSE(IsSafeEntryName(name)) << name;
}

// ---- job groups

class GroupPayloadTest : public PayloadTest {
 protected:
  // Group messages start the window at offset 5, not 4; the parser gets a window the fixture
  // keeps.
  std::unique_ptr<TClientPrintJobGroupParser> ParseGroup(const std::string& payload) {
    return std::make_unique<TClientPrintJobGroupParser>(WindowOver(GroupMessage(payload, "ABCDEFGH"), 5));
  }
  std::string GroupError(const std::string& payload) {
    try {
      ParseGroup(payload);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }
  // A group head is a job count word and a data size word, then the data; the JSON index table
  // follows.
  static std::string Head(uint32_t count, const std::string& data) {
    return LongWord(count) + LongWord(static_cast<uint32_t>(data.size())) + data;
  }
};

TEST_F(GroupPayloadTest, HeadAndIndexTable) {
  const std::string data(100, 'd');
  const std::string overflow = kErrorGroupIndexOverflow;
  // Layout faults come first: no count, data shorter than its size word, a size near 4 GiB. Then
  // the table: missing or broken JSON, a count that doesn't match the elements, elements without
  // endIndex or not objects, a table that isn't an array. Indexes are inclusive, so endIndex 100
  // on 100 bytes is out; 4294967303 (2^32 + 7), 2^64 - 1, 1e300 and -2^31 are refused, not
  // wrapped.
  struct TCase {
    std::string Payload;
    std::string Message;
  } cases[] = {
      {"", kErrorGroupIndexes},
      {LongWord(0) + "abc", kErrorGroupIndexes},
      {LongWord(1) + LongWord(10) + "short", kErrorGroupIndexes},
      {LongWord(1) + LongWord(0xFFFFFFF8u), kErrorGroupIndexes},
      {Head(0, ""), kErrorGroupJSON},
      {Head(0, "") + "[", kErrorGroupJSON},
      {Head(2, data) + R"([{"startIndex":0,"endIndex":1},{"startIndex":0,"endIndex":1},{"startIndex":0,"endIndex":1}])",
       kErrorGroupCount},
      {Head(0xFFFFFFFFu, data) + "[]", kErrorGroupCount},
      {Head(1, data) + R"([{"startIndex":0}])", kErrorGroupIncomplete},
      {Head(1, data) + R"([5])", kErrorGroupIncomplete},
      {Head(1, data) + R"({"startIndex":0,"endIndex":1})", kErrorGroupIncomplete},
      {Head(1, data) + R"([{"startIndex":-1,"endIndex":5}])", overflow},
      {Head(1, data) + R"([{"startIndex":0,"endIndex":100}])", overflow},
      {Head(1, data) + R"([{"startIndex":100,"endIndex":99}])", overflow},
      {Head(1, data) + R"([{"startIndex":0,"endIndex":4294967303}])", overflow},
      {Head(1, data) + R"([{"startIndex":0,"endIndex":18446744073709551615}])", overflow},
      {Head(1, data) + R"([{"startIndex":0,"endIndex":1e300}])", overflow},
      {Head(1, data) + R"([{"startIndex":-2147483648,"endIndex":10}])", overflow},
  };
  for (const TCase& c : cases) {
    std::string got = GroupError(c.Payload);
    EXPECT_EQ(got.rfind(c.Message, 0), 0u) << "got: " << got << "\nwanted: " << c.Message;
  }
  // A zero count with an empty table is valid.
  EXPECT_EQ(ParseGroup(Head(0, "") + "[]")->Count(), 0u);
  // An index that is no number counts as 0.
  auto group = ParseGroup(Head(1, data) + R"([{"startIndex":"5","endIndex":99}])");
  EXPECT_EQ(group->JobInfos()[0].StartIndex, 0);
  EXPECT_EQ(group->JobInfos()[0].EndIndex, 99);
}

// Windows are inclusive: job0 spans 0 to job0.size() - 1, and job1 starts 3 bytes later, past
// "GAP".
TEST_F(GroupPayloadTest, JobsAreTakenThroughTheirWindows) {
  const std::string job0 = SinglePayload("PCC=2|first", kParallel);
  const std::string job1 = SinglePayload("second", kParallel);
  // A gap between the jobs, and the same job listed twice.
  const std::string data = job0 + "GAP" + job1;
  const std::string table = "[{\"startIndex\":0,\"endIndex\":" + std::to_string(job0.size() - 1) +
                            "},{\"startIndex\":" + std::to_string(job0.size() + 3) + ",\"endIndex\":" +
                            std::to_string(data.size() - 1) + "},{\"startIndex\":0,\"endIndex\":" +
                            std::to_string(job0.size() - 1) + "}]";
  auto group = ParseGroup(Head(3, data) + table);
  ASSERT_EQ(group->Count(), 3u);
  auto a = group->GetJob(0);
  auto b = group->GetJob(1);
  auto again = group->GetJob(2);
  EXPECT_EQ(a->Files()[0]->Copies, 2);
  a->ExtractFile("raw");
  b->ExtractFile("raw");
  again->ExtractFile("raw");
  EXPECT_EQ(ReadWholeFile(a->JobFolder() + "/raw"), "PCC=2|first");
  EXPECT_EQ(ReadWholeFile(b->JobFolder() + "/raw"), "second");
  // Taking the same window twice gives two parsers with separate folders.
  EXPECT_NE(again->JobFolder(), a->JobFolder());
  EXPECT_EQ(ReadWholeFile(again->JobFolder() + "/raw"), "PCC=2|first");

  // Below zero, equal to Count(), and far beyond it.
  for (int64_t index : {int64_t(-1), int64_t(3), int64_t(1) << 40}) {
    try {
      group->GetJob(index);
      ADD_FAILURE() << index;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), kErrorGroupIndexOverflow);
    }
  }
}

TEST_F(GroupPayloadTest, FaultyJobsFailAloneAndLeaveTheGroupUsable) {
  const std::string job = SinglePayload("ok", kParallel);
  const std::string data = job + std::string(10, 'x');
  const std::string table = "[{\"startIndex\":5,\"endIndex\":2},{\"startIndex\":0,\"endIndex\":99999},"
                            "{\"startIndex\":" + std::to_string(job.size()) + ",\"endIndex\":" +
                            std::to_string(data.size() - 1) + "},{\"startIndex\":0,\"endIndex\":" +
                            std::to_string(job.size() - 1) + "}]";
  // The second element reaches past the jobs data: the whole table is refused.
  EXPECT_EQ(GroupError(Head(4, data) + table), kErrorGroupIndexOverflow);
  // Without that element every window is within the data, even the one ending before it starts, so
  // the table is taken.
  const std::string usable = "[{\"startIndex\":5,\"endIndex\":2},{\"startIndex\":" + std::to_string(job.size()) +
                             ",\"endIndex\":" + std::to_string(data.size() - 1) + "},{\"startIndex\":0,\"endIndex\":" +
                             std::to_string(job.size() - 1) + "}]";
  auto group = ParseGroup(Head(3, data) + usable);
  auto message = [&](int64_t i) {
    try {
      group->GetJob(i);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(message(0), kErrorJobIndexes);  // ends before it starts: empty
  EXPECT_EQ(message(1), kErrorJobIndexes);  // ten bytes of x: N far beyond the job
  EXPECT_EQ(message(2), "(no error)");
  // Failed and successful takes alike leave no folder, since message() lets each parser go at
  // once.
  EXPECT_TRUE(JobFolders().empty());
}

// A job of a group whose archive fails at parse time leaves no folder either.
TEST_F(GroupPayloadTest, AFailedJobLeavesNoFolder) {
  // Copies of 0 make this job fail when it is parsed.
  const std::string bad = SinglePayload(MakeZip({{"metadata.json", Metadata(Entry("a", 0))}}), kParallel);
  const std::string good = SinglePayload("raw", kParallel);
  auto group = ParseGroup(GroupPayload({bad, good}));
  // Only this job fails; the group stays usable for the next.
  EXPECT_THROW(group->GetJob(0), EVelmoraError);
  EXPECT_TRUE(JobFolders().empty());
  auto job = group->GetJob(1);
  // A held job keeps exactly one folder, and resetting it removes that folder.
  EXPECT_EQ(JobFolders().size(), 1u);
  job.reset();
  EXPECT_TRUE(JobFolders().empty());
}

}  // namespace
