/*
 * Assembles SANE frames into a PNM image, then converts it to JPEG or PNG with Qt. BeginFrame,
 * Append and EndFrame feed TScannedImageBuilder, which cuts the bytes into rows of BytesPerLine.
 * Each row is copied into the body, or for single-colour frames into one of three planes; 1-bit
 * colour is widened to bytes and 16-bit samples are written most significant byte first. TakePNM
 * interleaves any planes, writes the header into the gap at the front of the body and resets the
 * builder. ConvertScannedImage then reads that PNM and writes the requested format.
 */
#include "devices/scanned_image.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <algorithm>
#include <bit>
#include <cstring>

#include "base/errors.h"

namespace {

constexpr const char* kErrorConvert = "Could not convert scanned image to the specified output format: ";
// Room in front of the body for the longest header: "P6", the comment, two 11-character
// numbers and "65535" with their line ends take 56 bytes.
constexpr size_t kHeaderGap = 64;
// Reserving for the announced size saves copies; a silly announcement is not trusted.
constexpr size_t kMaxReserve = size_t(512) << 20;

bool IsChannel(int format) { return format == ffRed || format == ffGreen || format == ffBlue; }
// Relies on ffGray to ffBlue forming one consecutive range.
bool IsKnown(int format) { return format >= ffGray && format <= ffBlue; }

// Bytes for the samples at this depth, rounded up: 10 samples at depth 1 take 2 bytes.
size_t Bits(long pixels, int depth) { return (static_cast<size_t>(pixels) * static_cast<size_t>(depth) + 7) / 8; }

// Input bytes of one row that carry pixels.
size_t RowNeeded(const TFrameParameters& p) {
  // A negative width counts as zero.
  long ppl = std::max(p.PixelsPerLine, 0);
  // RGB carries three samples per pixel: 100 pixels at depth 8 need 300 bytes.
  return Bits(p.Format == ffRGB ? 3 * ppl : ppl, p.Depth);
}

// Output bytes of one row: 1-bit colour and 1-bit planes become 8-bit samples.
size_t RowOut(const TFrameParameters& p) {
  long ppl = std::max(p.PixelsPerLine, 0);
  // At depth 1 each sample becomes a full byte: 100 RGB pixels give 300 bytes instead of 38.
  if (p.Format == ffRGB) return p.Depth == 1 ? static_cast<size_t>(3 * ppl) : Bits(3 * ppl, p.Depth);
  if (IsChannel(p.Format)) return p.Depth == 1 ? static_cast<size_t>(ppl) : Bits(ppl, p.Depth);
  return Bits(ppl, p.Depth);
}

void WidenBits(const uint8_t* in, size_t samples, uint8_t* out) {
  // Most significant bit first: bit 0x80 of the first byte is sample 0, and a set bit becomes
  // 0xFF.
  for (size_t i = 0; i < samples; ++i) out[i] = (in[i >> 3] & (0x80 >> (i & 7))) ? 0xFF : 0x00;
}

}  // namespace

TPNMHeader MakePNMHeader(int depth, int width, int height, int format) {
  TPNMHeader header;
  std::string size = std::to_string(width) + " " + std::to_string(height) + "\n";
  std::string maxval = depth == 16 ? "65535\n" : "255\n";
  // Only gray at depth 1 stays packed (P4); P5 and P6 also carry a maxval line. Any other format
  // leaves Text empty.
  if (format == ffGray && depth == 1) {
    header.Text = "P4\n# SANE data follows\n" + size;
    header.Type = 4;
  } else if (format == ffGray) {
    header.Text = "P5\n# SANE data follows\n" + size + maxval;
    header.Type = 5;
  } else if (IsChannel(format) || format == ffRGB) {
    header.Text = "P6\n# SANE data follows\n" + size + maxval;
    header.Type = 6;
  }
  return header;
}

bool TScannedImageBuilder::IsChannelFrame() const { return IsChannel(FCurrent.Format); }

