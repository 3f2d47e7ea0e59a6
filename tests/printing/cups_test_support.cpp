/*
 * Test helpers that drive a private cupsd and command-line tools. Capture files, written by the
 * queue's backend under the directory that VLMR_CUPS_CAPTURE_DIR names, are polled for and parsed.
 * Job attributes are fetched over IPP, and captured PostScript is turned into PDF and probed with
 * pdfinfo and pdftoppm. Two RAII classes add a capture queue with lpadmin or start a printerless
 * cupsd in a scratch root. External programs all run through RunTool, and failures become gtest
 * failures rather than exceptions.
 */
#include "tests/support/wait_until.h"
#include "tests/printing/cups_test_support.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "printing/cups_deleters.h"
#include "base/utilities.h"
#include "tests/support/test_doubles.h"

extern char** environ;

// Unset gives an empty string, which the skip macro in the header takes as "no private cupsd".
std::string CaptureDir() {
  const char* dir = std::getenv("VLMR_CUPS_CAPTURE_DIR");
  return dir ? dir : "";
}

// A missing or unreadable file yields an empty string, because inserting the rdbuf of a failed
// stream inserts nothing.
static std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string WaitForCapture(const std::string& queue, int jobId, int timeoutMs) {
  // For example, queue "vlmr_ps" and job 7 give "<capture dir>/vlmr_ps-7.data".
  std::string path = CaptureDir() + "/" + queue + "-" + std::to_string(jobId) + ".data";
  // Polls every 50 ms and checks only that the file exists.
  bool captured = WaitUntil([&] { return ::access(path.c_str(), F_OK) == 0; }, std::chrono::milliseconds(timeoutMs),
                            std::chrono::milliseconds(50));
  // Empty on timeout, so a caller cannot tell a timeout from an empty capture.
  return captured ? ReadFile(path) : "";
}

std::map<std::string, std::string> CaptureInfo(const std::string& queue, int jobId) {
  std::map<std::string, std::string> info;
  // Each "key=value" line is split at its first '=', so "options=a=b" gives key "options" with
  // value "a=b". Lines without '=' are dropped, and a repeated key keeps its last value.
  std::istringstream in(ReadFile(CaptureDir() + "/" + queue + "-" + std::to_string(jobId) + ".info"));
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) info[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return info;
}

std::map<std::string, std::string> JobAttributes(int jobId) {
  std::map<std::string, std::string> result;
  // Connects to whatever server and port libcups is set to, with a 30 s timeout; if the connection
  // fails, the map comes back empty.
  THttpPtr http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000,
                             nullptr));
  if (!http) return result;
  TIppPtr request(ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES));
  char uri[1024];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/jobs/%d", jobId);
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
  // cupsDoRequest takes the request and frees it, so ownership is released from the smart pointer
  // first.
  TIppPtr response(cupsDoRequest(http.get(), request.release(), "/"));
  if (!response) return result;
  // Unnamed attributes (group separators) are skipped. Each named one maps to ippAttributeString's
  // text of its values, cut to fit 2048 bytes; a later attribute of the same name overwrites an
  // earlier one.
  for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a; a = ippNextAttribute(response.get())) {
    if (!ippGetName(a)) continue;
    char value[2048];
    ippAttributeString(a, value, sizeof value);
    result[ippGetName(a)] = value;
  }
  return result;
}

std::string RunTool(const std::vector<std::string>& argv, int* exitCode) {
  TProcessResult r = RunProcess(argv, true);
  // exitCode is optional; the output is returned either way.
  if (exitCode) *exitCode = r.ExitCode;
  return r.Output;
}

std::string PsToPdf(const std::string& folder, const std::string& ps) {
  std::string psFile = folder + "/doc.ps", pdf = folder + "/doc.pdf";
  // The temporary stream is flushed and closed at the end of this statement, before ps2pdf reads
  // the file.
  std::ofstream(psFile, std::ios::binary) << ps;
  int rc = -1;
  // AutoRotatePages=/None stops ps2pdf from turning pages by their text, so page sizes stay as the
  // PostScript set them.
  RunTool({"/usr/bin/ps2pdf", "-dAutoRotatePages=/None", psFile, pdf}, &rc);
  EXPECT_EQ(rc, 0);
  return pdf;
}

std::vector<std::string> PdfPageSizes(const std::string& pdf, int pages) {
  std::string info = RunTool({"/usr/bin/pdfinfo", "-f", "1", "-l", std::to_string(pages), pdf});
  std::vector<std::string> sizes;
  size_t pos = 0;
  // Only " size:" hits on a line starting "Page " count; for the first line, rfind returns npos
  // and npos + 1 wraps to 0. For example, "Page    1 size: 595 x 842 pts (A4)" gives "595 x 842".
  // A hit elsewhere moves on by one character.
  while ((pos = info.find(" size:", pos)) != std::string::npos) {
    if (info.compare(info.rfind('\n', pos) + 1, 5, "Page ") != 0) {
      ++pos;
      continue;
    }
    size_t start = info.find_first_not_of(' ', pos + 6);
    size_t end = info.find(" pts", start);
    sizes.push_back(info.substr(start, end - start));
    pos = end;
  }
  return sizes;
}

