#include "tests/support/agent_attacks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/utilities.h"
#include "base/json.h"
#include "base/job_folders.h"
#include "tests/printing/payload_test_support.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/wait_until.h"

namespace {

using TProblems = std::vector<std::string>;
using TDuring = std::function<void()>;

std::string PingText(const std::string& id) { return R"({"id":")" + id + R"(","type":"ping"})"; }

// The size of a file, 0 when it is missing.
uintmax_t FileSize(const std::string& path) {
  std::error_code ignored;
  uintmax_t size = std::filesystem::file_size(path, ignored);
  return ignored ? 0 : size;
}

// A TCP connection to the port that never starts TLS; -1 when none could be made in time.
int PlainConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A folder with a file system of its own mounted on it.
bool IsMountPoint(const std::string& path) {
  struct stat here {}, parent {};
  return ::stat(path.c_str(), &here) == 0 && ::stat((path + "/..").c_str(), &parent) == 0 &&
         here.st_dev != parent.st_dev;
}

// An "id" nested 60000 levels deep: turned into text by a recursive routine, it overflowed the
// main thread's stack.
TProblems DeepId(const TAttackTarget& target, const TDuring& during) {
  TRawWsClient page;
  std::string error;
  if (!OpenPage(page, target.Port, target.AllowedOrigin, &error)) return {"cannot open the page: " + error};
  page.SendText(R"({"id":)" + std::string(60000, '[') + std::string(60000, ']') + R"(,"type":"ping"})");
  during();
  // Nesting that deep counts as text that is not JSON: the connection ends.
  if (!page.WaitClosed(10000)) return {"the connection with the deep id did not end"};
  return {};
}

// 320000 members in one message: read by a search per member, it took minutes of the main
// thread.
TProblems WideObject(const TAttackTarget& target, const TDuring& during) {
  TRawWsClient page;
  std::string error;
  if (!OpenPage(page, target.Port, target.AllowedOrigin, &error)) return {"cannot open the page: " + error};
  std::string text = R"({"id":"wide","type":"ping")";
  for (int i = 0; i < 320000; ++i) text += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  page.SendText(text);
  during();
  if (PingMs(page, 60000) < 0) {
    page.SetTimeout(60000);
    TRawWsClient::TFrame frame;
    if (!page.ReadMessage(frame) || frame.Payload.find(R"("id":"wide")") == std::string::npos)
      return {"the wide message was not answered"};
  }
  return {};
}

// A page that asks for much and reads nothing: the main thread used to wait for its socket.
TProblems StoppedReader(const TAttackTarget& target, const TDuring& during) {
  TRawWsClient page;
  std::string error;
  if (!OpenPage(page, target.Port, target.AllowedOrigin, &error)) return {"cannot open the page: " + error};
  bool sent = true;
  for (int i = 0; sent && i < 3000; ++i) sent = page.SendText(PingText(std::to_string(i) + std::string(2048, 'r')));
  if (sent) page.SendText(PingText(std::string(8 << 20, 'R')));
  during();
  return {};
}

// TCP connects that never start TLS: each one used to get a temporary file and a large buffer
// at once, and they were taken one at a time.
TProblems PlainConnectBurst(const TAttackTarget& target, const TDuring& during) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  size_t count = std::min<size_t>(12000, files.rlim_cur > 200 ? files.rlim_cur - 200 : 0);
  std::vector<int> sockets;
  for (size_t i = 0; i < count; ++i) {
    int fd = PlainConnect(target.Port);
    if (fd >= 0) sockets.push_back(fd);
  }
  during();
  for (int fd : sockets) ::close(fd);
  if (sockets.empty()) return {"no connect succeeded"};
  return {};
}

// Idle pages at the desktop's descriptor limit.
TProblems IdlePages(const TAttackTarget& target, const TDuring& during) {
  std::vector<std::unique_ptr<TRawWsClient>> pages;
  TProblems problems;
  for (int i = 0; i < 500; ++i) {
    auto page = std::make_unique<TRawWsClient>();
    std::string error;
    if (!OpenPage(*page, target.Port, target.AllowedOrigin, &error)) {
      problems.push_back("idle page " + std::to_string(i) + " could not connect: " + error);
      break;
    }
    pages.push_back(std::move(page));
  }
  during();
  return problems;
}

// Pages that each hold back the end of a text message of almost 64 MiB: the memory of all of
// them together used to grow without bound.
TProblems UnfinishedTexts(const TAttackTarget& target, const TDuring& during) {
  std::vector<std::unique_ptr<TRawWsClient>> pages;
  std::string chunk(1 << 20, 't');
  for (int i = 0; i < 40; ++i) {
    auto page = std::make_unique<TRawWsClient>();
    if (!OpenPage(*page, target.Port, target.AllowedOrigin)) continue;
    page->SendRepeated(TRawWsClient::opText, chunk, 63, false);
    pages.push_back(std::move(page));
  }
  during();
  return {};
}

// A binary message past the largest size the agent takes, while another local user has
// planted the names of temporary files in the shared folder.
TProblems BinaryPastTheLimit(const TAttackTarget& target, const TDuring& during) {
  for (int i = 1; i <= 1000; ++i)
    ::symlink("/nonexistent/planted", (target.AgentTempDir + "/tmpfile" + std::to_string(i)).c_str());
  TProblems problems;
  TRawWsClient page;
  std::string error;
  if (!OpenPage(page, target.Port, target.AllowedOrigin, &error)) return {"cannot open the page: " + error};
  std::string chunk(1 << 20, 'b');
  const int chunks = 2048 + 64;  // 2 GiB and 64 MiB more
  bool sent = true;
  int k = 0;
  for (; sent && k < chunks; ++k) {
    sent = page.SendFrame(k == 0 ? TRawWsClient::opBinary : TRawWsClient::opContinuation, chunk.data(), chunk.size(),
                          k + 1 == chunks);
    if (k == 1024) during();
  }
  // Cut off at the limit: the page is told why. While the close handshake lasts the rest of
  // what it sends is read and dropped, so its sends may all go through.
  TRawWsClient::TFrame close;
  page.SetTimeout(10000);
  page.ReadClose(close);
  if (close.Opcode == TRawWsClient::opClose) {
    if (close.CloseCode() != 1009) problems.push_back("the close frame said " + std::to_string(close.CloseCode()));
  } else if (sent) {
    problems.push_back("the binary message was taken whole, past 2 GiB, and no close frame came");
  }
  page.Close();
  // Cut off, its data does not stay on disk.
  bool emptied = false;
  for (int wait = 0; !emptied && wait < 100; ++wait) {
    std::error_code ignored;
    emptied = std::filesystem::is_empty(target.ServerTempFolder, ignored);
    if (!emptied) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!emptied) problems.push_back("the folder of binary messages is not empty after the message was cut off");
  // Binary messages still work: a small one of no known kind gets its error reply.
  TRawWsClient other;
  if (!OpenPage(other, target.Port, target.AllowedOrigin, &error)) return {"cannot open a second page: " + error};
  std::string message = "zzzzpayload" + std::string("XX") + "abcdefgh";
  other.SendFrame(TRawWsClient::opBinary, message.data(), message.size());
  TRawWsClient::TFrame frame;
  if (!other.ReadMessage(frame) || frame.Payload.find(R"("id":"abcdefgh","type":"error")") == std::string::npos)
    problems.push_back("a small binary message got no error reply: " + frame.Payload);
  return problems;
}

// Origins with a trailing dot, a query or a fragment: taken for other sites than they are.
TProblems TrickOrigins(const TAttackTarget& target, const TDuring& during) {
  TProblems problems;
  uintmax_t dialogs = FileSize(target.DialogLog);
  {
    TRawWsClient page;
    TRawWsClient::TFrame frame;
    if (!page.Connect("127.0.0.1", target.Port) || !page.Open(target.BlockedOrigin + ".") || !page.ReadFrame(frame) ||
        frame.Opcode != TRawWsClient::opClose || frame.CloseCode() != 403)
      problems.push_back(target.BlockedOrigin + ". was not refused with 403");
  }
  std::string allowedHost = target.AllowedOrigin.substr(target.AllowedOrigin.find("://") + 3);
  for (const char* separator : {"?@", "#@"}) {
    std::string origin = "https://evil.test" + std::string(separator) + allowedHost;
    TRawWsClient page;
    TRawWsClient::TFrame frame;
    if (page.Connect("127.0.0.1", target.Port) && page.Open(origin) && page.ReadMessage(frame) &&
        frame.Opcode == TRawWsClient::opText)
      problems.push_back(origin + " was admitted: " + frame.Payload);
  }
  during();
  if (FileSize(target.DialogLog) != dialogs) problems.push_back("a trick origin reached the ask form");
  return problems;
}

// ---- print jobs

bool SendBinary(TRawWsClient& page, const std::string& message) {
  return page.SendFrame(TRawWsClient::opBinary, message.data(), message.size());
}