void TScannedImageBuilder::BeginFrame(const TFrameParameters& parameters) {
  if (!FStarted) {
    FFirst = parameters;
    FStarted = true;
    // The body starts with kHeaderGap zero bytes so the header can be placed in front of the
    // pixels later.
    FBody.assign(kHeaderGap, 0);
    // Planes fill FPlanes, not the body, and an unknown or zero height gives nothing to reserve.
    if (!IsChannel(parameters.Format) && parameters.Lines > 0) {
      size_t announced = RowOut(parameters) * static_cast<size_t>(parameters.Lines);
      if (announced < kMaxReserve) FBody.reserve(kHeaderGap + announced);
    }
  }
  FCurrent = parameters;
  FInFrame = true;
  FRows = 0;
  FPending.clear();
  size_t needed = RowNeeded(parameters);
  // A BytesPerLine of zero or less falls back to the computed row size, and a size of zero becomes
  // 1 so Append's loop always advances.
  FRowIn = parameters.BytesPerLine > 0 ? static_cast<size_t>(parameters.BytesPerLine) : needed;
  if (FRowIn == 0) FRowIn = 1;
}

std::vector<uint8_t>& TScannedImageBuilder::Target() {
  // ffRed to ffBlue select planes 0 to 2.
  return IsChannelFrame() ? FPlanes[FCurrent.Format - ffRed] : FBody;
}

void TScannedImageBuilder::TakeRow(const uint8_t* row) {
  // Rows past the announced height are extra data of the device; the image ends there.
  if (FCurrent.Lines >= 0 && FRows >= FCurrent.Lines) return;
  // A later plane takes the geometry of the first one, so the three line up.
  const TFrameParameters& shape = IsChannelFrame() ? FFirst : FCurrent;
  // A plane wider than the first would write past outSize, so the row is first sized to the larger
  // of the two and then cut back.
  size_t outSize = RowOut(shape);
  size_t natural = RowOut(FCurrent);
  // Never reads beyond the delivered row, even when BytesPerLine is shorter than the pixels need.
  size_t needed = std::min(RowNeeded(FCurrent), FRowIn);
  std::vector<uint8_t>& target = Target();
  size_t at = target.size();
  target.resize(at + std::max(outSize, natural), 0);
  uint8_t* out = target.data() + at;
  // Gray at depth 1 stays packed for P4; 1-bit colour and 1-bit planes are widened.
  bool widen = FCurrent.Depth == 1 && FCurrent.Format != ffGray;
  if (widen) {
    long samples = FCurrent.Format == ffRGB ? 3L * FCurrent.PixelsPerLine : FCurrent.PixelsPerLine;
    // A short row widens only the samples its bytes hold; the rest stay zero.
    samples = std::min<long>(samples, static_cast<long>(needed) * 8);
    WidenBits(row, static_cast<size_t>(samples), out);
  } else {
    std::memcpy(out, row, needed);
    // PNM stores 16-bit samples most significant byte first, so each pair is swapped on
    // little-endian hosts.
    if (FCurrent.Depth == 16 && std::endian::native == std::endian::little)
      for (size_t i = 0; i + 1 < needed; i += 2) std::swap(out[i], out[i + 1]);
  }
  target.resize(at + outSize);
  ++FRows;
}

void TScannedImageBuilder::Append(const uint8_t* data, size_t count) {
  if (!FInFrame || count == 0) return;
  if (!IsKnown(FCurrent.Format)) {
    // Unknown layout: kept as delivered (it has no header, so the reader refuses it).
    FBody.insert(FBody.end(), data, data + count);
    return;
  }
  // A row split across calls is completed from the new data first. With FRowIn 300 and calls of
  // 500 and 400 bytes, the first call gives one row and keeps 200; the second completes that row
  // with 100 bytes, gives one more and keeps nothing.
  if (!FPending.empty()) {
    size_t take = std::min(count, FRowIn - FPending.size());
    FPending.insert(FPending.end(), data, data + take);
    data += take;
    count -= take;
    if (FPending.size() < FRowIn) return;
    TakeRow(FPending.data());
    FPending.clear();
  }
  while (count >= FRowIn) {
    TakeRow(data);
    data += FRowIn;
    count -= FRowIn;
  }
  // Leftover bytes, fewer than one row, wait for the next call.
  FPending.assign(data, data + count);
}

void TScannedImageBuilder::EndFrame() {
  if (!FInFrame) return;
  FPending.clear();  // a partial last row is not a row
  if (IsChannelFrame()) {
    int channel = FCurrent.Format - ffRed;
    FHavePlane[channel] = true;
    // The row count is kept per plane so TakePNM knows how far each plane reaches.
    FPlaneRows[channel] = FRows;
  }
  FInFrame = false;
  FEnded = true;
}

