// The PDF renderer's process and its limits: a page that does not render in time or needs too
// much memory ends its job with a clear error and leaves no process behind, and the next
// document prints; a cancelled document stops its renderer, and so does the print turn's Stop
// while a page renders; the page count and the page sizes of a document cost time linear in its
// pages. The limits are shortened for the tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "printing/files/file_wpdf.h"
#include "printing/files/pdf_document.h"
#include "printing/jobs/print_turn.h"
#include "tests/printing/drawn_fixtures.h"
#include "tests/printing/error_text.h"
#include "tests/printing/payload_test_support.h"
#include "tests/printing/recording_printer.h"
#include "tests/support/test_doubles.h"

namespace {

using TClock = std::chrono::steady_clock;

std::string Ref(size_t object) { return std::to_string(object) + " 0 R"; }

// One 4 x 4 inch page of transparency groups nested depth deep: each level holds a bitmap of
// the whole page while the ones inside it are drawn (some 22 MB a level at 600 dpi).
std::string NestedGroupsPdf(int depth) {
  std::vector<std::string> b = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                "", PdfStream("", "/A gs /G Do"),
                                PdfStream("/Type /XObject /Subtype /Form /BBox [0 0 288 288]", "1 0 0 rg 0 0 288 288 re f"),
                                "<< /Type /ExtGState /ca 0.9 /CA 0.9 >>"};
  size_t inner = 5;
  for (int level = 1; level < depth; ++level) {
    b.push_back(PdfStream("/Type /XObject /Subtype /Form /BBox [0 0 288 288] /Group << /S /Transparency /I true >> "
                       "/Resources << /XObject << /G " + Ref(inner) + " >> /ExtGState << /A 6 0 R >> >>",
                       "/A gs /G Do 0 0 1 rg 1 1 2 2 re f"));
    inner = b.size();
  }
  b[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 288 288] /Resources << /XObject << /G " + Ref(inner) +
         " >> /ExtGState << /A 6 0 R >> >> /Contents 4 0 R >>";
  return PdfOfObjects(b);
}

// Whether the process is gone, reaped too (a zombie still takes signals).
bool Gone(int pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Processor seconds of this process, and of the renderer when pid is not 0.
double CpuSeconds(int pid) {
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  double seconds = self.ru_utime.tv_sec + self.ru_utime.tv_usec / 1e6 + self.ru_stime.tv_sec + self.ru_stime.tv_usec / 1e6;
  if (pid == 0) return seconds;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stol(field);
  return seconds + double(ticks) / double(sysconf(_SC_CLK_TCK));
}

class PdfLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Saved = GetPdfLimits();
    SetPdfLimits({std::chrono::milliseconds(2000), int64_t(64) << 20});
    MakePdf(Dir.File("doc.pdf"), {{612, 792, FillRect(0, 0, 72, 72, 1, 0, 0)}});
  }
  void TearDown() override { SetPdfLimits(Saved); }

  std::unique_ptr<TJobFilePDFInfo> Info(const std::string& name) {
    auto info = std::make_unique<TJobFilePDFInfo>();
    info->Folder = Dir.Path();
    info->FileName = name;
    return info;
  }
  // Prints the document on a fresh printer: what it raised, how long it took, its renderer.
  struct TPrinted {
    std::string Error;
    double Seconds = 0;
    int RendererPid = 0;
    std::vector<std::string> Calls;
    int32_t JobId = 0;
  };
  TPrinted Print(const std::string& name, const TPageList& pages) {
    TRecordingPrinter printer(600, 600, TRect32{100, 100, 5000, 6500}, TRect32{0, 0, 5100, 6600});
    auto info = Info(name);
    TPrinted result;
    auto start = TClock::now();
    result.Error = ErrorOf([&] {
      auto file = info->CreateFile(printer);
      result.RendererPid = static_cast<TFileWPDF&>(*file).Document().RendererPid();
      result.JobId = file->PrintPages(pages);
    });
    result.Seconds = std::chrono::duration<double>(TClock::now() - start).count();
    result.Calls = printer.Recorded().Calls;
    return result;
  }

  TPdfLimits Saved;
  TScratchDir Dir;
};