// Every message for the id until its closing message (or one holding stopAt), or until the
// time is up.
std::vector<std::string> ConversationOf(TRawWsClient& page, const std::string& id, int timeoutMs,
                                        const std::string& stopAt = R"("last":true)") {
  std::vector<std::string> messages;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  TRawWsClient::TFrame frame;
  page.SetTimeout(500);
  while (std::chrono::steady_clock::now() < until) {
    if (!page.ReadMessage(frame)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (frame.Payload.find(R"("id":")" + id + "\"") == std::string::npos) continue;
    messages.push_back(frame.Payload);
    if (frame.Payload.find(stopAt) != std::string::npos || frame.Payload.find(R"("last":true)") != std::string::npos)
      break;
  }
  return messages;
}

size_t CountHolding(const std::vector<std::string>& messages, const std::string& text) {
  size_t count = 0;
  for (const auto& message : messages) count += message.find(text) != std::string::npos;
  return count;
}

const std::string kParallelPrinter = R"({"type":2,"port":"LPT1"})";

std::string JobEntry(const std::string& name, int copies = 1, int type = 1) {
  return R"({"file_name":")" + name + R"(","copies":)" + std::to_string(copies) + R"(,"file_type":)" +
         std::to_string(type) + "}";
}

// An 8-byte message id, different for every job of the process.
std::string JobId() {
  static std::atomic<int> next{0};
  char id[9];
  std::snprintf(id, sizeof id, "j%07d", ++next);
  return id;
}

// Sends a single-job message and returns the frames answering it, up to its closing message or
// the time-out.
std::vector<std::string> RunJob(TRawWsClient& page, const std::string& payload, int timeoutMs = 60000) {
  const std::string id = JobId();
  if (!SendBinary(page, JobMessage(payload, id))) return {};
  return ConversationOf(page, id, timeoutMs);
}

bool AnyHas(const std::vector<std::string>& replies, const std::string& text) {
  return CountHolding(replies, text) > 0;
}

std::string Joined(const std::vector<std::string>& replies) {
  std::string text;
  for (const std::string& reply : replies) text += reply.substr(0, 300) + "\n";
  return text.empty() ? "(no reply)" : text;
}

// A print job to the private cupsd's capture queue; every reply of its id up to the closing
// one. duringWork runs once the agent has parsed the job and works on it.
struct TJobReplies {
  std::vector<std::string> Messages;
  bool Closed = false;
  bool Has(const std::string& text) const { return AnyHas(Messages, text); }
};

TJobReplies PrintJob(const TAttackTarget& target, const std::vector<TZipEntry>& entries, const std::string& id,
                     const TDuring& duringWork, int timeoutMs) {
  TJobReplies replies;
  TRawWsClient page;
  std::string error;
  if (!OpenPage(page, target.Port, target.AllowedOrigin, &error)) {
    replies.Messages.push_back("cannot open the page: " + error);
    return replies;
  }
  if (!SendBinary(page, JobMessage(SinglePayload(MakeZip(entries), R"({"type":1,"name":"vlmr_raw"})"), id)))
    return replies;
  replies.Messages = ConversationOf(page, id, timeoutMs, "Parsing OK");
  duringWork();
  if (!AnyHas(replies.Messages, R"("last":true)")) {
    std::vector<std::string> rest = ConversationOf(page, id, timeoutMs);
    replies.Messages.insert(replies.Messages.end(), rest.begin(), rest.end());
  }
  replies.Closed = AnyHas(replies.Messages, R"("last":true)");
  return replies;
}

std::string Metadata(const std::string& name, int fileType, const std::string& more = "") {
  return R"([{"file_name":")" + name + R"(","copies":1,"file_type":)" + std::to_string(fileType) + more + "}]";
}

TProblems Joined(const TJobReplies& replies) { return {Joined(replies.Messages)}; }

// A text member far larger than any printed text (0xFF bytes, each one a replacement character
// of three bytes once made valid): it used to be read and widened whole, then ended in
// "std::bad_alloc" or an abort.
TProblems HugeTextMember(const TAttackTarget& target, const TDuring& during) {
  std::string text(size_t(80) << 20, '\xff');
  TJobReplies replies =
      PrintJob(target, {{"metadata.json", Metadata("big.txt", 6)}, {"big.txt", std::move(text)}}, "bigtext1", during,
               120000);
  TProblems problems;
  if (!replies.Closed) problems.push_back("the job of the huge text got no closing message");
  if (!replies.Has(R"("type":"error")")) problems.push_back("the huge text was not refused");
  if (replies.Has("bad_alloc") || replies.Has("allocate")) problems.push_back("the huge text ran out of memory");
  if (!problems.empty()) problems.push_back(Joined(replies)[0]);
  return problems;
}

// One word of 1.5 million characters among 2000 short ones: it was measured again with every
// word after it, and its width overflowed to 0, for 959 s of the main thread. All of its 338
// pages are printed: the event loop runs between them, so the pings keep coming.
TProblems LongWordText(const TAttackTarget& target, const TDuring& during) {
  std::string text(1'500'000, 'w');
  for (int i = 0; i < 2000; ++i) text += " w" + std::to_string(i);
  text += "\n";
  TJobReplies replies = PrintJob(
      target, {{"metadata.json", Metadata("word.txt", 6)}, {"word.txt", std::move(text)}}, "longword", during, 120000);
  TProblems problems;
  if (!replies.Closed) problems.push_back("the job of the long word got no closing message");
  if (replies.Has(R"("type":"error")")) problems.push_back("the long word was not printed");
  if (!problems.empty()) problems.push_back(Joined(replies)[0]);
  return problems;
}

// A long plain text, 60,000 lines on some 1,300 pages: drawing it takes seconds of the main
// thread, which lets the event loop run between the pages, so pings keep their pace.
TProblems LongText(const TAttackTarget& target, const TDuring& during) {
  std::string text;
  for (int i = 0; i < 60000; ++i) text += "the quick brown fox jumps over the lazy dog, line " + std::to_string(i) + "\n";
  TJobReplies replies =
      PrintJob(target, {{"metadata.json", Metadata("long.txt", 6)}, {"long.txt", std::move(text)}}, "longtext", during, 180000);
  TProblems problems;
  if (!replies.Closed) problems.push_back("the job of the long text got no closing message");
  if (replies.Has(R"("type":"error")")) problems.push_back("the long text was not printed");
  if (!problems.empty()) problems.push_back(Joined(replies)[0]);
  return problems;
}

// A GIF of 65535 x 65535 pixels in 29 bytes: its pixels were decoded (hundreds of MiB) before
// its size was looked at.
TProblems HugeGif(const TAttackTarget& target, const TDuring& during) {
  const std::string gif = std::string("GIF89a\xff\xff\xff\xff\x00\x00\x00", 13) +
                          std::string("\x2c\x00\x00\x00\x00\xff\xff\xff\xff\x00", 10) +
                          std::string("\x02\x02\x4c\x01\x00\x3b", 6);
  TJobReplies replies =
      PrintJob(target, {{"metadata.json", Metadata("huge.gif", 0)}, {"huge.gif", gif}}, "hugegif1", during, 60000);
  TProblems problems;
  if (!replies.Closed) problems.push_back("the job of the huge GIF got no closing message");
  if (!replies.Has("Image is too large to print")) problems.push_back("the huge GIF was not refused by its size");
  if (!problems.empty()) problems.push_back(Joined(replies)[0]);
  return problems;
}

// A raw TCP printer on a free loopback port: takes connections one after another and counts
// them and what they carried.
class TSinkPrinter {
 public:
  TSinkPrinter() {
    FListener = ListenOnLoopback(64, &FPort);
    FThread = std::thread([this] { Serve(); });
  }
  ~TSinkPrinter() {
    FStop = true;
    FThread.join();
    ::close(FListener);
  }
  std::string Description() const { return R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(FPort) + "}"; }
  int Connections() const { return FConnections; }
  int64_t Bytes() const { return FBytes; }

