/*
 * Implements the PostScript canvas on cairo's PS stream surface. cairo's output reaches
 * WriteCallback and Feed, which pass it line by line to the output descriptor. Each bitmap is
 * first encoded into an anonymous store file, and cairo is given a one-pixel image whose EPS mime
 * data is a marker line naming that store entry; when cairo writes the marker, the stored bytes
 * are copied in its place. StartPage sets up each page before its first drawing, EndDoc finishes
 * the surface and checks placement, and Close drops all document state.
 */
#include "printing/cairo_ps_canvas.h"

#include <cairo-ps.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "printing/cairo_deleters.h"
#include "printing/paper_size.h"
#include "printing/ps_image_encoder.h"
#include "base/utilities.h"

namespace {

// Start of each marker line; the full prefix adds this document's random token and a space,
// followed by the entry index.
constexpr char kMarkerPrefix[] = "%VlmrImage-";
// A stored image is copied to the output at most 1 MiB per pread.
constexpr size_t kCopyBuffer = 1 << 20;

// pfBGR24 rows hold 3 bytes per pixel and every other format counts as 4; used only for the stride
// check.
int BytesPerPixel(TPixelFormat format) { return format == TPixelFormat::pfBGR24 ? 3 : 4; }

// "a/b.ps" gives "a", "/b.ps" gives "/", and "b.ps" with no slash gives ".".
std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// An anonymous read-write file in that folder (never visible, gone with the descriptor).
int CreateAnonymousFile(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Where O_TMPFILE is refused, a named temporary file is made instead.
  std::string pattern = folder + "/vlmr_images_XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  // Unlinking at once leaves only the open descriptor, so the file disappears with it just as with
  // O_TMPFILE.
  if (fd >= 0) ::unlink(name.data());
  return fd;
}

std::string RandomToken() {
  std::random_device device;
  char buffer[33];
  // Four 32-bit values as 32 hex digits plus the terminator fill the 33-byte buffer; only markers
  // carrying this token are matched.
  std::snprintf(buffer, sizeof buffer, "%08x%08x%08x%08x", device(), device(), device(), device());
  return buffer;
}

}  // namespace

// Document, image store and text state behind the canvas; Owner gives access to the printer, page
// size, resolution, font and output name.
struct TCairoPsCanvas::TImpl {
  TCairoPsCanvas* Owner;
  // Document state.
  bool PageOpen = false;
  // Set by StartPage once cairo has been set up for the open page; cleared when the page is shown.
  bool PageStarted = false;
  TCairoSurfacePtr Surface;
  TCairoPtr Cr;
  // cairo's output goes here, either the owner's descriptor or OwnedOutFd's; -1 while no output is
  // open.
  int OutFd = -1;
  TUniqueFd OwnedOutFd;  // when the canvas opened the output itself
  // When set, Feed drops whatever cairo writes, such as the rest of an abandoned document while
  // Close finishes the surface.
  bool Discard = false;
  TFdWriter Out;
  // Bytes after the last line feed seen, kept until their line is complete.
  std::string Carry;
  // New at each OpenOutput, so markers from one document never match in another.
  std::string Token;
  // Bitmaps written as PostScript, placed at their markers when cairo writes the document.
  TUniqueFd StoreFd;
  TFdWriter StoreOut;
  struct TEntry {
    // Offset and Length locate the entry's PostScript in the store file; Placed turns true when
    // its marker was replaced.
    int64_t Offset, Length;
    bool OnPage;  // drawn where the page shows it, so cairo must place it
    bool Placed;
  };
  std::vector<TEntry> Entries;
  // Runs on a copy of each complete line before marker matching.
  std::function<void(std::string&)> TestLineFilter;
  int CompressionLevel = 0;
  std::vector<TBand> Bands;  // the workers' buffers, kept while the document is open
  // Text.
  TPangoContextPtr Context;
  TPangoLayoutPtr Layout;

  // One pango context and layout serve all text, both for measuring and for drawing, so extents
  // match what is drawn.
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

  // Destruction always discards: whatever cairo writes while the surface is finished is dropped.
  ~TImpl() { Close(true); }

