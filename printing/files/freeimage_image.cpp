#include "printing/files/freeimage_image.h"

#include <mutex>

#include "printing/files/page_geometry.h"

namespace {

void EnsureFreeImage() {
  static std::once_flag once;
  std::call_once(once, [] {
    FreeImage_Initialise(FALSE);
    // FreeImage reports decoding trouble through this callback; the result of the call tells.
    FreeImage_SetOutputMessage([](FREE_IMAGE_FORMAT, const char*) {});
  });
}

bool IsCommon(FREE_IMAGE_FORMAT fif) {
  return fif == FIF_JPEG || fif == FIF_PNG || fif == FIF_BMP || fif == FIF_GIF || fif == FIF_TIFF;
}

double Dpi(unsigned dotsPerMeter) {
  double dpi = dotsPerMeter / 100.0 * 2.54;
  return dpi > 0 ? dpi : 72.0;
}

}  // namespace

FREE_IMAGE_FORMAT CommonImageFormat(const std::string& path) {
  EnsureFreeImage();
  FREE_IMAGE_FORMAT fif = FreeImage_GetFileType(path.c_str(), 0);
  if (fif == FIF_UNKNOWN) fif = FreeImage_GetFIFFromFilename(path.c_str());
  if (!IsCommon(fif) || !FreeImage_FIFSupportsReading(fif)) return FIF_UNKNOWN;
  return fif;
}

void CheckImageSize(unsigned width, unsigned height) {
  if (uint64_t(width) * height > uint64_t(kMaxBitmapPixels))
    throw EPrinter("Image is too large to print (" + std::to_string(width) + "x" + std::to_string(height) +
                   " pixels)");
}

TFreeImagePtr LoadImageFile(const std::string& path) {
  FREE_IMAGE_FORMAT fif = CommonImageFormat(path);
  if (fif == FIF_UNKNOWN) throw EPrinter("Unsupported image format: " + path);
  {
    TFreeImagePtr header(FreeImage_Load(fif, path.c_str(), FIF_LOAD_NOPIXELS));
    if (!header) throw EPrinter("Could not load image file: " + path);
    CheckImageSize(FreeImage_GetWidth(header.get()), FreeImage_GetHeight(header.get()));
  }
  TFreeImagePtr image(FreeImage_Load(fif, path.c_str(), 0));
  if (!image || !FreeImage_HasPixels(image.get())) throw EPrinter("Could not load image file: " + path);
  return image;
}

double DotsPerInchX(FIBITMAP* image) { return Dpi(FreeImage_GetDotsPerMeterX(image)); }
double DotsPerInchY(FIBITMAP* image) { return Dpi(FreeImage_GetDotsPerMeterY(image)); }

TCanvasImage::TCanvasImage(FIBITMAP* image, bool grayscale, int angle) {
  if (!image || !FreeImage_HasPixels(image)) throw EPrinter("Image has no pixels");
  TFreeImagePtr work;
  FIBITMAP* source = image;
  // High-bit-depth and floating-point images first become ordinary bitmaps.
  if (FreeImage_GetImageType(image) != FIT_BITMAP && FreeImage_GetImageType(image) != FIT_RGB16 &&
      FreeImage_GetImageType(image) != FIT_RGBA16) {
    work.reset(FreeImage_ConvertToStandardType(image, TRUE));
    if (!work) throw EPrinter("Unsupported image type");
    source = work.get();
  }
  // Transparent parts print on white.
  if (FreeImage_IsTransparent(source)) {
    TFreeImagePtr rgba(FreeImage_ConvertTo32Bits(source));
    RGBQUAD white = {255, 255, 255, 0};
    TFreeImagePtr flat(rgba ? FreeImage_Composite(rgba.get(), FALSE, &white, nullptr) : nullptr);
    if (!flat) throw EPrinter("Unable to convert the image for printing");
    work = std::move(flat);
    source = work.get();
  }
  if (grayscale) {
    TFreeImagePtr grey(FreeImage_ConvertToGreyscale(source));
    if (!grey) throw EPrinter("Unable to convert the image to greyscale");
    work = std::move(grey);
    source = work.get();
  }
  TFreeImagePtr converted(FreeImage_ConvertTo24Bits(source));
  if (!converted) throw EPrinter("Unable to convert the image for printing");
  if (angle % 360 != 0) {
    TFreeImagePtr turned(FreeImage_Rotate(converted.get(), angle, nullptr));
    if (!turned) throw EPrinter("Unable to rotate the image");
    converted = std::move(turned);
  }
  FBitmap = std::move(converted);
  FIBITMAP* b = FBitmap.get();
  FView.Width = static_cast<int>(FreeImage_GetWidth(b));
  FView.Height = static_cast<int>(FreeImage_GetHeight(b));
  FView.Format = TPixelFormat::pfBGR24;
  FView.Stride = static_cast<int>(FreeImage_GetPitch(b));
  FView.Bits = FreeImage_GetBits(b);
  FView.BottomUp = true;  // FreeImage keeps the bottom row first
}