 private:
  void Serve() {
    while (!FStop) {
      pollfd entry{FListener, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      int fd = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++FConnections;
      char buffer[65536];
      for (;;) {
        pollfd data{fd, POLLIN, 0};
        if (FStop || ::poll(&data, 1, 5000) <= 0) break;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        FBytes += n;
      }
      ::close(fd);
    }
  }
  int FListener = -1, FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FConnections{0};
  std::atomic<int64_t> FBytes{0};
  std::thread FThread;
};

// Job folders the agent still holds in its run's folder, after a wait for them to go.
std::vector<std::string> JobFoldersLeft(const TAttackTarget& target) {
  std::vector<std::string> left;
  for (int wait = 0; wait < 100; ++wait) {
    left = JobFoldersIn(target.AgentTempDir);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return left;
}

// A group of 1200 small ZIP jobs: unpacking took seconds of the main thread, and every waiting
// job kept a descriptor until the agent had none left.
TProblems JobGroupOf1200Jobs(const TAttackTarget& target, const TDuring& during) {
  TSinkPrinter printer;
  TRawWsClient page;
  std::string error;
  if (!OpenPage(page, target.Port, target.AllowedOrigin, &error)) return {"cannot open the page: " + error};
  const std::string zip = MakeZip({{"metadata.json", R"([{"file_name":"a.txt","file_type":6,"copies":1}])"},
                                   {"a.txt", "hello, printer\n"}});
  const int count = 1200;
  std::vector<std::string> jobs(count, SinglePayload(zip, printer.Description()));
  if (!SendBinary(page, GroupMessage(GroupPayload(jobs), "group900"))) return {"the group could not be sent"};
  during();
  std::vector<std::string> story = ConversationOf(page, "group900", 120000);
  TProblems problems;
  if (CountHolding(story, "Parsing OK") != 1) problems.push_back("the group was not accepted");
  if (CountHolding(story, R"("type":"error")") != 0) problems.push_back("the group had errors: " + story.front());
  if (CountHolding(story, "ClientPrintJobGroup done") != 1) problems.push_back("the group did not end");
  if (printer.Connections() != count)
    problems.push_back("the printer got " + std::to_string(printer.Connections()) + " of " + std::to_string(count) +
                       " jobs");
  for (const auto& folder : JobFoldersLeft(target)) problems.push_back("left on disk: " + folder);
  return problems;
}

// An office document whose converter hangs, then a file whose lpr hangs: the main thread used
// to wait for them without a time-out. Both end at the (shortened) time-out, in order.
TProblems HangingConverterAndLpr(const TAttackTarget& target, const TDuring& during) {
  TRawWsClient page;
  std::string error;
  if (!OpenPage(page, target.Port, target.AllowedOrigin, &error)) return {"cannot open the page: " + error};
  const std::string office = MakeZip({{"metadata.json", R"([{"file_name":"report.docx","file_type":2,"copies":1}])"},
                                      {"report.docx", "not really a document"}});
  const std::string other = MakeZip({{"metadata.json", R"([{"file_name":"notes.bin","copies":1}])"},
                                     {"notes.bin", "bytes for lpr"}});
  SendBinary(page, JobMessage(SinglePayload(office, R"({"type":0})"), "office01"));
  SendBinary(page, JobMessage(SinglePayload(other, R"({"type":0})"), "lprjob01"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  during();  // the converter hangs now
  TProblems problems;
  std::vector<std::string> first = ConversationOf(page, "office01", 20000);
  if (CountHolding(first, "Job cancelled: LibreOffice did not convert the document within 1.5 s: report.docx") != 1)
    problems.push_back("the hanging converter did not end the document: " + (first.empty() ? "" : first.back()));
  std::vector<std::string> second = ConversationOf(page, "lprjob01", 20000);
  if (CountHolding(second, "Job cancelled: Printing with lpr failed: lpr did not end within 1.5 s") != 1)
    problems.push_back("the hanging lpr did not end the file: " + (second.empty() ? "" : second.back()));
  for (const auto& folder : JobFoldersLeft(target)) problems.push_back("left on disk: " + folder);
  return problems;
}

// Copies far above the bound to a network printer, and a serial printer whose port never
// opens: the turn stayed taken and every other page's job waited.
TProblems CopiesAndAMissingSerialPort(const TAttackTarget& target, const TDuring& during) {
  TSinkPrinter printer;
  TProblems problems;
  TRawWsClient page;
  std::string error;
  if (!OpenPage(page, target.Port, target.AllowedOrigin, &error)) return {"cannot open the page: " + error};
  SendBinary(page, JobMessage(SinglePayload("PCC=999999999|" + std::string(1000, 'c'), printer.Description()), "copies01"));
  std::vector<std::string> copies = ConversationOf(page, "copies01", 10000);
  if (CountHolding(copies, "Job cancelled: FileInfo invalid. copies must not be greater than 9999") != 1)
    problems.push_back("the copies were not refused: " + (copies.empty() ? "" : copies.back()));
  if (printer.Connections() != 0) problems.push_back("the network printer was reached");

  const std::string serial =
      R"({"type":3,"port":"/dev/ttyVLMRmissing","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})";
  SendBinary(page, JobMessage(SinglePayload("to a port that is not there", serial), "serial01"));
  // Another page's job for the CUPS printer meanwhile: it reaches CUPS and is reported.
  TRawWsClient other;
  if (!OpenPage(other, target.Port, target.AllowedOrigin, &error)) return {"cannot open a second page: " + error};
  SendBinary(other, JobMessage(SinglePayload("hello", R"({"type":0})"), "other001"));
  during();
  std::vector<std::string> story = ConversationOf(other, "other001", 10000, R"("state")");
  if (CountHolding(story, R"("state")") + CountHolding(story, "could not be watched") == 0)
    problems.push_back("another page's job waited for the missing port: " + (story.empty() ? "" : story.back()));
  return problems;
}

// ---- job folders and archives

// Entries and bytes below a folder (links not followed), leaving out the runs' own folders at its
// top (what is in them counts).
struct TFolderFigures {
  uintmax_t Entries = 0;
  uintmax_t Bytes = 0;
  uintmax_t JobFolders = 0;  // "pfg" folders in the runs' folders
  std::string Names;  // the first few, for the message
};
TFolderFigures FolderFigures(const std::string& folder) {
  TFolderFigures figures;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (it.depth() == 0 && name.rfind(kRunFolderPrefix, 0) == 0) continue;
    ++figures.Entries;
    if (it.depth() == 1 && name.rfind(kJobFolderNamePrefix, 0) == 0 &&
        it->path().parent_path().filename().string().rfind(kRunFolderPrefix, 0) == 0)
      ++figures.JobFolders;
    if (figures.Entries <= 5) figures.Names += " " + it->path().filename().string();
    std::error_code ignored;
    if (it->is_regular_file(ignored)) figures.Bytes += it->file_size(ignored);
  }
  return figures;
}

// Nothing a job made stays in the agent's temporary folder once its job has ended: no job folder,
// and hardly more than was there before (the printer layer keeps its printer's PPD file).
TProblems TempFolderLeftEmpty(const TAttackTarget& target, const TFolderFigures& before) {
  TFolderFigures figures;
  for (int wait = 0; wait < 100; ++wait) {
    figures = FolderFigures(target.AgentTempDir);
    if (figures.JobFolders == 0 && figures.Entries <= before.Entries + 2 && figures.Bytes <= before.Bytes + (1 << 20))
      return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {"the temporary folder holds " + std::to_string(figures.Entries) + " entries, " +
          std::to_string(figures.Bytes) + " bytes (" + figures.Names + " ); before the attack " +
          std::to_string(before.Entries) + ", " + std::to_string(before.Bytes)};
}

// Five ZIP jobs whose "metadata.json" inflates to 256 MiB from 250 KB: each used to be written
// whole, and the five job folders stayed for good.
TProblems MetadataBombs(const TAttackTarget& target, const TDuring& during) {
  static const std::string bomb = MakeZip({{"metadata.json", std::string(size_t(256) << 20, ' ')}});
  TRawWsClient page;
  std::string error;
  if (!OpenPage(page, target.Port, target.AllowedOrigin, &error)) return {"cannot open the page: " + error};
  const TFolderFigures before = FolderFigures(target.AgentTempDir);
  TProblems problems;
  for (int i = 0; i < 5; ++i) {
    auto replies = RunJob(page, SinglePayload(bomb, kParallelPrinter));
    if (!AnyHas(replies, "Invalid ClientPrintJob: metadata.json is larger than 1 MiB") || !AnyHas(replies, R"("last":true)"))
      problems.push_back("bomb " + std::to_string(i) + ": " + Joined(replies));
    if (i == 2) during();
  }
  for (auto& problem : TempFolderLeftEmpty(target, before)) problems.push_back(problem);
  return problems;
}

// Jobs whose "metadata.json" is refused when it is parsed: each used to leave its job folder
// with the metadata in it.
TProblems RefusedMetadata(const TAttackTarget& target, const TDuring& during) {
  TRawWsClient page;
  std::string error;
  if (!OpenPage(page, target.Port, target.AllowedOrigin, &error)) return {"cannot open the page: " + error};
  const TFolderFigures before = FolderFigures(target.AgentTempDir);
  TProblems problems;
  const std::string zip = MakeZip({{"metadata.json", "[" + JobEntry("a.txt", 0) + "]"}, {"a.txt", "text"}});
  for (int i = 0; i < 50; ++i) {
    auto replies = RunJob(page, SinglePayload(zip, kParallelPrinter));
    if (!AnyHas(replies, "FileInfo invalid. Must have copies property") || !AnyHas(replies, R"("last":true)"))
      problems.push_back("job " + std::to_string(i) + ": " + Joined(replies));
    if (i == 25) during();
  }
  for (auto& problem : TempFolderLeftEmpty(target, before)) problems.push_back(problem);
  return problems;
}

// Entry names of 60 KB and 30,000 levels: they used to make folder upon folder that were never
// removed. Then names at the bound (32 levels), a hundred of them: every folder goes with the job.
TProblems DeepEntryNames(const TAttackTarget& target, const TDuring& during) {
  TRawWsClient page;
  std::string error;
  if (!OpenPage(page, target.Port, target.AllowedOrigin, &error)) return {"cannot open the page: " + error};
  const TFolderFigures before = FolderFigures(target.AgentTempDir);
  TProblems problems;
  std::string deep;
  while (deep.size() < 60000) deep += "a/";
  std::vector<TZipEntry> entries;
  std::string metadata;
  for (int i = 0; i < 10; ++i) {
    const std::string name = deep + "f" + std::to_string(i);
    entries.push_back({name, "x"});
    metadata += (metadata.empty() ? "" : ",") + JobEntry(name);
  }
  entries.insert(entries.begin(), {"metadata.json", "[" + metadata + "]"});
  auto replies = RunJob(page, SinglePayload(MakeZip(entries), kParallelPrinter));
  if (!AnyHas(replies, "the name is longer than 1024 bytes") || !AnyHas(replies, R"("last":true)"))
    problems.push_back("deep names: " + Joined(replies));
  during();

  std::string bound;
  for (int level = 0; level < 30; ++level) bound += "d/";
  entries.clear();
  metadata.clear();
  for (int i = 0; i < 100; ++i) {
    const std::string name = "t" + std::to_string(i) + "/" + bound + "f";
    entries.push_back({name, "x"});
    metadata += (metadata.empty() ? "" : ",") + JobEntry(name);
  }
  entries.insert(entries.begin(), {"metadata.json", "[" + metadata + "]"});
  // Unpacked whole, then each file meets the parallel printer's refusal.
  replies = RunJob(page, SinglePayload(MakeZip(entries), kParallelPrinter));
  if (!AnyHas(replies, "Direct printing to LPT port is not supported") || !AnyHas(replies, R"("last":true)"))
    problems.push_back("names at the bound: " + Joined(replies));
  for (auto& problem : TempFolderLeftEmpty(target, before)) problems.push_back(problem);
  return problems;
}

// A file group "photos.zip" and another file of the same job under "photos_files/": the two
// used to meet in one folder.
TProblems GroupFolderEntry(const TAttackTarget& target, const TDuring& during) {
  TRawWsClient page;
  std::string error;
  if (!OpenPage(page, target.Port, target.AllowedOrigin, &error)) return {"cannot open the page: " + error};
  const TFolderFigures before = FolderFigures(target.AgentTempDir);
  const std::string group = MakeZip({{"metadata.json", R"([{"file_name":"a.txt","file_type":6}])"}, {"a.txt", "in the group"}});
  const std::string listed = JobEntry("photos.zip", 1, 7) + "," + JobEntry("photos_files/a.txt", 1, 6);
  const std::string zip = MakeZip({{"metadata.json", "[" + listed + "]"},
                                   {"photos.zip", group},
                                   {"photos_files/a.txt", "planted by the page"}});
  auto replies = RunJob(page, SinglePayload(zip, kParallelPrinter));
  during();
  TProblems problems;
  if (!AnyHas(replies, "lies in the folder of the file group") || !AnyHas(replies, R"("last":true)"))
    problems.push_back("the job was not refused: " + Joined(replies));
  for (auto& problem : TempFolderLeftEmpty(target, before)) problems.push_back(problem);
  return problems;
}

// An archive of a million empty entries (ZIP64): the reader used to load the whole directory
// before the entry limit was looked at.
TProblems MillionEntries(const TAttackTarget& target, const TDuring& during) {
  static const std::string zip = [] {
    constexpr uint32_t kCount = 1000000;
    auto u16 = [](uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
    auto u64 = [](uint64_t v) {
      std::string bytes;
      for (int i = 0; i < 8; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
      return bytes;
    };
    std::string local, directory;
    local.reserve(size_t(kCount) * 38);
    directory.reserve(size_t(kCount) * 54);
    for (uint32_t i = 0; i < kCount; ++i) {
      const std::string name = "f" + std::to_string(i);
      const uint32_t offset = static_cast<uint32_t>(local.size());
      local += std::string("PK\x03\x04", 4) + u16(10) + u16(0) + u16(0) + u16(0) + u16(0) + LongWord(0) + LongWord(0) +
               LongWord(0) + u16(static_cast<uint16_t>(name.size())) + u16(0) + name;
      directory += std::string("PK\x01\x02", 4) + u16(20) + u16(10) + u16(0) + u16(0) + u16(0) + u16(0) + LongWord(0) +
                   LongWord(0) + LongWord(0) + u16(static_cast<uint16_t>(name.size())) + u16(0) + u16(0) + u16(0) +
                   u16(0) + LongWord(0) + LongWord(offset) + name;
    }
    const uint64_t directoryAt = local.size(), end64At = local.size() + directory.size();
    std::string end64 = std::string("PK\x06\x06", 4) + u64(44) + u16(45) + u16(45) + LongWord(0) + LongWord(0) +
                        u64(kCount) + u64(kCount) + u64(directory.size()) + u64(directoryAt);
    std::string locator = std::string("PK\x06\x07", 4) + LongWord(0) + u64(end64At) + LongWord(1);
    std::string end = std::string("PK\x05\x06", 4) + u16(0) + u16(0) + u16(0xFFFF) + u16(0xFFFF) +
                      LongWord(0xFFFFFFFF) + LongWord(0xFFFFFFFF) + u16(0);
    return local + directory + end64 + locator + end;
  }();
  TRawWsClient page;
  std::string error;
  if (!OpenPage(page, target.Port, target.AllowedOrigin, &error)) return {"cannot open the page: " + error};
  const TFolderFigures before = FolderFigures(target.AgentTempDir);
  TProblems problems;
  for (int i = 0; i < 2; ++i) {
    auto replies = RunJob(page, SinglePayload(zip, kParallelPrinter));
    if (!AnyHas(replies, "The archive holds more than 10000 entries") || !AnyHas(replies, R"("last":true)"))
      problems.push_back("the archive was not refused: " + Joined(replies));
    if (i == 0) during();
  }
  for (auto& problem : TempFolderLeftEmpty(target, before)) problems.push_back(problem);
  return problems;
}

// The job name of every status of a job, from its replies.
std::vector<std::string> StatusNames(const std::vector<std::string>& replies) {
  std::vector<std::string> names;
  for (const std::string& reply : replies) {
    const size_t at = reply.find(R"("name":")");
    if (at == std::string::npos) continue;
    const size_t start = at + 8;
    names.push_back(reply.substr(start, reply.find('"', start) - start));
  }
  return names;
}

// Jobs of the installed, default and user-selected kinds one after the other: the last two used
// to carry the name of the job before them in CUPS and in their status.
TProblems JobTitles(const TAttackTarget& target, const TDuring& during) {
  TRawWsClient page;
  std::string error;
  if (!OpenPage(page, target.Port, target.AllowedOrigin, &error)) return {"cannot open the page: " + error};
  const TFolderFigures before = FolderFigures(target.AgentTempDir);
  TProblems problems;
  const char* printers[] = {R"({"type":1,"name":"vlmr_raw"})", R"({"type":0})", R"({"type":5})"};
  for (int kind = 0; kind < 3; ++kind) {
    const std::string name = "job" + std::to_string(kind) + "-" + JobId() + ".txt";
    const std::string zip = MakeZip({{"metadata.json", "[" + JobEntry(name, 1, 6) + "]"}, {name, "one line of text"}});
    auto replies = RunJob(page, SinglePayload(zip, printers[kind]), 60000);
    std::vector<std::string> names = StatusNames(replies);
    if (names.empty() || !AnyHas(replies, "ClientPrintJob done"))
      problems.push_back(std::string(printers[kind]) + " did not print: " + Joined(replies));
    for (const std::string& seen : names)
      if (seen != name) problems.push_back(std::string(printers[kind]) + ": the job is named " + seen + ", not " + name);
    if (kind == 1) during();
  }
  for (auto& problem : TempFolderLeftEmpty(target, before)) problems.push_back(problem);
  return problems;
}

// Raw data past 1 GiB to a CUPS queue: it used to be refused, although it streams to the spool
// file; the agent's memory must not follow its size.
TProblems RawPastOneGiB(const TAttackTarget& target, const TDuring& during) {
  TRawWsClient page;
  std::string error;
  if (!OpenPage(page, target.Port, target.AllowedOrigin, &error)) return {"cannot open the page: " + error};
  const TFolderFigures before = FolderFigures(target.AgentTempDir);
  const int64_t dataSize = (int64_t(1) << 30) + (int64_t(1) << 20);
  const std::string printer = R"({"type":1,"name":"vlmr_raw"})";
  const std::string id = JobId();
  // Sent in 1 MiB frames, never held whole here either.
  std::string chunk(1 << 20, 'r');
  std::string head = std::string("cpj\x02", 4) + LongWord(static_cast<uint32_t>(dataSize));
  bool sent = page.SendFrame(TRawWsClient::opBinary, head.data(), head.size(), false);
  for (int64_t done = 0; sent && done < dataSize; done += static_cast<int64_t>(chunk.size())) {
    sent = page.SendFrame(TRawWsClient::opContinuation, chunk.data(), chunk.size(), false);
    if (done == int64_t(512) << 20) during();
  }
  const std::string tail = printer + std::string(2, '\0') + id;
  if (sent) sent = page.SendFrame(TRawWsClient::opContinuation, tail.data(), tail.size(), true);
  if (!sent) return {"the raw job could not be sent: " + page.Error()};
  std::vector<std::string> replies;
  page.SetTimeout(120000);
  TRawWsClient::TFrame frame;
  while (page.ReadMessage(frame)) {
    if (frame.Payload.find(R"("id":")" + id + "\"") == std::string::npos) continue;
    replies.push_back(frame.Payload);
    if (frame.Payload.find(R"("last":true)") != std::string::npos) break;
  }
  TProblems problems;
  if (!AnyHas(replies, "ClientPrintJob done")) problems.push_back("the raw job did not print: " + Joined(replies));
  // The capture queue holds the bytes; they are not needed once counted.
  if (const char* capture = std::getenv("VLMR_CUPS_CAPTURE_DIR")) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(capture, ignored)) {
      if (entry.path().filename().string().rfind("vlmr_raw-", 0) != 0) continue;
      if (entry.path().extension() == ".data" && FileSize(entry.path()) == static_cast<uintmax_t>(dataSize)) {
        std::filesystem::remove(entry.path(), ignored);
      }
    }
  }
  for (auto& problem : TempFolderLeftEmpty(target, before)) problems.push_back(problem);
  return problems;
}

// ---- the print thread

// A PDF of full-colour pages: each page one image of pseudo-random pixels (width x height, 8 bits
// a colour) drawn over the whole Letter page, stored uncompressed.
std::string PhotoPdf(int pages, int width, int height) {
  std::vector<std::string> b = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  uint32_t seed = 12345;
  for (int i = 0; i < pages; ++i) {
    const size_t page = b.size() + 1;  // the page, its contents, its image
    kids += std::to_string(page) + " 0 R ";
    b.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 " +
                std::to_string(page + 2) + " 0 R >> >> /Contents " + std::to_string(page + 1) + " 0 R >>");
    b.push_back(PdfStream("", "q 612 0 0 792 0 0 cm /Im0 Do Q"));
    std::string pixels(static_cast<size_t>(width) * height * 3, '\0');
    for (char& c : pixels) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>(seed >> 24);
    }
    b.push_back(PdfStream("/Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                              std::to_string(height) + " /ColorSpace /DeviceRGB /BitsPerComponent 8",
                          pixels));
  }
  b[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  return PdfOfObjects(b);
}

