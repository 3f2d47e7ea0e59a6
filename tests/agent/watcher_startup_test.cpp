// The watchers at the agent's start: the whole start-up of the main form (settings, vault,
// server, watchers) in this process, with the event log in memory, against the private cupsd.
#include <gtest/gtest.h>

#include <QApplication>
#include <filesystem>

#include "agent/main_form.h"
#include "base/config_store.h"
#include "base/errors.h"
#include "base/event_log.h"
#include "devices/scanners_watcher.h"
#include "dispatch/misc_handler.h"
#include "printing/cups_printer.h"
#include "printing/default_printer_watcher.h"
#include "printing/print_jobs_watcher.h"
#include "printing/printers_watcher.h"
#include "printing/printing_handlers.h"
#include "tests/printing/cups_test_support.h"
#include "tests/support/test_doubles.h"
#include "tests/printing/print_turn_support.h"

namespace {

// Each test writes kFirstPort plus the next offset into its config, so the first test run listens
// on 26230, the second on 26231 and so on; no two tests of this process share a port.
constexpr int kFirstPort = 26230;
// A normal start leaves exactly this entry in the log, and the tests compare the whole log against
// it, so any other entry from the start-up fails them.
const char kWarningEntry[] = "[Warning] Default printer watcher is not running. Can't update default printer changes";

// What each handler of a printer-change request was handed.
struct TSeenWatchers {
  TPrintJobsWatcher* PrintJobs;
  TPrintersWatcher* Printers;
  TScannersWatcher* Scanners;
};
// Filled by the probe, one element per printer-creation request, and cleared in each SetUp, so its
// size is the number of such requests made in the current test.
std::vector<TSeenWatchers> gSeen;

// Registered in SetUp for the printer-creation request; it records the three watcher pointers its
// connection handed it and replies with an empty object.
class TWatcherProbe : public TSubscriber {
 public:
  using TSubscriber::TSubscriber;
  void CreateFromJSON(TJSON&) override {
    gSeen.push_back({PrintJobsWatcher(), PrintersWatcher(), ScannersWatcher()});
    TJSON reply = TJSON::object();
    SendJSON(reply, true);
  }
};

class WatcherStartupTest : public ::testing::Test {
 protected:
  // One vault for every test, made by the agent's own installation as an installer session.
  static void SetUpTestSuite() {
    // The vault folder must exist before WriteConfig, which reads its path; it is the only folder
    // kept for the whole suite, while the install's home is dropped at the end of this function.
    gVaultDir = new TScratchDir();
    TScratchDir home;
    TEnvScope user("USER", "tester"), homeVar("HOME", home.Path()), session("INSTALL_PKG_SESSION_ID", "startup-test");
    WriteConfig(home.Path(), 0);
    TPromptsScope prompts;
    // The install's return code is kept rather than asserted here, so each SetUp reports a failed
    // install in every test; it must be 0.
    gInstallCode = TMainForm(TCommandLine(std::vector<std::string>{"-c"})).FormCreate();
  }
  static void TearDownTestSuite() {
    delete gVaultDir;
    gVaultDir = nullptr;
  }
  static void WriteConfig(const std::string& home, int port) {
    std::filesystem::create_directories(home + "/.zentrovar/vlmr");
    // Every test's config points at the one shared vault file, and only the port attribute
    // differs.
    WriteWholeFile(home + "/.zentrovar/vlmr/vlmr.config",
                   "<?xml version=\"1.0\"?>\n<CONFIG VaultFileName=\"" + gVaultDir->File("vault.db") + "\" Port=\"" +
                       std::to_string(port) + "\" />\n");
  }

