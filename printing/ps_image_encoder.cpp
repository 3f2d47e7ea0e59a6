/*
 * Writes a bitmap into a PostScript stream as an RGB image whose data is PNG-filtered, deflated
 * and ASCII85-encoded inline after the image operator. WritePostScriptImage cuts the rows into
 * bands of 128 and compresses them in waves of up to four threads. It joins the raw deflate pieces
 * in band order under one zlib header, with an Adler-32 combined from the bands. TAscii85Encoder
 * turns the bytes into text lines, and TFdWriter buffers that text into a descriptor, remembering
 * a failed write instead of raising. The caller's TBand vector is reused from call to call.
 */
#include "printing/ps_image_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/utilities.h"
#include "printing/printer.h"

namespace {

constexpr int kBandRows = 128;
constexpr size_t kWriteBuffer = 1 << 20;
constexpr int kA85LineLength = 76;

}  // namespace

void TFdWriter::Attach(int fd) {
  FFd = fd;
  FFailed = false;
  FBuffer.clear();
  FTotal = 0;
}

// FTotal counts every byte offered, even after a failure. A chunk that would overflow the 1 MiB
// buffer flushes it first: 900 KiB buffered plus 200 KiB writes the 900 and keeps the 200. A chunk
// over 1 MiB goes straight to the descriptor.
void TFdWriter::Write(const char* data, size_t size) {
  FTotal += static_cast<int64_t>(size);
  if (FFailed) return;
  if (FBuffer.size() + size > kWriteBuffer) {
    Flush();
    if (size > kWriteBuffer) {
      if (!WriteAll(FFd, data, size)) FFailed = true;
      return;
    }
  }
  FBuffer.append(data, size);
}

void TFdWriter::Flush() {
  // The buffer is cleared even when the write fails; once FFailed is set, later data is dropped.
  if (!FFailed && !FBuffer.empty() && !WriteAll(FFd, FBuffer.data(), FBuffer.size())) FFailed = true;
  FBuffer.clear();
}

namespace {

// ASCII85 with line breaks; a line never starts with '%', so no data line reads as a comment.
class TAscii85Encoder {
 public:
  explicit TAscii85Encoder(TFdWriter& out) : FOut(out) {}
  void Put(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size;) {
      // With no partial group waiting, whole groups go straight from the input; leftover bytes
      // wait in FTuple across calls.
      if (FPending == 0 && size - i >= 4) {
        EmitGroup(data + i, 4);
        i += 4;
        continue;
      }
      FTuple[FPending & 3] = data[i++];
      if (++FPending == 4) {
        EmitGroup(FTuple, 4);
        FPending = 0;
      }
    }
  }
  void Finish() {
    // A final partial group is padded with zeros and only count+1 characters are written, so 2
    // bytes give 3 characters.
    if (FPending > 0) {
      uint8_t tuple[4] = {0, 0, 0, 0};
      std::memcpy(tuple, FTuple, FPending);
      EmitGroup(tuple, FPending);
      FPending = 0;
    }
    FlushLine();
    FOut.Write("~>\n", 3);
  }

 private:
  void EmitGroup(const uint8_t* p, int count) {
    // The value is read big-endian and written as five base-85 digits from '!'. Bytes 0 0 0 1 give
    // 1, written as four '!' and one '"'. Only a full all-zero group shortens to 'z'.
    uint32_t v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    if (v == 0 && count == 4) {
      PutChar('z');
      return;
    }
    char c[5];
    for (int k = 4; k >= 0; --k) {
      c[k] = static_cast<char>('!' + v % 85);
      v /= 85;
    }
    for (int k = 0; k < count + 1; ++k) PutChar(c[k]);
  }
  void PutChar(char c) {
    // ASCII85Decode skips white space, so the added space costs nothing in the decoded data.
    if (FLine.empty() && c == '%') FLine.push_back(' ');
    FLine.push_back(c);
    if (FLine.size() >= kA85LineLength) FlushLine();
  }
  void FlushLine() {
    if (FLine.empty()) return;
    FLine.push_back('\n');
    FOut.Write(FLine);
    FLine.clear();
  }
  TFdWriter& FOut;
  uint8_t FTuple[4];
  int FPending = 0;
  std::string FLine;
};

