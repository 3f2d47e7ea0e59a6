/*
 * Runs scan jobs end to end through TSubscriberManager over a recording connection. SANE's test
 * backend stands in as the scanner, and scripted prompts replace dialogs. Each test sends a
 * scan_job message and reads back the recorded frames: a starting message, then either the image
 * as a binary frame ending in the job id or an error message. Settings and device errors also send
 * a closing message, after which the subscriber is gone.
 */
#include "devices/scan_job_handler.h"

#include <QImage>
#include <gtest/gtest.h>

#include "devices/client_scan_job_parser.h"
#include "devices/device_handlers.h"
#include "tests/devices/sane_test_backend.h"
#include "devices/scanner_device.h"
#include "dispatch/subscriber_manager.h"
#include "tests/support/test_doubles.h"

namespace {

// Finishes a scan with no image bytes, which the real codecs never give.
class TEmptyImageRunner : public TScanJobHandlerThread {
 public:
  // Made with no scanner: Execute reports the scan finished at once, so the handler gets a result
  // with no image bytes.
  TEmptyImageRunner() : TScanJobHandlerThread(nullptr) {}
  void Execute() override { DoScanFinished(); }
};

class TEmptyImageHandler : public TScanJobHandler {
 public:
  using TScanJobHandler::TScanJobHandler;

 protected:
  // Wires in that runner in place of a device, so the job reaches its finishing step without SANE.
  void CreateScanner(const TClientScanJobParser&) override { WireRunner(std::make_unique<TEmptyImageRunner>()); }
};

// Expected text frames: an error carries its text as data, a closing one has last set, and a
// starting one has kScanStarting as its result.
TJSON Error(const std::string& id, const std::string& text) { return {{"id", id}, {"type", "error"}, {"data", text}}; }
TJSON Closing(const std::string& id) { return {{"id", id}, {"type", "message"}, {"last", true}}; }
TJSON Starting(const std::string& id) {
  return {{"id", id}, {"type", "message"}, {"data", {{"result", kScanStarting}}}};
}

class ScanJobHandler : public ::testing::Test {
 protected:
  // Clearing the factories and registering the device handlers again stops a class registered by
  // an earlier test, as in EmptyImageSendsTheIdAndCloses, from carrying over.
  void SetUp() override {
    TSaneTestBackend::Configure();
    ClearSubscriberFactories();
    RegisterDeviceHandlers();
    FConnection = std::make_shared<TRecordingConnection>();
    FManager = TSubscriberManager::Create(nullptr, FConnection);
  }
  void TearDown() override {
    FManager->ClearSubscribers();
    FConnection->OnText = nullptr;  // the slots keep the dispatcher alive
    FConnection->OnBinary = nullptr;
    ClearSubscriberFactories();
  }
  void Send(const TJSON& data, const std::string& id = "job1") {
    // The job's settings travel as JSON text inside the data field, hence the inner dump before
    // the outer message is built.
    TJSON message = {{"id", id}, {"type", "scan_job"}, {"data", data.dump()}};
    FManager->HandleTextMessage(message.dump());
  }
  static TJSON Job(const std::string& name, int resolution, int mode = 1, int format = 1) {
    return {{"scanner_name", name}, {"resolution", resolution}, {"pixel_mode", mode}, {"output_image_format", format}};
  }
  std::vector<TJSON> Texts() const { return FConnection->TextFrames(); }

  TPromptsScope FPrompts;
  std::shared_ptr<TRecordingConnection> FConnection;
  std::shared_ptr<TSubscriberManager> FManager;
};

}  // namespace

