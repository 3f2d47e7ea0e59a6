// Job-file descriptions from "metadata.json": kinds by type and name, keys with their strict
// JSON types and defaults, the exact messages, office extensions, and password decryption.
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/errors.h"
#include "printing/files/job_file_info_factory.h"

namespace {

// The returned description is owned by the caller. As() casts it only while that pointer still
// holds the same object.
std::unique_ptr<TJobFileInfo> Make(const std::string& json) {
  return TJobFileInfoFactory::CreateFileInfo(TJSON::parse(json));
}

// Turns the factory's EVelmoraError into its message so a table can compare text. Any other
// exception escapes and fails the test. When no exception is thrown, the sentinel text never
// equals an expected message, so the row is reported.
std::string FailureOf(const std::string& json) {
  try {
    Make(json);
  } catch (const EVelmoraError& e) {
    return e.what();
  }
  return "(no failure)";
}

template <class T>
T& As(const std::unique_ptr<TJobFileInfo>& info) {
  // A wrong kind throws instead of dereferencing null, so the test fails with "wrong kind" rather
  // than crashing. The returned reference is valid only while the owning pointer keeps this
  // object.
  T* typed = dynamic_cast<T*>(info.get());
  if (!typed) throw std::runtime_error("wrong kind");
  return *typed;
}

// Each row is one whole entry and the single message expected for it. Rows with several faults
// show which check runs first: the name before copies, rotation before sizing, alignment before
// orientation. Copies must round to a count from 1 to 9999. Huge values are refused as too many
// rather than wrapped, and 0.4 rounds to 0 and is refused as missing.
TEST(JobFileInfoFactory, EntriesThatFailGiveTheirMessage) {
  struct TCase {
    const char* Json;
    const char* Message;
  } cases[] = {
      {R"({"copies": 1})", kErrorNoFileName},
      {R"({"file_name": "", "copies": 1})", kErrorNoFileName},
      {R"({"file_name": 7, "copies": 1})", kErrorNoFileName},
      {R"({"file_name": "", "copies": 0})", kErrorNoFileName},  // the name is checked first
      {R"([1, 2])", kErrorNoFileName},                           // not an object
      {R"("a.pdf")", kErrorNoFileName},
      {R"({"file_name": "a.pdf"})", kErrorNoCopies},
      {R"({"file_name": "a.pdf", "copies": 0})", kErrorNoCopies},
      {R"({"file_name": "a.pdf", "copies": -3})", kErrorNoCopies},
      {R"({"file_name": "a.pdf", "copies": "2"})", kErrorNoCopies},
      {R"({"file_name": "a.pdf", "copies": 0.4})", kErrorNoCopies},
      {R"({"file_name": "a.pdf", "copies": -99999999999999999999})", kErrorNoCopies},
      {R"({"file_name": "a.pdf", "copies": 10000})", kErrorTooManyCopies},
      {R"({"file_name": "a.pdf", "copies": 4294967297})", kErrorTooManyCopies},  // would wrap to 1
      {R"({"file_name": "a.pdf", "copies": 18446744073709551615})", kErrorTooManyCopies},
      {R"({"file_name": "a.pdf", "copies": 1e300})", kErrorTooManyCopies},
      {R"({"file_name": "/etc/passwd", "copies": 1})", kErrorBadFileName},
      {R"({"file_name": "../a.pdf", "copies": 1})", kErrorBadFileName},
      {R"({"file_name": "sub/../../a.pdf", "copies": 1})", kErrorBadFileName},
      {R"({"file_name": "sub/..", "copies": 1})", kErrorBadFileName},
      {R"({"file_name": "a\u0000.pdf", "copies": 1})", kErrorBadFileName},
      {R"({"file_name": "a.pdf", "copies": 1, "file_type": 5, "rotation": 4})", kErrorRotation},
      {R"({"file_name": "a.pdf", "copies": 1, "file_type": 5, "rotation": -1})", kErrorRotation},
      {R"({"file_name": "a.pdf", "copies": 1, "file_type": 5, "rotation": 4294967298})", kErrorRotation},
      {R"({"file_name": "a.pdf", "copies": 1, "file_type": 5, "rotation": 2, "sizing": 2})", kErrorSizing},
      {R"({"file_name": "a.pdf", "copies": 1, "file_type": 5, "rotation": 9, "sizing": 2})", kErrorRotation},
      {R"({"file_name": "a.tif", "copies": 1, "file_type": 8, "rotation": 5})", kErrorRotation},
      {R"({"file_name": "a.tif", "copies": 1, "file_type": 8, "sizing": -1})", kErrorSizing},
      {R"({"file_name": "a.txt", "copies": 1, "file_type": 6, "alignment": 5, "orientation": 9})", kErrorAlignment},
      {R"({"file_name": "a.txt", "copies": 1, "file_type": 6, "orientation": 4})", kErrorOrientation},
      {R"({"file_name": "a.txt", "copies": 1, "file_type": 6, "alignment": -1})", kErrorAlignment},
  };
  // The entry's JSON is streamed with a mismatch so the failing row can be found.
  for (const TCase& c : cases) EXPECT_EQ(FailureOf(c.Json), c.Message) << c.Json;
}

TEST(JobFileInfoFactory, NamesInsideTheJobAreAccepted) {
  // Dots that do not form a whole ".." component stay inside the job folder. Such names, including
  // "./a.pdf" and a trailing "...", are kept exactly as given.
  for (const char* name : {"a.pdf", "sub/a.pdf", "..a.pdf", "a..pdf", "sub/...", "./a.pdf", "a b/c d.txt"}) {
    TJSON entry = {{"file_name", name}, {"copies", 1}};
    EXPECT_EQ(TJobFileInfoFactory::CreateFileInfo(entry)->FileName, name);
  }
}

// Types 0 and 2 to 8 choose their kind whatever the name. Type 1, a missing type, an unknown
// number or a non-number falls back to the name. Image names give the image kind, office
// extensions give the generic document kind, and anything else gives the generic kind. So "a.pdf"
// with type 1 stays generic.
TEST(JobFileInfoFactory, TypesChooseTheirKinds) {
  struct TCase {
    TJSON Type;  // null: no "file_type"
    const char* Name;
    // Compared against typeid of the dereferenced object, so the dynamic kind must match exactly;
    // a subclass of the expected kind would not pass.
    const std::type_info& Kind;
  } cases[] = {
      {0, "a.pdf", typeid(TJobFileImageInfo)},
      {2, "notes.bin", typeid(TJobFileDocumentGenericInfo)},
      {3, "a.doc", typeid(TJobFileDOCInfo)},
      {4, "a.xls", typeid(TJobFileXLSInfo)},
      {5, "a.pdf", typeid(TJobFilePDFInfo)},
      {6, "a.txt", typeid(TJobFileTXTInfo)},
      {7, "g.zip", typeid(TJobFileGroupInfo)},
      {8, "a.tif", typeid(TJobFileTIFInfo)},
      // Type 1, a missing, unknown or mistyped type: by the name.
      {nullptr, "photo.jpg", typeid(TJobFileImageInfo)},
      {1, "photo.png", typeid(TJobFileImageInfo)},
      {9, "report.DOCX", typeid(TJobFileDocumentGenericInfo)},
      {-1, "notes.bin", typeid(TJobFileGenericInfo)},
      {"5", "notes.bin", typeid(TJobFileGenericInfo)},
      {1, ".doc", typeid(TJobFileGenericInfo)},
      {1, "sheet.xlsx", typeid(TJobFileDocumentGenericInfo)},
      {1, "slides.pps", typeid(TJobFileDocumentGenericInfo)},
      {1, "a.pdf", typeid(TJobFileGenericInfo)},
  };
  for (const TCase& c : cases) {
    TJSON entry = {{"file_name", c.Name}, {"copies", 2}};
    // The key is left out rather than set to null, so the row tests the missing case.
    if (!c.Type.is_null()) entry["file_type"] = c.Type;
    std::unique_ptr<TJobFileInfo> info = TJobFileInfoFactory::CreateFileInfo(entry);
    EXPECT_EQ(typeid(*info), c.Kind) << entry.dump();
    EXPECT_EQ(info->FileName, c.Name);
    EXPECT_EQ(info->Copies, 2);
    // The factory leaves the folder empty; only the name and the copies come from the entry.
    EXPECT_TRUE(info->Folder.empty());
  }
}

// A fresh temporary folder becomes the working directory. If the factory opened the relative name,
// it would find the planted file.
TEST(JobFileInfoFactory, KindIsToldFromTheNameWithoutOpeningAFile) {
  // A file in the working folder with a PNG signature under a name that is no image name
  // must not make the entry an image.
  char templ[] = "/tmp/vlmr_cwdXXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  // The way back comes from PWD; when PWD is unset the test returns to the root.
  std::string old = std::getenv("PWD") ? std::getenv("PWD") : "/";
  ASSERT_EQ(chdir(templ), 0);
  FILE* f = fopen("picture.bin", "wb");
  const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  fwrite(png, 1, sizeof png, f);
  fclose(f);
  std::unique_ptr<TJobFileInfo> info = Make(R"({"file_name": "picture.bin", "copies": 1})");
  EXPECT_EQ(typeid(*info), typeid(TJobFileGenericInfo));
  // EXPECT_EQ does not return early, so the planted file, the working directory and the temporary
  // folder are restored even when the kind is wrong.
  unlink("picture.bin");
  ASSERT_EQ(chdir(old.c_str()), 0);
  rmdir(templ);
}

// With only the required keys and the type, every flag is false, both numbers are zero and every
// string is empty.
TEST(JobFileInfoFactory, PdfWithNoOptions) {
  auto info = Make(R"({"file_name": "a.pdf", "copies": 1, "file_type": 5})");
  auto& pdf = As<TJobFilePDFInfo>(info);
  EXPECT_FALSE(pdf.ManualDuplex || pdf.Reverse || pdf.Grayscale || pdf.Annotations || pdf.AutoRotate || pdf.AutoCenter);
  EXPECT_EQ(pdf.Rotation, 0);
  EXPECT_EQ(pdf.Sizing, 0);
  EXPECT_TRUE(pdf.PageRange.empty());
  EXPECT_TRUE(pdf.DuplexMessage.empty());
  EXPECT_TRUE(pdf.EncryptedPassword.empty());
  EXPECT_EQ(pdf.Copies, 1);
}

TEST(JobFileInfoFactory, PdfOptionsAreReadWithTheirJsonTypes) {
  // Each key is read with one JSON type: booleans for the flags, strings for the duplex message,
  // range and password, and numbers for rotation and sizing.
  auto info = Make(R"({"file_name": "a.pdf", "copies": 3, "file_type": 5, "manual_duplex": true,
      "grayscale": true, "annotations": true, "reverse": true, "auto_rotate": true, "auto_center": true,
      "duplex_message": "Turn", "range": "1-2", "password": "QUJD", "rotation": 3, "sizing": 1})");
  auto& pdf = As<TJobFilePDFInfo>(info);
  EXPECT_TRUE(pdf.ManualDuplex && pdf.Reverse && pdf.Grayscale && pdf.Annotations && pdf.AutoRotate && pdf.AutoCenter);
  EXPECT_EQ(pdf.DuplexMessage, "Turn");
  EXPECT_EQ(pdf.PageRange, "1-2");
  EXPECT_EQ(pdf.EncryptedPassword, "QUJD");
  EXPECT_EQ(pdf.Rotation, 3);
  EXPECT_EQ(pdf.Sizing, 1);

