#pragma once
// TPdfDocument: a PDF document rendered by a process of its own, vlmr_pdf_render (beside the
// agent's program; pdf_render/), so that a page that does not render within the time limit,
// or would need more memory than the limit, ends with a clear error while the agent goes on.
// The process is killed (its process group) when its time is up, when the document is
// cancelled and when the document is destroyed; it ends by itself with the thread that opened
// the document (which must live as long as the document: the print thread) and when the
// channel closes. The file's bytes live in that process only; pages come back as BGR24
// bitmaps in shared memory, and a page may render there while the caller draws the one before.
//
// Errors carry the renderer's texts ("Password required or invalid password", ...) and the
// limits' own (kPdfPageTimeout, ...), which name the file.
// Threads: one thread opens and uses a document; Cancel may come from any thread (TFileWPDF's,
// from the print turn's Stop while the pages print).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "printing/pdf_render/pdf_pixels.h"
#include "printing/pdf_render/pdf_render_protocol.h"
#include "printing/printer_canvas.h"

std::string PdfErrorText(int code);

// Texts of the limits, after "<file name>: ". The page is counted from 1; the time is written
// like "60 s", the memory in MiB.
inline constexpr const char* kPdfPageTimeout = "page %d did not render within %s";
inline constexpr const char* kPdfPageMemory = "page %d needs more than %d MiB to render";
inline constexpr const char* kPdfPageStopped = "the PDF renderer stopped while rendering page %d";
inline constexpr const char* kPdfReadTimeout = "the document could not be read within %s";
inline constexpr const char* kPdfReadMemory = "the document needs more than %d MiB to be read";
inline constexpr const char* kPdfReadStopped = "the PDF renderer stopped while reading the document";
inline constexpr const char* kPdfCancelled = "printing was cancelled";
// Followed by the program's path and the system's reason.
inline constexpr const char* kPdfRendererNotStarted = "The PDF renderer could not be started: ";

// What one request to the renderer may take: wall-clock time (a page's rendering, the opening,
// a batch of page sizes) and memory beyond what the renderer holds at rest and beyond the
// page's own bitmap. Tests shorten them.
struct TPdfLimits {
  std::chrono::milliseconds Time{60'000};
  int64_t MemoryBytes = int64_t(512) << 20;
};
void SetPdfLimits(const TPdfLimits& limits);
TPdfLimits GetPdfLimits();
// The renderer program: the environment's VLMR_PDF_RENDERER when set, else vlmr_pdf_render in
// the folder of the running program. Tests point it elsewhere.
inline constexpr const char* kPdfRendererVariable = "VLMR_PDF_RENDERER";
inline constexpr const char* kPdfRendererProgram = "vlmr_pdf_render";
void SetPdfRendererPath(const std::string& path);
std::string GetPdfRendererPath();

// Rotation codes: 0 none, 1 90 degrees clockwise, 2 180 degrees, 3 90 degrees counter-clockwise.
inline bool IsTurned(int rotation) { return rotation == 1 || rotation == 3; }

struct TPageSizePt {
  double Width = 0, Height = 0;
};

// A rendered page: 3 bytes a pixel (blue, green, red), top row first; owns its pixels.
class TPdfPageBitmap {
 public:
  TPdfPageBitmap() = default;
  TPdfPageBitmap(TPdfPageBitmap&& other) noexcept;
  TPdfPageBitmap& operator=(TPdfPageBitmap&& other) noexcept;
  const TCanvasBitmap& View() const { return FView; }

 private:
  friend class TPdfDocument;
  std::shared_ptr<void> FMemory;  // the shared memory the pixels are in
  TCanvasBitmap FView;
};

struct TPdfFile {
  std::string Path;
};

// A few documents keep their renderer running; beyond that (a file group opens all its members
// at once) the renderers of documents not in use stop, and start again when they are used.
class TPdfDocument {
 public:
  // Opens the document from these bytes, or from the file (opened again whenever the renderer
  // starts again, see below); raises the renderer's error text when it does not open. name:
  // the file's name in the limits' errors.
  TPdfDocument(std::string data, const std::string& password, std::string name = "");
  TPdfDocument(const TPdfFile& file, const std::string& password, std::string name);
  ~TPdfDocument();
  TPdfDocument(const TPdfDocument&) = delete;
  TPdfDocument& operator=(const TPdfDocument&) = delete;

  int PageCount() const;
  // Page index from 0; a page that does not exist or has no size raises
  // "Page does not exist or data error". Sizes are asked in batches, each page once.
  TPageSizePt PageSize(int index);
  // Renders the page, turned by rotation, so that it fills width x height pixels.
  TPdfPageBitmap Render(int index, int width, int height, int rotation, int flags);
  // The same in two steps: the page renders in the renderer's process between them. Any
  // other call in between drops the page.
  void StartRender(int index, int width, int height, int rotation, int flags);
  TPdfPageBitmap FinishRender();
  // Gives back the memory that rendered pages were kept in (the next page takes it anew): the
  // caller renders no more for a while. Never raises.
  void Trim();
  // Any thread: stops the renderer; what waits for it, and every later call, raises
  // kPdfCancelled.
  void Cancel();
  // The renderer's process id while it runs, else 0.
  int RendererPid() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> F;
};
