// The printer-information requests, through a real dispatcher over the recording connection,
// against the private cupsd (queues in tests/env/services/cupsd.sh).
#include "printing/info_printers_handler.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "dispatch/subscriber_manager.h"
#include "printing/cups_printer.h"
#include "printing/jobs/print_turn.h"
#include "printing/printing_handlers.h"
#include "tests/printing/cups_test_support.h"
#include "tests/printing/print_turn_support.h"
#include "tests/support/qt_test_loop.h"
#include "tests/support/test_doubles.h"

namespace {

const std::vector<std::string> kBuiltInPapers = {"Letter", "A4", "Legal"};
const std::vector<std::string> kPPDPapers = {"A4", "Letter", "Legal", "Postcard"};
const std::vector<std::string> kFixtureQueues = {"vlmr_ps", "vlmr_raw", "vlmr_slow", "vlmr_fail", "vlmr_stopped"};

class InfoPrintersHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearSubscriberFactories();
    RegisterPrintingHandlers();
    FServices->Printer = &FPrinter;
    FManager = TSubscriberManager::Create(FServices, FConnection);
  }
  void TearDown() override {
    FManager->ClearSubscribers();
    FConnection->OnText = nullptr;
    FConnection->OnBinary = nullptr;
    ClearSubscriberFactories();
  }
  // Sends one message and returns the frames it produced, once the print thread has done what
  // the message gave it.
  std::vector<TJSON> Ask(const std::string& type, const TJSON& data = TJSON::object(), const std::string& id = "1") {
    size_t before = FConnection->FrameCount();
    FManager->HandleTextMessage(ToWireText(TJSON{{"id", id}, {"type", type}, {"data", data.dump()}}));
    OnPrintThread([] {});
    std::vector<TJSON> frames = FConnection->TextFrames();
    return std::vector<TJSON>(frames.begin() + static_cast<long>(before), frames.end());
  }
  // A reply and the closing message: the reply's "result".
  TJSON Result(const std::string& type, const TJSON& data = TJSON::object()) {
    std::vector<TJSON> frames = Ask(type, data);
    EXPECT_EQ(frames.size(), 2u);
    if (frames.size() != 2) return nullptr;
    EXPECT_EQ(frames[0]["type"], "message") << frames[0].dump();
    EXPECT_EQ(frames[1].dump(), R"({"id":"1","type":"message","last":true})");
    return frames[0]["data"]["result"];
  }
  // An error reply and the closing message: the error's text.
  std::string Error(const std::string& type, const TJSON& data = TJSON::object()) {
    std::vector<TJSON> frames = Ask(type, data);
    EXPECT_EQ(frames.size(), 2u);
    if (frames.size() != 2) return "";
    EXPECT_EQ(frames[0]["type"], "error") << frames[0].dump();
    EXPECT_EQ(frames[1].dump(), R"({"id":"1","type":"message","last":true})");
    return frames[0]["data"].is_string() ? frames[0]["data"].get<std::string>() : frames[0].dump();
  }
  // The names of the fixture's queues among the described printers, in their order (other
  // tests may add queues of their own meanwhile).
  static std::vector<std::string> FixtureNames(const TJSON& descriptions) {
    std::vector<std::string> names;
    for (const auto& d : descriptions)
      if (std::count(kFixtureQueues.begin(), kFixtureQueues.end(), d["name"])) names.push_back(d["name"]);
    return names;
  }

  TCUPSPrinter FPrinter;
  std::shared_ptr<TAgentServices> FServices = std::make_shared<TAgentServices>();
  std::shared_ptr<TRecordingConnection> FConnection = std::make_shared<TRecordingConnection>();
  std::shared_ptr<TSubscriberManager> FManager;
};

class InfoPrintersCupsTest : public InfoPrintersHandlerTest {
 protected:
  void SetUp() override {
    VLMR_REQUIRE_CUPSD();
    InfoPrintersHandlerTest::SetUp();
  }
};