  // Values of another JSON type count as missing.
  info = Make(R"({"file_name": "a.pdf", "copies": 1, "file_type": 5, "manual_duplex": 1, "reverse": "true",
      "range": 5, "password": 12, "rotation": "3", "sizing": true})");
  auto& loose = As<TJobFilePDFInfo>(info);
  EXPECT_FALSE(loose.ManualDuplex);
  EXPECT_FALSE(loose.Reverse);
  EXPECT_TRUE(loose.PageRange.empty());
  EXPECT_TRUE(loose.EncryptedPassword.empty());
  EXPECT_EQ(loose.Rotation, 0);
  EXPECT_EQ(loose.Sizing, 0);
}

TEST(JobFileInfoFactory, FractionalNumbersRoundHalfToEven) {
  EXPECT_EQ(Make(R"({"file_name": "a", "copies": 2.5})")->Copies, 2);
  EXPECT_EQ(Make(R"({"file_name": "a", "copies": 3.5})")->Copies, 4);
  EXPECT_EQ(Make(R"({"file_name": "a", "copies": 0.6})")->Copies, 1);
  // 9999 is the largest count accepted; 10000 is refused as too many copies.
  EXPECT_EQ(Make(R"({"file_name": "a", "copies": 9999})")->Copies, 9999);
  EXPECT_EQ(As<TJobFilePDFInfo>(Make(R"({"file_name": "a", "copies": 1, "file_type": 5.2, "rotation": 2.6})")).Rotation, 3);
}