// Converts one source row to RGB, transparent parts over white.
void RowToRGB(const TCanvasBitmap& b, int row, uint8_t* rgb) {
  // BottomUp bitmaps store the top row last, so row 0 reads the last stored row.
  int sourceRow = b.BottomUp ? b.Height - 1 - row : row;
  const uint8_t* p = b.Bits + static_cast<ptrdiff_t>(sourceRow) * b.Stride;
  switch (b.Format) {
    case TPixelFormat::pfBGR24:
      for (int x = 0; x < b.Width; ++x, p += 3, rgb += 3) {
        rgb[0] = p[2];
        rgb[1] = p[1];
        rgb[2] = p[0];
      }
      break;
    case TPixelFormat::pfBGRA32:
      for (int x = 0; x < b.Width; ++x, p += 4, rgb += 3) {
        // Blends straight alpha over white with rounding: colour 0 at alpha 128 gives (0 + 255*127
        // + 127)/255 = 127.
        unsigned a = p[3], white = 255 * (255 - a);
        rgb[0] = static_cast<uint8_t>((p[2] * a + white + 127) / 255);
        rgb[1] = static_cast<uint8_t>((p[1] * a + white + 127) / 255);
        rgb[2] = static_cast<uint8_t>((p[0] * a + white + 127) / 255);
      }
      break;
    case TPixelFormat::pfBGRA32Premultiplied:
      for (int x = 0; x < b.Width; ++x, p += 4, rgb += 3) {
        // Adds the white that shows through to the premultiplied colour, capped at 255: 64 at
        // alpha 128 gives 191.
        unsigned white = 255 - p[3];
        rgb[0] = static_cast<uint8_t>(std::min(255u, p[2] + white));
        rgb[1] = static_cast<uint8_t>(std::min(255u, p[1] + white));
        rgb[2] = static_cast<uint8_t>(std::min(255u, p[0] + white));
      }
      break;
  }
}

// Reads the filtered byte as signed, so 255 costs 1 like 1 does, and small residues on either side
// of zero score low.
inline unsigned Magnitude(uint8_t v) { return static_cast<unsigned>(std::abs(static_cast<int>(static_cast<int8_t>(v)))); }

unsigned long Cost(const uint8_t* v, size_t n) {
  unsigned long sum = 0;
  for (size_t i = 0; i < n; ++i) sum += Magnitude(v[i]);
  return sum;
}

