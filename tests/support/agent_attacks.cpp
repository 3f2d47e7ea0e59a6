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
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "tests/printing/payload_test_support.h"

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
    bool sent = true;
    for (int k = 0; sent && k < 63; ++k)
      sent = page->SendFrame(k == 0 ? TRawWsClient::opText : TRawWsClient::opContinuation, chunk.data(), chunk.size(),
                             false);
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
  if (sent) problems.push_back("the binary message was taken whole, past 2 GiB");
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

// A print job to the private cupsd's capture queue; every reply of its id up to the closing
// one. duringWork runs once the agent has parsed the job and works on it.
struct TJobReplies {
  std::vector<std::string> Messages;
  bool Closed = false;
  bool Has(const std::string& text) const {
    return std::any_of(Messages.begin(), Messages.end(), [&](const std::string& m) { return m.find(text) != m.npos; });
  }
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
  std::string message = JobMessage(SinglePayload(MakeZip(entries), R"({"type":1,"name":"vlmr_raw"})"), id);
  if (!page.SendFrame(TRawWsClient::opBinary, message.data(), message.size())) return replies;
  page.SetTimeout(timeoutMs);
  bool during = false;
  TRawWsClient::TFrame frame;
  while (page.ReadMessage(frame)) {
    if (frame.Payload.find(R"("id":")" + id + "\"") == std::string::npos) continue;
    replies.Messages.push_back(frame.Payload);
    if (!during && (frame.Payload.find("Parsing OK") != std::string::npos ||
                    frame.Payload.find(R"("type":"error")") != std::string::npos)) {
      during = true;
      duringWork();
    }
    if (frame.Payload.find(R"("last":true)") != std::string::npos) {
      replies.Closed = true;
      break;
    }
  }
  if (!during) duringWork();
  return replies;
}

std::string Metadata(const std::string& name, int fileType, const std::string& more = "") {
  return R"([{"file_name":")" + name + R"(","copies":1,"file_type":)" + std::to_string(fileType) + more + "}]";
}

TProblems Joined(const TJobReplies& replies) {
  std::string all;
  for (const auto& m : replies.Messages) all += m.substr(0, 400) + "\n";
  return {all};
}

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
// word after it, and its width overflowed to 0, for 959 s of the main thread. The whole text is
// laid out to count its pages; the first page is printed (drawing all of its 338 pages is
// page-sized work of its own).
TProblems LongWordText(const TAttackTarget& target, const TDuring& during) {
  std::string text(1'500'000, 'w');
  for (int i = 0; i < 2000; ++i) text += " w" + std::to_string(i);
  text += "\n";
  TJobReplies replies = PrintJob(
      target, {{"metadata.json", Metadata("word.txt", 6, R"(,"range":"1")")}, {"word.txt", std::move(text)}}, "longword", during, 120000);
  TProblems problems;
  if (!replies.Closed) problems.push_back("the job of the long word got no closing message");
  if (replies.Has(R"("type":"error")")) problems.push_back("the long word was not printed");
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

// ---- print jobs

// A raw TCP printer on a free loopback port: takes connections one after another and counts
// them and what they carried.
class TSinkPrinter {
 public:
  TSinkPrinter() {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(FListener, 64);
    ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(address.sin_port);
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

// Job folders ("pfg...") the agent still holds in its temporary folder, after a wait for them
// to go.
std::vector<std::string> JobFoldersLeft(const TAttackTarget& target) {
  std::vector<std::string> left;
  for (int wait = 0; wait < 100; ++wait) {
    left.clear();
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(target.AgentTempDir, ignored))
      if (entry.path().filename().string().rfind("pfg", 0) == 0) left.push_back(entry.path().string());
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
      {"HugeGif", HugeGif},
      {"JobGroupOf1200Jobs", JobGroupOf1200Jobs},
      {"HangingConverterAndLpr", HangingConverterAndLpr,
       {{"libreoffice", "sleep 30 & sleep 30\n"}, {"lpr", "sleep 30 & sleep 30\n"}},
       {"VLMR_PROGRAM_TIMEOUT_MS=1500"}},
      {"CopiesAndAMissingSerialPort", CopiesAndAMissingSerialPort},
  };
  return attacks;
}
