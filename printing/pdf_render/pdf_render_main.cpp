// vlmr_pdf_render: renders the pages of one PDF document for the agent, which starts one such
// process per document so that a page that takes too long or too much memory can be stopped:
// the agent kills it when its time is up, and each request runs under the memory and
// processor limits it carries (RLIMIT_DATA, RLIMIT_CPU, set here relative to what the process
// holds when the request starts). The requests come on descriptor 3 (pdf_render_protocol.h);
// the process ends when the agent closes its end, and with the thread that started it.
//
// Memory that runs out is reported as such: every failed allocation is noted (malloc, calloc
// and realloc pass through here, and so do mmap and mprotect, which the renderer's own
// allocator uses), so a page that the renderer drew only in part, or a failure that ends the
// process, reads "out of memory" rather than a page or a crash.
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "printing/pdf_render/pdf_pixels.h"
#include "printing/pdf_render/pdf_render_channel.h"
#include "printing/pdf_render/pdf_render_protocol.h"
#include "printing/pdf_render/pdf_renderer.h"

namespace {

volatile sig_atomic_t gAllocationFailed = 0;

}  // namespace

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* old, size_t size);

void* malloc(size_t size) noexcept {
  void* p = __libc_malloc(size);
  if (!p && size) gAllocationFailed = 1;
  return p;
}
void* calloc(size_t count, size_t size) noexcept {
  void* p = __libc_calloc(count, size);
  if (!p && count && size) gAllocationFailed = 1;
  return p;
}
void* realloc(void* old, size_t size) noexcept {
  void* p = __libc_realloc(old, size);
  if (!p && size) gAllocationFailed = 1;
  return p;
}
void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) noexcept {
  long p = syscall(SYS_mmap, address, length, protection, flags, fd, offset);
  if (p == -1 && errno == ENOMEM) gAllocationFailed = 1;
  return reinterpret_cast<void*>(p);
}
void* mmap64(void* address, size_t length, int protection, int flags, int fd, off64_t offset) noexcept {
  return mmap(address, length, protection, flags, fd, static_cast<off_t>(offset));
}
int mprotect(void* address, size_t length, int protection) noexcept {
  long r = syscall(SYS_mprotect, address, length, protection);
  if (r == -1 && errno == ENOMEM) gAllocationFailed = 1;
  return static_cast<int>(r);
}
}

namespace {

// A failure after a failed allocation (the renderer ends itself when it finds no memory, or
// trips over a null pointer) is memory that ran out.
void OnFatalSignal(int signal) {
  if (gAllocationFailed) _exit(kPdfRenderExitOutOfMemory);
  ::signal(signal, SIG_DFL);
  raise(signal);
}

void OnNoMemory() { _exit(kPdfRenderExitOutOfMemory); }

void InstallFailureHandlers() {
  static char altStack[64 * 1024];
  stack_t stack{};
  stack.ss_sp = altStack;
  stack.ss_size = sizeof(altStack);
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_handler = OnFatalSignal;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGFPE}) sigaction(s, &action, nullptr);
  std::set_new_handler(OnNoMemory);
}

// The data size of this process now, in bytes (VmData).
int64_t DataBytes() {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (!status) return 0;
  char line[256];
  int64_t kb = 0;
  while (std::fgets(line, sizeof(line), status))
    if (std::strncmp(line, "VmData:", 7) == 0) {
      kb = std::strtoll(line + 7, nullptr, 10);
      break;
    }
  std::fclose(status);
  return kb * 1024;
}

// The limits of one request: its memory beyond what the process holds now, its processor
// time beyond what it used so far. The hard limits stay open so the next request can set its
// own; the agent's wall-clock limit is the one that holds against this process.
void ApplyLimits(int64_t extraBytes, int32_t cpuSeconds) {
  gAllocationFailed = 0;
  if (extraBytes > 0) {
    rlimit data{static_cast<rlim_t>(DataBytes() + extraBytes), RLIM_INFINITY};
    setrlimit(RLIMIT_DATA, &data);
  }
  if (cpuSeconds > 0) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    rlim_t used = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1;
    rlimit cpu{used + cpuSeconds, RLIM_INFINITY};
    setrlimit(RLIMIT_CPU, &cpu);
  }
}

bool Send(const TPdfRenderReply& reply, const void* extra = nullptr, size_t extraBytes = 0, int fd = -1) {
  std::vector<char> message(sizeof(reply) + extraBytes);
  std::memcpy(message.data(), &reply, sizeof(reply));
  if (extraBytes) std::memcpy(message.data() + sizeof(reply), extra, extraBytes);
  return SendPdfRenderMessage(kPdfRenderChannelFd, message.data(), message.size(), fd) ==
         static_cast<ssize_t>(message.size());
}

// One request and the descriptor beside it (-1 when none). False when the agent has gone.
bool Receive(TPdfRenderRequest& request, std::vector<char>& extra, int& fd) {
  std::vector<char> buffer(kPdfRenderMaxMessage);
  ssize_t got = ReceivePdfRenderMessage(kPdfRenderChannelFd, buffer.data(), buffer.size(), fd);
  if (got < static_cast<ssize_t>(sizeof(request))) return false;
  std::memcpy(&request, buffer.data(), sizeof(request));
  extra.assign(buffer.data() + sizeof(request), buffer.data() + got);
  std::fill(buffer.begin(), buffer.end(), '\0');  // it may hold the password
  return true;
}

