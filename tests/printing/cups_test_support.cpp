#include "tests/support/wait_until.h"
#include "tests/printing/cups_test_support.h"

#include <cups/cups.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "printing/cups_deleters.h"
#include "base/utilities.h"

std::string CaptureDir() {
  const char* dir = std::getenv("VLMR_CUPS_CAPTURE_DIR");
  return dir ? dir : "";
}

static std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string WaitForCapture(const std::string& queue, int jobId, int timeoutMs) {
  std::string path = CaptureDir() + "/" + queue + "-" + std::to_string(jobId) + ".data";
  bool captured = WaitUntil([&] { return ::access(path.c_str(), F_OK) == 0; }, std::chrono::milliseconds(timeoutMs),
                            std::chrono::milliseconds(50));
  return captured ? ReadFile(path) : "";
}

std::map<std::string, std::string> CaptureInfo(const std::string& queue, int jobId) {
  std::map<std::string, std::string> info;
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
  THttpPtr http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000,
                             nullptr));
  if (!http) return result;
  TIppPtr request(ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES));
  char uri[1024];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/jobs/%d", jobId);
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
  TIppPtr response(cupsDoRequest(http.get(), request.release(), "/"));
  if (!response) return result;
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
  if (exitCode) *exitCode = r.ExitCode;
  return r.Output;
}
