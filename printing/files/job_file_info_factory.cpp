/*
 * Builds typed file descriptions from the metadata array. Each entry's name and copies are
 * checked, then "file_type" picks a maker that reads that kind's keys with defaults and range
 * checks; type 1 and unknown numbers fall back to a guess from the name. The ReadX helpers wrap
 * the JSON field readers so each key gets its fallback when absent. Every failed check throws
 * EVelmoraError, which ends the whole list.
 */
#include "printing/files/job_file_info_factory.h"

#include <FreeImage.h>

#include <array>
#include <cmath>
#include <limits>

#include "base/errors.h"
#include "base/json_fields.h"
#include "printing/zip_archive.h"
#include "base/text.h"

namespace {

constexpr char kFileName[] = "file_name";
constexpr char kCopies[] = "copies";
constexpr char kFileType[] = "file_type";
constexpr char kPassword[] = "password";
constexpr char kManualDuplex[] = "manual_duplex";
constexpr char kReverse[] = "reverse";
constexpr char kDuplexMessage[] = "duplex_message";
constexpr char kRange[] = "range";
constexpr char kGrayscale[] = "grayscale";
constexpr char kAnnotations[] = "annotations";
constexpr char kAutoRotate[] = "auto_rotate";
constexpr char kAutoCenter[] = "auto_center";
constexpr char kRotation[] = "rotation";
constexpr char kSizing[] = "sizing";
constexpr char kFontName[] = "font_name";
constexpr char kColor[] = "color";
constexpr char kMarginLeft[] = "margin_left";
constexpr char kMarginTop[] = "margin_top";
constexpr char kMarginRight[] = "margin_right";
constexpr char kMarginBottom[] = "margin_bottom";
constexpr char kBold[] = "bold";
constexpr char kItalic[] = "italic";
constexpr char kUnderline[] = "underline";
constexpr char kStrikethrough[] = "strikethrough";
constexpr char kAlignment[] = "alignment";
constexpr char kOrientation[] = "orientation";

// Matched against the lowered extension with its dot, so ".DOCX" matches ".docx"; PDF and images
// have kinds of their own and are not listed.
constexpr std::array<const char*, 9> kDocumentExtensions = {".doc", ".docx", ".rtf", ".xls", ".xlsx",
                                                            ".ppt", ".pps",  ".pptx", ".odt"};

std::string ReadString(const TJSON& entry, const char* key, const std::string& fallback = "") {
  return ReadJSONString(entry, key, fallback);
}
bool ReadBool(const TJSON& entry, const char* key) { return ReadJSONBool(entry, key, false); }
// Fractions round half to even; values beyond the 32-bit range stop at its ends.
int32_t ReadInt(const TJSON& entry, const char* key, int32_t fallback) {
  return ReadJSONClampedInt32(entry, key, fallback);
}
double ReadDouble(const TJSON& entry, const char* key, double fallback) { return ReadJSONDouble(entry, key, fallback); }

// The keys every duplexable kind shares; missing booleans become false and missing strings empty,
// so an empty PageRange means every page.
void ReadDuplexable(TJobFileInfoDuplexable& info, const TJSON& entry) {
  info.ManualDuplex = ReadBool(entry, kManualDuplex);
  info.Reverse = ReadBool(entry, kReverse);
  info.DuplexMessage = ReadString(entry, kDuplexMessage);
  info.PageRange = ReadString(entry, kRange);
}

// The options the PDF and TIFF kinds share; rotation (0..3) and sizing (0..1) are checked in
// that order.
template <class TInfo>
void ReadPictureOptions(TInfo& info, const TJSON& entry) {
  ReadDuplexable(info, entry);
  info.Grayscale = ReadBool(entry, kGrayscale);
  info.AutoRotate = ReadBool(entry, kAutoRotate);
  info.AutoCenter = ReadBool(entry, kAutoCenter);
  int32_t rotation = ReadInt(entry, kRotation, 0);
  // Checked on the int32 before the narrowing cast, so 259 raises instead of wrapping to 3.
  if (rotation < 0 || rotation > 3) throw EVelmoraError(kErrorRotation);
  info.Rotation = static_cast<uint8_t>(rotation);
  int32_t sizing = ReadInt(entry, kSizing, 0);
  if (sizing < 0 || sizing > 1) throw EVelmoraError(kErrorSizing);
  info.Sizing = sizing;
}

std::unique_ptr<TJobFileInfo> MakeDOC(const TJSON& entry) {
  auto info = std::make_unique<TJobFileDOCInfo>();
  ReadDuplexable(*info, entry);
  info->EncryptedPassword = ReadString(entry, kPassword);
  return info;
}

// XLS is not duplexable, so only the password is read.
std::unique_ptr<TJobFileInfo> MakeXLS(const TJSON& entry) {
  auto info = std::make_unique<TJobFileXLSInfo>();
  info->EncryptedPassword = ReadString(entry, kPassword);
  return info;
}

std::unique_ptr<TJobFileInfo> MakePDF(const TJSON& entry) {
  auto info = std::make_unique<TJobFilePDFInfo>();
  info->Annotations = ReadBool(entry, kAnnotations);
  info->EncryptedPassword = ReadString(entry, kPassword);
  // May throw on rotation or sizing after the password was read; the half-filled description is
  // then dropped with the exception.
  ReadPictureOptions(*info, entry);
  return info;
}

std::unique_ptr<TJobFileInfo> MakeText(const TJSON& entry) {
  auto info = std::make_unique<TJobFileTXTInfo>();
  // No JSON key feeds FontSize; it is always 10 here.
  info->FontSize = TJobFileTXTInfo::kDefaultFontSize;
  info->FontName = ReadString(entry, kFontName);
  // A missing colour becomes "#000000"; the text is not checked for the "#rrggbb" form here.
  info->Color = ReadString(entry, kColor, TJobFileTXTInfo::kDefaultColor);
  // Margins default to 0.5 inches and are taken as given, unlike alignment and orientation below.
  info->MarginLeft = ReadDouble(entry, kMarginLeft, TJobFileTXTInfo::kDefaultMargin);
  info->MarginTop = ReadDouble(entry, kMarginTop, TJobFileTXTInfo::kDefaultMargin);
  info->MarginRight = ReadDouble(entry, kMarginRight, TJobFileTXTInfo::kDefaultMargin);
  info->MarginBottom = ReadDouble(entry, kMarginBottom, TJobFileTXTInfo::kDefaultMargin);
  ReadDuplexable(*info, entry);
  info->Bold = ReadBool(entry, kBold);
  info->Italic = ReadBool(entry, kItalic);
  info->Underline = ReadBool(entry, kUnderline);
  info->Strikethrough = ReadBool(entry, kStrikethrough);
  info->Alignment = ReadInt(entry, kAlignment, 0);
  if (info->Alignment < 0 || info->Alignment > 4) throw EVelmoraError(kErrorAlignment);
  info->Orientation = ReadInt(entry, kOrientation, 0);
  if (info->Orientation < 0 || info->Orientation > 3) throw EVelmoraError(kErrorOrientation);
  return info;
}

// Only the duplex keys are read; Budget stays null until the print-job handler lends one.
std::unique_ptr<TJobFileInfo> MakeGroup(const TJSON& entry) {
  auto info = std::make_unique<TJobFileGroupInfo>();
  ReadDuplexable(*info, entry);
  return info;
}

std::unique_ptr<TJobFileInfo> MakeTIFF(const TJSON& entry) {
  auto info = std::make_unique<TJobFileTIFInfo>();
  ReadPictureOptions(*info, entry);
  return info;
}

// Checked in this order, so an image name wins over a document extension; a name matching neither,
// such as "data.bin", becomes a generic file sent as it is.
std::unique_ptr<TJobFileInfo> MakeByName(const std::string& name) {
  if (TJobFileInfoFactory::IsImageName(name)) return std::make_unique<TJobFileImageInfo>();
  if (TJobFileInfoFactory::IsDocumentExtension(name)) return std::make_unique<TJobFileDocumentGenericInfo>();
  return std::make_unique<TJobFileGenericInfo>();
}

}  // namespace