int ReadAll(int fd, QByteArray& data) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return kPdfErrorFile;
  data.resize(static_cast<qsizetype>(info.st_size));
  if (data.size() != info.st_size) return kPdfRenderOutOfMemory;
  for (qsizetype done = 0; done < data.size();) {
    ssize_t got = pread(fd, data.data() + done, data.size() - done, done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return kPdfErrorFile;
    done += got;
  }
  return kPdfErrorNone;
}

int32_t Checked(int32_t status) { return gAllocationFailed ? kPdfRenderOutOfMemory : status; }

void Open(TPdfRenderer& renderer, const TPdfRenderRequest& request, const std::vector<char>& extra, int fd) {
  TPdfRenderReply reply;
  reply.Kind = rkOpen;
  struct stat info {};
  ApplyLimits(request.MemoryBytes + (fd >= 0 && fstat(fd, &info) == 0 ? int64_t(info.st_size) : 0),
              request.CpuSeconds);
  QByteArray data;
  int status = fd < 0 ? kPdfErrorFile : ReadAll(fd, data);
  if (fd >= 0) close(fd);
  if (status == kPdfErrorNone) {
    size_t length = std::min<size_t>(request.PasswordBytes, extra.size());
    status = renderer.Open(std::move(data), QByteArray(extra.data(), static_cast<qsizetype>(length)));
  }
  reply.Status = Checked(status);
  if (reply.Status == kPdfErrorNone) reply.Count = renderer.PageCount();
  Send(reply);
}

void Sizes(TPdfRenderer& renderer, const TPdfRenderRequest& request) {
  ApplyLimits(request.MemoryBytes, request.CpuSeconds);
  TPdfRenderReply reply;
  reply.Kind = rkSizes;
  std::vector<TPdfRenderSize> sizes;
  const int count = std::clamp(request.Count, 0, kPdfRenderMaxSizes);
  for (int i = 0; i < count; ++i) {
    TPdfRenderSize size;
    renderer.PageSize(request.Index + i, size.Width, size.Height);
    sizes.push_back(size);
  }
  reply.Status = Checked(kPdfErrorNone);
  reply.Count = static_cast<int32_t>(sizes.size());
  Send(reply, sizes.data(), sizes.size() * sizeof(TPdfRenderSize));
}

// Shared memory for rendered pages. The agent alternates two slots, kept from page to page,
// since fresh memory costs a page fault for every 4 KiB written.
struct TSlot {
  int Fd = -1;
  void* Map = nullptr;
  size_t Bytes = 0;

  // Holds at least bytes; false when the memory cannot be had (errno set).
  bool Hold(size_t bytes) {
    if (Fd < 0) Fd = memfd_create("vlmr-pdf-page", MFD_CLOEXEC);
    if (Fd < 0) return false;
    if (Bytes >= bytes) return true;
    Unmap();
    if (ftruncate(Fd, static_cast<off_t>(bytes)) != 0) return false;
    // Populated at once: far cheaper than a fault for each page as the pixels are written.
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, Fd, 0);
    if (map == MAP_FAILED) return false;
    Map = map;
    Bytes = bytes;
    return true;
  }
  void Unmap() {
    if (Map) munmap(Map, Bytes);
    Map = nullptr;
    Bytes = 0;
  }
  void Release() {
    Unmap();
    if (Fd >= 0) close(Fd);
    Fd = -1;
  }
};

TSlot gSlots[2];

void Render(TPdfRenderer& renderer, const TPdfRenderRequest& request) {
  const int64_t pixels = int64_t(std::max(request.Width, 0)) * std::max(request.Height, 0);
  ApplyLimits(request.MemoryBytes + pixels * 4, request.CpuSeconds);
  TPdfRenderReply reply;
  reply.Kind = rkRender;
  TSlot own;
  TSlot& slot = request.Slot == 0 || request.Slot == 1 ? gSlots[request.Slot] : own;
  {
    QImage image;
    int status = renderer.Render(request.Index, request.Width, request.Height, request.Rotation, request.Flags, image);
    if (status == kPdfErrorNone) {
      if (!slot.Hold(size_t(pixels) * 3)) {
        status = errno == ENOMEM || errno == ENOSPC ? kPdfRenderOutOfMemory : kPdfErrorUnknown;
      } else {
        BgraToBgr24OnWhite(image.constBits(), static_cast<uint8_t*>(slot.Map), pixels);
        reply.Width = request.Width;
        reply.Height = request.Height;
        reply.Bytes = static_cast<int64_t>(slot.Bytes);
      }
    }
    reply.Status = Checked(status);
  }
  Send(reply, nullptr, 0, reply.Status == kPdfErrorNone ? slot.Fd : -1);
  own.Release();
}

}  // namespace

int main() {
  // Ends with the thread that started it, also when that thread could not close the channel.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A process killed by its limits leaves no core file behind.
  rlimit core{0, 0};
  setrlimit(RLIMIT_CORE, &core);
  InstallFailureHandlers();
  TPdfRenderer renderer;
  TPdfRenderRequest request;
  std::vector<char> extra;
  int fd = -1;
  while (Receive(request, extra, fd)) {
    if (request.Kind == rkOpen) {
      Open(renderer, request, extra, fd);
      std::fill(extra.begin(), extra.end(), '\0');
      continue;
    }
    if (fd >= 0) close(fd);
    if (request.Kind == rkSizes) {
      Sizes(renderer, request);
    } else if (request.Kind == rkRender) {
      Render(renderer, request);
    } else if (request.Kind == rkTrim) {
      for (TSlot& slot : gSlots) slot.Release();
    } else {
      return 2;
    }
  }
  return 0;
}
