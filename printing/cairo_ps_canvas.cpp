#include "printing/cairo_ps_canvas.h"

#include <cairo-ps.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "printing/cairo_deleters.h"
#include "printing/paper_size.h"
#include "base/utilities.h"

namespace {

constexpr char kMarkerPrefix[] = "%VlmrImage-";
constexpr int kBandRows = 128;
constexpr size_t kWriteBuffer = 1 << 20;
constexpr int kA85LineLength = 76;

// A buffered writer over a descriptor; remembers the first failure.
class TFdWriter {
 public:
  void Attach(int fd) {
    FFd = fd;
    FFailed = false;
    FBuffer.clear();
    FTotal = 0;
  }
  void Write(const char* data, size_t size) {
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
  void Write(const std::string& text) { Write(text.data(), text.size()); }
  void Flush() {
    if (!FFailed && !FBuffer.empty() && !WriteAll(FFd, FBuffer.data(), FBuffer.size())) FFailed = true;
    FBuffer.clear();
  }
  bool Failed() const { return FFailed; }
  // Bytes taken since Attach.
  int64_t Total() const { return FTotal; }

 private:
  int FFd = -1;
  int64_t FTotal = 0;
  bool FFailed = false;
  std::string FBuffer;
};

// ASCII85 with line breaks; a line never starts with '%', so no data line reads as a comment.
class TAscii85Encoder {
 public:
  explicit TAscii85Encoder(TFdWriter& out) : FOut(out) {}
  void Put(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size;) {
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
        unsigned a = p[3], white = 255 * (255 - a);
        rgb[0] = static_cast<uint8_t>((p[2] * a + white + 127) / 255);
        rgb[1] = static_cast<uint8_t>((p[1] * a + white + 127) / 255);
        rgb[2] = static_cast<uint8_t>((p[0] * a + white + 127) / 255);
      }
      break;
    case TPixelFormat::pfBGRA32Premultiplied:
      for (int x = 0; x < b.Width; ++x, p += 4, rgb += 3) {
        unsigned white = 255 - p[3];
        rgb[0] = static_cast<uint8_t>(std::min(255u, p[2] + white));
        rgb[1] = static_cast<uint8_t>(std::min(255u, p[1] + white));
        rgb[2] = static_cast<uint8_t>(std::min(255u, p[0] + white));
      }
      break;
  }
}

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

// One worker's band: its result and the buffers it keeps from band to band (allocating and
// clearing them afresh for every band costs more than the filtering).
struct TBand {
  std::vector<uint8_t> Prev, Cur, Scratch, Filtered, Deflated;
  size_t DeflatedSize = 0;
  uLong Adler = 1;
  uLong Length = 0;
  bool Ok = true;
};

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
  if (first > 0) RowToRGB(b, first - 1, band.Prev.data());
  for (int row = first; row < last; ++row) {
    RowToRGB(b, row, band.Cur.data());
    FilterRow(band.Cur.data(), row > 0 ? band.Prev.data() : nullptr, n, &filtered[(n + 1) * (row - first)],
              band.Scratch.data());
    std::swap(band.Prev, band.Cur);
  }
  band.Length = static_cast<uLong>(filtered.size());
  band.Adler = adler32(1, filtered.data(), static_cast<uInt>(filtered.size()));
  if (level <= 0) {
    size_t zeros = static_cast<size_t>(std::count(filtered.begin(), filtered.end(), uint8_t(0)));
    level = zeros * 10 >= filtered.size() * 9 ? 6 : 1;
  }
  z_stream z{};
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
  int rc = deflate(&z, final ? Z_FINISH : Z_SYNC_FLUSH);
  band.Ok = rc != Z_STREAM_ERROR && z.avail_in == 0 && (!final || rc == Z_STREAM_END);
  band.DeflatedSize = band.Deflated.size() - z.avail_out;
  deflateEnd(&z);
}

// Text from a page may be any bytes: invalid UTF-8 is shown with replacement characters.
std::string ValidUtf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string result = valid;
  g_free(valid);
  return result;
}

int BytesPerPixel(TPixelFormat format) { return format == TPixelFormat::pfBGR24 ? 3 : 4; }

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// An anonymous read-write file in that folder (never visible, gone with the descriptor).
int CreateAnonymousFile(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = folder + "/vlmr_images_XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.data());
  return fd;
}

