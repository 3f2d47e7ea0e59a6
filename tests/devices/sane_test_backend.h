#pragma once
// SANE's "test" backend for the tests of one process: a private configuration folder with a
// dll.conf naming only "test" and a test.conf rewritten per case. SANE reads SANE_CONFIG_DIR
// once per process, so the folder is made (and the variable set) on first use, before any
// sane_init; the backend rereads test.conf at every sane_init.
#include <map>
#include <string>

class TSaneTestBackend {
 public:
  // Settings of test.conf over the defaults below (one device, grey 8 bits, colour pattern,
  // the backend's 80 x 100 mm area); values are written as given (quote strings).
  using TSettings = std::map<std::string, std::string>;
  // Also names the test backend in dll.conf again.
  static void Configure(const TSettings& overrides = {});
  // No backend at all: no scanner on the machine. (The test backend itself crashes in
  // sane_get_devices when told to offer no device, so that case is made this way.)
  static void NoBackends();
  static std::string Folder();
};
