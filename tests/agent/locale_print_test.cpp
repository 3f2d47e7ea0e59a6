// The real vlmr4 started in a decimal-comma locale prints an image at the size its name gives:
// the GUI takes the desk's locale, and a number read by the C library then took "2.5" for 2.
// The job goes to the private cupsd's capture queue; ghostscript measures what was drawn.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/printing/drawn_fixtures.h"
#include "tests/printing/payload_test_support.h"
#include "tests/support/agent_attacks.h"
#include "tests/support/agent_process.h"
#include "tests/support/test_doubles.h"
#include "tests/support/wait_until.h"

// Declared so that posix_spawnp below hands the child this test process's own environment,
// including the PATH that finds gs.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// What the program writes to its standard error (ghostscript's bbox device writes there).
std::string StandardError(const std::vector<std::string>& args, const std::string& into) {
  // Only standard error is kept: fd 2 goes to a fresh or truncated file at into, and fd 1 is
  // discarded into /dev/null.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, into.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0], so args must hold at least the program name.
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn gives an empty string, so the bounding-box regex below fails and shows nothing.
  if (spawned != 0) return "";
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The file is read only after waitpid, so it holds all of the child's output; the exit status is
  // ignored.
  return ReadWholeFile(into);
}

TEST(AgentLocale, ImageNamesPrintAtTheirSizeUnderADecimalComma) {
  const char* capture = std::getenv("VLMR_CUPS_CAPTURE_DIR");
  ASSERT_TRUE(capture && *capture) << "run under tests/env/with-services";
  TAgentVault vault(VLMR4_PATH);
  ASSERT_TRUE(vault.Ok()) << "the installation of the certificates failed";
  std::unique_ptr<TAttackedAgent> agent;
  try {
    // LC_ALL overrides every category, LC_NUMERIC among them, so the agent parses numbers with a
    // decimal comma; a throwing constructor becomes a test failure carrying its message.
    agent = std::make_unique<TAttackedAgent>(VLMR4_PATH, vault, FreePort(), 1024, nullptr,
                                             std::vector<std::string>{"LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8"});
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  TScratchDir dir;
  MakeImage(dir.File("photo.jpg"), {300, 300, 300, 0xFF0000, 0xFF0000});
  // The size is read from the name; a parse that stops at the dot would take 2.5 as 2 and 3.5 as
  // 3.
  const std::string name = "photo_PW=2.5_PH=3.5.jpg";
  std::string zip = MakeZip({{"metadata.json", R"([{"file_name":")" + name + R"(","copies":1,"file_type":0}])"},
                             {name, ReadWholeFile(dir.File("photo.jpg"))}});
  std::string message = JobMessage(SinglePayload(zip, R"({"type":1,"name":"vlmr_raw"})"), "decimal1");

  TRawWsClient page;
  std::string error;
  ASSERT_TRUE(OpenPage(page, agent->Target.Port, agent->Target.AllowedOrigin, &error)) << error;
  ASSERT_TRUE(page.SendFrame(TRawWsClient::opBinary, message.data(), message.size()));
  page.SetTimeout(60000);
  std::string replies, jobId;
  TRawWsClient::TFrame frame;
  while (page.ReadMessage(frame)) {
    replies += frame.Payload + "\n";
    std::smatch found;
    // Only the first reply with a numeric "id" sets the job id; later ones cannot replace it.
    if (jobId.empty() && std::regex_search(frame.Payload, found, std::regex(R"("id":(\d+))"))) jobId = found[1];
    // The loop ends at the closing reply, or when a read fails, for instance after the 60-second
    // timeout.
    if (frame.Payload.find(R"("last":true)") != std::string::npos) break;
  }
  ASSERT_FALSE(jobId.empty()) << replies;
  EXPECT_EQ(replies.find(R"("type":"error")"), std::string::npos) << replies;
  // For example, job 17 gives <capture>/vlmr_raw-17.data.
  const std::string data = std::string(capture) + "/vlmr_raw-" + jobId + ".data";
  // The queue may write the file after the closing reply, so the test polls for up to 30 seconds.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(data); }, 30s)) << data;

  // The drawn box in points: 2.5 x 3.5 inches, not 2 x 3.
  std::string bbox = StandardError({"gs", "-q", "-dSAFER", "-dNOPAUSE", "-dBATCH", "-sDEVICE=bbox", data},
                                   dir.File("bbox.txt"));
  std::smatch box;
  ASSERT_TRUE(std::regex_search(bbox, box, std::regex(R"(%%HiResBoundingBox: ([\d.]+) ([\d.]+) ([\d.]+) ([\d.]+))")))
      << bbox;
  // The width is urx minus llx in points: 2.5 × 72 = 180 with 1.5 of slack, while a truncated 2
  // would give 144; the height expects 252 rather than 216.
  EXPECT_NEAR(std::stod(box[3]) - std::stod(box[1]), 2.5 * 72, 1.5) << bbox;
  EXPECT_NEAR(std::stod(box[4]) - std::stod(box[2]), 3.5 * 72, 1.5) << bbox;
}

}  // namespace