std::string RandomToken() {
  std::random_device device;
  char buffer[33];
  std::snprintf(buffer, sizeof buffer, "%08x%08x%08x%08x", device(), device(), device(), device());
  return buffer;
}

}  // namespace

struct TCairoPsCanvas::TImpl {
  TCairoPsCanvas* Owner;
  // Document state.
  bool PageOpen = false;
  bool PageStarted = false;
  TCairoSurfacePtr Surface;
  TCairoPtr Cr;
  int OutFd = -1;
  bool OwnsOutFd = false;
  bool Discard = false;
  TFdWriter Out;
  std::string Carry;
  std::string Token;
  // Bitmaps written as PostScript, placed at their markers when cairo writes the document.
  int StoreFd = -1;
  TFdWriter StoreOut;
  struct TEntry {
    int64_t Offset, Length;
    bool OnPage;  // drawn where the page shows it, so cairo must place it
    bool Placed;
  };
  std::vector<TEntry> Entries;
  std::function<void(std::string&)> TestLineFilter;
  int CompressionLevel = 0;
  std::vector<TBand> Bands;  // the workers' buffers, kept while the document is open
  // Text.
  TPangoContextPtr Context;
  TPangoLayoutPtr Layout;

  explicit TImpl(TCairoPsCanvas* owner) : Owner(owner) {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    Context.reset(pango_font_map_create_context(map));
    TCairoFontOptionsPtr options(cairo_font_options_create());
    // Unhinted metrics: the same text measures the same on every canvas and resolution.
    cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(Context.get(), options.get());
    // Layout units are points.
    pango_cairo_context_set_resolution(Context.get(), 72);
    Layout.reset(pango_layout_new(Context.get()));
  }

  ~TImpl() { Close(true); }

  void Close(bool discard) {
    Discard = Discard || discard;
    Cr.reset();
    if (Surface) {
      cairo_surface_finish(Surface.get());
      Surface.reset();
    }
    if (OwnsOutFd && OutFd >= 0) ::close(OutFd);
    OutFd = -1;
    OwnsOutFd = false;
    if (StoreFd >= 0) ::close(StoreFd);
    StoreFd = -1;
    Entries.clear();
    Bands.clear();
    Bands.shrink_to_fit();
    Carry.clear();
    PageStarted = false;
  }

  static cairo_status_t WriteCallback(void* closure, const unsigned char* data, unsigned int length) {
    auto* self = static_cast<TImpl*>(closure);
    return self->Feed(reinterpret_cast<const char*>(data), length) ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
  }

  // cairo's output, line by line; a marker line is replaced by its stored image.
  bool Feed(const char* data, size_t length) {
    if (Discard) return true;
    Carry.append(data, length);
    size_t start = 0;
    const std::string prefix = std::string(kMarkerPrefix) + Token + " ";
    for (;;) {
      size_t end = Carry.find('\n', start);
      if (end == std::string::npos) break;
      if (TestLineFilter) {
        std::string line = Carry.substr(start, end + 1 - start);
        TestLineFilter(line);
        if (!FeedLine(line.data(), line.size(), prefix)) return false;
      } else if (!FeedLine(Carry.data() + start, end + 1 - start, prefix)) {
        return false;
      }
      start = end + 1;
    }
    Carry.erase(0, start);
    return !Out.Failed();
  }

  bool FeedLine(const char* line, size_t length, const std::string& prefix) {
    if (length >= prefix.size() && std::memcmp(line, prefix.data(), prefix.size()) == 0) {
      long index = std::strtol(line + prefix.size(), nullptr, 10);
      return CopyEntry(index);
    }
    Out.Write(line, length);
    return true;
  }

