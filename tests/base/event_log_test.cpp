/*
 * Checks that the event log opens its sink only on the first entry, prefixes each entry with its
 * type, and stores page text literally.
 */
#include "base/event_log.h"

#include <gtest/gtest.h>

TEST(EventLog, EntriesAreTypedAndOpenLazily) {
  auto sink = std::make_unique<TMemoryLogSink>();
  TMemoryLogSink* mem = sink.get();
  TEventLog log(std::move(sink));
  // Before any entry, the log is inactive and the sink has never been opened.
  EXPECT_FALSE(log.Active());
  EXPECT_EQ(mem->OpenCount, 0);
  log.Error("100% %s %n done");  // page text is never a format
  log.Info("started");
  EXPECT_TRUE(log.Active());
  EXPECT_EQ(mem->OpenCount, 1);
  auto entries = mem->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Text, "[Error] 100% %s %n done");
  EXPECT_EQ(entries[0].Type, TEventType::etError);
  EXPECT_EQ(entries[1].Text, "[Info] started");
}