  // Discard only turns on here and is cleared by OpenOutput. The context goes before the surface
  // is finished, and finishing comes before the descriptors close, because finishing may still
  // call WriteCallback. PageOpen is left to the callers.
  void Close(bool discard) {
    Discard = Discard || discard;
    Cr.reset();
    if (Surface) {
      cairo_surface_finish(Surface.get());
      Surface.reset();
    }
    OwnedOutFd.Reset();
    OutFd = -1;
    StoreFd.Reset();
    Entries.clear();
    Bands.clear();
    Bands.shrink_to_fit();
    Carry.clear();
    PageStarted = false;
  }

  // Called by cairo for each chunk of output; a false from Feed becomes CAIRO_STATUS_WRITE_ERROR,
  // which EndDoc finds in the surface status.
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
      // A trailing partial line waits in Carry for the next chunk, or for EndDoc.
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
    // One erase after the loop instead of one per line keeps the work proportional to the chunk.
    Carry.erase(0, start);
    return !Out.Failed();
  }

  bool FeedLine(const char* line, size_t length, const std::string& prefix) {
    // A line matches only when it starts with the whole prefix, token and space included; strtol
    // reads the index and stops at the line feed. Other lines pass through unchanged with their
    // line feed.
    if (length >= prefix.size() && std::memcmp(line, prefix.data(), prefix.size()) == 0) {
      long index = std::strtol(line + prefix.size(), nullptr, 10);
      return CopyEntry(index);
    }
    Out.Write(line, length);
    return true;
  }

  bool CopyEntry(long index) {
    // An index outside Entries fails the write instead of copying anything.
    if (index < 0 || index >= static_cast<long>(Entries.size())) return false;
    // Out is flushed so the image follows the lines already buffered, and StoreOut so that pread
    // sees every byte of the entry.
    Out.Flush();
    StoreOut.Flush();
    TEntry& entry = Entries[index];
    entry.Placed = true;
    std::vector<char> buffer(kCopyBuffer);
    int64_t done = 0;
    while (done < entry.Length) {
      size_t chunk = static_cast<size_t>(std::min<int64_t>(buffer.size(), entry.Length - done));
      ssize_t n = ::pread(StoreFd.Get(), buffer.data(), chunk, entry.Offset + done);
      // EINTR retries the read; a zero read means the store ended before Length bytes, which fails
      // the copy.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      Out.Write(buffer.data(), static_cast<size_t>(n));
      done += n;
    }
    return !Out.Failed();
  }

  void OpenOutput() {
    // Opened once per document; later calls return at once.
    if (Surface) return;
    const std::string& name = Owner->OutputFileName();
    if (name.empty()) throw EPrinter("The printer canvas has no output file");
    Discard = false;
    // An owner-supplied descriptor is used but not owned. Otherwise the file is created or
    // truncated with mode 0600, and O_NOFOLLOW makes the open fail on a symbolic link.
    if (Owner->OutputFd() >= 0) {
      OutFd = Owner->OutputFd();
    } else {
      OwnedOutFd.Reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!OwnedOutFd) throw EPrinter("Unable to write to \"" + name + "\"");
      OutFd = OwnedOutFd.Get();
    }
    Out.Attach(OutFd);
    Token = RandomToken();
    auto [w, h] = PageSizePoints();
    // The size set here is replaced per page by StartPage; cairo writes through WriteCallback with
    // this TImpl as its closure.
    Surface.reset(cairo_ps_surface_create_for_stream(&TImpl::WriteCallback, this, w, h));
    cairo_ps_surface_restrict_to_level(Surface.get(), CAIRO_PS_LEVEL_3);
    // Anything cairo has to rasterise keeps the printer's resolution.
    cairo_surface_set_fallback_resolution(Surface.get(), Owner->XDPI(), Owner->YDPI());
    Cr.reset(cairo_create(Surface.get()));
  }

  // Pixels to points: 4960 pixels wide at 600 dpi gives 4960 * 72 / 600 = 595.2 points.
  std::pair<double, double> PageSizePoints() const {
    return {Owner->PageWidth() * 72.0 / Owner->XDPI(), Owner->PageHeight() * 72.0 / Owner->YDPI()};
  }

  void StartPage() {
    OpenOutput();
    // The page size and orientation comment must be set before the page's first drawing, so this
    // setup runs once per page.
    if (PageStarted) return;
    auto [w, h] = PageSizePoints();
    cairo_ps_surface_set_size(Surface.get(), w, h);
    cairo_ps_surface_dsc_begin_page_setup(Surface.get());
    cairo_ps_surface_dsc_comment(Surface.get(), IsLandscape(Owner->Orientation()) ? "%%PageOrientation: Landscape"
                                                                                   : "%%PageOrientation: Portrait");
    TRect32 printable;
    // Without a printer the offset stays at TRect32's default.
    if (TPrinter* printer = Owner->Printer()) printable = printer->PaperSize().PaperBounds().Printable;
    cairo_identity_matrix(Cr.get());
    // The matrix maps canvas pixels to points (at 600 dpi a pixel is 0.12 points) and moves canvas
    // (0,0) to the printable area's corner.
    cairo_scale(Cr.get(), 72.0 / Owner->XDPI(), 72.0 / Owner->YDPI());
    cairo_translate(Cr.get(), printable.Left, printable.Top);
    PageStarted = true;
  }

  // Rebuilt from the owner's current font at every text call, so font changes take effect without
  // notice; the size is points times PANGO_SCALE.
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
    // Corners are put in order so a flipped rectangle counts the same; it shows when it overlaps
    // 0..PageWidth by 0..PageHeight after the printable offset.
    double left = double(std::min(rect.Left, rect.Right)) + printable.Left;
    double right = double(std::max(rect.Left, rect.Right)) + printable.Left;
    double top = double(std::min(rect.Top, rect.Bottom)) + printable.Top;
    double bottom = double(std::max(rect.Top, rect.Bottom)) + printable.Top;
    return right > 0 && bottom > 0 && left < Owner->PageWidth() && top < Owner->PageHeight();
  }

  int StoreImage(const TCanvasBitmap& b, bool onPage) {
    // The store is made at the first image, in the output's folder.
    if (!StoreFd) {
      std::string folder = DirName(Owner->OutputFileName());
      StoreFd.Reset(CreateAnonymousFile(folder));
      if (!StoreFd) throw EPrinter("Unable to write to \"" + folder + "\"");
      StoreOut.Attach(StoreFd.Get());
    }
    // Offset and length of this entry are read off StoreOut's running total before and after
    // encoding; the returned index goes into the marker.
    int64_t offset = StoreOut.Total();
    WritePostScriptImage(b, CompressionLevel, Bands, StoreOut);
    if (StoreOut.Failed()) throw EPrinter("Unable to write to \"" + DirName(Owner->OutputFileName()) + "\"");
    Entries.push_back({offset, StoreOut.Total() - offset, onPage, false});
    return static_cast<int>(Entries.size() - 1);
  }

};