// A job sent on a page of its own, its conversation read by a thread of its own.
class TJobInBackground {
 public:
  TJobInBackground(const TAttackTarget& target, const std::string& payload, int timeoutMs) : FId(JobId()) {
    std::string error;
    if (!OpenPage(FPage, target.Port, target.AllowedOrigin, &error)) {
      FError = "cannot open the printing page: " + error;
      return;
    }
    if (!SendBinary(FPage, JobMessage(payload, FId))) {
      FError = "the job could not be sent";
      return;
    }
    FReader = std::thread([this, timeoutMs] {
      FReplies = ConversationOf(FPage, FId, timeoutMs);
      FDone = true;
    });
  }
  ~TJobInBackground() { Wait(); }
  TJobInBackground(const TJobInBackground&) = delete;
  TJobInBackground& operator=(const TJobInBackground&) = delete;
  // Every reply up to the closing one.
  const std::vector<std::string>& Wait() {
    if (FReader.joinable()) FReader.join();
    return FReplies;
  }
  bool Done() const { return FDone || !FReader.joinable(); }
  const std::string& Error() const { return FError; }

 private:
  TRawWsClient FPage;
  std::string FId, FError;
  std::vector<std::string> FReplies;
  std::atomic<bool> FDone{false};
  std::thread FReader;
};

