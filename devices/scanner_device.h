#pragma once
// TScannerDevice: one opened SANE device of one "scan_job" request, used for one scan.
// Construction initialises SANE, opens the device by name and sets its resolution and colour
// mode; Scan reads the image, closes the device, leaves SANE and converts the image to JPEG
// or PNG. Whatever fails, the device is closed and SANE left (at the latest by the destructor).
// Main thread only (SANE is process-wide state). The settings object is not owned and must
// outlive the device.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devices/client_scan_job_parser.h"
#include "devices/sane_deleters.h"

inline constexpr const char* kErrorSaneInit = "Could not initialize SANE. SANE Status: ";
inline constexpr const char* kErrorScannerName = "Scanner name not valid. SANE Status: ";
inline constexpr const char* kErrorResolution = "Scan Resolution not valid. SANE Status: ";
inline constexpr const char* kErrorColorMode = "Scan Color mode not valid. SANE Status: ";
inline constexpr const char* kErrorStart = "Could not start scanner device. SANE Status: ";
inline constexpr const char* kErrorRead = "Could not read from scanner device. SANE Status: ";

class TScannerDevice {
 public:
  explicit TScannerDevice(const TClientScanJobParser& settings);
  ~TScannerDevice();
  TScannerDevice(const TScannerDevice&) = delete;
  TScannerDevice& operator=(const TScannerDevice&) = delete;

  // Runs the scan: all frames of the image, then the conversion; stores the result in
  // ImageBytes and calls OnImageReady. Errors are raised with the system's messages.
  void Scan();

  const TClientScanJobParser& Settings;
  std::function<void()> OnImageReady;
  std::vector<uint8_t> ImageBytes;
  // The last SANE status received.
  SANE_Status Status() const { return FStatus; }
  bool IsOpen() const { return static_cast<bool>(FHandle); }

 private:
  void Release();

  SANE_Status FStatus = SANE_STATUS_GOOD;
  TSaneSession FSession;  // declared before the handle: the handle is closed first
  TSaneHandlePtr FHandle;
};

// Index of the first option named exactly name; -1 when there is none.
int FindSaneOption(SANE_Handle handle, const std::string& name);

// Sets an option from text by its declared type: integer and boolean options take a whole
// number, fixed-point options a number (stored with SANE_FIX), string options the text in a
// buffer of the option's size. SANE_STATUS_UNSUPPORTED when the device has no such option;
// SANE_STATUS_INVAL when it is inactive, not settable, of a type that takes no value, or the
// text does not fit the type. Otherwise the status of sane_control_option.
SANE_Status SetSaneOption(SANE_Handle handle, const std::string& name, const std::string& value);
