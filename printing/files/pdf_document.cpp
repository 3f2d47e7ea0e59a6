#include "printing/files/pdf_document.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include "base/descriptor.h"
#include "base/streams.h"
#include "printing/files/file_generic.h"
#include "printing/pdf_render/pdf_render_channel.h"

extern char** environ;

std::string PdfErrorText(int code) {
  switch (code) {
    case kPdfErrorNone: return "No error";
    case kPdfErrorFile: return "File not found or can't be opened";
    case kPdfErrorFormat: return "File is not a PDF document or is corrupted";
    case kPdfErrorPassword: return "Password required or invalid password";
    case kPdfErrorSecurity: return "Security schema is not support";
    case kPdfErrorPage: return "Page does not exist or data error";
    default: return "Unknown error";
  }
}

namespace {

std::mutex gSettingsLock;
TPdfLimits gLimits;
bool gLimitsSet = false;
std::string gRendererPath;

// The pattern with each "%s" or "%d" replaced by the next value, in order.
std::string Fill(const char* pattern, std::initializer_list<std::string> values) {
  std::string out;
  auto value = values.begin();
  for (const char* p = pattern; *p; ++p) {
    if (p[0] == '%' && (p[1] == 's' || p[1] == 'd') && value != values.end()) {
      out += *value++;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

std::string MiB(int64_t bytes) { return std::to_string(bytes >> 20); }

std::string ProgramFolder() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  std::string exe(path, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

void SetPdfLimits(const TPdfLimits& limits) {
  std::lock_guard<std::mutex> lock(gSettingsLock);
  gLimits = limits;
  gLimitsSet = true;
}

TPdfLimits GetPdfLimits() {
  std::lock_guard<std::mutex> lock(gSettingsLock);
  if (!gLimitsSet) {
    // Where the whole program is tested, its outside programs' time-out holds here too.
    TPdfLimits limits = gLimits;
    limits.Time = std::chrono::milliseconds(OutsideProgramTimeoutMs(limits.Time.count()));
    return limits;
  }
  return gLimits;
}

void SetPdfRendererPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(gSettingsLock);
  gRendererPath = path;
}

std::string GetPdfRendererPath() {
  {
    std::lock_guard<std::mutex> lock(gSettingsLock);
    if (!gRendererPath.empty()) return gRendererPath;
  }
  const char* variable = std::getenv(kPdfRendererVariable);
  if (variable && *variable) return variable;
  std::string folder = ProgramFolder();
  return folder + (folder.back() == '/' ? "" : "/") + kPdfRendererProgram;
}

TPdfPageBitmap::TPdfPageBitmap(TPdfPageBitmap&& other) noexcept
    : FMemory(std::move(other.FMemory)), FView(other.FView) {
  other.FView = {};
}

TPdfPageBitmap& TPdfPageBitmap::operator=(TPdfPageBitmap&& other) noexcept {
  if (this != &other) {
    FMemory = std::move(other.FMemory);
    FView = other.FView;
    other.FView = {};
  }
  return *this;
}

namespace {

// A read-only view of the renderer's shared memory for pages.
struct TMapping {
  void* Map = nullptr;
  size_t Bytes = 0;
  ~TMapping() {
    if (Map) munmap(Map, Bytes);
  }
};

}  // namespace

struct TPdfDocument::TImpl {
  using TClock = std::chrono::steady_clock;

  std::string Prefix;  // "<name>: "
  TPdfLimits Limits;
  TUniqueFd Channel;
  int Pages = 0;
  std::vector<TPageSizePt> Sizes;
  std::vector<bool> SizesKnown;  // per batch
  std::vector<char> Buffer = std::vector<char>(kPdfRenderMaxMessage);
  // The render under way: its page, its slot and when it was asked for.
  bool Pending = false;
  int PendingIndex = 0;
  int PendingSlot = -1;
  // The renderer's two slots as mapped here; a bitmap handed out holds its slot's mapping, and
  // a slot is rendered into again only when no bitmap holds it.
  std::shared_ptr<TMapping> Slots[2];
  int NextSlot = 0;
  TClock::time_point PendingSince;
  // Once the renderer has gone: the error that every later call raises.
  std::string Failure;

  mutable std::mutex Lock;  // Pid and Cancelled; kill and reap happen under it
  pid_t Pid = 0;
  bool Cancelled = false;

  // Where the bytes come from each time the renderer starts: the file, or the bytes given.
  std::string Path;
  TUniqueFd Source;
  std::string Password;
  bool Opened = false;
  // In the registry of documents with a renderer; a call is under way.
  bool Live = false;
  bool InUse = false;

  // The documents whose renderer runs, least recently used first. A file group opens all its
  // members at once: beyond kMaxLiveRenderers, the renderers of documents not in use are
  // stopped, and start again (opening the file once more) when their document is used.
  static constexpr size_t kMaxLiveRenderers = 4;
  static std::recursive_mutex& RegistryLock() {
    static std::recursive_mutex lock;
    return lock;
  }
  static std::list<TImpl*>& Registry() {
    static std::list<TImpl*> live;
    return live;
  }

  ~TImpl() {
    {
      std::lock_guard<std::recursive_mutex> lock(RegistryLock());
      Unregister();
    }
    Stop();
    std::fill(Password.begin(), Password.end(), '\0');
  }

  void Unregister() {
    if (Live) Registry().remove(this);
    Live = false;
  }

  // Before a call that needs the renderer: this document goes to the end of the registry,
  // idle renderers beyond the limit stop, and this one starts when it does not run.
  void Acquire() {
    std::lock_guard<std::recursive_mutex> lock(RegistryLock());
    CheckAlive();
    InUse = true;
    if (Live) {
      Registry().remove(this);
      Registry().push_back(this);
    }
    for (auto it = Registry().begin(); Registry().size() + (Live ? 0 : 1) > kMaxLiveRenderers && it != Registry().end();) {
      TImpl* other = *it++;
      if (other == this || other->InUse || other->Pending) continue;
      other->Unregister();
      other->Stop();
    }
    if (!Live) {
      try {
        StartRenderer();
      } catch (...) {
        InUse = false;
        throw;
      }
      Live = true;
      Registry().push_back(this);
    }
  }

  void Release() {
    std::lock_guard<std::recursive_mutex> lock(RegistryLock());
    InUse = false;
  }

  struct TUse {
    explicit TUse(TImpl& impl) : Impl(impl) { Impl.Acquire(); }
    ~TUse() { Impl.Release(); }
    TImpl& Impl;
  };

  void Spawn() {
    const std::string path = GetPdfRendererPath();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
      throw EPrinter(kPdfRendererNotStarted + path + ": " + std::strerror(errno));
    Channel.Reset(pair[0]);
    TUniqueFd theirs(pair[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.Get(), kPdfRenderChannelFd);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A process group of its own, so that a kill reaches all of it; no signal blocked or
    // ignored from this process.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) throw EPrinter(kPdfRendererNotStarted + path + ": " + std::strerror(rc));
    std::lock_guard<std::mutex> lock(Lock);
    Pid = pid;
  }

  void Kill() {
    std::lock_guard<std::mutex> lock(Lock);
    if (Pid > 0) kill(-Pid, SIGKILL);
  }

  // Waits for the renderer to end (it has been killed or its channel has closed); its status.
  int Reap() {
    std::lock_guard<std::mutex> lock(Lock);
    int status = 0;
    if (Pid > 0) {
      while (waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
      }
      Pid = 0;
    }
    return status;
  }

  void Stop() {
    Kill();
    Reap();
    Channel.Reset();
    Pending = false;
    for (auto& slot : Slots) slot.reset();
  }

  bool IsCancelled() const {
    std::lock_guard<std::mutex> lock(Lock);
    return Cancelled;
  }

  [[noreturn]] void Fail(std::string text) {
    {
      std::lock_guard<std::recursive_mutex> lock(RegistryLock());
      Unregister();
    }
    Stop();
    Failure = Prefix + text;
    throw EPrinter(Failure);
  }

  void CheckAlive() {
    if (IsCancelled()) Fail(kPdfCancelled);
    if (!Failure.empty()) throw EPrinter(Failure);
  }

  // What the work stands for in the errors: a page (from 0) or the document (-1).
  std::string TimeoutText(int page) const {
    return page < 0 ? Fill(kPdfReadTimeout, {SecondsText(Limits.Time)})
                    : Fill(kPdfPageTimeout, {std::to_string(page + 1), SecondsText(Limits.Time)});
  }
  std::string MemoryText(int page) const {
    return page < 0 ? Fill(kPdfReadMemory, {MiB(Limits.MemoryBytes)})
                    : Fill(kPdfPageMemory, {std::to_string(page + 1), MiB(Limits.MemoryBytes)});
  }

  // The renderer ended without replying: why, from how it ended.
  [[noreturn]] void Lost(int page) {
    const bool cancelled = IsCancelled();
    Kill();
    int status = Reap();
    if (cancelled) Fail(kPdfCancelled);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kPdfRenderExitOutOfMemory) Fail(MemoryText(page));
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) Fail(TimeoutText(page));
    Fail(page < 0 ? std::string(kPdfReadStopped) : Fill(kPdfPageStopped, {std::to_string(page + 1)}));
  }

  TPdfRenderRequest NewRequest(TPdfRenderRequestKind kind) const {
    TPdfRenderRequest request;
    request.Kind = kind;
    request.MemoryBytes = Limits.MemoryBytes;
    // The processor-time limit is only a backstop behind the wall clock.
    request.CpuSeconds = static_cast<int32_t>(
        std::chrono::ceil<std::chrono::seconds>(Limits.Time).count() + 5);
    return request;
  }

  void Send(const TPdfRenderRequest& request, int page, const std::string& extra = "", int fd = -1) {
    std::string message(reinterpret_cast<const char*>(&request), sizeof(request));
    message += extra;
    ssize_t sent = SendPdfRenderMessage(Channel.Get(), message.data(), message.size(), fd);
    std::fill(message.begin(), message.end(), '\0');  // it may hold the password
    if (sent != static_cast<ssize_t>(message.size())) Lost(page);
  }

  // The next reply, waited for until deadline; the renderer is killed when time is up. extra
  // gets what follows the reply, fd the descriptor beside it.
  TPdfRenderReply Receive(uint32_t kind, int page, TClock::time_point deadline, std::string* extra = nullptr,
                          TUniqueFd* fd = nullptr) {
    ssize_t got = -1;
    TUniqueFd passed;
    while (got < 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
      if (left <= 0) Fail(TimeoutText(page));
      pollfd p{Channel.Get(), POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
      if (ready < 0 && errno != EINTR) Lost(page);
      if (ready <= 0) continue;
      int received = -1;
      got = ReceivePdfRenderMessage(Channel.Get(), Buffer.data(), Buffer.size(), received, MSG_DONTWAIT);
      passed.Reset(received);
      if (got < 0 && errno != EAGAIN) Lost(page);
    }
    TPdfRenderReply reply;
    if (got < static_cast<ssize_t>(sizeof(reply))) Lost(page);
    std::memcpy(&reply, Buffer.data(), sizeof(reply));
    if (reply.Kind != kind) Lost(page);
    if (reply.Status == kPdfRenderOutOfMemory) Fail(MemoryText(page));
    if (extra) extra->assign(Buffer.data() + sizeof(reply), Buffer.data() + got);
    if (fd) *fd = std::move(passed);
    return reply;
  }

  TClock::time_point Deadline() const { return TClock::now() + Limits.Time; }

  // A render that nobody collected is dropped before the next request's reply is read.
  void Settle() {
    if (!Pending) return;
    Pending = false;
    TUniqueFd fd;
    Receive(rkRender, PendingIndex, PendingSince + Limits.Time, nullptr, &fd);
  }

  // Starts the renderer and opens the document in it (registry lock held).
  void StartRenderer() {
    std::optional<TFileStream> file;
    if (!Source) file.emplace(TFileStream::OpenRead(Path));
    Spawn();
    TPdfRenderRequest request = NewRequest(rkOpen);
    std::string secret = Password.substr(0, kPdfRenderMaxPassword);
    request.PasswordBytes = static_cast<uint32_t>(secret.size());
    Send(request, -1, secret, file ? file->Handle() : Source.Get());
    std::fill(secret.begin(), secret.end(), '\0');
    file.reset();
    TPdfRenderReply reply = Receive(rkOpen, -1, Deadline());
    if (reply.Status != kPdfErrorNone) {
      Stop();
      throw EPrinter(PdfErrorText(reply.Status));
    }
    if (Opened) return;
    Opened = true;
    Pages = std::max(reply.Count, 0);
    Sizes.assign(static_cast<size_t>(Pages), {});
    SizesKnown.assign(static_cast<size_t>((Pages + kPdfRenderMaxSizes - 1) / kPdfRenderMaxSizes), false);
  }

  void Open(const std::string& password) {
    Password = password;
    TUse use(*this);
  }

  void FetchSizes(int batch) {
    Settle();
    TPdfRenderRequest request = NewRequest(rkSizes);
    request.Index = batch * kPdfRenderMaxSizes;
    request.Count = std::min(kPdfRenderMaxSizes, Pages - request.Index);
    Send(request, -1);
    std::string extra;
    TPdfRenderReply reply = Receive(rkSizes, -1, Deadline(), &extra);
    if (reply.Count != request.Count || extra.size() != size_t(reply.Count) * sizeof(TPdfRenderSize)) Lost(-1);
    for (int i = 0; i < reply.Count; ++i) {
      TPdfRenderSize size;
      std::memcpy(&size, extra.data() + size_t(i) * sizeof(size), sizeof(size));
      Sizes[size_t(request.Index + i)] = {size.Width, size.Height};
    }
    SizesKnown[size_t(batch)] = true;
  }
};

TPdfDocument::TPdfDocument(std::string data, const std::string& password, std::string name)
    : F(std::make_unique<TImpl>()) {
  F->Limits = GetPdfLimits();
  F->Prefix = name.empty() ? "" : name + ": ";
  F->Source.Reset(memfd_create("vlmr-pdf-document", MFD_CLOEXEC));
  if (!F->Source) throw EPrinter(PdfErrorText(kPdfErrorFile));
  if (!WriteAll(F->Source.Get(), data.data(), data.size())) throw EPrinter(PdfErrorText(kPdfErrorFile));
  data.clear();
  data.shrink_to_fit();
  F->Open(password);
}

TPdfDocument::TPdfDocument(const TPdfFile& file, const std::string& password, std::string name)
    : F(std::make_unique<TImpl>()) {
  F->Limits = GetPdfLimits();
  F->Prefix = name.empty() ? "" : name + ": ";
  F->Path = file.Path;
  F->Open(password);
}

TPdfDocument::~TPdfDocument() = default;

int TPdfDocument::PageCount() const { return F->Pages; }

TPageSizePt TPdfDocument::PageSize(int index) {
  if (index < 0 || index >= F->Pages) throw EPrinter(PdfErrorText(kPdfErrorPage));
  F->CheckAlive();
  const int batch = index / kPdfRenderMaxSizes;
  if (!F->SizesKnown[size_t(batch)]) {
    TImpl::TUse use(*F);
    F->FetchSizes(batch);
  }
  TPageSizePt size = F->Sizes[size_t(index)];
  if (!(size.Width > 0) || !(size.Height > 0)) throw EPrinter(PdfErrorText(kPdfErrorPage));
  return size;
}

void TPdfDocument::StartRender(int index, int width, int height, int rotation, int flags) {
  if (index < 0 || index >= F->Pages || width <= 0 || height <= 0) throw EPrinter(PdfErrorText(kPdfErrorPage));
  TImpl::TUse use(*F);
  F->Settle();
  TPdfRenderRequest request = F->NewRequest(rkRender);
  // A slot that no bitmap holds, the two in turn; with both held, memory of its own.
  for (int k : {F->NextSlot, 1 - F->NextSlot})
    if (!F->Slots[k] || F->Slots[k].use_count() == 1) {
      request.Slot = k;
      break;
    }
  if (request.Slot >= 0) F->NextSlot = 1 - request.Slot;
  request.Index = index;
  request.Width = width;
  request.Height = height;
  request.Rotation = rotation & 3;
  request.Flags = flags;
  F->PendingSince = TImpl::TClock::now();
  F->Send(request, index);
  F->Pending = true;
  F->PendingIndex = index;
  F->PendingSlot = request.Slot;
}

TPdfPageBitmap TPdfDocument::FinishRender() {
  if (!F->Pending) throw EPrinter(PdfErrorText(kPdfErrorPage));
  TImpl::TUse use(*F);
  F->Pending = false;
  const int index = F->PendingIndex;
  TUniqueFd fd;
  TPdfRenderReply reply = F->Receive(rkRender, index, F->PendingSince + F->Limits.Time, nullptr, &fd);
  if (reply.Status != kPdfErrorNone) throw EPrinter(PdfErrorText(reply.Status));
  const size_t bytes = size_t(std::max(reply.Width, 0)) * size_t(std::max(reply.Height, 0)) * 3;
  if (!fd || bytes == 0 || reply.Bytes < int64_t(bytes)) F->Lost(index);
  const int slot = F->PendingSlot;
  std::shared_ptr<TMapping> memory = slot >= 0 ? F->Slots[slot] : nullptr;
  if (!memory || memory->Bytes != size_t(reply.Bytes)) {
    // A new slot, a grown one, or memory of its own: mapped (once for a slot) here.
    void* map = mmap(nullptr, size_t(reply.Bytes), PROT_READ, MAP_SHARED | MAP_POPULATE, fd.Get(), 0);
    if (map == MAP_FAILED) F->Fail(F->MemoryText(index));
    memory = std::make_shared<TMapping>();
    memory->Map = map;
    memory->Bytes = size_t(reply.Bytes);
    if (slot >= 0) F->Slots[slot] = memory;
  }
  TPdfPageBitmap bitmap;
  bitmap.FView = {reply.Width, reply.Height, TPixelFormat::pfBGR24, reply.Width * 3,
                  static_cast<const uint8_t*>(memory->Map), false};
  bitmap.FMemory = std::move(memory);
  return bitmap;
}

TPdfPageBitmap TPdfDocument::Render(int index, int width, int height, int rotation, int flags) {
  StartRender(index, width, height, rotation, flags);
  return FinishRender();
}

void TPdfDocument::Trim() {
  std::lock_guard<std::recursive_mutex> lock(TImpl::RegistryLock());
  for (auto& slot : F->Slots) slot.reset();
  if (!F->Live || F->Pending || !F->Failure.empty()) return;
  TPdfRenderRequest request = F->NewRequest(rkTrim);
  // Not waited for: a renderer that has gone shows it at the next call.
  (void)SendPdfRenderMessage(F->Channel.Get(), &request, sizeof(request));
}

void TPdfDocument::Cancel() {
  std::lock_guard<std::mutex> lock(F->Lock);
  F->Cancelled = true;
  if (F->Pid > 0) kill(-F->Pid, SIGKILL);
}

int TPdfDocument::RendererPid() const {
  std::lock_guard<std::mutex> lock(F->Lock);
  return F->Pid;
}