std::string PdfJob(const std::string& name, const std::string& pdf, const std::string& printer) {
  return SinglePayload(MakeZip({{"metadata.json", Metadata(name, 5)}, {name, pdf}}), printer);
}

// Printer descriptions from one page while another page's PDF prints: a description used to be
// refused with "Printer is printing", the document being open while the event loop ran between
// its pages.
TProblems DescriptionsWhilePdfPrints(const TAttackTarget& target, const TDuring& during) {
  TJobInBackground job(target, PdfJob("photos.pdf", PhotoPdf(12, 300, 400), R"({"type":1,"name":"vlmr_raw"})"), 180000);
  if (!job.Error().empty()) return {job.Error()};
  TRawWsClient asker;
  std::string error;
  if (!OpenPage(asker, target.Port, target.AllowedOrigin, &error)) return {"cannot open the asking page: " + error};
  TProblems problems;
  for (int asked = 0; asked < 40 && (asked < 3 || !job.Done()); ++asked) {
    const std::string id = "d" + std::to_string(1000000 + asked);
    asker.SendText(R"({"id":")" + id + R"(","type":"printers_complete_list"})");
    std::vector<std::string> replies = ConversationOf(asker, id, 70000);
    if (replies.size() != 2 || replies[0].find(R"("result":[)") == std::string::npos) {
      problems.push_back("description " + std::to_string(asked) + " was not answered: " + Joined(replies));
      break;
    }
    if (asked == 1) during();
  }
  const std::vector<std::string>& replies = job.Wait();
  if (!AnyHas(replies, "Parsing OK") || AnyHas(replies, R"("type":"error")") || !AnyHas(replies, R"("last":true)"))
    problems.push_back("the PDF did not print: " + Joined(replies));
  return problems;
}

