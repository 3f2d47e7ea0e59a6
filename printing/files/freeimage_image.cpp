#include "printing/files/freeimage_image.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "base/streams.h"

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

namespace {

// FreeImage's rows are padded to 32 bits.
uint64_t RowBytes(uint64_t width, unsigned bpp) { return (width * bpp + 31) / 32 * 4; }

}  // namespace

void CheckImageSize(const TImageHeader& header) {
  // What decoding and the conversion for the canvas hold at once: the image at its own depth
  // and up to two 24-bit copies (converted, turned).
  const uint64_t height = header.Height;
  const uint64_t bytes =
      RowBytes(header.Width, std::max(1u, header.Bpp)) * height + 2 * RowBytes(header.Width, 24) * height;
  if (bytes > uint64_t(kMaxImageBytes) || uint64_t(header.Width) * height > uint64_t(kMaxBitmapPixels))
    throw EPrinter("Image is too large to print (" + std::to_string(header.Width) + "x" +
                   std::to_string(header.Height) + " pixels)");
}

TImageHeader HeaderOf(FIBITMAP* image) {
  return {FreeImage_GetWidth(image), FreeImage_GetHeight(image), FreeImage_GetBPP(image)};
}

namespace {

// The size of a GIF from its own bytes, FreeImage's GIF reader decoding the pixels even when
// asked for none: the logical screen and the first image (the one that is decoded), the larger
// of each side; eight bits a pixel, as FreeImage decodes it. nullopt when it is not a GIF whose
// first image is described within its first 4 MiB.
std::optional<TImageHeader> ReadGifHeader(const std::string& path) {
  // The sizes are near the start; a GIF whose first image lies further than this is refused.
  constexpr int64_t kReach = int64_t(4) << 20;
  std::vector<unsigned char> data;
  try {
    TFileStream file = TFileStream::OpenRead(path);
    data.resize(static_cast<size_t>(std::min(file.Size(), kReach)));
    file.ReadBuffer(data.data(), static_cast<int64_t>(data.size()));
  } catch (const EStreamError&) {
    return std::nullopt;
  }
  auto word = [&](size_t at) { return unsigned(data[at]) | unsigned(data[at + 1]) << 8; };
  if (data.size() < 13 || std::memcmp(data.data(), "GIF", 3) != 0) return std::nullopt;
  TImageHeader header{word(6), word(8), 8};
  size_t at = 13;
  if (data[10] & 0x80) at += 3u << ((data[10] & 7) + 1);
  while (at < data.size()) {
    unsigned char block = data[at++];
    if (block == 0x3B) break;  // the end of the file
    if (block == 0x21) {       // an extension: its label, then sub-blocks to an empty one
      ++at;
      while (at < data.size() && data[at] != 0) at += size_t(data[at]) + 1;
      ++at;
      continue;
    }
    if (block != 0x2C || at + 9 > data.size()) return std::nullopt;
    header.Width = std::max(header.Width, word(at + 4));
    header.Height = std::max(header.Height, word(at + 6));
    return header;
  }
  return std::nullopt;
}

}  // namespace

TImageHeader ReadImageHeader(FREE_IMAGE_FORMAT fif, const std::string& path) {
  if (fif == FIF_GIF || !FreeImage_FIFSupportsNoPixels(fif)) {
    if (fif != FIF_GIF) throw EPrinter("Unsupported image format: " + path);
    std::optional<TImageHeader> header = ReadGifHeader(path);
    if (!header) throw EPrinter("Could not load image file: " + path);
    return *header;
  }
  TFreeImagePtr header(FreeImage_Load(fif, path.c_str(), FIF_LOAD_NOPIXELS));
  if (!header) throw EPrinter("Could not load image file: " + path);
  return HeaderOf(header.get());
}

TFreeImagePtr LoadImageFile(const std::string& path) {
  FREE_IMAGE_FORMAT fif = CommonImageFormat(path);
  if (fif == FIF_UNKNOWN) throw EPrinter("Unsupported image format: " + path);
  CheckImageSize(ReadImageHeader(fif, path));
  TFreeImagePtr image(FreeImage_Load(fif, path.c_str(), 0));
  if (!image || !FreeImage_HasPixels(image.get())) throw EPrinter("Could not load image file: " + path);
  // What was decoded is what the header said (a file that changed, a reader that differs).
  CheckImageSize(HeaderOf(image.get()));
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