TEST_F(ScanJobHandler, SettingsAndDeviceErrorsEndTheConversation) {
  struct TCase {
    TJSON Data;
    std::string Text;
  } cases[] = {
      {{{"scanner_name", ""}, {"resolution", 100}, {"pixel_mode", 9}}, "Scanner name is required"},
      {{{"scanner_name", "test:0"}, {"pixel_mode", 3}}, "Invalid pixel mode"},
      {{{"scanner_name", "test:0"}, {"resolution", "100"}}, "Resolution is required"},
      {Job("nosuch:0", 100), "Scanner name not valid. SANE Status: Invalid argument"},
      {Job("test:0", 40000), "Scan Resolution not valid. SANE Status: Invalid argument"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    std::string id = "err" + std::to_string(n++);
    size_t before = FConnection->FrameCount();
    size_t asked = FPrompts->Asked().size();
    // The page has its error before the dialog shows.
    FPrompts->OnAsk = [&](const TScriptedPrompts::TAsked&) { EXPECT_EQ(FConnection->FrameCount(), before + 1); };
    Send(c.Data, id);
    auto texts = Texts();
    ASSERT_EQ(texts.size(), before + 2);
    EXPECT_EQ(texts[before], Error(id, c.Text));
    EXPECT_EQ(texts[before + 1], Closing(id));
    ASSERT_EQ(FPrompts->Asked().size(), asked + 1);
    auto dialog = FPrompts->Asked().back();
    EXPECT_EQ(dialog.Caption, "Velmora");
    EXPECT_EQ(dialog.Text, c.Text);
    EXPECT_EQ(dialog.Type, TMsgDlgType::mtError);
    EXPECT_EQ(dialog.Buttons, mbOK);
    EXPECT_EQ(FManager->SubscriberCount(), 0u);
  }
}

TEST_F(ScanJobHandler, ImageIsSentAndTheHandlerStays) {
  // Mode 0 with format 2 asks for a grey PNG; the reply is one starting text frame and one binary
  // frame.
  Send(Job("test:0", 50, 0, 2));
  auto frames = FConnection->Frames();
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_FALSE(frames[0].Binary);
  EXPECT_EQ(TJSON::parse(frames[0].Bytes), Starting("job1"));
  ASSERT_TRUE(frames[1].Binary);
  const std::string& reply = frames[1].Bytes;
  ASSERT_GT(reply.size(), 8u);
  // The binary frame is the encoded image followed by the four bytes of the id, so the decoder
  // below is given the size minus 4.
  EXPECT_EQ(reply.substr(reply.size() - 4), "job1");
  EXPECT_EQ(reply.substr(0, 4), "\x89PNG");
  QImage image;
  ASSERT_TRUE(image.loadFromData(reinterpret_cast<const uchar*>(reply.data()), static_cast<int>(reply.size() - 4)));
  // The backend's 80 x 100 mm area at 50 dpi: 80 / 25.4 * 50 = 157.48 and 100 / 25.4 * 50 =
  // 196.85, cut to 157 x 196.
  EXPECT_EQ(image.size(), QSize(157, 196));
  EXPECT_TRUE(FPrompts->Asked().empty());

  // No closing message: the handler stays, its device and image already released.
  auto handler = std::dynamic_pointer_cast<TScanJobHandler>(FManager->FindSubscriber("job1"));
  ASSERT_TRUE(handler);
  EXPECT_EQ(handler->ScanThread(), nullptr);
  EXPECT_EQ(handler->Scanner(), nullptr);
  // A later message on the id is dropped.
  Send(Job("test:0", 50));
  // Still two frames: the handler that stayed sends nothing for this id.
  EXPECT_EQ(FConnection->FrameCount(), 2u);
}

TEST_F(ScanJobHandler, ScanErrorIsReportedWithoutClosing) {
  TSaneTestBackend::Configure({{"read-status-code", "\"SANE_STATUS_JAMMED\""}});
  Send(Job("test:0", 50));
  std::string text = "Could not read from scanner device. SANE Status: Document feeder jammed";
  auto texts = Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], Starting("job1"));
  EXPECT_EQ(texts[1], Error("job1", text));
  ASSERT_EQ(FPrompts->Asked().size(), 1u);
  EXPECT_EQ(FPrompts->Asked()[0].Text, text);
  // A read error after the start sends the error and shows the dialog but keeps the subscriber,
  // unlike the errors of the first test.
  EXPECT_EQ(FManager->SubscriberCount(), 1u);
}

TEST_F(ScanJobHandler, FailedImageSendIsReported) {
  FConnection->FailSendNumber = 1;  // the binary reply
  Send(Job("test:0", 50));
  auto frames = FConnection->Frames();
  // The failed binary send leaves no recorded frame, so the second frame is the error about the
  // image.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(TJSON::parse(frames[1].Bytes), Error("job1", "Could not retreive the scanned image: send failed"));
  ASSERT_EQ(FPrompts->Asked().size(), 1u);
  EXPECT_EQ(FManager->SubscriberCount(), 1u);
}

TEST_F(ScanJobHandler, EmptyImageSendsTheIdAndCloses) {
  RegisterSubscriberClass<TEmptyImageHandler>(TMessageKind::mkScanJob);
  Send(Job("test:0", 50));
  auto frames = FConnection->Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(TJSON::parse(frames[0].Bytes), Starting("job1"));
  EXPECT_TRUE(frames[1].Binary);
  // With no image bytes the binary frame holds only the id, and a closing message then removes the
  // subscriber.
  EXPECT_EQ(frames[1].Bytes, "job1");
  EXPECT_EQ(TJSON::parse(frames[2].Bytes), Closing("job1"));
  EXPECT_EQ(FManager->SubscriberCount(), 0u);
}
