#pragma once
// From SANE frames to the image the page receives: the PNM header, the builder that turns the
// bytes of one or three frames into one PNM image in memory, and the conversion of that PNM
// into JPEG or PNG with Qt's image codecs. No SANE types here, so everything can be fed by
// hand. Any thread; one owner per builder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// SANE's frame codes.
enum TFrameFormat : int { ffGray = 0, ffRGB = 1, ffRed = 2, ffGreen = 3, ffBlue = 4 };

struct TPNMHeader {
  std::string Text;
  int Type = 0;  // 4, 5 or 6; 0 (and no text) for an unknown frame format
};

// "P4" (grey, depth 1), "P5" (grey) or "P6" (colour); "# SANE data follows"; width and height;
// the maximum value (65535 for depth 16, else 255) except for P4. LF ends each line.
TPNMHeader MakePNMHeader(int depth, int width, int height, int format);

// The parameters of one frame, as sane_get_parameters gives them.
struct TFrameParameters {
  int Format = ffGray;
  bool LastFrame = true;
  int BytesPerLine = 0;
  int PixelsPerLine = 0;
  int Lines = 0;  // -1: unknown until the frame ends
  int Depth = 8;
};

// Collects the frames of one scan into a PNM image. Rows are cut at the device's bytes per
// line (padding dropped); 16-bit samples are stored big-endian as PNM wants; 1-bit colour is
// widened to 8 bits; separate red, green and blue frames are interleaved into one colour image.
// An unknown height is the number of whole rows received.
class TScannedImageBuilder {
 public:
  void BeginFrame(const TFrameParameters& parameters);
  void Append(const uint8_t* data, size_t count);
  void EndFrame();
  // Whether the device still owes frames of this image (a three-pass colour scan).
  bool WantsAnotherFrame() const;
  // The whole PNM file; the builder is empty afterwards.
  std::vector<uint8_t> TakePNM();

 private:
  void TakeRow(const uint8_t* row);
  std::vector<uint8_t>& Target();
  size_t RowSize() const;  // output bytes per row of the current frame
  bool IsChannelFrame() const;

  TFrameParameters FFirst, FCurrent;
  bool FStarted = false, FInFrame = false, FEnded = false;
  size_t FRowIn = 0;
  std::vector<uint8_t> FPending;  // bytes of an incomplete row
  std::vector<uint8_t> FBody;     // the PNM body after a gap kept for the header
  std::vector<uint8_t> FPlanes[3];
  bool FHavePlane[3] = {false, false, false};
  long FRows = 0;  // whole rows of the current frame
  long FPlaneRows[3] = {0, 0, 0};
};

// Reads a PNM image with Qt's PNM reader and writes it with the JPEG writer (format 0) or the
// PNG writer (any other value), both with their default settings. Raises "Could not convert
// scanned image to the specified output format: " + the codec's message.
std::vector<uint8_t> ConvertScannedImage(const std::vector<uint8_t>& pnm, int format);
