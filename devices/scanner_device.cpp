#include "devices/scanner_device.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/errors.h"
#include "devices/scanned_image.h"

namespace {

// Bytes asked of each sane_read: big enough that a page does not take thousands of calls.
constexpr SANE_Int kReadSize = 32 * 1024;
// A backend that lists more options than this is not asked further.
constexpr int kMaxOptions = 100000;
// Each colour frame of a three-pass device is one pass.
constexpr int kMaxFrames = 3;

[[noreturn]] void RaiseSane(const char* prefix, SANE_Status status) {
  throw EVelmoraError(prefix + std::string(sane_strstatus(status)));
}

template <class T>
bool ParseWhole(const std::string& text, T& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && !text.empty();
}

}  // namespace

// SANE runs a backend's reader in a thread that asks for asynchronous cancellation, and
// sane_cancel then cancels it wherever it is. A reader cancelled inside malloc (as it starts,
// when a read fails at once) leaves the allocator's lock held; its own exit then waits on that
// lock for good, and sane_cancel's join with it, on the main thread. Here such a thread is
// cancelled at its next cancellation point instead (its next read, write or sleep), where it
// holds nothing. The program exports this definition, so it takes the place of the C
// library's for the backends SANE loads.
extern "C" int pthread_setcanceltype(int type, int* oldtype) {
  using TSetCancelType = int (*)(int, int*);
  static const auto library = reinterpret_cast<TSetCancelType>(::dlsym(RTLD_NEXT, "pthread_setcanceltype"));
  if (!library) return ENOSYS;
  return library(type == PTHREAD_CANCEL_ASYNCHRONOUS ? PTHREAD_CANCEL_DEFERRED : type, oldtype);
}

int FindSaneOption(SANE_Handle handle, const std::string& name) {
  for (int index = 0; index < kMaxOptions; ++index) {
    const SANE_Option_Descriptor* descriptor = sane_get_option_descriptor(handle, index);
    if (!descriptor) return -1;
    if (descriptor->name && name == descriptor->name) return index;
  }
  return -1;
}

SANE_Status SetSaneOption(SANE_Handle handle, const std::string& name, const std::string& value) {
  int index = FindSaneOption(handle, name);
  if (index < 0) return SANE_STATUS_UNSUPPORTED;
  const SANE_Option_Descriptor* descriptor = sane_get_option_descriptor(handle, index);
  if (!descriptor || !SANE_OPTION_IS_ACTIVE(descriptor->cap) || !SANE_OPTION_IS_SETTABLE(descriptor->cap))
    return SANE_STATUS_INVAL;
  SANE_Int info = 0;
  switch (descriptor->type) {
    case SANE_TYPE_BOOL:
    case SANE_TYPE_INT:
    case SANE_TYPE_FIXED: {
      SANE_Word word = 0;
      if (descriptor->type == SANE_TYPE_FIXED) {
        double number = 0;
        // 16.16 fixed point holds magnitudes below 32768.
        if (!ParseWhole(value, number) || !(number > -32768.0 && number < 32768.0)) return SANE_STATUS_INVAL;
        word = SANE_FIX(number);
      } else {
        int32_t number = 0;
        if (!ParseWhole(value, number)) return SANE_STATUS_INVAL;
        if (descriptor->type == SANE_TYPE_BOOL && number != SANE_FALSE && number != SANE_TRUE) return SANE_STATUS_INVAL;
        word = number;
      }
      // A vector option gets the value in every element.
      size_t count = descriptor->size > 0 ? static_cast<size_t>(descriptor->size) / sizeof(SANE_Word) : 1;
      std::vector<SANE_Word> words(count ? count : 1, word);
      return sane_control_option(handle, index, SANE_ACTION_SET_VALUE, words.data(), &info);
    }
    case SANE_TYPE_STRING: {
      if (descriptor->size <= 0 || value.size() >= static_cast<size_t>(descriptor->size)) return SANE_STATUS_INVAL;
      std::vector<char> buffer(static_cast<size_t>(descriptor->size), '\0');
      std::memcpy(buffer.data(), value.data(), value.size());
      return sane_control_option(handle, index, SANE_ACTION_SET_VALUE, buffer.data(), &info);
    }
    default:
      return SANE_STATUS_INVAL;  // buttons and groups hold no value
  }
}

TScannerDevice::TScannerDevice(const TClientScanJobParser& settings) : Settings(settings) {
  // A failure below leaves through the members' destructors: the device closed, SANE left.
  FStatus = FSession.Init();
  if (FStatus != SANE_STATUS_GOOD) RaiseSane(kErrorSaneInit, FStatus);
  SANE_Handle handle = nullptr;
  FStatus = sane_open(Settings.ScannerName.c_str(), &handle);
  if (FStatus != SANE_STATUS_GOOD) RaiseSane(kErrorScannerName, FStatus);
  FHandle.reset(handle);
  FStatus = SetSaneOption(handle, "resolution", std::to_string(Settings.Resolution));
  if (FStatus != SANE_STATUS_GOOD) RaiseSane(kErrorResolution, FStatus);
  FStatus = SetSaneOption(handle, "mode", Settings.PixelColorMode != 0 ? "Color" : "Gray");
  if (FStatus != SANE_STATUS_GOOD) RaiseSane(kErrorColorMode, FStatus);
}

TScannerDevice::~TScannerDevice() { Release(); }

void TScannerDevice::Release() {
  FHandle.reset();
  FSession.Exit();
}

void TScannerDevice::Scan() {
  struct TReleaseGuard {
    TScannerDevice& Device;
    ~TReleaseGuard() { Device.Release(); }
  } guard{*this};
  if (!FHandle) RaiseSane(kErrorStart, SANE_STATUS_INVAL);  // used once only
  SANE_Handle handle = FHandle.get();
  TScannedImageBuilder builder;
  std::vector<SANE_Byte> buffer(kReadSize);
  int frames = 0;
  do {
    FStatus = sane_start(handle);
    if (FStatus != SANE_STATUS_GOOD) RaiseSane(kErrorStart, FStatus);
    SANE_Parameters parameters{};
    sane_get_parameters(handle, &parameters);
    builder.BeginFrame({parameters.format, parameters.last_frame == SANE_TRUE, parameters.bytes_per_line,
                        parameters.pixels_per_line, parameters.lines, parameters.depth});
    for (;;) {
      SANE_Int length = 0;
      FStatus = sane_read(handle, buffer.data(), kReadSize, &length);
      if (length > 0) builder.Append(buffer.data(), static_cast<size_t>(std::min(length, kReadSize)));
      if (FStatus != SANE_STATUS_GOOD) break;
    }
    // Only the end of the frame completes it; any other status loses the image.
    if (FStatus != SANE_STATUS_EOF) RaiseSane(kErrorRead, FStatus);
    builder.EndFrame();
  } while (builder.WantsAnotherFrame() && ++frames < kMaxFrames);
  Release();  // the scanner is free before the conversion starts
  std::vector<uint8_t> pnm = builder.TakePNM();
  ImageBytes = ConvertScannedImage(pnm, Settings.ImageFormat);
  pnm = {};
  if (OnImageReady) OnImageReady();
}
