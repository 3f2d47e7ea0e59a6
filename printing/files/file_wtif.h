#pragma once
// TFileWTIF: a multi-page TIFF job file, open read-only for the life of the object. Each listed
// page is sized from its own resolution, turned as asked, fitted or placed like a PDF page,
// converted (greyscale when asked) and stretched onto the printer canvas; its bitmap is freed
// right after drawing. Main thread only.
#include "printing/files/file_base.h"
#include "printing/files/freeimage_deleters.h"

inline constexpr const char* kErrorLoadTif = "Could not load TIF file.";

// FreeImage's angle (degrees counter-clockwise) of a rotation code 0..3.
int TifRotationAngle(int rotation);

// Whether automatic rotation turns a page of that size on paper: wider than tall in device
// pixels (rounded) on a printer with one resolution, in inches on one with two.
bool IsLandscapePage(double wideInches, double tallInches, int xdpi, int ydpi);

class TFileWTIF : public TFileBase {
 public:
  // Raises "Could not load TIF file." when the file does not open as a TIFF with pages.
  TFileWTIF(std::string path, TPrinter& printer, TJobFileTIFInfo& info);

  int32_t PrintPages(const TPageList& pages) override;
  int32_t GetPageCount() override;

  TJobFileTIFInfo& TifInfo;

 private:
  // Raises when the page would pass the bitmap limit, before its pixels are decoded.
  void CheckPageSize(int index);

  TFreeImageMultiPtr FMultiBitmap;
  TFreeImageMultiPtr FHeaders;  // the same file, pages without pixels
};