// JSON parse errors are rethrown as EVelmoraError carrying the reader's message, so callers catch
// one error type.
TJobFileInfoList TJobFileInfoFactory::CreateFileInfoList(const std::string& text) {
  TJSON parsed;
  try {
    parsed = ParseJSON(text);
  } catch (const TJSON::exception& e) {
    throw EVelmoraError(e.what());
  }
  if (!parsed.is_array()) throw EVelmoraError(kErrorMetadataNotArray);
  return CreateFileInfoListFromArray(parsed);
}

TJobFileInfoList TJobFileInfoFactory::CreateFileInfoListFromArray(const TJSON& array) {
  // Repeated here because this entry point is public and may be called with any value.
  if (!array.is_array()) throw EVelmoraError(kErrorMetadataNotArray);
  TJobFileInfoList list;
  list.reserve(array.size());
  // Entries are made in order; the first failing one throws and the partly built list is
  // discarded.
  for (const TJSON& entry : array) list.push_back(CreateFileInfo(entry));
  return list;
}

std::unique_ptr<TJobFileInfo> TJobFileInfoFactory::CreateFileInfo(const TJSON& entry) {
  std::string name = ReadString(entry, kFileName);
  // The fallback 0 makes a missing "copies" fail the copies check below; since the name is checked
  // first, an entry missing both reports the missing name.
  int32_t copies = ReadInt(entry, kCopies, 0);
  if (name.empty()) throw EVelmoraError(kErrorNoFileName);
  // The rule the extraction applies too: relative, no ".." part, no backslash, no NUL.
  if (!IsSafeEntryName(name)) throw EVelmoraError(kErrorBadFileName);
  if (copies < 1) throw EVelmoraError(kErrorNoCopies);
  // 9999 passes, 10000 raises kErrorTooManyCopies.
  if (copies > kMaxCopies) throw EVelmoraError(kErrorTooManyCopies);

  std::unique_ptr<TJobFileInfo> info;
  // A missing "file_type" counts as ftAuto; ftAuto and numbers outside 0..8 both reach the default
  // branch and are guessed from the name.
  switch (ReadInt(entry, kFileType, ftAuto)) {
    case ftImage: info = std::make_unique<TJobFileImageInfo>(); break;
    case ftDocument: info = std::make_unique<TJobFileDocumentGenericInfo>(); break;
    case ftDOC: info = MakeDOC(entry); break;
    case ftXLS: info = MakeXLS(entry); break;
    case ftPDF: info = MakePDF(entry); break;
    case ftText: info = MakeText(entry); break;
    case ftGroup: info = MakeGroup(entry); break;
    case ftTIFF: info = MakeTIFF(entry); break;
    default: info = MakeByName(name); break;
  }
  // Set after the maker, so every kind gets the name and copies whatever its maker reads.
  info->FileName = name;
  info->Copies = copies;
  return info;
}

bool TJobFileInfoFactory::IsDocumentExtension(const std::string& name) {
  // The last dot must lie in the last path part (after the final "/" or "\") and not start it:
  // "dir.v2/readme" and ".doc" are refused, "notes.DOC" is accepted.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  size_t sep = name.find_last_of("/\\");
  size_t partStart = sep == std::string::npos ? 0 : sep + 1;
  if (sep != std::string::npos && dot < sep) return false;
  if (dot == partStart) return false;
  const std::string ext = AsciiLowerCase(std::string_view(name).substr(dot));
  for (const char* known : kDocumentExtensions)
    if (ext == known) return true;
  return false;
}

bool TJobFileInfoFactory::IsImageName(const std::string& name) {
  // FreeImage tells the format from the extension alone; a format it knows but cannot read counts
  // as no image.
  FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(name.c_str());
  return format != FIF_UNKNOWN && FreeImage_FIFSupportsReading(format);
}