TEST(JobFileInfoFactory, TextDefaultsAndOptions) {
  auto info = Make(R"({"file_name": "a.txt", "copies": 1, "file_type": 6})");
  auto& text = As<TJobFileTXTInfo>(info);
  EXPECT_EQ(text.FontSize, 10);
  EXPECT_EQ(text.Color, "#000000");
  EXPECT_EQ(text.MarginLeft, 0.5);
  EXPECT_EQ(text.MarginTop, 0.5);
  EXPECT_EQ(text.MarginRight, 0.5);
  EXPECT_EQ(text.MarginBottom, 0.5);
  EXPECT_EQ(text.Alignment, 0);
  EXPECT_EQ(text.Orientation, 0);
  EXPECT_TRUE(text.FontName.empty());
  EXPECT_FALSE(text.Bold || text.Italic || text.Underline || text.Strikethrough);

  // margin_bottom is given as a string, so it keeps its 0.5 default, while an integer margin such
  // as 1 is read as 1.0. The password on a text entry is dropped.
  info = Make(R"({"file_name": "a.txt", "copies": 1, "file_type": 6, "font_name": "DejaVu Sans",
      "color": "#ff0000", "margin_left": 1, "margin_top": 0.25, "margin_right": 2.5, "margin_bottom": "1",
      "bold": true, "italic": true, "underline": true, "strikethrough": true, "alignment": 4, "orientation": 3,
      "range": "2", "reverse": true, "manual_duplex": true, "duplex_message": "Flip", "password": "x"})");
  auto& set = As<TJobFileTXTInfo>(info);
  EXPECT_EQ(set.FontName, "DejaVu Sans");
  EXPECT_EQ(set.Color, "#ff0000");
  EXPECT_EQ(set.MarginLeft, 1.0);
  EXPECT_EQ(set.MarginTop, 0.25);
  EXPECT_EQ(set.MarginRight, 2.5);
  EXPECT_EQ(set.MarginBottom, 0.5);
  EXPECT_TRUE(set.Bold && set.Italic && set.Underline && set.Strikethrough);
  EXPECT_EQ(set.Alignment, 4);
  EXPECT_EQ(set.Orientation, 3);
  EXPECT_EQ(set.PageRange, "2");
  EXPECT_TRUE(set.Reverse && set.ManualDuplex);
  EXPECT_EQ(set.DuplexMessage, "Flip");
  EXPECT_TRUE(set.EncryptedPassword.empty());  // not an encryptable kind
}