// PNG row filter chosen per row by the smallest sum of magnitudes (the usual heuristic). The
// loops are kept simple so that the compiler vectorises them.
void FilterRow(const uint8_t* cur, const uint8_t* prev, size_t n, uint8_t* out, uint8_t* scratch) {
  constexpr size_t bpp = 3;
  uint8_t* sub = scratch;
  uint8_t* up = scratch + n;
  uint8_t* avg = scratch + 2 * n;
  uint8_t* paeth = scratch + 3 * n;
  // The first pixel's three bytes have no left neighbour, which counts as 0, so Sub is the byte
  // itself.
  for (size_t i = 0; i < bpp && i < n; ++i) {
    int b = prev ? prev[i] : 0;
    sub[i] = cur[i];
    up[i] = static_cast<uint8_t>(cur[i] - b);
    avg[i] = static_cast<uint8_t>(cur[i] - (b >> 1));
    paeth[i] = static_cast<uint8_t>(cur[i] - b);  // a = c = 0: the predictor is b
  }
  const uint8_t* above = prev;
  for (size_t i = bpp; i < n; ++i) sub[i] = static_cast<uint8_t>(cur[i] - cur[i - bpp]);
  if (above) {
    for (size_t i = bpp; i < n; ++i) up[i] = static_cast<uint8_t>(cur[i] - above[i]);
    for (size_t i = bpp; i < n; ++i) avg[i] = static_cast<uint8_t>(cur[i] - ((cur[i - bpp] + above[i]) >> 1));
    for (size_t i = bpp; i < n; ++i) {
      int a = cur[i - bpp], b = above[i], c = above[i - bpp];
      int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
      int predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
      paeth[i] = static_cast<uint8_t>(cur[i] - predictor);
    }
  } else {
    // No row above: Up is None, Average is half of Sub's neighbour, Paeth is Sub.
    for (size_t i = bpp; i < n; ++i) up[i] = cur[i];
    for (size_t i = bpp; i < n; ++i) avg[i] = static_cast<uint8_t>(cur[i] - (cur[i - bpp] >> 1));
    for (size_t i = bpp; i < n; ++i) paeth[i] = sub[i];
  }
  // Index k is the PNG filter type written in front of the row, making each output row n+1 bytes;
  // the strict < keeps the lower type on a tie.
  const uint8_t* candidates[5] = {cur, sub, up, avg, paeth};
  int best = 0;
  unsigned long bestCost = Cost(cur, n);
  for (int k = 1; k < 5; ++k) {
    unsigned long cost = Cost(candidates[k], n);
    if (cost < bestCost) {
      bestCost = cost;
      best = k;
    }
  }
  out[0] = static_cast<uint8_t>(best);
  std::memcpy(out + 1, candidates[best], n);
}

// Filters and deflates rows [first, last) as a raw deflate piece; the last piece finishes the
// stream, the others end on a byte boundary so that the pieces can be joined. Level 0 is
// adaptive: a band that filters to mostly zeros (white paper, text, line art) is cheap to
// compress well and gets zlib's default level, anything else the fastest one.
void CompressBand(const TCanvasBitmap& b, int first, int last, bool final, int level, TBand& band) {
  const size_t n = static_cast<size_t>(b.Width) * 3;
  const size_t rows = static_cast<size_t>(last - first);
  band.Ok = true;
  band.Prev.resize(n);
  band.Cur.resize(n);
  band.Scratch.resize(4 * n);
  band.Filtered.resize((n + 1) * rows);
  auto& filtered = band.Filtered;
  // The row above the band is converted too, so the band's first row filters against the neighbour
  // the decoder sees in the joined stream; image row 0 has none.
  if (first > 0) RowToRGB(b, first - 1, band.Prev.data());
  for (int row = first; row < last; ++row) {
    RowToRGB(b, row, band.Cur.data());
    FilterRow(band.Cur.data(), row > 0 ? band.Prev.data() : nullptr, n, &filtered[(n + 1) * (row - first)],
              band.Scratch.data());
    // Swapping makes this row the next row's neighbour without copying.
    std::swap(band.Prev, band.Cur);
  }
  band.Length = static_cast<uLong>(filtered.size());
  // The checksum covers only this band's bytes; the caller combines the bands in order.
  band.Adler = adler32(1, filtered.data(), static_cast<uInt>(filtered.size()));
  if (level <= 0) {
    size_t zeros = static_cast<size_t>(std::count(filtered.begin(), filtered.end(), uint8_t(0)));
    // Level 6 needs at least 90 percent zeros, otherwise level 1 is used: 900 zeros in 1000 bytes
    // gives 9000 >= 9000, so level 6.
    level = zeros * 10 >= filtered.size() * 9 ? 6 : 1;
  }
  z_stream z{};
  // Negative window bits make a raw deflate stream without header or trailer; the caller writes
  // these once for all pieces.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    band.Ok = false;
    return;
  }
  size_t bound = deflateBound(&z, band.Length) + 64;
  if (band.Deflated.size() < bound) band.Deflated.resize(bound);
  z.next_in = filtered.data();
  z.avail_in = static_cast<uInt>(filtered.size());
  z.next_out = band.Deflated.data();
  z.avail_out = static_cast<uInt>(band.Deflated.size());
  // Z_SYNC_FLUSH ends a middle piece on a byte boundary so the next piece can follow, and only the
  // last band finishes the stream. Ok also requires that the single call consumed all input.
  int rc = deflate(&z, final ? Z_FINISH : Z_SYNC_FLUSH);
  band.Ok = rc != Z_STREAM_ERROR && z.avail_in == 0 && (!final || rc == Z_STREAM_END);
  band.DeflatedSize = band.Deflated.size() - z.avail_out;
  deflateEnd(&z);
}

}  // namespace