TEST_F(PdfLimitsTest, APageThatDoesNotRenderInTimeEndsItsJobAndTheNextDocumentPrints) {
  // The memory limit as in the program: these forms take some 200 MB in the end.
  SetPdfLimits({std::chrono::milliseconds(2000), int64_t(512) << 20});
  WriteWholeFile(Dir.File("forms.pdf"), NestedFormsPdf(6));
  TPrinted slow = Print("forms.pdf", {"1"});
  EXPECT_EQ(slow.Error, "forms.pdf: page 1 did not render within 2 s");
  EXPECT_LT(slow.Seconds, 2 + 3.0);
  EXPECT_TRUE(Gone(slow.RendererPid));
  EXPECT_EQ(slow.Calls, (std::vector<std::string>{"BeginDoc", "EndDoc"}));

  // The limits of a document are those when it opens; a page of this busy machine may take
  // more than 2 s.
  SetPdfLimits({std::chrono::milliseconds(60'000), int64_t(512) << 20});
  TPrinted next = Print("doc.pdf", {"1"});
  EXPECT_EQ(next.Error, "");
  EXPECT_EQ(next.JobId, 101);
  EXPECT_TRUE(Gone(next.RendererPid));
}

TEST_F(PdfLimitsTest, APageThatNeedsTooMuchMemoryEndsItsJobAndTheNextDocumentPrints) {
  SetPdfLimits({std::chrono::milliseconds(60'000), int64_t(160) << 20});
  WriteWholeFile(Dir.File("groups.pdf"), NestedGroupsPdf(16));
  TPrinted big = Print("groups.pdf", {"1"});
  EXPECT_EQ(big.Error, "groups.pdf: page 1 needs more than 160 MiB to render");
  EXPECT_TRUE(Gone(big.RendererPid));
  // Within the limit the same kind of page renders.
  WriteWholeFile(Dir.File("two.pdf"), NestedGroupsPdf(2));
  EXPECT_EQ(Print("two.pdf", {"1"}).Error, "");
  EXPECT_EQ(Print("doc.pdf", {"1"}).JobId, 101);
}

TEST_F(PdfLimitsTest, ACancelledDocumentStopsItsRenderer) {
  TPdfDocument doc(NestedFormsPdf(6), "", "forms.pdf");
  const int pid = doc.RendererPid();
  ASSERT_GT(pid, 0);
  doc.StartRender(0, 5100, 6600, 0, kPdfRenderPrinting);
  auto start = TClock::now();
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    doc.Cancel();
  });
  EXPECT_EQ(ErrorOf([&] { doc.FinishRender(); }), "forms.pdf: printing was cancelled");
  cancel.join();
  EXPECT_LT(std::chrono::duration<double>(TClock::now() - start).count(), 1.5);
  EXPECT_TRUE(Gone(pid));
  EXPECT_EQ(doc.RendererPid(), 0);
  EXPECT_EQ(ErrorOf([&] { doc.PageSize(0); }), "forms.pdf: printing was cancelled");

  // A document let go while its page renders takes its renderer with it.
  int second = 0;
  {
    TPdfDocument other(NestedFormsPdf(6), "", "forms.pdf");
    second = other.RendererPid();
    other.StartRender(0, 5100, 6600, 0, kPdfRenderPrinting);
  }
  EXPECT_TRUE(Gone(second));
}

// The agent stops while a page renders for as long as its limit allows: the print thread does
// not wait for it, the renderer goes, and the job is told that the agent is closing.
TEST_F(PdfLimitsTest, StoppingThePrintTurnStopsThePageThatRenders) {
  SetPdfLimits({std::chrono::milliseconds(60'000), int64_t(512) << 20});
  WriteWholeFile(Dir.File("forms.pdf"), NestedFormsPdf(7));
  TRecordingPrinter printer(600, 600, TRect32{100, 100, 5000, 6500}, TRect32{0, 0, 5100, 6600});
  auto info = Info("forms.pdf");
  TPrintTurn turn;
  std::promise<int> opened;
  std::promise<void> printed;
  std::string error;
  ASSERT_TRUE(turn.Take([&] {
    bool told = false;
    error = ErrorOf([&] {
      auto file = info->CreateFile(printer);
      opened.set_value(static_cast<TFileWPDF&>(*file).Document().RendererPid());
      told = true;
      file->PrintPages({"1"});
    });
    if (!told) opened.set_value(0);
    printed.set_value();
  }));
  auto done = printed.get_future();
  const int pid = opened.get_future().get();
  if (pid <= 0) {
    done.wait();
    FAIL() << "the document did not open: " << error;
  }
  // Well into a page of hours.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  const auto start = TClock::now();
  EXPECT_TRUE(turn.Stop(std::chrono::seconds(3)));
  EXPECT_LT(std::chrono::duration<double>(TClock::now() - start).count(), 3.0);
  // The work uses this test's locals: it must be over before they go, even when Stop gave up.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  EXPECT_EQ(error, kErrorPrintingInterrupted);
  EXPECT_TRUE(Gone(pid));
}

TEST_F(PdfLimitsTest, PageCountAndSizesTakeTimeLinearInThePages) {
  SetPdfLimits({std::chrono::milliseconds(120'000), int64_t(512) << 20});
  // Processor time of both processes from the opening on (the renderer's from its start).
  auto cost = [&](int pages) {
    const std::string bytes = FlatPagesPdf(pages);
    const double before = CpuSeconds(0);
    TPdfDocument doc(bytes, "", "flat.pdf");
    EXPECT_EQ(doc.PageCount(), pages);
    for (int i = 0; i < pages; ++i) EXPECT_DOUBLE_EQ(doc.PageSize(i).Width, 1) << i;
    return CpuSeconds(doc.RendererPid()) - before;
  };
  const double small = std::max(cost(20'000), 0.01), large = cost(100'000);
  // Five times the pages: walking the page tree from its start for each page costs 25 times.
  // Linear work measures 5 to a little over 7 on a loaded machine (bigger tables miss the
  // caches more), so the bound sits halfway to the quadratic figure.
  EXPECT_LT(large / small, 12) << small << " s for 20000 pages, " << large << " s for 100000";
}

TEST_F(PdfLimitsTest, OnlyAFewDocumentsKeepTheirRendererRunning) {
  auto live = [](const std::vector<std::unique_ptr<TPdfDocument>>& docs) {
    int running = 0;
    for (const auto& doc : docs) running += doc->RendererPid() > 0;
    return running;
  };
  // Like the members of a file group, all opened before any prints.
  std::vector<std::unique_ptr<TPdfDocument>> docs;
  for (int i = 0; i < 6; ++i) docs.push_back(std::make_unique<TPdfDocument>(TPdfFile{Dir.File("doc.pdf")}, "", "doc.pdf"));
  EXPECT_EQ(live(docs), 4);
  const int first = docs[0]->RendererPid();
  EXPECT_EQ(first, 0);
  // The first document's renderer starts again for its page, and another one stops.
  TPdfPageBitmap page = docs[0]->Render(0, 612, 792, 0, kPdfRenderPrinting);
  EXPECT_EQ(page.View().Width, 612);
  EXPECT_EQ(page.View().Bits[0], 0);  // blue of the red corner
  EXPECT_GT(docs[0]->RendererPid(), 0);
  EXPECT_EQ(live(docs), 4);
  EXPECT_DOUBLE_EQ(docs[1]->PageSize(0).Width, 612);
}

TEST(PdfRendererProcess, AMissingRendererIsAClearError) {
  const std::string saved = GetPdfRendererPath();
  SetPdfRendererPath("/nonexistent/vlmr_pdf_render");
  EXPECT_EQ(ErrorOf([] { TPdfDocument("%PDF-1.4", ""); }),
            "The PDF renderer could not be started: /nonexistent/vlmr_pdf_render: No such file or directory");
  SetPdfRendererPath(saved);
}

}  // namespace
