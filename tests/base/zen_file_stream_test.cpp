/*
 * Tests TZenFileStream, a read-only window onto another stream given by a start and an end offset.
 * Size is end minus start, or the whole inner size when both are zero, and SetPosition moves the
 * inner stream to start plus the position. Reads are not clipped at the window's end. Seek returns
 * the inner position for soEnd and soBeginning but the window position for soCurrent. Windows nest
 * by adding their starts.
 */
#include "base/zen_file_stream.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

std::vector<uint8_t> Bytes100() {
  std::vector<uint8_t> b(100);
  std::iota(b.begin(), b.end(), 0);
  return b;
}

TEST(ZenFileStream, WindowSizePositionAndUnboundedRead) {
  TMemoryStream inner(Bytes100());
  TZenFileStream window(inner, 4, 90);
  // 90 - 4 = 86.
  EXPECT_EQ(window.Size(), 86);
  window.SetPosition(0);
  // Window position 0 maps to inner position 4.
  EXPECT_EQ(inner.Position(), 4);
  std::vector<uint8_t> buf(100);
  // Reads are not bounded by the window's end: callers bound their own.
  ASSERT_EQ(window.Read(buf.data(), 100), 96);
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(buf[95], 99);
}

TEST(ZenFileStream, SeekResultsByOrigin) {
  TMemoryStream inner(Bytes100());
  TZenFileStream window(inner, 4, 90);
  // The window ends at 90, and 90 - 8 = 82.
  EXPECT_EQ(window.Seek(-8, TSeekOrigin::soEnd), 82);  // the inner position
  EXPECT_EQ(inner.Position(), 82);
  window.SetPosition(0);
  EXPECT_EQ(window.Seek(10, TSeekOrigin::soCurrent), 10);  // the window position
  EXPECT_EQ(inner.Position(), 14);
  // The window starts at 4, and 4 + 3 = 7.
  EXPECT_EQ(window.Seek(3, TSeekOrigin::soBeginning), 7);  // the inner position
}

TEST(ZenFileStream, WholeStreamWindowPassesThrough) {
  TMemoryStream inner(Bytes100());
  TZenFileStream window(inner, 0, 0);
  EXPECT_EQ(window.Size(), 100);
  // A 0,0 window measures from the inner end: 100 - 10 = 90.
  EXPECT_EQ(window.Seek(-10, TSeekOrigin::soEnd), 90);
  EXPECT_EQ(inner.Position(), 90);
}

TEST(ZenFileStream, EmptyWindowStillReadsOn) {
  TMemoryStream inner(Bytes100());
  TZenFileStream window(inner, 5, 5);
  EXPECT_EQ(window.Size(), 0);
  window.SetPosition(0);
  uint8_t b = 0;
  // Reading still starts at inner byte 5.
  ASSERT_EQ(window.Read(&b, 1), 1);
  EXPECT_EQ(b, 5);
}

TEST(ZenFileStream, FreshWindowReportsInnerPositionLessOffset) {
  TMemoryStream inner(Bytes100());
  inner.SetPosition(50);
  TZenFileStream window(inner, 4, 90);
  // Inner position 50 minus start 4 gives 46.
  EXPECT_EQ(window.Position(), 46);
}

TEST(ZenFileStream, NestedWindowsCompose) {
  TMemoryStream inner(Bytes100());
  TZenFileStream a(inner, 10, 80);
  TZenFileStream b(a, 5, 30);
  // 30 - 5 = 25.
  EXPECT_EQ(b.Size(), 25);
  b.SetPosition(2);
  // b's start 5 plus a's start 10 gives 15, and window position 2 lands at 17.
  EXPECT_EQ(inner.Position(), 17);
  uint8_t x = 0;
  b.Read(&x, 1);
  EXPECT_EQ(x, 17);
  EXPECT_EQ(b.Position(), 3);
}

TEST(ZenFileStream, WriteIsRefused) {
  TMemoryStream inner(Bytes100());
  TZenFileStream window(inner, 0, 0);
  uint8_t b = 1;
  EXPECT_ANY_THROW(window.Write(&b, 1));
}

}  // namespace