TEST_F(InfoPrintersCupsTest, ListsAndDescribesEveryPrinterWithTheDefaultFirst) {
  TJSON names = Result("printers_list");
  ASSERT_TRUE(names.is_array());
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "vlmr_ps");
  for (const std::string& queue : kFixtureQueues)
    EXPECT_EQ(std::count(names.begin(), names.end(), queue), 1) << queue;

  TJSON all = Result("printers_complete_list");
  ASSERT_TRUE(all.is_array());
  std::vector<std::string> described = FixtureNames(all);
  EXPECT_EQ(described.size(), kFixtureQueues.size());
  EXPECT_EQ(all[0]["name"], "vlmr_ps");
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const TJSON& d) { return d["default"] == true; }), 1);
  EXPECT_EQ(all[0]["default"], true);
  // The request leaves the last printer selected.
  EXPECT_EQ(OnPrintThread([&] { return FPrinter.PrinterName(); }), all.back()["name"]);

  // Every detail level, and a name of another type, give the same answer.
  for (const TJSON& data : {TJSON{{"detail_level", 1}}, TJSON{{"detail_level", 5}}, TJSON{{"detail_level", -3}},
                            TJSON{{"detail_level", "1"}}, TJSON{{"printer_name", 7}}}) {
    SCOPED_TRACE(data.dump());
    EXPECT_EQ(FixtureNames(Result("printers_complete_list", data)), described);
  }
}