// Pings while a few full-colour PDF pages print at the queue's 600 dpi: each page used to be
// drawn on the main thread, holding every page's messages for seconds.
TProblems PhotoPdfWhilePinging(const TAttackTarget& target, const TDuring& during) {
  TJobInBackground job(target, PdfJob("photo.pdf", PhotoPdf(3, 1200, 1600), R"({"type":1,"name":"vlmr_ps"})"), 180000);
  if (!job.Error().empty()) return {job.Error()};
  TRawWsClient pinger;
  std::string error;
  if (!OpenPage(pinger, target.Port, target.AllowedOrigin, &error)) return {"cannot open the pinging page: " + error};
  double worst = 0;
  int pings = 0;
  for (; !job.Done(); ++pings) {
    double ms = PingMs(pinger, 5000);
    worst = std::max(worst, ms < 0 ? 5000.0 : ms);
    if (pings == 5) during();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  TProblems problems;
  const std::vector<std::string>& replies = job.Wait();
  if (!AnyHas(replies, "ClientPrintJob done")) problems.push_back("the photo PDF did not print: " + Joined(replies));
  // The goal is a quarter of a second (bench/attacks); a loaded test machine gets the table's second.
  if (worst >= 1000) problems.push_back("a ping took " + std::to_string(worst) + " ms while the PDF printed");
  if (pings < 6) problems.push_back("the PDF printed before the pings could measure it");
  return problems;
}

// A queue installed after the agent has printed once: the agent kept its first list of printers
// and refused the new name until a page asked for the descriptions.
TProblems QueueInstalledLater(const TAttackTarget& target, const TDuring& during) {
  const char* capture = std::getenv("VLMR_CUPS_CAPTURE_DIR");
  if (!capture) return {"no private cupsd (VLMR_CUPS_CAPTURE_DIR is not set)"};
  TRawWsClient page;
  std::string error;
  if (!OpenPage(page, target.Port, target.AllowedOrigin, &error)) return {"cannot open the page: " + error};
  TProblems problems;
  std::vector<std::string> first = RunJob(page, SinglePayload("before", R"({"type":1,"name":"vlmr_raw"})"));
  if (!AnyHas(first, "Parsing OK")) problems.push_back("the first job did not print: " + Joined(first));
  const std::string queue = "vlmr_late_" + std::to_string(target.Port);
  struct TQueue {
    std::string Name;
    ~TQueue() { RunProcess({"/usr/sbin/lpadmin", "-x", Name}); }
  } installed{queue};
  TProcessResult added = RunProcess({"/usr/sbin/lpadmin", "-p", queue, "-E", "-v", std::string("capture:") + capture}, true);
  if (!added.Ok()) return {"lpadmin could not add the queue: " + added.Output};
  during();
  std::vector<std::string> later = RunJob(page, SinglePayload("after", R"({"type":1,"name":")" + queue + R"("})"), 30000);
  if (AnyHas(later, "doesn't exist") || !AnyHas(later, R"("state")"))
    problems.push_back("the queue installed later did not print: " + Joined(later));
  return problems;
}

// A page of a site on neither list connects while another page's document prints, and no one
// answers its ask form (no dialog log: the form stays open, unseen): the form used to be modal
// and to open inside the document's step, so that document, the print turn and every page
// waited until the asking page went away. Now only the asking page waits, and gets nothing.
TProblems UnknownSiteWhilePrinting(const TAttackTarget& target, const TDuring& during) {
  TRawWsClient printing;
  std::string error;
  if (!OpenPage(printing, target.Port, target.AllowedOrigin, &error)) return {"cannot open the page: " + error};
  const std::string settings = target.ServerTempFolder.substr(0, target.ServerTempFolder.rfind('/') + 1);
  const std::string payload = SinglePayload(
      MakeZip({{"metadata.json", R"([{"file_name":"notes.bin","copies":1}])"}, {"notes.bin", "bytes for lpr"}}),
      R"({"type":0})");
  TProblems problems;
  // Its normal time: the same document with nobody asking.
  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> alone = RunJob(printing, payload, 20000);
  const auto normal = std::chrono::steady_clock::now() - start;
  if (!AnyHas(alone, "ClientPrintJob done")) return {"the document did not print: " + Joined(alone)};

  const std::string id = JobId();
  start = std::chrono::steady_clock::now();
  if (!SendBinary(printing, JobMessage(payload, id))) return {"the document could not be sent"};
  std::vector<std::string> replies = ConversationOf(printing, id, 20000, "Parsing OK");
  TRawWsClient asking;
  if (!asking.Connect("127.0.0.1", target.Port) || !asking.Open("https://unknown.test"))
    return {"the unknown site could not open its connection: " + asking.Error()};
  asking.SendText(PingText("asking"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its question is open now
  during();
  std::vector<std::string> rest = ConversationOf(printing, id, 20000);
  replies.insert(replies.end(), rest.begin(), rest.end());
  const auto took = std::chrono::steady_clock::now() - start;
  if (!AnyHas(replies, "ClientPrintJob done")) problems.push_back("the document did not end: " + Joined(replies));
  if (took > normal + std::chrono::milliseconds(1500))
    problems.push_back(
        "the document took " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
        " ms, alone " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(normal).count()) + " ms");
  TRawWsClient::TFrame frame;
  asking.SetTimeout(300);
  if (asking.ReadFrame(frame))
    problems.push_back("the asking page got a frame before an answer: " + frame.Payload.substr(0, 200));
  asking.Close();
  // Gone unanswered: refused, nothing remembered, no box logged.
  if (ReadWholeFile(settings + "allow_list") != "allowed.test\n" ||
      ReadWholeFile(settings + "block_list") != "blocked.test\n")
    problems.push_back("the lists changed");
  if (std::filesystem::exists(target.DialogLog))
    problems.push_back("a box was logged: " + ReadWholeFile(target.DialogLog));
  return problems;
}

// Two raw jobs of one page, 8 MiB then 1 MiB, for one network printer that serves one
// connection at a time: the second connected while the first was still being sent, and the
// printer turned it away ("Broken pipe"). Each now waits for the one before it.
TProblems TwoJobsForAOneConnectionPrinter(const TAttackTarget& target, const TDuring& during) {
  TOneConnectionPrinter printer(32 << 20);  // the first job keeps it busy for a quarter second
  TRawWsClient page;
  std::string error;
  if (!OpenPage(page, target.Port, target.AllowedOrigin, &error)) return {"cannot open the page: " + error};
  const std::string first(8 << 20, '1'), second(1 << 20, '2');
  const std::vector<std::string> ids = {JobId(), JobId()};
  if (!SendBinary(page, JobMessage(SinglePayload(first, printer.Description()), ids[0])) ||
      !SendBinary(page, JobMessage(SinglePayload(second, printer.Description()), ids[1])))
    return {"the jobs could not be sent: " + page.Error()};
  during();
  // A network printer's file is not watched: its job ends with that report (or an error).
  std::map<std::string, std::vector<std::string>> replies;
  auto ended = [&](const std::string& id) {
    return AnyHas(replies[id], "could not be watched") || AnyHas(replies[id], R"("type":"error")");
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  page.SetTimeout(500);
  TRawWsClient::TFrame frame;
  while (!(ended(ids[0]) && ended(ids[1])) && std::chrono::steady_clock::now() < until) {
    if (!page.ReadMessage(frame)) continue;
    for (const std::string& id : ids)
      if (frame.Payload.find(R"("id":")" + id + "\"") != std::string::npos) replies[id].push_back(frame.Payload);
  }
  TProblems problems;
  for (const std::string& id : ids)
    if (!AnyHas(replies[id], "could not be watched") || AnyHas(replies[id], R"("type":"error")"))
      problems.push_back("job " + id + " did not print: " + Joined(replies[id]));
  if (!WaitUntil([&] { return printer.ServedSizes() == std::vector<size_t>{first.size(), second.size()}; }))
    problems.push_back("the printer got " + std::to_string(printer.ServedSizes().size()) + " whole jobs");
  else if (printer.Served() != std::vector<std::string>{first, second})
    problems.push_back("the printer got the jobs' bytes out of order");
  if (printer.TurnedAway() != 0)
    problems.push_back("the printer turned " + std::to_string(printer.TurnedAway()) + " connections away");
  return problems;
}

// ---- serial conversations

// What the agent may hold, during and after the attacks on what waits for serial ports: well
// above what it holds then (about 55 and 80 MiB), well below what the faults made of it (230 MiB
// and 1.1 GB).
constexpr long kSerialBigMessagesResidentKiB = 128 * 1024;
constexpr long kSerialManyConversationsResidentKiB = 192 * 1024;
// The attack benchmark's goal for a flood of unfinished handshakes.
constexpr long kPartialHellosResidentKiB = 256 * 1024;

std::string SerialText(const std::string& id, const TJSON& data) {
  return ToWireText(TJSON{{"id", id}, {"type", "serial"}, {"data", ToWireText(data)}});
}

TJSON MissingPortSettings(const TAttackTarget& target) {
  return {{"port", target.AgentTempDir + "/ttyVLMRnotyet"}, {"baud_rate", 9600}, {"data_bits", 0},
          {"flow_control", 0}, {"parity", 0}, {"stop_bits", 0}};
}

// The next count messages of the page, parsed (fewer when the time is up).
std::vector<TJSON> NextMessages(TRawWsClient& page, size_t count, int timeoutMs) {
  std::vector<TJSON> messages;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  page.SetTimeout(500);
  TRawWsClient::TFrame frame;
  while (messages.size() < count && std::chrono::steady_clock::now() < until)
    if (page.ReadMessage(frame)) messages.push_back(TJSON::parse(frame.Payload, nullptr, false));
  return messages;
}

// Every message of the page until the answer to a ping sent now: the agent serves a page's
// messages in order, so all replies to what was sent before come first.
std::vector<TJSON> MessagesUpToAPing(TRawWsClient& page, int timeoutMs) {
  std::vector<TJSON> messages;
  if (!page.SendText(PingText("fence"))) return messages;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  page.SetTimeout(500);
  TRawWsClient::TFrame frame;
  while (std::chrono::steady_clock::now() < until) {
    if (!page.ReadMessage(frame)) continue;
    TJSON message = TJSON::parse(frame.Payload, nullptr, false);
    if (message.is_object() && message.value("id", "") == "fence") {
      NextMessages(page, 1, timeoutMs);  // the ping's closing message
      break;
    }
    messages.push_back(std::move(message));
  }
  return messages;
}

// Whether the messages are, pair by pair, an error with the text and the closing message of
// one id after the other (ids as given).
TProblems RefusedPairs(const std::vector<TJSON>& messages, const std::vector<std::string>& ids,
                       const std::string& text) {
  if (messages.size() != 2 * ids.size())
    return {std::to_string(messages.size()) + " messages for " + std::to_string(ids.size()) + " refusals"};
  for (size_t i = 0; i < ids.size(); ++i) {
    TJSON error = {{"id", ids[i]}, {"type", "error"}, {"data", text}};
    TJSON closing = {{"id", ids[i]}, {"type", "message"}, {"last", true}};
    if (messages[2 * i] != error || messages[2 * i + 1] != closing)
      return {ids[i] + " was not refused: " + messages[2 * i].dump().substr(0, 300)};
  }
  return {};
}

// A conversation on a port that is not there yet, and later messages without "data" for it:
// only "data" used to count towards what may wait, and the whole messages were kept (40 of
// 20 MiB made 930 MiB to 2.25 GB). Each is refused on its id, which ends that conversation; so
// each message comes on a conversation of its own, all on one connection. 128 messages whose
// 90000 numbers hold about 1.4 MiB (in 180 KB of text) show the fault in seconds.
TProblems SerialBigWaitingMessages(const TAttackTarget& target, const TDuring& during) {
  TRawWsClient page;
  std::string error;
  if (!OpenPage(page, target.Port, target.AllowedOrigin, &error)) return {"cannot open the page: " + error};
  const TJSON settings = MissingPortSettings(target);
  const TJSON big = {{"pad", std::vector<int>(90000, 0)}};
  std::vector<std::string> ids;
  for (int i = 0; i < 128; ++i) {
    ids.push_back("big" + std::to_string(i));
    if (!page.SendText(SerialText(ids.back(), settings)) || !page.SendText(SerialText(ids.back(), big)))
      return {"sending failed at message " + std::to_string(i) + ": " + page.Error()};
    if (i == 100) during();
  }
  std::vector<TJSON> replies = NextMessages(page, 2 * ids.size(), 60000);
  TProblems problems = RefusedPairs(
      replies, ids, "Could not write to port " + settings["port"].get<std::string>() + ". Too much waits for the port to open");
  if (PingMs(page) < 0) problems.push_back("the page's own connection did not go on");
  return problems;
}

// 2000 serial conversations on one connection, each with 1000 KiB waiting for a port that is
// not there: 2.27 GB. A connection holds 64 conversations at most, and 16 MiB waiting among
// them; each one past a bound is refused on its id.
TProblems SerialManyWaitingConversations(const TAttackTarget& target, const TDuring& during) {
  constexpr size_t kConversations = 2000, kMaxOpen = 64;
  TRawWsClient page;
  std::string error;
  if (!OpenPage(page, target.Port, target.AllowedOrigin, &error)) return {"cannot open the page: " + error};
  const TJSON settings = MissingPortSettings(target);
  const std::string port = settings["port"].get<std::string>();
  std::vector<std::string> ids;
  for (size_t i = 0; i < kConversations; ++i) {
    ids.push_back("many" + std::to_string(i));
    if (!page.SendText(SerialText(ids.back(), settings))) return {"sending failed: " + page.Error()};
  }
  std::vector<TJSON> refusals = MessagesUpToAPing(page, 60000);
  std::vector<std::string> tooMany(ids.begin() + kMaxOpen, ids.end());
  TProblems problems = RefusedPairs(refusals, tooMany,
                                    "Could not open the port " + port + ". Too many serial conversations on this connection");
  // Data for every conversation that is still there: a refused id is free, and data on it would
  // be a request without settings.
  std::vector<std::string> open;
  for (const std::string& id : ids) {
    bool refused = std::any_of(refusals.begin(), refusals.end(),
                               [&](const TJSON& message) { return message.is_object() && message.value("id", "") == id; });
    if (!refused) open.push_back(id);
  }
  const TJSON waiting = {{"data", std::string(1000 * 1024, 'm')}};
  for (const std::string& id : open)
    if (!page.SendText(SerialText(id, waiting))) return {"sending failed: " + page.Error()};
  during();
  // The first ones wait, up to 16 MiB; the others are refused in order.
  std::vector<TJSON> replies = MessagesUpToAPing(page, 60000);
  const size_t taken = open.size() - std::min(open.size(), replies.size() / 2);
  if (taken == 0 || taken * 1000 > 16 * 1024) problems.push_back(std::to_string(taken) + " conversations got to wait");
  std::vector<std::string> refused(open.begin() + static_cast<long>(taken), open.end());
  for (auto& problem : RefusedPairs(replies, refused,
                                    "Could not write to port " + port + ". Too much waits for the ports of this connection to open"))
    problems.push_back(problem);
  for (size_t i = 0; i < taken; ++i) page.SendText(SerialText(open[i], {{"close", true}}));
  if (NextMessages(page, taken, 5000).size() != taken) problems.push_back("the waiting conversations did not close");
  if (PingMs(page) < 0) problems.push_back("the page's own connection did not go on");
  return problems;
}

}  // namespace

TAttackedAgent::TAttackedAgent(const std::string& program, const TAgentVault& vault, int port, rlim_t fileLimit,
                               const TAttack* attack, std::vector<std::string> extraEnv) {
  vault.WriteConfig(Home.Path(), "Port=\"" + std::to_string(port) + "\"");
  std::string settings = Home.Path() + "/.zentrovar/vlmr/";
  WriteWholeFile(settings + "allow_list", "allowed.test\n");
  WriteWholeFile(settings + "block_list", "blocked.test\n");
  std::filesystem::create_directory(Home.File("tmp"));
   Target = {port, "https://allowed.test", "https://blocked.test", Home.File("tmp"), settings + "tmp",
            Home.File("dialogs.log")};
  std::vector<std::string> extra = {"TMPDIR=" + Target.AgentTempDir};
  if (attack) extra.insert(extra.end(), attack->Environment.begin(), attack->Environment.end());
  extra.insert(extra.end(), extraEnv.begin(), extraEnv.end());
  std::vector<std::string> env = TAgentVault::Environment(Home.Path(), extra);
  if (attack && !attack->StandIns.empty()) {
    const std::string bin = Home.File("bin");
    std::filesystem::create_directory(bin);
    for (const auto& [name, script] : attack->StandIns) {
      WriteWholeFile(bin + "/" + name, "#!/bin/sh\n" + script);
      ::chmod((bin + "/" + name).c_str(), 0755);
    }
    for (std::string& entry : env)
      if (entry.rfind("PATH=", 0) == 0) entry = "PATH=" + bin + ":" + entry.substr(5);
  }
  if (attack && attack->Prepare) {
    std::string error = attack->Prepare(Target);
    if (!error.empty()) throw std::runtime_error(error);
  }
  Process = std::make_unique<TAgentProcess>(program, std::vector<std::string>{}, env,
                                            TAgentProcess::TOptions{.FileLimit = fileLimit});
  // Up to 90 s: the agent waits while the port still shows sockets of an earlier run.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!CanConnect(port)) {
    if (std::chrono::steady_clock::now() > until || !Process->Running())
      throw std::runtime_error("the agent did not start on port " + std::to_string(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TAttackedAgent::~TAttackedAgent() {
  // A small file system an attack mounted on one of the agent's folders goes with it.
  if (IsMountPoint(Target.ServerTempFolder)) RunProcess({"/usr/bin/umount", "-l", Target.ServerTempFolder});
}

std::vector<std::string> RunFoldersIn(const std::string& tempDir) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(tempDir, ignored))
    if (entry.path().filename().string().rfind(kRunFolderPrefix, 0) == 0) found.push_back(entry.path().string());
  return found;
}

std::vector<std::string> JobFoldersIn(const std::string& tempDir) {
  std::vector<std::string> found;
  for (const std::string& run : RunFoldersIn(tempDir)) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(run, ignored))
      if (entry.path().filename().string().rfind(kJobFolderNamePrefix, 0) == 0) found.push_back(entry.path().string());
  }
  return found;
}