// DOC and XLS entries keep the password. Group and TIFF entries ignore it while still reading
// their range, duplex and, for TIFF, the image options.
TEST(JobFileInfoFactory, DocXlsGroupAndTiffKeys) {
  auto doc = Make(R"({"file_name": "a.doc", "copies": 1, "file_type": 3, "manual_duplex": true, "reverse": true,
      "duplex_message": "m", "range": "1", "password": "p", "grayscale": true})");
  auto& d = As<TJobFileDOCInfo>(doc);
  EXPECT_TRUE(d.ManualDuplex && d.Reverse);
  EXPECT_EQ(d.DuplexMessage, "m");
  EXPECT_EQ(d.PageRange, "1");
  EXPECT_EQ(d.EncryptedPassword, "p");

  auto xls = Make(R"({"file_name": "a.xls", "copies": 1, "file_type": 4, "password": "p", "range": "1"})");
  EXPECT_EQ(As<TJobFileXLSInfo>(xls).EncryptedPassword, "p");

  auto group = Make(R"({"file_name": "g", "copies": 1, "file_type": 7, "range": "1-3", "manual_duplex": true,
      "reverse": true, "duplex_message": "g", "password": "p"})");
  auto& g = As<TJobFileGroupInfo>(group);
  EXPECT_EQ(g.PageRange, "1-3");
  EXPECT_TRUE(g.ManualDuplex && g.Reverse);
  EXPECT_EQ(g.DuplexMessage, "g");
  EXPECT_TRUE(g.EncryptedPassword.empty());

  auto tif = Make(R"({"file_name": "a.tif", "copies": 1, "file_type": 8, "manual_duplex": true, "grayscale": true,
      "reverse": true, "auto_rotate": true, "auto_center": true, "duplex_message": "t", "range": "2-3",
      "rotation": 1, "sizing": 1, "password": "p", "annotations": true})");
  auto& t = As<TJobFileTIFInfo>(tif);
  EXPECT_TRUE(t.ManualDuplex && t.Grayscale && t.Reverse && t.AutoRotate && t.AutoCenter);
  EXPECT_EQ(t.DuplexMessage, "t");
  EXPECT_EQ(t.PageRange, "2-3");
  EXPECT_EQ(t.Rotation, 1);
  EXPECT_EQ(t.Sizing, 1);
  EXPECT_TRUE(t.EncryptedPassword.empty());
}

