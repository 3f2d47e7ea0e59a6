// canvas_bench MODE KIND PAGES [LEVEL]
//   MODE: raw (the pixels written to a file: the I/O limit), cairo (cairo's PostScript surface
//   with its defaults), canvas (TCairoPsCanvas on the CUPS printer, submitted to the default
//   queue). KIND: text (mostly white, text-like strokes) or photo (gradients and noise).
// Prints one line: mode kind pages seconds-per-page bytes-per-page peak-RSS-MB bitmap-MB.
// The output of raw and cairo goes to $VLMR_BENCH_DIR (default /tmp); canvas sizes come from
// the capture backend of the private cupsd ($VLMR_CUPS_CAPTURE_DIR).
#include <cairo-ps.h>
#include <cairo.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "printing/cairo_ps_canvas.h"
#include "printing/cups_printer.h"
#include "printing/paper_size.h"

namespace {

constexpr int kDpi = 600;
constexpr int kWidth = 4958;  // A4 at 600 dpi
// Both values follow from the 595 x 842 pt page that RunCairo uses: 595 / 72 * 600 ≈ 4958 and 842
// / 72 * 600 ≈ 7017.
constexpr int kHeight = 7017;

std::vector<uint8_t> MakePage(const std::string& kind) {
  // The bitmap is 3 bytes per pixel and starts all white: 4958 * 7017 * 3 = 104,370,858 bytes,
  // about 99.5 MiB, which is the printed bitmap-MB. The fixed seed makes each run draw the same
  // page.
  std::vector<uint8_t> px(static_cast<size_t>(kWidth) * kHeight * 3, 255);
  std::mt19937 rng(12345);
  if (kind == "text") {
    // Lines of "words": dark strokes about 5% of the page, on white.
    for (int line = 300; line + 60 < kHeight - 300; line += 100) {
      int x = 300;
      while (x < kWidth - 400) {
        // Each word is 80 to 479 px wide and is drawn as 5 px dark bars every 14 px, with 40 px
        // between words.
        int word = 80 + static_cast<int>(rng() % 400);
        for (int y = line; y < line + 60; ++y) {
          uint8_t* row = &px[(static_cast<size_t>(y) * kWidth) * 3];
          for (int k = x; k < x + word; k += 14)
            for (int s = 0; s < 5; ++s) {
              uint8_t* p = row + static_cast<size_t>(k + s) * 3;
              p[0] = p[1] = p[2] = 20;
            }
        }
        x += word + 40;
      }
    }
  } else {
    // Each channel is a smooth sine or cosine wave plus noise with a standard deviation of 1.5,
    // clamped to 0..255.
    std::normal_distribution<double> noise(0, 1.5);
    for (int y = 0; y < kHeight; ++y) {
      uint8_t* row = &px[static_cast<size_t>(y) * kWidth * 3];
      for (int x = 0; x < kWidth; ++x) {
        double fx = double(x) / kWidth, fy = double(y) / kHeight;
        double base[3] = {128 + 100 * std::sin(fx * 7 + fy * 3), 128 + 90 * std::cos(fy * 9 - fx * 2),
                          128 + 80 * std::sin((fx + fy) * 5)};
        for (int c = 0; c < 3; ++c) {
          double v = base[c] + noise(rng);
          row[x * 3 + c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
      }
    }
  }
  return px;
}

double PeakRssMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

std::string OutDir() {
  const char* dir = std::getenv("VLMR_BENCH_DIR");
  return dir ? dir : "/tmp";
}

long long FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The same bitmap is written pages times, and fsync makes the time include reaching the disk. The
// file is removed and its size is returned, or -1 if stat fails.
long long RunRaw(const std::vector<uint8_t>& px, int pages) {
  std::string path = OutDir() + "/canvas_bench_raw.bin";
  FILE* f = std::fopen(path.c_str(), "wb");
  for (int i = 0; i < pages; ++i) std::fwrite(px.data(), 1, px.size(), f);
  std::fflush(f);
  fsync(fileno(f));
  std::fclose(f);
  long long size = FileSize(path);
  std::remove(path.c_str());
  return size;
}

// Uses a 595 x 842 pt PostScript page restricted to level 3; every other setting is cairo's
// default.
long long RunCairo(const std::vector<uint8_t>& px, int pages) {
  std::string path = OutDir() + "/canvas_bench_cairo.ps";
  double w = 595, h = 842;
  cairo_surface_t* ps = cairo_ps_surface_create(path.c_str(), w, h);
  cairo_ps_surface_restrict_to_level(ps, CAIRO_PS_LEVEL_3);
  cairo_t* cr = cairo_create(ps);
  for (int i = 0; i < pages; ++i) {
    // cairo wants 32-bit pixels: the copy is part of what a caller of cairo pays.
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
    unsigned char* data = cairo_image_surface_get_data(image);
    int stride = cairo_image_surface_get_stride(image);
    for (int y = 0; y < kHeight; ++y) {
      auto* out = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
      const uint8_t* in = &px[static_cast<size_t>(y) * kWidth * 3];
      // Packs each pixel as 0x00RRGGBB with in[x*3+2] as the high byte, so a dark stroke
      // {20,20,20} becomes 0x141414.
      for (int x = 0; x < kWidth; ++x) out[x] = (uint32_t(in[x * 3 + 2]) << 16) | (uint32_t(in[x * 3 + 1]) << 8) | in[x * 3];
    }
    cairo_surface_mark_dirty(image);
    cairo_save(cr);
    // 595 / 4958 ≈ 0.12 pt per pixel, so the bitmap fills the page.
    cairo_scale(cr, w / kWidth, h / kHeight);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    // A fresh 32-bit copy is made and destroyed for every page, so the conversion is timed once
    // per page.
    cairo_show_page(cr);
    cairo_surface_destroy(image);
  }
  cairo_destroy(cr);
  // Finishing flushes the PostScript to the file before FileSize reads it.
  cairo_surface_finish(ps);
  cairo_surface_destroy(ps);
  long long size = FileSize(path);
  std::remove(path.c_str());
  return size;
}

// Draws the same BGR bitmap, with a stride of kWidth * 3, stretched over the whole A4 page at 600
// dpi. level goes to the canvas's image compression.
long long RunCanvas(const std::vector<uint8_t>& px, int pages, int level) {
  TCUPSPrinter printer;
  printer.SetPrinter("vlmr_raw");
  printer.FreeOptions();
  printer.SetOption("Resolution", "600dpi");
  printer.PaperSize().SetPaperName("A4");
  printer.Title = "canvas bench";
  printer.BeginDoc();
  auto& canvas = static_cast<TCairoPsCanvas&>(printer.Canvas());
  canvas.SetImageCompressionLevel(level);
  TCanvasBitmap bitmap{kWidth, kHeight, TPixelFormat::pfBGR24, kWidth * 3, px.data(), false};
  for (int i = 0; i < pages; ++i) {
    // Pages after the first need a break; BeginDoc already started the first one.
    if (i > 0) printer.NewPage();
    canvas.StretchDraw({0, 0, printer.PageWidth(), printer.PageHeight()}, bitmap);
  }
  int32_t id = printer.EndDoc();
  const char* dir = std::getenv("VLMR_CUPS_CAPTURE_DIR");
  // -1 means there is no capture directory or no job id, and main then exits with 1.
  if (!dir || id <= 0) return -1;
  std::string path = std::string(dir) + "/vlmr_raw-" + std::to_string(id) + ".data";
  // Waits up to 600 * 100 ms, which is 60 s, for the capture backend to write the job.
  for (int i = 0; i < 600 && FileSize(path) < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  long long size = FileSize(path);
  std::remove(path.c_str());
  return size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: canvas_bench raw|cairo|canvas text|photo PAGES [LEVEL]\n");
    return 2;
  }
  std::string mode = argv[1], kind = argv[2];
  int pages = std::atoi(argv[3]);
  // The level defaults to 0 when it is not given.
  int level = argc > 4 ? std::atoi(argv[4]) : 0;
  std::vector<uint8_t> px = MakePage(kind);
  auto start = std::chrono::steady_clock::now();
  // Any mode other than raw or cairo runs canvas. Building the page stays outside the timed span.
  long long bytes = mode == "raw" ? RunRaw(px, pages) : mode == "cairo" ? RunCairo(px, pages) : RunCanvas(px, pages, level);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %s %d %.3f %.0f %.0f %.0f\n", mode.c_str(), kind.c_str(), pages, seconds / pages,
              double(bytes) / pages, PeakRssMB(), px.size() / 1048576.0);
  // A size of -1 means the output could not be measured.
  return bytes < 0 ? 1 : 0;
}