TRgb PdfPixelAt(const std::string& folder, const std::string& pdf, int page, int x, int y) {
  std::string prefix = folder + "/px";
  // Renders only a 1 x 1 crop at (x, y) at 72 dpi; -singlefile makes the output exactly prefix +
  // ".ppm".
  RunTool({"/usr/bin/pdftoppm", "-r", "72", "-f", std::to_string(page), "-l", std::to_string(page), "-x",
           std::to_string(x), "-y", std::to_string(y), "-W", "1", "-H", "1", "-singlefile", pdf, prefix});
  std::string ppm = ReadFile(prefix + ".ppm");
  if (ppm.size() < 3) return {-1, -1, -1};
  // In a binary PPM of one pixel, the last three bytes are that pixel's R, G and B.
  const auto* p = reinterpret_cast<const unsigned char*>(ppm.data() + ppm.size() - 3);
  return {p[0], p[1], p[2]};
}

bool NearColor(TRgb c, TRgb want) {
  // Each channel may be off by up to 8; for example, {250, 3, 0} is near {255, 0, 0}.
  return std::abs(c.R - want.R) <= 8 && std::abs(c.G - want.G) <= 8 && std::abs(c.B - want.B) <= 8;
}

TTestQueue::TTestQueue(const std::string& baseName, bool withPPD)
    : FName(baseName + "_" + std::to_string(::getpid())) {
  Add(withPPD);
}

TTestQueue::~TTestQueue() { RunTool({"/usr/sbin/lpadmin", "-x", FName}); }

void TTestQueue::Add(bool withPPD) {
  // -E enables the queue and lets it accept jobs, and the device URI points the capture backend at
  // the capture directory.
  std::vector<std::string> argv = {"/usr/sbin/lpadmin", "-p", FName, "-E", "-v", "capture:" + CaptureDir()};
  if (withPPD) {
    const char* ppd = std::getenv("VLMR_CUPS_PPD");
    // An unset VLMR_CUPS_PPD passes an empty -P argument.
    argv.insert(argv.end(), {"-P", ppd ? ppd : ""});
  }
  int code = -1;
  RunTool(argv, &code);
  // A failure is recorded, but the object is still built and its destructor still runs lpadmin -x.
  if (code != 0) ADD_FAILURE() << "lpadmin could not add " << FName;
}

void TTestQueue::ReAdd(bool withPPD) {
  // The delete's result is ignored, so ReAdd also works when the queue is already gone.
  RunTool({"/usr/sbin/lpadmin", "-x", FName});
  Add(withPPD);
}

TEmptyCupsd::TEmptyCupsd() : FRoot(std::make_unique<TScratchDir>()) {
  const std::string root = FRoot->Path();
  // These folders back the paths written into cups-files.conf below; mkdir results are ignored.
  for (const char* folder : {"/etc", "/spool", "/spool/tmp", "/cache", "/state", "/log"})
    ::mkdir((root + folder).c_str(), 0755);
  ::chmod(root.c_str(), 0755);
  WriteWholeFile(root + "/etc/cups-files.conf",
                 "ServerRoot " + root + "/etc\nRequestRoot " + root + "/spool\nTempDir " + root +
                     "/spool/tmp\nCacheDir " + root + "/cache\nStateDir " + root +
                     "/state\nServerBin /usr/lib/cups\nDataDir /usr/share/cups\nAccessLog " + root +
                     "/log/access_log\nErrorLog " + root + "/log/error_log\nPageLog " + root +
                     "/log/page_log\nPrintcap " + root + "/printcap\n" +
                     (::getuid() == 0 ? "User lp\nGroup lp\n" : "") + "SystemGroup root\n");
  // The only Listen is the socket path, so this cupsd opens no TCP port; all requests are allowed.
  WriteWholeFile(root + "/etc/cupsd.conf", "Listen " + Socket() +
                                               "\nBrowsing No\nBrowseLocalProtocols none\nDefaultAuthType None\n"
                                               "WebInterface No\n<Location />\n  Order allow,deny\n  Allow all\n"
                                               "</Location>\n");
  // -f keeps cupsd in the foreground, so the spawned pid is the daemon itself and can be polled,
  // killed and reaped.
  std::vector<std::string> argv = {"/usr/sbin/cupsd", "-f", "-c", root + "/etc/cupsd.conf",
                                   "-s", root + "/etc/cups-files.conf"};
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin comes from /dev/null; stdout goes to log/cupsd.out, opened without truncation, and
  // stderr is duplicated onto it.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (root + "/log/cupsd.out").c_str(), O_WRONLY | O_CREAT, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (posix_spawn(&FPid, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0) FPid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (FPid < 0) {
    ADD_FAILURE() << "cupsd could not be started";
    return;
  }
  const std::vector<std::string> probe = {"/usr/bin/lpstat", "-h", Socket(), "-r"};
  bool ended = false;
  bool answers = WaitUntil(
      [&] {
        // A daemon that exited is reaped here. ended stays true because a second waitpid on a
        // reaped pid would no longer return it.
        ended = ended || ::waitpid(FPid, nullptr, WNOHANG) == FPid;
        // lpstat -h <socket> -r prints "scheduler is running" once cupsd answers on the socket.
        return ended || RunTool(probe).find("scheduler is running") != std::string::npos;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
  // Clearing the pid stops the destructor from signalling a process that was already reaped.
  if (ended) FPid = -1;
  if (!answers || ended) ADD_FAILURE() << "the empty cupsd did not answer; see " << root << "/log";
}

TEmptyCupsd::~TEmptyCupsd() {
  // Nothing to stop when the spawn failed or the daemon already exited.
  if (FPid <= 0) return;
  ::kill(FPid, SIGTERM);
  ::waitpid(FPid, nullptr, 0);
}

std::string TEmptyCupsd::Socket() const { return FRoot->Path() + "/cupsd.sock"; }