TEST(JobFileInfoFactory, Lists) {
  // An empty array gives an empty list, not an error.
  EXPECT_TRUE(TJobFileInfoFactory::CreateFileInfoList("[]").empty());
  TJobFileInfoList list = TJobFileInfoFactory::CreateFileInfoList(
      R"([{"file_name": "a.pdf", "copies": 1, "file_type": 5}, {"file_name": "b.txt", "copies": 2, "file_type": 6}])");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->FileName, "a.pdf");
  EXPECT_EQ(list[1]->FileName, "b.txt");
  EXPECT_EQ(typeid(*list[1]), typeid(TJobFileTXTInfo));

  // One bad entry refuses the whole list.
  try {
    // The first entry is valid and the second lacks copies. The whole call throws that entry's
    // message instead of returning a partial list.
    TJobFileInfoFactory::CreateFileInfoList(R"([{"file_name": "a.pdf", "copies": 1}, {"file_name": "b"}])");
    FAIL();
  } catch (const EVelmoraError& e) {
    EXPECT_STREQ(e.what(), kErrorNoCopies);
  }
  // Not JSON (an empty text too): the reader's own error. JSON that is no array: refused.
  for (const char* text : {"", "[", "{\"file_name\": "}) EXPECT_THROW(TJobFileInfoFactory::CreateFileInfoList(text), EVelmoraError) << text;
  // Valid JSON that is not an array is refused with one message. This includes an object, a
  // number, null and a string whose text looks like an array.
  for (const char* text : {"{}", "3", "null", "\"[]\""}) {
    try {
      TJobFileInfoFactory::CreateFileInfoList(text);
      FAIL() << text;
    } catch (const EVelmoraError& e) {
      EXPECT_STREQ(e.what(), kErrorMetadataNotArray) << text;
    }
  }
}

// The extension is the text after the last dot of the final path part, with both "/" and "\\"
// splitting parts, and case is ignored. A final part that starts with its only dot has no
// extension. Any trailing text, such as a space, a slash or another suffix, defeats the match. odt
// counts as a document but ods does not.
TEST(JobFileInfoFactory, DocumentExtensions) {
  struct TCase {
    const char* Name;
    bool Document;
  } cases[] = {
      {"a.doc", true},  {"a.DOCX", true},    {"a.rtf", true},     {"a.xls", true},       {"a.xlsx", true},
      {"a.ppt", true},  {"a.pps", true},     {"a.pPtX", true},    {"a.odt", true},       {"report.final.docx", true},
      {"dir.x/a.odt", true}, {"dir\\a.doc", true}, {".doc", false}, {"dir/.doc", false}, {"dir\\.doc", false},
      {"a.pdf", false}, {"a.ods", false},    {"doc", false},      {"a.doc/", false},     {"a.doc/b", false},
      {"a.doc.bak", false}, {"a.docx ", false}, {"", false},
  };
  for (const TCase& c : cases) EXPECT_EQ(TJobFileInfoFactory::IsDocumentExtension(c.Name), c.Document) << c.Name;
}