  void SetUp() override {
    VLMR_REQUIRE_CUPSD();
    ASSERT_EQ(gInstallCode, 0) << "the installation of the certificates failed";
    WriteConfig(FHome.Path(), kFirstPort + gPortOffset++);
    WriteWholeFile(FHome.File(".zentrovar/vlmr/allow_list"), "page.test\n");
    ClearSubscriberFactories();
    RegisterMiscHandler();
    RegisterPrintingHandlers();
    // Registered after the real handlers and before gSeen is cleared, so gSeen holds only this
    // test's requests.
    RegisterSubscriberClass<TWatcherProbe>(TMessageKind::mkOnPrinterCreation);
    gSeen.clear();
    // Set before the form is built: the first test expects the form's services to hold this same
    // printer.
    SetGlobalPrinter(std::make_unique<TCUPSPrinter>());
    FForm = std::make_unique<TMainForm>(TCommandLine());
    // Swapped in before FormCreate, so every start-up entry lands in FLog; the form's log owns the
    // sink from here on.
    FForm->logger = std::make_shared<TEventLog>(std::unique_ptr<TEventLogSink>(FLog));
  }
  void TearDown() override {
    // The handlers are cleared before the form goes, since FConnections keeps the connections
    // alive after it.
    for (auto& connection : FConnections) connection->OnText = nullptr, connection->OnBinary = nullptr;
    FForm.reset();
    // The global printer is dropped only after the form that uses it is gone.
    SetGlobalPrinter(nullptr);
    ClearSubscriberFactories();
  }

  std::vector<std::string> LogEntries() const {
    std::vector<std::string> texts;
    for (const auto& entry : FLog->Entries()) texts.push_back(entry.Text);
    return texts;
  }
  // A connection the form accepted.
  std::shared_ptr<TRecordingConnection> Connect() {
    auto connection = std::make_shared<TRecordingConnection>();
    EXPECT_TRUE(FForm->AcceptConnection("https://page.test", connection));
    FConnections.push_back(connection);
    return connection;
  }
  // The reply's data to one request on that connection.
  static TJSON Ask(TRecordingConnection& connection, const std::string& type) {
    // Ask counts the frames already recorded, sends the request, then waits for the print thread
    // to drain; it expects exactly two new frames and returns the "data" of the first. With 0
    // frames before, it expects 2 afterwards and reads frames[0]; if no frame came, it returns an
    // empty TJSON.
    size_t before = connection.FrameCount();
    connection.OnText(ToWireText(TJSON{{"id", "1"}, {"type", type}}));
    OnPrintThread([] {});  // printer requests are answered from the print thread
    std::vector<TJSON> frames = connection.TextFrames();
    EXPECT_EQ(frames.size(), before + 2);
    return frames.size() > before ? frames[before]["data"] : TJSON();
  }

