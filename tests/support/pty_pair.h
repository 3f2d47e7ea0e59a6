#pragma once
// TPtyPair: a pseudo-terminal pair made by the test itself. The device end is what a page
// names (its path, or a link to it); the driver end is the test's, standing in for the device
// on the other side of the line. Both raw: bytes pass unchanged. The pair does not hold the
// device end open, so the driver end sees a hang-up whenever nothing else has it open.
#include <string>

#include "base/descriptor.h"

class TPtyPair {
 public:
  TPtyPair();
  ~TPtyPair();
  TPtyPair(const TPtyPair&) = delete;
  TPtyPair& operator=(const TPtyPair&) = delete;

  const std::string& DevicePath() const { return FDevicePath; }
  // Bytes the device end will read.
  void Write(const std::string& bytes);
  // Everything the device end has written so far (also kept in Received).
  std::string ReadAvailable();
  // Whether something holds the device end open.
  bool DeviceOpen() const;
  // Closes the driver end: the device end sees a hang-up.
  void CloseDriver();

  std::string Received;

 private:
  TUniqueFd FDriver;
  std::string FDevicePath;
};