bool TScannedImageBuilder::WantsAnotherFrame() const {
  // Only a single-colour frame not marked last, with some plane still missing, asks for more.
  if (!FEnded || !IsChannel(FCurrent.Format) || FCurrent.LastFrame) return false;
  return !(FHavePlane[0] && FHavePlane[1] && FHavePlane[2]);
}

std::vector<uint8_t> TScannedImageBuilder::TakePNM() {
  if (FInFrame) EndFrame();
  std::vector<uint8_t> body;
  body.swap(FBody);
  // Nothing began, so an empty body is returned with no header.
  if (!FStarted) return body;
  TPNMHeader header;
  if (!IsKnown(FFirst.Format)) {
    // Unknown format: the gap is dropped and the raw data is returned without a header.
    body.erase(body.begin(), body.begin() + kHeaderGap);
  } else if (IsChannel(FFirst.Format)) {
    // An unknown height takes the longest plane; rows a shorter plane lacks stay zero in that
    // channel.
    long rows = FFirst.Lines >= 0 ? FFirst.Lines : std::max({FPlaneRows[0], FPlaneRows[1], FPlaneRows[2]});
    size_t ppl = static_cast<size_t>(std::max(FFirst.PixelsPerLine, 0));
    size_t sample = FFirst.Depth == 16 ? 2 : 1;
    size_t planeRow = RowOut(FFirst);
    body.assign(kHeaderGap + static_cast<size_t>(rows) * ppl * 3 * sample, 0);
    uint8_t* out = body.data() + kHeaderGap;
    for (long r = 0; r < rows; ++r) {
      for (int c = 0; c < 3; ++c) {
        if (r >= FPlaneRows[c]) continue;
        const uint8_t* in = FPlanes[c].data() + static_cast<size_t>(r) * planeRow;
        uint8_t* px = out + static_cast<size_t>(r) * ppl * 3 * sample + c * sample;
        // Each sample (two bytes at depth 16) goes to channel c of pixel x, three samples apart.
        for (size_t x = 0; x < ppl; ++x, px += 3 * sample, in += sample) std::memcpy(px, in, sample);
      }
    }
    // Widened 1-bit planes are 8-bit by now.
    header = MakePNMHeader(FFirst.Depth == 16 ? 16 : 8, FFirst.PixelsPerLine, static_cast<int>(rows), ffRGB);
  } else {
    long rows = FFirst.Lines >= 0 ? FFirst.Lines : FRows;
    // 1-bit RGB was widened to bytes, so the header states depth 8.
    int depth = FFirst.Format == ffRGB && FFirst.Depth == 1 ? 8 : FFirst.Depth;
    header = MakePNMHeader(depth, FFirst.PixelsPerLine, static_cast<int>(rows), FFirst.Format);
  }
  if (!header.Text.empty()) {
    // The header is copied to the end of the gap, right against the pixels, and the unused front
    // is erased.
    size_t start = kHeaderGap - header.Text.size();
    std::memcpy(body.data() + start, header.Text.data(), header.Text.size());
    body.erase(body.begin(), body.begin() + start);
  }
  *this = TScannedImageBuilder();
  return body;
}

std::vector<uint8_t> ConvertScannedImage(const std::vector<uint8_t>& pnm, int format) {
  try {
    // fromRawData does not copy, so pnm must stay alive while the reader runs.
    QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char*>(pnm.data()), static_cast<qsizetype>(pnm.size()));
    QBuffer inBuffer(&input);
    inBuffer.open(QIODevice::ReadOnly);
    QImageReader reader(&inBuffer, "ppm");
    // The data is already in memory in full; Qt's default cap would refuse large scans.
    reader.setAllocationLimit(0);
    QImage image = reader.read();
    if (image.isNull()) throw EVelmoraError(kErrorConvert + reader.errorString().toStdString());
    QByteArray output;
    QBuffer outBuffer(&output);
    outBuffer.open(QIODevice::WriteOnly);
    // 0 selects JPEG and any other value PNG.
    QImageWriter writer(&outBuffer, format == 0 ? "jpeg" : "png");
    if (!writer.write(image)) throw EVelmoraError(kErrorConvert + writer.errorString().toStdString());
    return std::vector<uint8_t>(output.begin(), output.end());
  } catch (const EVelmoraError&) {
    throw;
  } catch (const std::exception& e) {
    throw EVelmoraError(kErrorConvert + std::string(e.what()));
  }
}