bool OpenPage(TRawWsClient& client, int port, const std::string& origin, std::string* error) {
  TRawWsClient::TFrame frame;
  bool ok = client.Connect("127.0.0.1", port) && client.Open(origin) && client.ReadMessage(frame) &&
            frame.Payload.find(R"("connection":"CONNECTED")") != std::string::npos;
  if (!ok && error) *error = client.Error().empty() ? "no greeting" : client.Error();
  return ok;
}

double PingMs(TRawWsClient& client, int timeoutMs) {
  static int next = 0;
  std::string id = "ping" + std::to_string(++next);
  auto start = std::chrono::steady_clock::now();
  if (!client.SendText(PingText(id))) return -1;
  client.SetTimeout(timeoutMs);
  double answered = -1;
  TRawWsClient::TFrame frame;
  while (client.ReadMessage(frame)) {
    if (frame.Payload.find(R"("id":")" + id + "\"") == std::string::npos) continue;
    if (answered < 0)
      answered = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (frame.Payload.find(R"("last":true)") != std::string::npos) break;
  }
  return answered;
}

// A PDF page that does not render within the limits (form objects drawing each other, seven
// levels: hours of rendering from 1.5 KB): it held the main thread, later the print thread,
// for as long as it took. Its job ends with the error of the time or the memory limit within
// the time limit and a few seconds, and the next document prints.
TProblems PdfPagePastItsTimeLimit(const TAttackTarget& target, const TDuring& during) {
  TRawWsClient page;
  std::string error;
  if (!OpenPage(page, target.Port, target.AllowedOrigin, &error)) return {"cannot open the page: " + error};
  TProblems problems;
  const auto start = std::chrono::steady_clock::now();
  TJobInBackground slow(target, PdfJob("forms.pdf", NestedFormsPdf(7), R"({"type":1,"name":"vlmr_raw"})"), 60000);
  if (!slow.Error().empty()) return {slow.Error()};
  std::this_thread::sleep_for(std::chrono::seconds(2));
  during();
  const std::vector<std::string>& ended = slow.Wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Whichever bound it reaches first ends it: on a fast machine the memory the renderer needs
  // for the nested drawings runs out before the time does.
  if (!AnyHas(ended, "Job cancelled: forms.pdf: page 1 did not render within 8 s") &&
      !AnyHas(ended, "Job cancelled: forms.pdf: page 1 needs more than 512 MiB to render"))
    problems.push_back("the slow page did not end its job: " + Joined(ended));
  if (seconds > 8 + 6) problems.push_back("the slow page's job took " + std::to_string(seconds) + " s");
  std::vector<std::string> next =
      RunJob(page, PdfJob("next.pdf", PhotoPdf(1, 30, 40), R"({"type":1,"name":"vlmr_raw"})"), 60000);
  if (!AnyHas(next, "ClientPrintJob done")) problems.push_back("the next document did not print: " + Joined(next));
  return problems;
}

// ---- pages that stop reading, handshakes that never finish, a full message folder

// The CUPS job numbers that the status messages among the replies name.
std::vector<std::string> CupsJobsIn(const std::vector<std::string>& replies) {
  std::vector<std::string> jobs;
  const std::string key = R"("data":{"id":)";
  for (const std::string& reply : replies) {
    size_t at = reply.find(key);
    if (at == std::string::npos) continue;
    size_t end = reply.find_first_not_of("0123456789", at + key.size());
    std::string number = reply.substr(at + key.size(), end - at - key.size());
    if (!number.empty() && std::find(jobs.begin(), jobs.end(), number) == jobs.end()) jobs.push_back(number);
  }
  return jobs;
}

