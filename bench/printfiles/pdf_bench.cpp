// pdf_bench MODE ...
//   make text|photo PAGES OUT.pdf   a fixture PDF: text pages (vector text) or photo pages
//                                   (a full-page 300 dpi image)
//   render PDF                      QtPdf rendering alone, every page at 600 dpi
//   pipeline PDF QUEUE              TFileWPDF on the CUPS printer, until the capture backend has
//                                   the job (the private cupsd of tests/env)
//   flat PDF                        the pipeline page by page in one document on vlmr_raw,
//                                   printing the resident size after each page
//   pages N                         a PDF of N pages of 1 x 1 pt in one flat page tree: the
//                                   seconds to open it, count its pages and read every size
// render and pipeline print one line: mode pages seconds-per-page peak-RSS-MB.
#include <QImage>
#include <QPdfDocument>
#include <cairo-pdf.h>
#include <cairo.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "printing/cups_printer.h"
#include "printing/files/file_wpdf.h"
#include "tests/printing/payload_test_support.h"

namespace {

// ru_maxrss is in KiB on Linux, so dividing by 1024 gives MiB. It is the peak over the whole
// process so far, so it never falls between calls.
double PeakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

// The second field of /proc/self/statm is the number of resident pages, scaled here by the page
// size. Unlike PeakRssMb this value can fall, which lets flat mode show whether memory is given
// back page by page.
double CurrentRssMb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * double(sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

// Seconds from a monotonic clock; only differences between two calls mean anything.
double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// 612 x 792 pt is a US Letter page. The photo bitmap of 2550 x 3300 px is that page at 300 dpi. It
// is built once from a fixed seed, so every run makes the same fixture, and the same bitmap is
// painted on every page.
void Make(const std::string& kind, int pages, const std::string& out) {
  cairo_surface_t* pdf = cairo_pdf_surface_create(out.c_str(), 612, 792);
  cairo_t* cr = cairo_create(pdf);
  cairo_surface_t* photo = nullptr;
  if (kind == "photo") {
    const int w = 2550, h = 3300;
    photo = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 6);
    uint8_t* bits = cairo_image_surface_get_data(photo);
    int stride = cairo_image_surface_get_stride(photo);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        double fx = double(x) / w, fy = double(y) / h;
        // RGB24 takes 4 bytes per pixel and only the first three are written. Rows are addressed
        // through the stride, which may exceed w * 4.
        uint8_t* p = bits + y * stride + x * 4;
        p[0] = uint8_t(std::clamp(128 + 90 * std::sin((fx + fy) * 5) + noise(rng), 0.0, 255.0));
        p[1] = uint8_t(std::clamp(128 + 90 * std::cos(fy * 9 - fx * 2) + noise(rng), 0.0, 255.0));
        p[2] = uint8_t(std::clamp(128 + 100 * std::sin(fx * 7 + fy * 3) + noise(rng), 0.0, 255.0));
      }
    // Needed after writing the pixel data directly, so that cairo uses the new pixels.
    cairo_surface_mark_dirty(photo);
  }
  for (int page = 0; page < pages; ++page) {
    if (photo) {
      cairo_save(cr);
      // 612 / 2550 = 0.24 pt per pixel in both directions, so the bitmap exactly covers the page.
      cairo_scale(cr, 612.0 / 2550, 792.0 / 3300);
      cairo_set_source_surface(cr, photo, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
    } else {
      // Text pages hold 60 lines, 11.5 pt apart from a baseline of 60. The last baseline is 60 +
      // 59 * 11.5 = 738.5, which stays inside the 792 pt page.
      cairo_select_font_face(cr, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
      cairo_set_font_size(cr, 10);
      for (int line = 0; line < 60; ++line) {
        cairo_move_to(cr, 54, 60 + line * 11.5);
        std::string text = "Page " + std::to_string(page + 1) + " line " + std::to_string(line + 1) +
                           ": the quick brown fox jumps over the lazy dog, again and again and again.";
        cairo_show_text(cr, text.c_str());
      }
    }
    cairo_show_page(cr);
  }
  if (photo) cairo_surface_destroy(photo);
  cairo_destroy(cr);
  // Destroying the PDF surface finishes it, which writes the file; the image and the context are
  // released first.
  cairo_surface_destroy(pdf);
}


// The pixel size comes from points / 72 * 600, so a 612 pt wide page renders 5100 px wide. Loading
// falls outside the timed span, and the result is seconds per page.
void Render(const std::string& path) {
  QPdfDocument doc;
  doc.load(QString::fromStdString(path));
  int pages = doc.pageCount();
  double start = Now();
  for (int i = 0; i < pages; ++i) {
    QSizeF size = doc.pagePointSize(i);
    QImage image = doc.render(i, QSize(int(std::lround(size.width() / 72 * 600)), int(std::lround(size.height() / 72 * 600))));
    if (image.isNull()) std::fprintf(stderr, "render failed\n");
  }
  std::printf("render %d %.3f %.0f\n", pages, (Now() - start) / pages, PeakRssMb());
}

// Polls for the capture backend's file queue-id.data up to 6000 times at 20 ms, which is about 120
// s. If VLMR_CUPS_CAPTURE_DIR is unset, the path starts at the root.
bool WaitForCapture(const std::string& queue, int id) {
  const char* dir = std::getenv("VLMR_CUPS_CAPTURE_DIR");
  std::string file = std::string(dir ? dir : "") + "/" + queue + "-" + std::to_string(id) + ".data";
  for (int i = 0; i < 6000; ++i) {
    if (access(file.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The path is split at its last slash into folder and file name. The clock starts before
// CreateFile, so opening the PDF is counted. draw covers the time until Print returns, while the
// main figure also includes waiting for the capture.
void Pipeline(const std::string& path, const std::string& queue) {
  TCUPSPrinter printer;
  printer.SetPrinter(queue);
  TJobFilePDFInfo info;
  size_t slash = path.rfind('/');
  info.Folder = path.substr(0, slash);
  info.FileName = path.substr(slash + 1);
  info.Copies = 1;
  double start = Now();
  auto file = info.CreateFile(printer);
  int pages = file->GetPageCount();
  int32_t id = file->Print();
  double drawn = Now();
  bool captured = WaitForCapture(queue, id);
  std::printf("pipeline %d %.3f %.0f draw=%.3f%s\n", pages, (Now() - start) / pages, PeakRssMb(),
              (drawn - start) / pages, captured ? "" : " (no capture)");
}

// Prints every page into one document by passing its number as a page range. The resident size is
// reported after page 1 and after every tenth page.
void Flat(const std::string& path) {
  TCUPSPrinter printer;
  printer.SetPrinter("vlmr_raw");
  TJobFilePDFInfo info;
  size_t slash = path.rfind('/');
  info.Folder = path.substr(0, slash);
  info.FileName = path.substr(slash + 1);
  auto file = info.CreateFile(printer);
  int pages = file->GetPageCount();
  printer.BeginDoc();
  std::printf("flat RSS-MB after page:");
  for (int page = 1; page <= pages; ++page) {
    // With N pages this gives N - 1 page breaks; BeginDoc comes before the first page.
    if (page > 1) printer.NewPage();
    file->PrintPages({std::to_string(page)});
    if (page == 1 || page % 10 == 0) std::printf(" %d:%.0f", page, CurrentRssMb());
  }
  int32_t id = printer.EndDoc();
  std::printf(" peak %.0f job %d\n", PeakRssMb(), id);
}

// A page count of zero or less prints nothing. The timed span also includes reading the renderer's
// status file.
void Pages(int pages) {
  if (pages <= 0) return;
  std::string bytes = FlatPagesPdf(pages);
  double start = Now();
  TPdfDocument doc(bytes, "", "flat.pdf");
  // What the renderer holds once the document is open.
  std::ifstream status("/proc/" + std::to_string(doc.RendererPid()) + "/status");
  // VmData and VmRSS are read in kB and shown in MB, so "VmRSS: 20480 kB" becomes " VmRSS=20MB".
  std::string line, rest;
  while (std::getline(status, line))
    if (line.rfind("VmData:", 0) == 0 || line.rfind("VmRSS:", 0) == 0) rest += " " + line.substr(0, line.find(':')) + "=" + std::to_string(std::stol(line.substr(line.find(':') + 1)) / 1024) + "MB";
  // Every page is 1 pt wide, so the widths sum to the page count only when every size was read
  // right. For example, 1000 pages must sum to 1000.
  double sum = 0;
  for (int i = 0; i < doc.PageCount(); ++i) sum += doc.PageSize(i).Width;
  std::printf("pages %d %.3f renderer at rest:%s%s\n", pages, Now() - start, rest.c_str(),
              sum == pages ? "" : " (sizes wrong)");
}

}  // namespace

// Each mode needs its exact argument count. Anything else prints the usage and returns 2, and an
// exception from any mode returns 1.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "make" && argc == 5) Make(argv[2], std::atoi(argv[3]), argv[4]);
    else if (mode == "render" && argc == 3) Render(argv[2]);
    else if (mode == "pipeline" && argc == 4) Pipeline(argv[2], argv[3]);
    else if (mode == "flat" && argc == 3) Flat(argv[2]);
    else if (mode == "pages" && argc == 3) Pages(std::atoi(argv[2]));
    else {
      std::fprintf(stderr, "usage: pdf_bench make|render|pipeline|flat|pages ...\n");
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