  static TScratchDir* gVaultDir;
  static int gInstallCode;
  static int gPortOffset;
  TScratchDir FHome;
  TEnvScope FUser{"USER", "tester"};
  // Declared after FHome, whose path it reads; declaration order fixes the construction order.
  TEnvScope FHomeVar{"HOME", FHome.Path()};
  TPromptsScope FPrompts;
  TMemoryLogSink* FLog = new TMemoryLogSink();  // owned by the form's log
  std::unique_ptr<TMainForm> FForm;
  std::vector<std::shared_ptr<TRecordingConnection>> FConnections;
};
TScratchDir* WatcherStartupTest::gVaultDir = nullptr;
// Starts at -1, so a suite set-up that never sets it fails every SetUp.
int WatcherStartupTest::gInstallCode = -1;
int WatcherStartupTest::gPortOffset = 0;

TEST_F(WatcherStartupTest, ANormalStartLogsOnlyTheDefaultPrinterWarning) {
  // On a failed start, the message shows the first prompt the form raised, if there was one.
  ASSERT_EQ(FForm->FormCreate(), kRunEventLoop) << (FPrompts->Asked().empty() ? "" : FPrompts->Asked()[0].Text);
  EXPECT_EQ(LogEntries(), std::vector<std::string>{kWarningEntry});
  EXPECT_TRUE(FPrompts->Asked().empty());
  ASSERT_TRUE(FForm->PrintJobsWatcher && FForm->PrintersWatcher && FForm->DefaultPrinterWatcher && FForm->ScannersWatcher);
  EXPECT_FALSE(FForm->DefaultPrinterWatcher->OnDefaultPrinterChanged);
  EXPECT_EQ(FForm->Services->Printer, GlobalPrinter());

  // Every connection's handlers get the form's own watchers.
  auto first = Connect(), second = Connect();
  // Each connection's request reaches its own probe, giving two entries in gSeen.
  Ask(*first, "on_printer_creation");
  Ask(*second, "on_printer_creation");
  ASSERT_EQ(gSeen.size(), 2u);
  for (const TSeenWatchers& seen : gSeen) {
    EXPECT_EQ(seen.PrintJobs, FForm->PrintJobsWatcher.get());
    EXPECT_EQ(seen.Printers, FForm->PrintersWatcher.get());
    EXPECT_EQ(seen.Scanners, FForm->ScannersWatcher.get());
  }
  // The printer requests are answered from the global printer.
  TJSON names = Ask(*first, "printers_list")["result"];
  ASSERT_TRUE(names.is_array() && !names.empty()) << names.dump();
  EXPECT_EQ(names[0], "vlmr_ps");
  EXPECT_EQ(Ask(*second, "printers_complete_list")["result"][0]["name"], "vlmr_ps");
}

TEST_F(WatcherStartupTest, AFailingScannersWatcherIsLoggedAndTheStartGoesOn) {
  // The factory throws instead of building a watcher. The start must log the error first, leave
  // both pointers null, and still answer a scanner list, with an empty result, for each new
  // connection.
  FForm->MakeScannersWatcher = []() -> std::unique_ptr<TScannersWatcher> { throw EVelmoraError("no scanners here"); };
  ASSERT_EQ(FForm->FormCreate(), kRunEventLoop);
  EXPECT_EQ(LogEntries(), (std::vector<std::string>{"[Error] no scanners here", kWarningEntry}));
  EXPECT_EQ(FLog->Entries()[0].Type, TEventType::etError);
  EXPECT_EQ(FForm->ScannersWatcher, nullptr);
  EXPECT_EQ(FForm->Services->ScannersWatcher, nullptr);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Ask(*Connect(), "scanner_list").dump(), R"({"result":[]})");
}

TEST_F(WatcherStartupTest, ARefreshOfThePrinterListThatFailsIsLogged) {
  ASSERT_EQ(FForm->FormCreate(), kRunEventLoop);
  TPrinter& printer = *GlobalPrinter();
  // The printer is the print thread's: the document is opened there, and the refresh waits its turn.
  OnPrintThread([&] {
    printer.SetPrinter("vlmr_raw");
    printer.SetRawMode(true);
    printer.BeginDoc();
  });
  FForm->DefaultPrinterChanged("vlmr_ps");
  // An empty task on the print thread returns only after the queued refresh has run and logged its
  // failure.
  OnPrintThread([] {});
  EXPECT_EQ(LogEntries(), (std::vector<std::string>{
                              kWarningEntry, "[Warning] Could not refresh printers information. Reason: Printer is printing"}));
  // With the document aborted, the next refresh succeeds and adds no entry, so the log stays at
  // two.
  OnPrintThread([&] { printer.Abort(); });
  FForm->DefaultPrinterChanged("vlmr_ps");
  OnPrintThread([] {});
  EXPECT_EQ(LogEntries().size(), 2u);
  EXPECT_EQ(OnPrintThread([&] { return printer.PrinterName(); }), "vlmr_raw");  // the selection stays
}

}  // namespace

int main(int argc, char** argv) {
  // The last argument 0 keeps a platform already set in the environment; otherwise Qt runs without
  // a display. It must be set before the QApplication is built.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  // Stops Qt from quitting the application when the form's last window closes during a test.
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