  bool CopyEntry(long index) {
    if (index < 0 || index >= static_cast<long>(Entries.size())) return false;
    Out.Flush();
    StoreOut.Flush();
    TEntry& entry = Entries[index];
    entry.Placed = true;
    std::vector<char> buffer(kWriteBuffer);
    int64_t done = 0;
    while (done < entry.Length) {
      size_t chunk = static_cast<size_t>(std::min<int64_t>(buffer.size(), entry.Length - done));
      ssize_t n = ::pread(StoreFd, buffer.data(), chunk, entry.Offset + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      Out.Write(buffer.data(), static_cast<size_t>(n));
      done += n;
    }
    return !Out.Failed();
  }

  void OpenOutput() {
    if (Surface) return;
    const std::string& name = Owner->OutputFileName();
    if (name.empty()) throw EPrinter("The printer canvas has no output file");
    Discard = false;
    if (Owner->OutputFd() >= 0) {
      OutFd = Owner->OutputFd();
      OwnsOutFd = false;
    } else {
      OutFd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (OutFd < 0) throw EPrinter("Unable to write to \"" + name + "\"");
      OwnsOutFd = true;
    }
    Out.Attach(OutFd);
    Token = RandomToken();
    auto [w, h] = PageSizePoints();
    Surface.reset(cairo_ps_surface_create_for_stream(&TImpl::WriteCallback, this, w, h));
    cairo_ps_surface_restrict_to_level(Surface.get(), CAIRO_PS_LEVEL_3);
    // Anything cairo has to rasterise keeps the printer's resolution.
    cairo_surface_set_fallback_resolution(Surface.get(), Owner->XDPI(), Owner->YDPI());
    Cr.reset(cairo_create(Surface.get()));
  }

  std::pair<double, double> PageSizePoints() const {
    return {Owner->PageWidth() * 72.0 / Owner->XDPI(), Owner->PageHeight() * 72.0 / Owner->YDPI()};
  }

  void StartPage() {
    OpenOutput();
    if (PageStarted) return;
    auto [w, h] = PageSizePoints();
    cairo_ps_surface_set_size(Surface.get(), w, h);
    cairo_ps_surface_dsc_begin_page_setup(Surface.get());
    cairo_ps_surface_dsc_comment(Surface.get(), IsLandscape(Owner->Orientation()) ? "%%PageOrientation: Landscape"
                                                                                   : "%%PageOrientation: Portrait");
    TRect32 printable;
    if (TPrinter* printer = Owner->Printer()) printable = printer->PaperSize().PaperBounds().Printable;
    cairo_identity_matrix(Cr.get());
    cairo_scale(Cr.get(), 72.0 / Owner->XDPI(), 72.0 / Owner->YDPI());
    cairo_translate(Cr.get(), printable.Left, printable.Top);
    PageStarted = true;
  }

  void ApplyFont() {
    const TCanvasFont& font = Owner->Font();
    TPangoFontDescriptionPtr description(pango_font_description_new());
    pango_font_description_set_family(description.get(), font.Name.c_str());
    pango_font_description_set_size(description.get(), font.Size() * PANGO_SCALE);
    pango_font_description_set_weight(description.get(), font.Bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(description.get(), font.Italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    pango_layout_set_font_description(Layout.get(), description.get());
    TPangoAttrListPtr attributes(pango_attr_list_new());
    if (font.Underline) pango_attr_list_insert(attributes.get(), pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (font.StrikeThrough) pango_attr_list_insert(attributes.get(), pango_attr_strikethrough_new(TRUE));
    pango_layout_set_attributes(Layout.get(), attributes.get());
  }

  // Images cairo should have put at their markers but did not (it would print the one-pixel
  // stand-ins instead).
  size_t UnplacedImages() const {
    return static_cast<size_t>(
        std::count_if(Entries.begin(), Entries.end(), [](const TEntry& e) { return e.OnPage && !e.Placed; }));
  }

  // Whether the rectangle (canvas pixels) shows on the sheet; cairo leaves out what does not.
  bool ShowsOnPage(const TRect32& rect) const {
    TRect32 printable;
    if (TPrinter* printer = Owner->Printer()) printable = printer->PaperSize().PaperBounds().Printable;
    double left = double(std::min(rect.Left, rect.Right)) + printable.Left;
    double right = double(std::max(rect.Left, rect.Right)) + printable.Left;
    double top = double(std::min(rect.Top, rect.Bottom)) + printable.Top;
    double bottom = double(std::max(rect.Top, rect.Bottom)) + printable.Top;
    return right > 0 && bottom > 0 && left < Owner->PageWidth() && top < Owner->PageHeight();
  }

  int StoreImage(const TCanvasBitmap& b, bool onPage) {
    if (StoreFd < 0) {
      std::string folder = DirName(Owner->OutputFileName());
      StoreFd = CreateAnonymousFile(folder);
      if (StoreFd < 0) throw EPrinter("Unable to write to \"" + folder + "\"");
      StoreOut.Attach(StoreFd);
    }
    int64_t offset = StoreOut.Total();
    std::string header = "gsave\n" + std::to_string(b.Width) + " " + std::to_string(b.Height) +
                         " scale\n/DeviceRGB setcolorspace\n/VlmrData currentfile /ASCII85Decode filter def\n"
                         "<< /ImageType 1 /Width " + std::to_string(b.Width) + " /Height " +
                         std::to_string(b.Height) + " /BitsPerComponent 8 /Decode [0 1 0 1 0 1]\n/ImageMatrix [" +
                         std::to_string(b.Width) + " 0 0 -" + std::to_string(b.Height) + " 0 " +
                         std::to_string(b.Height) +
                         "]\n/DataSource VlmrData << /Predictor 15 /Colors 3 /BitsPerComponent 8 /Columns " +
                         std::to_string(b.Width) + " >> /FlateDecode filter\n/Interpolate false >> image\n";
    StoreOut.Write(header);
    // zlib header (deflate, 32K window, fastest-class level), the pieces, then Adler-32.
    const uint8_t zheader[2] = {0x78, 0x01};
    TAscii85Encoder a85(StoreOut);
    a85.Put(zheader, 2);
    unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    int bands = (b.Height + kBandRows - 1) / kBandRows;
    uLong adler = 1;
    bool ok = true;
    for (int wave = 0; wave < bands && ok; wave += static_cast<int>(threads)) {
      int count = std::min<int>(static_cast<int>(threads), bands - wave);
      if (Bands.size() < threads) Bands.resize(threads);
      auto& results = Bands;
      std::vector<std::thread> workers;
      for (int k = 0; k < count; ++k) {
        int band = wave + k;
        int first = band * kBandRows, last = std::min(b.Height, first + kBandRows);
        bool final = band == bands - 1;
        if (k == count - 1)
          CompressBand(b, first, last, final, CompressionLevel, results[k]);
        else
          workers.emplace_back(CompressBand, std::cref(b), first, last, final, CompressionLevel, std::ref(results[k]));
      }
      for (auto& worker : workers) worker.join();
      for (int k = 0; k < count; ++k) {
        const TBand& band = results[k];
        ok = ok && band.Ok;
        a85.Put(band.Deflated.data(), band.DeflatedSize);
        adler = adler32_combine(adler, band.Adler, static_cast<z_off_t>(band.Length));
      }
    }
    if (!ok) throw EPrinter("Unable to compress a bitmap of " + std::to_string(b.Width) + "x" + std::to_string(b.Height));
    const uint8_t trailer[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                                static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
    a85.Put(trailer, 4);
    a85.Finish();
    StoreOut.Write("VlmrData flushfile\ngrestore\n");
    if (StoreOut.Failed()) throw EPrinter("Unable to write to \"" + DirName(Owner->OutputFileName()) + "\"");
    Entries.push_back({offset, StoreOut.Total() - offset, onPage, false});
    return static_cast<int>(Entries.size() - 1);
  }

};

TCairoPsCanvas::TCairoPsCanvas(TPrinter* printer) : TFilePrinterCanvas(printer), F(std::make_unique<TImpl>(this)) {}

TCairoPsCanvas::~TCairoPsCanvas() = default;

void TCairoPsCanvas::SetImageCompressionLevel(int level) { F->CompressionLevel = std::clamp(level, 0, 9); }

void TCairoPsCanvas::SetOutputLineFilterForTesting(std::function<void(std::string&)> filter) {
  F->TestLineFilter = std::move(filter);
}

void TCairoPsCanvas::BeginDoc() {
  F->Close(true);
  F->PageOpen = true;
}

void TCairoPsCanvas::NewPage() {
  EndPage();
  BeginPage();
}

void TCairoPsCanvas::BeginPage() { F->PageOpen = true; }

void TCairoPsCanvas::EndPage() {
  if (!F->PageOpen) return;
  F->StartPage();
  cairo_show_page(F->Cr.get());
  F->PageOpen = false;
  F->PageStarted = false;
}

void TCairoPsCanvas::EndDoc() {
  if (Printer() && Printer()->Aborted()) {
    ResetDoc();
    return;
  }
  EndPage();
  if (!F->Surface) return;
  F->Cr.reset();
  cairo_surface_finish(F->Surface.get());
  cairo_status_t status = cairo_surface_status(F->Surface.get());
  F->Surface.reset();
  if (!F->Carry.empty()) F->Out.Write(F->Carry);
  F->Carry.clear();
  F->Out.Flush();
  bool failed = status != CAIRO_STATUS_SUCCESS || F->Out.Failed();
  std::string name = OutputFileName();
  size_t unplaced = failed ? 0 : F->UnplacedImages(), images = F->Entries.size();
  F->Close(unplaced > 0);
  if (failed) throw EPrinter("Unable to write to \"" + name + "\"");
  if (unplaced > 0)
    throw EPrinter("The PostScript output lacks " + std::to_string(unplaced) + " of its " + std::to_string(images) +
                   " images");
}

void TCairoPsCanvas::ResetDoc() {
  F->Close(true);
  F->PageOpen = false;
}

void TCairoPsCanvas::DoTextOut(int x, int y, const std::string& text) {
  F->StartPage();
  F->ApplyFont();
  std::string valid = ValidUtf8(text);
  pango_layout_set_text(F->Layout.get(), valid.c_str(), static_cast<int>(valid.size()));
  cairo_t* cr = F->Cr.get();
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, XDPI() / 72.0, YDPI() / 72.0);
  uint32_t color = Font().Color;
  cairo_set_source_rgb(cr, ((color >> 16) & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0, (color & 0xFF) / 255.0);
  cairo_move_to(cr, 0, 0);
  pango_cairo_show_layout(cr, F->Layout.get());
  cairo_restore(cr);
}

TTextSize TCairoPsCanvas::DoTextExtent(const std::string& text) {
  F->ApplyFont();
  std::string valid = ValidUtf8(text);
  pango_layout_set_text(F->Layout.get(), valid.c_str(), static_cast<int>(valid.size()));
  PangoRectangle logical;
  pango_layout_get_extents(F->Layout.get(), nullptr, &logical);
  TTextSize size;
  size.cx = static_cast<int>(std::lround(logical.width / double(PANGO_SCALE) * XDPI() / 72.0));
  size.cy = static_cast<int>(std::lround(logical.height / double(PANGO_SCALE) * YDPI() / 72.0));
  return size;
}

void TCairoPsCanvas::DoStretchDraw(const TRect32& rect, const TCanvasBitmap& bitmap) {
  if (bitmap.Width <= 0 || bitmap.Height <= 0 || !bitmap.Bits || rect.Width() == 0 || rect.Height() == 0) return;
  if (bitmap.Stride < static_cast<int64_t>(bitmap.Width) * BytesPerPixel(bitmap.Format))
    throw EPrinter("Bitmap rows of " + std::to_string(bitmap.Stride) + " bytes cannot hold " +
                   std::to_string(bitmap.Width) + " pixels");
  F->StartPage();
  int index = F->StoreImage(bitmap, F->ShowsOnPage(rect));
  // A one-pixel stand-in carries the marker; cairo maps the marker's bounding box onto it.
  TCairoSurfacePtr source(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1));
  std::string marker = std::string(kMarkerPrefix) + F->Token + " " + std::to_string(index) + "\n";
  std::string params = "bbox=[0 0 " + std::to_string(bitmap.Width) + " " + std::to_string(bitmap.Height) + "]";
  auto copy = [](const std::string& s) {
    auto* p = static_cast<unsigned char*>(std::malloc(s.size()));
    std::memcpy(p, s.data(), s.size());
    return p;
  };
  cairo_surface_set_mime_data(source.get(), CAIRO_MIME_TYPE_EPS, copy(marker), marker.size(), std::free, nullptr);
  cairo_surface_set_mime_data(source.get(), CAIRO_MIME_TYPE_EPS_PARAMS, copy(params), params.size(), std::free,
                              nullptr);
  cairo_t* cr = F->Cr.get();
  cairo_save(cr);
  cairo_translate(cr, rect.Left, rect.Top);
  cairo_scale(cr, rect.Width(), rect.Height());
  cairo_set_source_surface(cr, source.get(), 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}