TEST_F(InfoPrintersCupsTest, DescribesTheNamedPrinter) {
  const std::string port = "capture:" + CaptureDir();
  struct {
    const char* Name;
    TJSON Expected;
  } cases[] = {
      {"vlmr_ps",
       {{"name", "vlmr_ps"}, {"default", true}, {"XDPI", 300}, {"YDPI", 600}, {"isLocal", true},
        {"isNetwork", false}, {"connected", true}, {"BIDIEnabled", false},
        {"trays", {"Upper Tray", "Lower Tray", "Manual Feed"}}, {"papers", kPPDPapers}, {"isShared", false},
        {"port", port}}},
      {"vlmr_raw",
       {{"name", "vlmr_raw"}, {"default", false}, {"XDPI", 300}, {"YDPI", 300}, {"isLocal", true},
        {"isNetwork", false}, {"connected", true}, {"BIDIEnabled", false}, {"trays", TJSON::array()},
        {"papers", kBuiltInPapers}, {"isShared", false}, {"port", port}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Result("printers_complete_list", {{"printer_name", c.Name}}).dump(), c.Expected.dump());
    EXPECT_EQ(OnPrintThread([&] { return FPrinter.PrinterName(); }), c.Name);
  }
  TJSON stopped = Result("printers_complete_list", {{"printer_name", "vlmr_stopped"}});
  EXPECT_EQ(stopped["connected"], false);
  EXPECT_EQ(stopped["port"], port);
}

TEST_F(InfoPrintersCupsTest, AnUnknownNameIsAnError) {
  EXPECT_EQ(Error("printers_complete_list", {{"printer_name", "no_such_printer"}}), "Printer no_such_printer not found");
  EXPECT_EQ(Error("printers_complete_list", {{"printer_name", "VLMR_PS"}}), "Printer VLMR_PS not found");
  EXPECT_EQ(FManager->SubscriberCount(), 0u);
}

TEST_F(InfoPrintersCupsTest, AnOpenDocumentFailsTheDescriptionAtOnce) {
  OnPrintThread([&] {
    FPrinter.SetPrinter("vlmr_raw");
    FPrinter.SetRawMode(true);
    FPrinter.BeginDoc();
  });
  EXPECT_EQ(Error("printers_complete_list"), "Printer is printing");
  EXPECT_EQ(Error("printers_complete_list", {{"printer_name", "vlmr_raw"}}), "Printer is printing");
  EXPECT_EQ(Result("printers_list")[0], "vlmr_ps");  // reading the names changes nothing
  EXPECT_TRUE(OnPrintThread([&] { return FPrinter.Printing(); }));
  OnPrintThread([&] { FPrinter.Abort(); });
  EXPECT_EQ(Result("printers_complete_list", {{"printer_name", "vlmr_raw"}})["name"], "vlmr_raw");
}

// A queue deleted and added again under its name without a PPD describes the built-in papers,
// not those of the PPD it had.
TEST_F(InfoPrintersCupsTest, AQueueAddedAgainWithoutItsPPD) {
  TTestQueue queue("vlmr_info_readded", true);
  TJSON before = Result("printers_complete_list", {{"printer_name", queue.Name()}});
  EXPECT_EQ(before["papers"], kPPDPapers);
  queue.ReAdd(false);
  TJSON after = Result("printers_complete_list", {{"printer_name", queue.Name()}});
  EXPECT_EQ(after["papers"], kBuiltInPapers);
  EXPECT_EQ(after["trays"], TJSON::array());
  EXPECT_EQ(after["YDPI"], 300);
}

// A server without printers: empty lists, and every name unknown.
// A job that holds the printer past the wait: the description gives up with its own error
// (the printer has no document open, so it is not "Printer is printing"), and is not answered
// again when the turn comes.
TEST_F(InfoPrintersHandlerTest, ADescriptionWaitsForTheTurnWithinItsBound) {
  EnsureTestApplication();
  FServices->PrinterTurnWait = std::chrono::milliseconds(200);
  std::vector<TJSON> during;
  {
    TTurnHold hold;
    size_t before = FConnection->FrameCount();
    FManager->HandleTextMessage(R"({"id":"1","type":"printers_complete_list"})");
    EXPECT_EQ(FConnection->FrameCount(), before);
    EXPECT_TRUE(RunEventsUntil([&] { return FConnection->FrameCount() >= before + 2; }));
    std::vector<TJSON> frames = FConnection->TextFrames();
    during.assign(frames.begin() + static_cast<long>(before), frames.end());
  }
  OnPrintThread([] {});
  std::vector<TJSON> expected = {{{"id", "1"}, {"type", "error"}, {"data", kErrorPrinterBusy}},
                                 {{"id", "1"}, {"type", "message"}, {"last", true}}};
  EXPECT_EQ(during, expected);
  EXPECT_FALSE(PrintTurn().Held());
  EXPECT_EQ(FConnection->TextFrames().size(), 2u);
  EXPECT_EQ(FManager->SubscriberCount(), 0u);
}

TEST_F(InfoPrintersHandlerTest, AServerWithoutPrinters) {
  TEmptyCupsd server;
  // libcups keeps its server per thread: the print thread asks the empty one, for this test.
  OnPrintThread([&] { cupsSetServer(server.Socket().c_str()); });
  {
    TCUPSPrinter printer;
    FServices->Printer = &printer;
    EXPECT_EQ(Result("printers_list").dump(), "[]");
    EXPECT_EQ(Result("printers_complete_list").dump(), "[]");
    EXPECT_EQ(Result("printers_complete_list", {{"detail_level", 1}}).dump(), "[]");
    EXPECT_EQ(Error("printers_complete_list", {{"printer_name", "vlmr_ps"}}), "Printer vlmr_ps not found");
    FServices->Printer = nullptr;
  }
  OnPrintThread([] { cupsSetServer(nullptr); });
}

TEST_F(InfoPrintersHandlerTest, PrinterChangeRequestsStayOpenUntilClosed) {
  struct {
    const char* Type;
    const char* Answer;
  } cases[] = {{"on_printer_creation", "Not implemented"},
               {"on_printer_modification", "Not implemented for UNIX systems"},
               {"on_printer_deletion", "Not implemented for UNIX systems"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Type);
    std::vector<TJSON> frames = Ask(c.Type, TJSON::object(), "7");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].dump(), TJSON({{"id", "7"}, {"type", "message"}, {"data", {{"result", c.Answer}}}}).dump());
    for (const TJSON& ignored : {TJSON{{"close", false}}, TJSON{{"close", "yes"}}, TJSON{{"close", 1}}, TJSON::object()})
      EXPECT_TRUE(Ask(c.Type, ignored, "7").empty()) << ignored.dump();
    EXPECT_TRUE(Ask("ping", TJSON::object(), "7").empty());  // the id is taken, whatever the type
    EXPECT_EQ(FManager->SubscriberCount(), 1u);
    frames = Ask(c.Type, {{"close", true}}, "7");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].dump(), R"({"id":"7","type":"message","last":true})");
    EXPECT_EQ(FManager->SubscriberCount(), 0u);
  }
}

}  // namespace
