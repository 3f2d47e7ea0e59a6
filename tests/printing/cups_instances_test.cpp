// A queue with instances is one printer. Its own program: libcups reads HOME (for lpoptions)
// once per process, so it is set before the first call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "printing/cups_printer.h"
#include "tests/printing/cups_test_support.h"
#include "tests/support/test_doubles.h"

TEST(CupsInstancesTest, QueueWithInstancesIsListedOnceAndTheDefaultStaysFirst) {
  VLMR_REQUIRE_CUPSD();
  TScratchDir home;
  ASSERT_EQ(::mkdir(home.File(".cups").c_str(), 0700), 0);
  WriteWholeFile(home.File(".cups/lpoptions"),
                 "Dest vlmr_raw/two copies=2\nDest vlmr_raw/three copies=3\nDefault vlmr_slow/quick\n");
  TEnvScope homeVar("HOME", home.Path());
  TCUPSPrinter p;
  const auto& list = p.Printers();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0], "vlmr_slow");
  for (const char* name : {"vlmr_ps", "vlmr_raw", "vlmr_slow", "vlmr_fail", "vlmr_stopped"})
    EXPECT_EQ(std::count(list.begin(), list.end(), name), 1) << name;
  // Other tests add queues of their own meanwhile, so the list is not counted; no instance
  // may appear in it as a printer of its own.
  for (const std::string& name : list) EXPECT_EQ(name.find('/'), std::string::npos) << name;
}