// GetPassword calls OnDecryptPassword only for PDF, DOC and XLS entries, and only when an
// encrypted password is set and no plain one is held. A non-empty answer is kept in Password and
// reused. An empty answer is not kept, so the next read asks again.
TEST(JobFileInfo, PasswordIsDecryptedOnceAndOnlyForEncryptableKinds) {
  int calls = 0;
  std::string answer = "secret";
  auto decrypt = [&](std::string& plain, const std::string& encrypted) {
    ++calls;
    EXPECT_EQ(encrypted, "ENC");
    plain = answer;
  };

  TJobFilePDFInfo pdf;
  pdf.OnDecryptPassword = decrypt;
  EXPECT_EQ(pdf.GetPassword(), "");  // no encrypted password: no call
  EXPECT_EQ(calls, 0);
  pdf.EncryptedPassword = "ENC";
  EXPECT_EQ(pdf.GetPassword(), "secret");
  EXPECT_EQ(pdf.GetPassword(), "secret");
  // Two reads but one call, because the first answer was cached.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(pdf.Password, "secret");
  // WipePassword empties the cached plain text held in Password.
  pdf.WipePassword();
  EXPECT_TRUE(pdf.Password.empty());

  // A failed decryption gives empty text and is tried again next time.
  TJobFileDOCInfo doc;
  doc.EncryptedPassword = "ENC";
  EXPECT_EQ(doc.GetPassword(), "");  // no callback
  doc.OnDecryptPassword = decrypt;
  answer = "";
  calls = 0;
  EXPECT_EQ(doc.GetPassword(), "");
  EXPECT_EQ(doc.GetPassword(), "");
  // An empty answer was never cached, so each of the two reads called the callback.
  EXPECT_EQ(calls, 2);

  TJobFileXLSInfo xls;
  xls.EncryptedPassword = "ENC";
  xls.OnDecryptPassword = decrypt;
  answer = "x";
  EXPECT_EQ(xls.GetPassword(), "x");

  TJobFileTIFInfo tif;
  TJobFileTXTInfo txt;
  TJobFileGenericInfo generic;
  TJobFileRAW raw;
  // These kinds report that they are not encryptable. They return empty text without calling the
  // callback, even with an encrypted password and a callback set.
  for (TJobFileInfo* info : std::initializer_list<TJobFileInfo*>{&tif, &txt, &generic, &raw}) {
    info->EncryptedPassword = "ENC";
    info->OnDecryptPassword = decrypt;
    calls = 0;
    EXPECT_FALSE(info->IsEncryptable());
    EXPECT_EQ(info->GetPassword(), "");
    EXPECT_EQ(calls, 0);
  }
  EXPECT_TRUE(pdf.IsEncryptable() && doc.IsEncryptable() && xls.IsEncryptable());
}

// FilePath places exactly one slash between folder and name, whether the folder ends with one or
// the name starts with one. An empty folder gives a path from the root.
TEST(JobFileInfo, FilePathJoinsFolderAndName) {
  struct TCase {
    const char* Folder;
    const char* Name;
    const char* Path;
  } cases[] = {
      {"/tmp/pfg1/", "a.pdf", "/tmp/pfg1/a.pdf"},
      {"/tmp/pfg1", "a.pdf", "/tmp/pfg1/a.pdf"},
      {"/tmp/pfg1/", "/a.pdf", "/tmp/pfg1/a.pdf"},
      {"/tmp/pfg1", "sub/a b.pdf", "/tmp/pfg1/sub/a b.pdf"},
      {"", "a.pdf", "/a.pdf"},
  };
  for (const TCase& c : cases) {
    TJobFileGenericInfo info;
    info.Folder = c.Folder;
    info.FileName = c.Name;
    EXPECT_EQ(info.FilePath(), c.Path);
  }
}

}  // namespace