void WritePostScriptImage(const TCanvasBitmap& b, int level, std::vector<TBand>& bands, TFdWriter& out) {
  // Scales user space to W by H units. The ImageMatrix takes the top row first, and /Predictor 15
  // tells FlateDecode that each row carries its own PNG filter byte, as FilterRow writes.
  std::string header = "gsave\n" + std::to_string(b.Width) + " " + std::to_string(b.Height) +
                       " scale\n/DeviceRGB setcolorspace\n/VlmrData currentfile /ASCII85Decode filter def\n"
                       "<< /ImageType 1 /Width " + std::to_string(b.Width) + " /Height " +
                       std::to_string(b.Height) + " /BitsPerComponent 8 /Decode [0 1 0 1 0 1]\n/ImageMatrix [" +
                       std::to_string(b.Width) + " 0 0 -" + std::to_string(b.Height) + " 0 " +
                       std::to_string(b.Height) +
                       "]\n/DataSource VlmrData << /Predictor 15 /Colors 3 /BitsPerComponent 8 /Columns " +
                       std::to_string(b.Width) + " >> /FlateDecode filter\n/Interpolate false >> image\n";
  out.Write(header);
  // zlib header (deflate, 32K window, fastest-class level), the pieces, then Adler-32.
  const uint8_t zheader[2] = {0x78, 0x01};
  TAscii85Encoder a85(out);
  a85.Put(zheader, 2);
  // hardware_concurrency may report 0; the clamp keeps the count between 1 and 4 threads.
  unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  // Rounds up: 300 rows give 3 bands, rows 0-128, 128-256 and 256-300.
  int bandCount = (b.Height + kBandRows - 1) / kBandRows;
  uLong adler = 1;
  bool ok = true;
  for (int wave = 0; wave < bandCount && ok; wave += static_cast<int>(threads)) {
    int count = std::min<int>(static_cast<int>(threads), bandCount - wave);
    if (bands.size() < threads) bands.resize(threads);
    auto& results = bands;
    std::vector<std::thread> workers;
    for (int k = 0; k < count; ++k) {
      int band = wave + k;
      int first = band * kBandRows, last = std::min(b.Height, first + kBandRows);
      bool final = band == bandCount - 1;
      // The wave's last band runs on the calling thread and the others on workers. Slot k holds
      // band wave+k, so after the join the pieces go out in band order.
      if (k == count - 1)
        CompressBand(b, first, last, final, level, results[k]);
      else
        workers.emplace_back(CompressBand, std::cref(b), first, last, final, level, std::ref(results[k]));
    }
    for (auto& worker : workers) worker.join();
    for (int k = 0; k < count; ++k) {
      const TBand& band = results[k];
      ok = ok && band.Ok;
      a85.Put(band.Deflated.data(), band.DeflatedSize);
      // Folds each band's checksum onto the running one, giving the checksum of the joined
      // filtered data.
      adler = adler32_combine(adler, band.Adler, static_cast<z_off_t>(band.Length));
    }
  }
  if (!ok) throw EPrinter("Unable to compress a bitmap of " + std::to_string(b.Width) + "x" + std::to_string(b.Height));
  // The Adler-32 trailer, most significant byte first, closes the zlib stream.
  const uint8_t trailer[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                              static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
  a85.Put(trailer, 4);
  a85.Finish();
  // flushfile reads the inline data through its ~> end, so the text after it is read as PostScript
  // again.
  out.Write("VlmrData flushfile\ngrestore\n");
}