TCairoPsCanvas::TCairoPsCanvas(TPrinter* printer) : TFilePrinterCanvas(printer), F(std::make_unique<TImpl>(this)) {}

TCairoPsCanvas::~TCairoPsCanvas() = default;

// Out-of-range levels are clamped: 12 becomes 9 and -1 becomes 0.
void TCairoPsCanvas::SetImageCompressionLevel(int level) { F->CompressionLevel = std::clamp(level, 0, 9); }

void TCairoPsCanvas::SetOutputLineFilterForTesting(std::function<void(std::string&)> filter) {
  F->TestLineFilter = std::move(filter);
}

// Any unfinished earlier document is discarded; the output is not opened until something is drawn
// or a page is shown.
void TCairoPsCanvas::BeginDoc() {
  F->Close(true);
  F->PageOpen = true;
}

void TCairoPsCanvas::NewPage() {
  EndPage();
  BeginPage();
}

void TCairoPsCanvas::BeginPage() { F->PageOpen = true; }

// An open page with nothing drawn is still emitted: StartPage opens the output and sizes the page,
// so a blank page is shown.
void TCairoPsCanvas::EndPage() {
  if (!F->PageOpen) return;
  F->StartPage();
  cairo_show_page(F->Cr.get());
  F->PageOpen = false;
  F->PageStarted = false;
}

