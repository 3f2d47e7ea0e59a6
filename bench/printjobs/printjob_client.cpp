// Load for the print-job benchmark (bench/printjobs/run.sh).
//   vlmr_bench_printjob make-raw MESSAGE FOLDER MIB     a raw job of MIB MiB for the queue vlmr_raw;
//                                                       FOLDER/raw.bin holds the same data for lp
//   vlmr_bench_printjob make-zip MESSAGE FOLDER FILES   a ZIP job of FILES text files (one page
//                                                       each) for vlmr_raw; the files go to FOLDER
//   vlmr_bench_printjob agent PORT MESSAGE              sends the message (1 MiB fragments) and
//                                                       reads the replies; prints the seconds to
//                                                       "Parsing OK", to the last status and to
//                                                       the closing message, and the counts
//   vlmr_bench_printjob echo PORT MESSAGE               the same message to the bare echo; prints
//                                                       the seconds to its one reply
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/printing/payload_test_support.h"
#include "tests/support/raw_ws_client.h"

namespace {
using Clock = std::chrono::steady_clock;
const char kPrinter[] = R"({"type":1,"name":"vlmr_raw"})";
const char kId[] = "benchjob";
constexpr size_t kFragment = size_t(1) << 20;

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

int MakeRaw(const std::string& message, const std::string& folder, int mib) {
  const size_t size = size_t(mib) << 20;
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) >> 3);
  std::string framed = JobMessage(SinglePayload(data, kPrinter), kId);
  return WriteFile(folder + "/raw.bin", data) && WriteFile(message, framed) ? 0 : 1;
}

int MakeZip(const std::string& message, const std::string& folder, int files) {
  std::vector<TZipEntry> entries;
  nlohmann::ordered_json metadata = nlohmann::ordered_json::array();
  for (int i = 1; i <= files; ++i) {
    std::string name = "file" + std::to_string(i) + ".txt";
    std::string text;
    for (int line = 1; line <= 40; ++line)
      text += "Benchmark file " + std::to_string(i) + ", line " + std::to_string(line) + ": the quick brown dog\n";
    if (!WriteFile(folder + "/" + name, text)) return 1;
    metadata.push_back({{"file_name", name}, {"copies", 1}, {"file_type", 6}});
    entries.push_back({name, text});
  }
  entries.insert(entries.begin(), TZipEntry{"metadata.json", metadata.dump()});
  return WriteFile(message, JobMessage(SinglePayload(::MakeZip(entries), kPrinter), kId)) ? 0 : 1;
}

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Streams the file as one binary message of 1 MiB fragments; the clock starts at the first byte.
bool SendFile(TRawWsClient& client, const std::string& path, Clock::time_point& start) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  off_t size = ::lseek(fd, 0, SEEK_END);
  ::lseek(fd, 0, SEEK_SET);
  std::string chunk(kFragment, '\0');
  start = Clock::now();
  bool ok = true;
  for (off_t done = 0; ok && done < size;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n <= 0) {
      ok = false;
      break;
    }
    ok = client.SendFrame(done == 0 ? TRawWsClient::opBinary : TRawWsClient::opContinuation, chunk.data(),
                          static_cast<size_t>(n), done + n == size);
    done += n;
  }
  ::close(fd);
  return ok;
}

bool Open(TRawWsClient& client, int port) {
  client.SetTimeout(600000);
  if (!client.Connect("127.0.0.1", port) || !client.Open("https://bench.test")) {
    std::fprintf(stderr, "cannot connect: %s\n", client.Error().c_str());
    return false;
  }
  return true;
}

int Agent(int port, const std::string& message) {
  TRawWsClient client;
  if (!Open(client, port)) return 1;
  TRawWsClient::TFrame frame;
  if (!client.ReadMessage(frame)) return 1;  // the greeting
  Clock::time_point start;
  if (!SendFile(client, message, start)) return 1;
  double parsed = -1, lastStatus = -1, closed = -1;
  int statuses = 0;
  std::set<long long> jobs;
  while (client.ReadMessage(frame)) {
    auto reply = nlohmann::json::parse(frame.Payload);
    if (reply.value("id", "") != kId) continue;
    if (reply.contains("last")) {
      closed = Since(start);
      break;
    }
    if (reply["type"] == "error") std::fprintf(stderr, "error: %s\n", reply["data"].dump().c_str());
    const auto& data = reply["data"];
    if (!data.is_object()) continue;
    if (data.contains("state")) {
      ++statuses;
      jobs.insert(data["id"].get<long long>());
      lastStatus = Since(start);
    } else if (data.value("result", "") == "Parsing OK. Starting printing") {
      parsed = Since(start);
    }
  }
  std::printf("parsed_s %.3f\nlast_status_s %.3f\nclosed_s %.3f\nstatuses %d\njobs %zu\n", parsed, lastStatus, closed,
              statuses, jobs.size());
  for (long long job : jobs) std::printf("job %lld\n", job);
  return closed < 0 ? 1 : 0;
}

int Echo(int port, const std::string& message) {
  TRawWsClient client;
  if (!Open(client, port)) return 1;
  Clock::time_point start;
  if (!SendFile(client, message, start)) return 1;
  TRawWsClient::TFrame frame;
  if (!client.ReadMessage(frame)) return 1;
  std::printf("reply_s %.3f\n", Since(start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 4) {
    std::fprintf(stderr, "usage: %s make-raw|make-zip MESSAGE FOLDER N | agent|echo PORT MESSAGE\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "make-raw" && argc == 5) return MakeRaw(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "make-zip" && argc == 5) return MakeZip(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "agent" && argc == 4) return Agent(std::atoi(argv[2]), argv[3]);
  if (mode == "echo" && argc == 4) return Echo(std::atoi(argv[2]), argv[3]);
  return 2;
}
