#pragma once
// TScanJobHandler: the handler of a "scan_job" request. All its work runs on the main thread
// inside CreateFromJSON: read the settings, open the scanner, announce the scan, scan, send
// the image as a binary reply (or report the error). A settings or device error and an empty
// image end the conversation; after an image or a scan error the handler stays registered
// under its id, taking no later messages. The device and the image are released as soon as
// the reply is out.
//
// TScanJobHandlerThread: the scan runner between the handler and the device. It is no thread:
// Execute runs the scan on the caller's thread, then calls OnScanFinished or OnScanError.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/subscriber.h"

class TClientScanJobParser;
class TScannerDevice;

inline constexpr const char* kScanStarting = "Parsing OK. Starting scanning";
inline constexpr const char* kErrorRetrieveImage = "Could not retreive the scanned image: ";

class TScanJobHandlerThread {
 public:
  // Owns the device (may be null for a runner that scans some other way).
  explicit TScanJobHandlerThread(std::unique_ptr<TScannerDevice> device);
  virtual ~TScanJobHandlerThread();
  TScanJobHandlerThread(const TScanJobHandlerThread&) = delete;
  TScanJobHandlerThread& operator=(const TScanJobHandlerThread&) = delete;

  // Scans; an error of the scan becomes ErrorText and OnScanError. The finished image is
  // reported after the scan has returned, so a failing reply is never taken for a scan error.
  virtual void Execute();

  std::function<void(TScanJobHandlerThread& sender)> OnScanFinished;
  std::function<void(TScanJobHandlerThread& sender)> OnScanError;
  std::vector<uint8_t> ImageBytes;
  std::string ErrorText;
  TScannerDevice* Scanner() const { return FScanner.get(); }

 protected:
  void DeviceImageReady();
  void DoScanFinished();
  void DoScanError();

 private:
  std::unique_ptr<TScannerDevice> FScanner;
  bool FImageReady = false;
};

class TScanJobHandler : public TSubscriber {
 public:
  TScanJobHandler(std::shared_ptr<TSubscriberManager> manager, TMessageKind kind, std::string id);
  ~TScanJobHandler() override;

  void CreateFromJSON(TJSON& data) override;

  TScanJobHandlerThread* ScanThread() const { return FScanThread.get(); }
  TScannerDevice* Scanner() const;

 protected:
  // Opens the device (resolution and mode set) and makes the runner wired to this handler.
  virtual void CreateScanner(const TClientScanJobParser& settings);
  void WireRunner(std::unique_ptr<TScanJobHandlerThread> runner);
  void ScanFinished(TScanJobHandlerThread& sender);
  void ScanError(TScanJobHandlerThread& sender);

 private:
  std::unique_ptr<TClientScanJobParser> FSettings;
  std::unique_ptr<TScanJobHandlerThread> FScanThread;
};
