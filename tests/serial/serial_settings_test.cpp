/*
 * Tests TSerialSettings::FromJSON, which reads six JSON keys into settings fields, and ApplyTo,
 * which writes those fields onto a port. Missing keys and keys of the wrong type give "" for the
 * port, 0 for the baud rate and -1 for the other numbers.
 */
#include "serial/serial_settings.h"

#include <gtest/gtest.h>

#include "tests/support/fake_serial_port.h"

namespace {

// Expected fields are in the order Port, BaudRate, DataBits, FlowControl, Parity, StopBits.
struct TCase {
  const char* Data;
  TSerialSettings Expected;
};

TEST(SerialSettings, KeysTypesAndNumbers) {
  // In the fourth case 0.5 rounds to 0, 2.5 to 2, 1.5 to 2 and -0.4 to 0; in the fifth, 2^32 and
  // -2^31-1 fall back to their defaults, while -7 is in range and kept.
  const TCase cases[] = {
      {R"({})", {"", 0, -1, -1, -1, -1}},
      {R"({"port": "/dev/ttyS0", "baud_rate": 9600, "data_bits": 0, "flow_control": 2, "parity": 4, "stop_bits": 1})",
       {"/dev/ttyS0", 9600, 0, 2, 4, 1}},
      // Another JSON type counts as missing.
      {R"({"port": 5, "baud_rate": "9600", "data_bits": true, "flow_control": null, "parity": [1], "stop_bits": {}})",
       {"", 0, -1, -1, -1, -1}},
      // Fractions are rounded, halves to even; numbers out of the 32-bit range are missing.
      {R"({"baud_rate": 9600.4, "data_bits": 0.5, "flow_control": 2.5, "parity": -0.4, "stop_bits": 1.5})",
       {"", 9600, 0, 2, 0, 2}},
      {R"({"baud_rate": 4294967296, "data_bits": -2147483649, "flow_control": 1e300, "parity": -7})",
       {"", 0, -1, -1, -7, -1}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Data);
    TSerialSettings s = TSerialSettings::FromJSON(TJSON::parse(c.Data));
    EXPECT_EQ(s.Port, c.Expected.Port);
    EXPECT_EQ(s.BaudRate, c.Expected.BaudRate);
    EXPECT_EQ(s.DataBits, c.Expected.DataBits);
    EXPECT_EQ(s.FlowControl, c.Expected.FlowControl);
    EXPECT_EQ(s.Parity, c.Expected.Parity);
    EXPECT_EQ(s.StopBits, c.Expected.StopBits);
  }
}

// Each number is taken as the position in its setting's enum: data_bits 3 gives db5bits, parity 3
// gives pMark and stop_bits 1 gives sbOneAndHalf.
TEST(SerialSettings, TheNumbersAreTheOrdinalsOfThePortSettings) {
  TSerialSettings s = TSerialSettings::FromJSON(
      TJSON::parse(R"({"port": "p", "baud_rate": 31250, "data_bits": 3, "flow_control": 3, "parity": 3, "stop_bits": 1})"));
  auto line = std::make_shared<TFakeSerialLine>();
  TFakeSerialPort port(line);
  s.ApplyTo(port);
  EXPECT_EQ(port.Device, "p");
  EXPECT_EQ(port.BaudRate, 31250);
  EXPECT_EQ(port.DataBits, db5bits);
  EXPECT_EQ(port.Parity, pMark);
  EXPECT_EQ(port.StopBits, sbOneAndHalf);
  // 3 is no flow-control kind: kept as the number, switching neither kind on.
  EXPECT_EQ(static_cast<int32_t>(port.FlowControl), 3);
}

}  // namespace
