/*
 * Runs a scan_job request on the caller's thread. The handler parses the settings, builds a device
 * and a runner wired back to itself, sends the starting reply, and then lets the runner scan. The
 * device hands its image to the runner through OnImageReady. Once Scan returns, the runner calls
 * back ScanFinished or ScanError, and the handler sends the bytes or a notice.
 */
#include "devices/scan_job_handler.h"

#include "devices/client_scan_job_parser.h"
#include "devices/scanner_device.h"

TScanJobHandlerThread::TScanJobHandlerThread(std::unique_ptr<TScannerDevice> device) : FScanner(std::move(device)) {
  // The callback captures this, so the device must not call it after the runner is gone. The
  // runner owns the device, which keeps that order.
  if (FScanner) FScanner->OnImageReady = [this] { DeviceImageReady(); };
}

TScanJobHandlerThread::~TScanJobHandlerThread() = default;

void TScanJobHandlerThread::Execute() {
  try {
    if (FScanner) FScanner->Scan();
  } catch (const std::exception& e) {
    ErrorText = e.what();
    DoScanError();
    return;
  }
  // Reported only when the device signalled an image; a scan that returns without one sends
  // nothing.
  if (FImageReady) DoScanFinished();
}

void TScanJobHandlerThread::DeviceImageReady() {
  // The bytes are moved out and the device's vector is cleared, so the image is held in one place
  // only.
  ImageBytes = std::move(FScanner->ImageBytes);
  FScanner->ImageBytes.clear();
  FImageReady = true;
}

void TScanJobHandlerThread::DoScanFinished() {
  if (OnScanFinished) OnScanFinished(*this);
}

void TScanJobHandlerThread::DoScanError() {
  if (OnScanError) OnScanError(*this);
}

TScanJobHandler::TScanJobHandler(std::shared_ptr<TSubscriberManager> manager, TMessageKind kind, std::string id)
    : TSubscriber(std::move(manager), kind, std::move(id)) {}

TScanJobHandler::~TScanJobHandler() = default;

TScannerDevice* TScanJobHandler::Scanner() const { return FScanThread ? FScanThread->Scanner() : nullptr; }

void TScanJobHandler::CreateScanner(const TClientScanJobParser& settings) {
  WireRunner(std::make_unique<TScanJobHandlerThread>(std::make_unique<TScannerDevice>(settings)));
}

void TScanJobHandler::WireRunner(std::unique_ptr<TScanJobHandlerThread> runner) {
  FScanThread = std::move(runner);
  FScanThread->OnScanFinished = [this](TScanJobHandlerThread& sender) { ScanFinished(sender); };
  FScanThread->OnScanError = [this](TScanJobHandlerThread& sender) { ScanError(sender); };
}

void TScanJobHandler::CreateFromJSON(TJSON& data) {
  try {
    FSettings = std::make_unique<TClientScanJobParser>(data);
    CreateScanner(*FSettings);
  } catch (const std::exception& e) {
    // A runner built before the failure is dropped, so its device does not stay open after Finish.
    FScanThread.reset();
    Notify(e.what(), 2);
    Finish();
    return;
  }
  TJSON reply = TJSON::object();
  reply["result"] = kScanStarting;
  SendJSON(reply, false);
  FScanThread->Execute();
  // The reply is out: the device and the image go now, the handler stays for its id.
  FScanThread.reset();
}

void TScanJobHandler::ScanFinished(TScanJobHandlerThread& sender) {
  try {
    // The second argument is true for an empty image, which ends the conversation.
    SendBinary(sender.ImageBytes, sender.ImageBytes.empty());
  } catch (const std::exception& e) {
    Notify(kErrorRetrieveImage + std::string(e.what()), 2);
  }
}

void TScanJobHandler::ScanError(TScanJobHandlerThread& sender) { Notify(sender.ErrorText, 2); }
