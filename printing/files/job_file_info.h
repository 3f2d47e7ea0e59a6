#pragma once
// TJobFileInfo and its kinds: what a page asked for one file of a print job ("metadata.json",
// read by TJobFileInfoFactory). The print-job handler completes a description with the job
// folder and three callbacks (duplex prompt, print dialog, password decryption); the printer kind then asks it
// for its printable file with CreateFile and prints that. A description outlives the printable
// file, which refers to it. One thread at a time (the preparation worker, then the print thread).
//
// The plain password, once decrypted, stays in Password until the description ends, when it is
// wiped; it is never logged.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/prompts.h"

class TFileBase;
class TPrinter;
struct TExtractBudget;

// Shown between the two passes of manual duplex; returns when the user has confirmed, and raises
// when nobody did (the page went, or no answer came in time).
using TDuplexPromptEvent = std::function<void(const std::string& message)>;
// The print dialog of the user-selected kind, asked from the print thread: the printers, the
// one chosen at first; the answer (not confirmed when nobody chose).
using TPrintDialogEvent =
    std::function<TPrintDialogAnswer(const std::vector<std::string>& printers, const std::string& selected)>;
// Decrypts the encrypted password text into plain; plain stays empty when that fails.
using TDecryptPasswordEvent = std::function<void(std::string& plain, const std::string& encrypted)>;

// The largest number of copies a file may ask for (CUPS's MaxCopies default).
inline constexpr int32_t kMaxCopies = 9999;

class TJobFileInfo {
 public:
  TJobFileInfo() = default;
  virtual ~TJobFileInfo();
  TJobFileInfo(const TJobFileInfo&) = delete;
  TJobFileInfo& operator=(const TJobFileInfo&) = delete;

  TDuplexPromptEvent OnDuplexPrompt;
  TDecryptPasswordEvent OnDecryptPassword;
  TPrintDialogEvent OnPrintDialog;  // none: the prompts' own print dialog, waited for here
  std::string Password;           // the decrypted password, filled by GetPassword
  std::string Folder;             // the job folder holding the extracted file
  std::string FileName;           // "file_name", relative to Folder ("raw" for raw data)
  int32_t Copies = 0;             // "copies"
  std::string EncryptedPassword;  // "password": base64 of a CMS enveloped-data message

  // Whether the kind may carry an encrypted password (DOC, XLS, PDF).
  virtual bool IsEncryptable() const { return false; }
  // The plain password of an encryptable description, decrypted on first use; empty text when
  // there is none or decryption failed (its owner reported that). A non-empty password is
  // decrypted once and then served from Password.
  virtual std::string GetPassword();
  // The printable file of this kind for FilePath(), bound to printer. Raises the kind's
  // refusal or the file's errors.
  virtual std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) = 0;

  // Folder and FileName joined with one "/".
  std::string FilePath() const;
  // Overwrites and empties Password (the job is over or the password was refused).
  void WipePassword();
};

// Kinds that print a page range, in reverse and in two passes for manual duplex.
class TJobFileInfoDuplexable : public TJobFileInfo {
 public:
  std::string PageRange;  // "range"; empty: every page (PrintFile stores "1-<count>" here)
  bool ManualDuplex = false;  // "manual_duplex"
  std::string DuplexMessage;  // "duplex_message"; empty: the handler's default text
  bool Reverse = false;       // "reverse"
};

// "file_type" 0, or an image name: printed as one image page.
class TJobFileImageInfo : public TJobFileInfo {
 public:
  std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

// "file_type" 2, or an office extension: converted to PDF, then handed to lpr.
class TJobFileDocumentGenericInfo : public TJobFileInfo {
 public:
  std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

// Any other file: handed to lpr as it is.
class TJobFileGenericInfo : public TJobFileInfo {
 public:
  std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

// "file_type" 3: refused when its printable file is made.
class TJobFileDOCInfo : public TJobFileInfoDuplexable {
 public:
  bool IsEncryptable() const override { return true; }
  std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

// "file_type" 4: refused when its printable file is made.
class TJobFileXLSInfo : public TJobFileInfo {
 public:
  bool IsEncryptable() const override { return true; }
  std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

// "file_type" 5: rendered page by page.
class TJobFilePDFInfo : public TJobFileInfoDuplexable {
 public:
  bool IsEncryptable() const override { return true; }
  std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;

  bool Grayscale = false;    // "grayscale"
  bool Annotations = false;  // "annotations"
  bool AutoRotate = false;   // "auto_rotate"
  bool AutoCenter = false;   // "auto_center"
  uint8_t Rotation = 0;      // "rotation", 0..3 quarter turns
  int32_t Sizing = 0;        // "sizing", 0..1
};

// "file_type" 6: plain text laid out by the agent.
class TJobFileTXTInfo : public TJobFileInfoDuplexable {
 public:
  std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;

  int32_t Alignment = 0;  // "alignment", 0..4
  std::string FontName;   // "font_name"
  int32_t FontSize = 0;   // no key: the factory sets kDefaultFontSize
  bool Bold = false;      // "bold"
  bool Italic = false;    // "italic"
  bool Underline = false;      // "underline"
  bool Strikethrough = false;  // "strikethrough"
  std::string Color;           // "color", "#rrggbb"
  double MarginLeft = 0;       // "margin_left", inches
  double MarginTop = 0;        // "margin_top"
  double MarginRight = 0;      // "margin_right"
  double MarginBottom = 0;     // "margin_bottom"
  int32_t Orientation = 0;     // "orientation", 0..3

  static constexpr int32_t kDefaultFontSize = 10;
  static constexpr const char* kDefaultColor = "#000000";
  static constexpr double kDefaultMargin = 0.5;
};

inline constexpr const char* kGroupFolderSuffix = "_files";

// "file_type" 7: a nested archive of files printed as one document.
class TJobFileGroupInfo : public TJobFileInfoDuplexable {
 public:
  // The group's folder for a group file: its name cut before its first "." (unless that is its
  // first character) followed by "_files", in the folder that holds it.
  static std::string GroupFolderOf(const std::string& path);

  std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;

  // What the job may still unpack, lent by the print-job handler for the call that prints;
  // null: the group unpacks under a budget of its own.
  TExtractBudget* Budget = nullptr;
};

// "file_type" 8: a (multi-page) TIFF image.
class TJobFileTIFInfo : public TJobFileInfoDuplexable {
 public:
  std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;

  bool Grayscale = false;   // "grayscale"
  bool AutoRotate = false;  // "auto_rotate"
  bool AutoCenter = false;  // "auto_center"
  uint8_t Rotation = 0;     // "rotation", 0..3
  int32_t Sizing = 0;       // "sizing", 0..1
};

// Raw printer data (a job without archive): sent to the printer as it is, Copies times.
class TJobFileRAW : public TJobFileInfo {
 public:
  std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

using TJobFileInfoList = std::vector<std::unique_ptr<TJobFileInfo>>;