// Pages each with a job under watch on the stopped queue (a status every second), that stop
// reading and keep sending pings: the watcher waited up to 10 s for each such page's socket
// while it held that page's send lock, and the main thread, answering the page's pings, waited
// for the lock, so every page waited (24 s for 4 pages, 78 s for 8). Another page with a job
// under watch must go on getting its statuses once a second.
TProblems StoppedReadersWithWatchedJobs(const TAttackTarget& target, const TDuring& during) {
  constexpr int kStalled = 6;
  const std::string payload = SinglePayload("held", R"({"type":1,"name":"vlmr_stopped"})");
  TProblems problems;
  std::vector<std::string> cupsJobs;
  TRawWsClient reading;
  std::string error;
  if (!OpenPage(reading, target.Port, target.AllowedOrigin, &error)) return {"cannot open the reading page: " + error};
  const std::string readingId = JobId();
  if (!SendBinary(reading, JobMessage(payload, readingId))) return {"the reading page's job could not be sent"};
  std::vector<std::string> first = ConversationOf(reading, readingId, 20000, R"("state")");
  if (!AnyHas(first, R"("state")")) return {"the reading page's job got no status: " + Joined(first)};
  cupsJobs = CupsJobsIn(first);

  std::vector<std::unique_ptr<TRawWsClient>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    auto page = std::make_unique<TRawWsClient>();
    if (!OpenPage(*page, target.Port, target.AllowedOrigin, &error)) return {"cannot open a stalled page: " + error};
    const std::string id = JobId();
    if (!SendBinary(*page, JobMessage(payload, id))) return {"a stalled page's job could not be sent"};
    std::vector<std::string> replies = ConversationOf(*page, id, 20000, R"("state")");
    if (!AnyHas(replies, R"("state")")) return {"a stalled page's job got no status: " + Joined(replies)};
    for (const std::string& job : CupsJobsIn(replies)) cupsJobs.push_back(job);
    stalled.push_back(std::move(page));
  }
  // Now they stop reading: pings with long ids fill their sockets with replies (12 MiB each).
  const std::string filler(2048, 'p');
  for (auto& page : stalled)
    for (int k = 0; k < 6000; ++k)
      if (!page->SendText(PingText(std::to_string(k) + filler))) break;
  // The watcher's next passes meet the full sockets; the pages keep asking.
  std::atomic<bool> stop{false};
  std::thread asking([&] {
    for (int k = 0; !stop; ++k) {
      for (auto& page : stalled) page->SendText(PingText("more" + std::to_string(k)));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // The reading page's statuses keep coming, once a second.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto start = std::chrono::steady_clock::now();
  size_t statuses = 0;
  TRawWsClient::TFrame frame;
  reading.SetTimeout(500);
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(6))
    if (reading.ReadMessage(frame) && frame.Payload.find(R"("state")") != std::string::npos) ++statuses;
  during();
  stop = true;
  asking.join();
  if (statuses < 4) problems.push_back("the reading page got " + std::to_string(statuses) + " statuses in 6 s");
  stalled.clear();
  reading.Close();
  for (const std::string& job : cupsJobs) RunProcess({"/usr/bin/cancel", "vlmr_stopped-" + job});
  return problems;
}

// TCP connections that each send the start of a ClientHello and nothing more, from 8 threads
// as fast as they can for a few seconds: connections that were dropped to make room left the
// count before their sockets were closed (2767 descriptors against a limit of 1000 connections)
// and the memory they took stayed (600 MB).
TProblems PartialClientHellos(const TAttackTarget& target, const TDuring& during) {
  constexpr int kThreads = 8;
  constexpr size_t kHeldPerThread = 150;
  // A record header announcing 512 bytes of handshake, and the first 100 of them.
  std::string hello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, static_cast<char>(0xfc), 0x03, 0x03};
  hello += std::string(100 - 6, 'h');
  std::atomic<bool> stop{false};
  std::atomic<long> connects{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<int> held;
      while (!stop) {
        int fd = PlainConnect(target.Port);
        if (fd < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        ++connects;
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        held.push_back(fd);
        if (held.size() > kHeldPerThread) {
          ::close(held.front());
          held.erase(held.begin());
        }
      }
      for (int fd : held) ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(4));
  during();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop = true;
  for (auto& thread : threads) thread.join();
  if (connects < 1000) return {"only " + std::to_string(connects.load()) + " connects were made"};
  return {};
}

// The agent's folder of binary messages (the settings' "tmp") is on a file system of 4 MiB when
// a page sends a message of 50 MiB: the connection ended with 1006 and no reason. Now it ends
// with a close frame that names the cause, and other pages go on.
std::string SmallMessageFolder(const TAttackTarget& target) {
  std::filesystem::create_directories(target.ServerTempFolder);
  ::chmod(target.ServerTempFolder.c_str(), 0700);
  // Without root (or where mounting is not allowed) there is no mount, and the case says so.
  if (::geteuid() == 0)
    RunProcess({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=4m,mode=0700", "tmpfs", target.ServerTempFolder}, true);
  return "";
}

TProblems FullMessageFolder(const TAttackTarget& target, const TDuring& during) {
  if (!IsMountPoint(target.ServerTempFolder)) {
    std::fprintf(stderr, "FullMessageFolder: no small file system could be mounted here; the case is not tried\n");
    return {};
  }
  TRawWsClient page;
  std::string error;
  if (!OpenPage(page, target.Port, target.AllowedOrigin, &error)) return {"cannot open the page: " + error};
  TProblems problems;
  const std::string chunk(1 << 20, 'f');
  page.SendRepeated(TRawWsClient::opBinary, chunk, 50);
  TRawWsClient::TFrame frame;
  page.SetTimeout(10000);
  page.ReadClose(frame);
  if (frame.Opcode != TRawWsClient::opClose)
    problems.push_back("the connection ended without a close frame: " + page.Error());
  else if (frame.CloseCode() != 1011 || frame.Payload.substr(2) != "No space left on device")
    problems.push_back("the close frame said " + std::to_string(frame.CloseCode()) + " \"" +
                       frame.Payload.substr(2) + "\"");
  during();
  std::error_code ignored;
  if (!WaitUntil([&] { return std::filesystem::is_empty(target.ServerTempFolder, ignored); }, std::chrono::seconds(10)))
    problems.push_back("the cut-off message stayed in the folder");
  // The folder takes messages again.
  TRawWsClient other;
  if (!OpenPage(other, target.Port, target.AllowedOrigin, &error)) return {"cannot open a second page: " + error};
  std::string message = "zzzzpayload" + std::string("XX") + "abcdefgh";
  other.SendFrame(TRawWsClient::opBinary, message.data(), message.size());
  if (!other.ReadMessage(frame) || frame.Payload.find(R"("id":"abcdefgh","type":"error")") == std::string::npos)
    problems.push_back("a small binary message got no error reply: " + frame.Payload);
  return problems;
}

const std::vector<TAttack>& AgentAttacks() {
  static const std::vector<TAttack> attacks = {
      {"DeepId", DeepId},
      {"WideObject", WideObject},
      {"StoppedReader", StoppedReader},
      {"PlainConnectBurst", PlainConnectBurst},
      {"IdlePages", IdlePages},
      {"UnfinishedTexts", UnfinishedTexts},
      {"BinaryPastTheLimit", BinaryPastTheLimit},
      {"TrickOrigins", TrickOrigins},
      {"HugeTextMember", HugeTextMember},
      {"LongWordText", LongWordText},
      {"LongText", LongText},
      {"HugeGif", HugeGif},
      {"JobGroupOf1200Jobs", JobGroupOf1200Jobs},
      {"HangingConverterAndLpr", HangingConverterAndLpr,
       {{"libreoffice", "sleep 30 & sleep 30\n"}, {"lpr", "sleep 30 & sleep 30\n"}},
       {"VLMR_PROGRAM_TIMEOUT_MS=1500"}},
      {"CopiesAndAMissingSerialPort", CopiesAndAMissingSerialPort},
      {"MetadataBombs", MetadataBombs},
      {"RefusedMetadata", RefusedMetadata},
      {"DeepEntryNames", DeepEntryNames},
      {"GroupFolderEntry", GroupFolderEntry},
      {"MillionEntries", MillionEntries},
      {"JobTitles", JobTitles},
      {"RawPastOneGiB", RawPastOneGiB},
      {"DescriptionsWhilePdfPrints", DescriptionsWhilePdfPrints},
      {"PhotoPdfWhilePinging", PhotoPdfWhilePinging},
      {"QueueInstalledLater", QueueInstalledLater},
      {"UnknownSiteWhilePrinting", UnknownSiteWhilePrinting, {{"lpr", "sleep 1\n"}}, {"VLMR_DIALOG_LOG="}},
      {"TwoJobsForAOneConnectionPrinter", TwoJobsForAOneConnectionPrinter},
      {"SerialBigWaitingMessages", SerialBigWaitingMessages, {}, {}, kSerialBigMessagesResidentKiB},
      {"SerialManyWaitingConversations", SerialManyWaitingConversations, {}, {}, kSerialManyConversationsResidentKiB},
      {"PdfPagePastItsTimeLimit", PdfPagePastItsTimeLimit, {}, {"VLMR_PROGRAM_TIMEOUT_MS=8000"}},
      {"StoppedReadersWithWatchedJobs", StoppedReadersWithWatchedJobs},
      {"PartialClientHellos", PartialClientHellos, {}, {}, kPartialHellosResidentKiB},
      {"FullMessageFolder", FullMessageFolder, {}, {}, 0, SmallMessageFolder},
  };
  return attacks;
}
