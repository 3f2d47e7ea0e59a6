/*
 * Checks TQtSerialPort against pseudo-terminal pairs from TPtyPair and against paths that are not
 * terminals. Open must refuse non-terminals with ESerialNotAPort and a missing device with a plain
 * ESerialError, and it must never take a controlling terminal. Line settings are read back through
 * termios2, so non-standard rates and the flag bits are seen as the kernel holds them. Further
 * tests cover raw data both ways through a link, closing on hang-up, reopening, errors from modem
 * lines, and the bound on pending writes.
 */
#include "serial/qt_serial_port.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/descriptor.h"
#include "tests/support/pty_pair.h"
#include "tests/support/qt_test_loop.h"
#include "tests/support/test_doubles.h"

// Declared by hand because no libc ioctl header is included next to the asm headers that give
// termios2 and TCGETS2.
extern "C" int ioctl(int fd, unsigned long request, ...);

namespace {

// The device end's line settings, read through the driver end (a pty pair shares them).
struct termios2 LineOf(const std::string& devicePath) {
  // Zeroed, so a failed ioctl yields zeros that the callers' comparisons reject.
  struct termios2 settings {};
  TUniqueFd fd(::open(devicePath.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_TRUE(fd);
  // TCGETS2 returns the speed as a plain integer in c_ospeed, which also holds non-standard rates.
  EXPECT_EQ(ioctl(fd.Get(), TCGETS2, &settings), 0);
  return settings;
}

class QtSerialPort : public ::testing::Test {
 protected:
  void SetUp() override { EnsureTestApplication(); }
  TScratchDir FDir;
  TPtyPair FPty;
};

TEST_F(QtSerialPort, OnlyTerminalsAreOpened) {
  WriteWholeFile(FDir.File("file"), "secret");
  ASSERT_EQ(::mkfifo(FDir.File("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(FDir.File("folder"));
  std::filesystem::create_symlink(FDir.File("file"), FDir.File("ttyLinkToFile"));
  // A pty master opened directly and reached below through /proc/self/fd; masterFd closes it at
  // the end.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  TUniqueFd masterFd(master);
  // Only a missing device may still come; the others can never be serial ports.
  struct TCase {
    std::string Path;
    bool NeverAPort;
  } cases[] = {
      {FDir.File("missing"), false},          {FDir.File("file"), true},
      {FDir.File("fifo"), true},              {FDir.File("folder"), true},
      {FDir.File("ttyLinkToFile"), true},     {"/dev/null", true},
      {"/dev/zero", true},                    {"/dev/tty", true},
      {"/dev/ptmx", true},                    {"/proc/self/fd/" + std::to_string(master), true},
  };
  // Every path must make Open throw, and which exception it throws must match NeverAPort.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    TQtSerialPort port;
    port.Device = c.Path;
    try {
      port.Open();
      ADD_FAILURE() << "opened";
    } catch (const ESerialNotAPort&) {
      EXPECT_TRUE(c.NeverAPort);
    } catch (const ESerialError&) {
      EXPECT_FALSE(c.NeverAPort);
    }
    EXPECT_FALSE(port.Active());
    EXPECT_THROW(port.WriteText("x"), ESerialError);
  }
  // Unchanged content shows that the refused open neither truncated nor wrote the file.
  EXPECT_EQ(ReadWholeFile(FDir.File("file")), "secret");

  TQtSerialPort relative;
  relative.Device = "ttyVLMRnone";
  // A bare name resolves under /dev; DevicePath only builds the path and opens nothing.
  EXPECT_EQ(relative.DevicePath(), "/dev/ttyVLMRnone");
}

TEST_F(QtSerialPort, TheDeviceNeverBecomesTheControllingTerminal) {
  // A session leader without a terminal takes the first terminal it opens without O_NOCTTY;
  // the child checks that the port's open does not, and that a plain open would.
  std::string device = FPty.DevicePath();
  // Forked so that setsid affects only the child. Each nonzero exit code names the step that
  // failed, and _exit skips the copied test runner's exit handlers.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setsid();
    int result = 0;
    {
      TQtSerialPort port;
      port.Device = device;
      try {
        port.Open();
      } catch (...) {
        result = 2;
      }
      // /dev/tty opens only when a controlling terminal exists, so it must fail after the port's
      // open.
      if (result == 0 && ::open("/dev/tty", O_RDWR | O_CLOEXEC) >= 0) result = 3;
      // A session leader's plain open without O_NOCTTY takes the pty as its controlling terminal,
      // so /dev/tty must open afterwards.
      int plain = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
      if (result == 0 && (plain < 0 || ::open("/dev/tty", O_RDWR | O_CLOEXEC) < 0)) result = 4;
      // Now it is the controlling terminal, which is no serial port.
      port.Close();
      TQtSerialPort again;
      again.Device = device;
      if (result == 0) {
        try {
          // The device is now the controlling terminal, so only ESerialNotAPort keeps the result
          // at 0; 5 means it opened, 6 means another error.
          again.Open();
          result = 5;
        } catch (const ESerialNotAPort&) {
        } catch (...) {
          result = 6;
        }
      }
    }
    ::_exit(result);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Passes only on a normal exit with status 0.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(QtSerialPort, SettingsReachTheLine) {
  struct TCase {
    int32_t Baud;
    TStopBits Stop;
    TFlowControl Flow;
    bool TwoStopBits, Hardware, Software;
  };
  // One and a half stop bits is expected as CSTOPB; flow control value 3, outside the named ones,
  // sets neither flow flag.
  const TCase cases[] = {
      {9600, sbOne, fcNone, false, false, false},
      {31250, sbTwo, fcHardware, true, true, false},  // not a standard rate: handed over as it is
      {115200, sbOneAndHalf, fcXonXoff, true, false, true},
      {57600, sbOne, static_cast<TFlowControl>(3), false, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Baud);
    TQtSerialPort port;
    port.Device = FPty.DevicePath();
    port.BaudRate = c.Baud;
    port.StopBits = c.Stop;
    port.FlowControl = c.Flow;
    ASSERT_NO_THROW(port.Open());
    struct termios2 line = LineOf(FPty.DevicePath());
    EXPECT_EQ(line.c_ospeed, static_cast<speed_t>(c.Baud));
    EXPECT_EQ((line.c_cflag & CSTOPB) != 0, c.TwoStopBits);
    EXPECT_EQ((line.c_cflag & CRTSCTS) != 0, c.Hardware);
    // Software flow counts only when IXON and IXOFF are both set.
    EXPECT_EQ((line.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF), c.Software);
  }
  TQtSerialPort refused;
  refused.Device = FPty.DevicePath();
  refused.BaudRate = -9600;
  // A negative rate is refused at Open.
  EXPECT_THROW(refused.Open(), ESerialError);
}

TEST_F(QtSerialPort, DataBothWaysThroughALinkAndAHangUpClosesThePort) {
  std::filesystem::create_symlink(FPty.DevicePath(), FDir.File("ttyVLMR0"));
  TQtSerialPort port;
  port.Device = FDir.File("ttyVLMR0");
  std::string received;
  // OnRxData is called on the event loop when data arrives, and ReadAll takes it.
  port.OnRxData = [&] { received += port.ReadAll(); };
  ASSERT_NO_THROW(port.Open());
  EXPECT_TRUE(port.Active());
  EXPECT_TRUE(FPty.DeviceOpen());

  // Seven bytes: four ASCII plus a three-byte UTF-8 sequence, which must arrive with no line
  // translation.
  FPty.Write("ab\r\n\xE2\x82\xAC");
  ASSERT_TRUE(RunEventsUntil([&] { return received.size() >= 7; }));
  EXPECT_EQ(received, "ab\r\n\xE2\x82\xAC");
  // The explicit length keeps the embedded NUL and the 0xFF byte.
  port.WriteText(std::string("x\0y\xFF", 4));
  ASSERT_TRUE(RunEventsUntil([&] { return FPty.ReadAvailable().size() >= 4; }));
  EXPECT_EQ(FPty.Received, std::string("x\0y\xFF", 4));

  // The line is gone: the port closes itself instead of waking the event loop forever.
  FPty.CloseDriver();
  // A hang-up makes the port inactive by itself; after that writes throw and ReadAll returns
  // nothing.
  ASSERT_TRUE(RunEventsUntil([&] { return !port.Active(); }));
  EXPECT_THROW(port.WriteText("late"), ESerialError);
  EXPECT_EQ(port.ReadAll(), "");
}

TEST_F(QtSerialPort, ClosingLetsTheDeviceGoAndItOpensAgain) {
  TQtSerialPort port;
  port.Device = FPty.DevicePath();
  port.Open();
  port.Close();
  EXPECT_FALSE(port.Active());
  // Close releases the device, and the same object can open it again.
  EXPECT_FALSE(FPty.DeviceOpen());
  port.Open();
  EXPECT_TRUE(FPty.DeviceOpen());
}

TEST_F(QtSerialPort, ModemLinesOfAPtyAndOfAClosedPortRaise) {
  TQtSerialPort port;
  port.Device = FPty.DevicePath();
  // A closed port throws on modem-line calls, and an open pty throws too, while the port stays
  // active.
  EXPECT_THROW(port.SetRTS(true), ESerialError);
  EXPECT_THROW(port.CTS(), ESerialError);
  port.Open();
  // A pseudo-terminal has no modem lines.
  EXPECT_THROW(port.SetRTS(true), ESerialError);
  EXPECT_THROW(port.SetDTR(false), ESerialError);
  EXPECT_THROW(port.CTS(), ESerialError);
  EXPECT_THROW(port.DSR(), ESerialError);
  EXPECT_TRUE(port.Active());
}

TEST_F(QtSerialPort, WritesBeyondWhatWaitsForTheDeviceAreRefused) {
  TQtSerialPort port;
  port.Device = FPty.DevicePath();
  port.Open();
  // One byte over kSerialMaxPendingWrite is refused whole; the port stays open and a small write
  // still goes through.
  EXPECT_THROW(port.WriteText(std::string(kSerialMaxPendingWrite + 1, 'x')), ESerialError);
  EXPECT_TRUE(port.Active());
  EXPECT_NO_THROW(port.WriteText("fits"));
}

}  // namespace