void TCairoPsCanvas::EndDoc() {
  // An aborted print drops everything so far and throws nothing.
  if (Printer() && Printer()->Aborted()) {
    ResetDoc();
    return;
  }
  EndPage();
  // No drawing and no page was ever emitted, so there is nothing to write.
  if (!F->Surface) return;
  F->Cr.reset();
  // Finishing makes cairo write the rest of the document through Feed, where the remaining markers
  // are replaced.
  cairo_surface_finish(F->Surface.get());
  cairo_status_t status = cairo_surface_status(F->Surface.get());
  F->Surface.reset();
  // cairo's output may not end in a line feed; that tail is written as it is, without marker
  // matching.
  if (!F->Carry.empty()) F->Out.Write(F->Carry);
  F->Carry.clear();
  F->Out.Flush();
  bool failed = status != CAIRO_STATUS_SUCCESS || F->Out.Failed();
  std::string name = OutputFileName();
  // Both counts are taken before Close clears Entries; placement is only counted for a document
  // that was written.
  size_t unplaced = failed ? 0 : F->UnplacedImages(), images = F->Entries.size();
  F->Close(unplaced > 0);
  // A write failure is reported ahead of unplaced images.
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
  // pango takes UTF-8, so the text goes through ValidUtf8 first.
  std::string valid = ValidUtf8(text);
  pango_layout_set_text(F->Layout.get(), valid.c_str(), static_cast<int>(valid.size()));
  cairo_t* cr = F->Cr.get();
  cairo_save(cr);
  cairo_translate(cr, x, y);
  // Undoes the page's pixel scale so the layout's point units become points on paper; x and y stay
  // in pixels because the translation comes first.
  cairo_scale(cr, XDPI() / 72.0, YDPI() / 72.0);
  uint32_t color = Font().Color;
  // Color is 0xRRGGBB: 0x336699 gives 0.2, 0.4, 0.6.
  cairo_set_source_rgb(cr, ((color >> 16) & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0, (color & 0xFF) / 255.0);
  cairo_move_to(cr, 0, 0);
  pango_cairo_show_layout(cr, F->Layout.get());
  cairo_restore(cr);
}

// Measures without opening the output; a logical width of 73728 pango units is 72 points, which at
// 300 dpi gives 300 pixels.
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
  // A bitmap without pixels or bits, or a rectangle with zero width or height, draws nothing.
  if (bitmap.Width <= 0 || bitmap.Height <= 0 || !bitmap.Bits || rect.Width() == 0 || rect.Height() == 0) return;
  // Checked in 64 bits so the product cannot overflow: 1000 BGR24 pixels need at least 3000 bytes
  // a row.
  if (bitmap.Stride < static_cast<int64_t>(bitmap.Width) * BytesPerPixel(bitmap.Format))
    throw EPrinter("Bitmap rows of " + std::to_string(bitmap.Stride) + " bytes cannot hold " +
                   std::to_string(bitmap.Width) + " pixels");
  F->StartPage();
  // Stored even when off the page; EndDoc only demands placement for entries that show.
  int index = F->StoreImage(bitmap, F->ShowsOnPage(rect));
  // A one-pixel stand-in carries the marker; cairo maps the marker's bounding box onto it.
  TCairoSurfacePtr source(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1));
  std::string marker = std::string(kMarkerPrefix) + F->Token + " " + std::to_string(index) + "\n";
  // The bounding box is the bitmap's size in pixels, which cairo fits onto the area the one-pixel
  // surface covers.
  std::string params = "bbox=[0 0 " + std::to_string(bitmap.Width) + " " + std::to_string(bitmap.Height) + "]";
  // cairo takes ownership of mime data and frees it with std::free, so the copies must come from
  // malloc.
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
  // After this translate and scale the one-pixel source covers exactly rect.
  cairo_scale(cr, rect.Width(), rect.Height());
  cairo_set_source_surface(cr, source.get(), 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}
