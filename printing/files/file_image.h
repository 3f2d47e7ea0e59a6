#pragma once
// TFileImage: a single image (JPEG, PNG, BMP, GIF or TIFF) printed on one page. Size, place
// and orientation come from markers in the file name, in inches: "PW=" and "PH=" (printed
// width and height), "PX=" and "PY=" (position from the printable corner), "PO=" ("L"
// landscape, "P" portrait). Without both a width and a height the image fills the printable
// area as far as its aspect ratio allows. Main thread only.
#include <optional>
#include <string>

#include "printing/files/file_base.h"

// The options of a file name; sizes and positions in inches, 0 when not given.
struct TImageNameOptions {
  double Width = 0, Height = 0, Left = 0, Top = 0;
  char Orientation = 0;  // the character after "PO=", 0 when there is none
};

// Reads the markers of a file name (folder parts are ignored). Values above kMaxImageInches
// are refused: no sheet is that large, and their device sizes would not fit.
TImageNameOptions ImageNameOptions(const std::string& path);
inline constexpr double kMaxImageInches = 1000;

class TFileImage : public TFileBase {
 public:
  using TFileBase::TFileBase;
  // Loads the image (errors come before any document is begun) and prints it; the CUPS job id,
  // 0 inside a document that was already open.
  int32_t Print() override;
  int32_t GetPageCount() override { return 1; }
};
