#include "tests/devices/sane_test_backend.h"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>

#include "tests/support/test_doubles.h"

namespace {

TScratchDir& Dir() {
  static TScratchDir* dir = [] {
    auto* made = new TScratchDir();  // lives to the end of the process, like SANE's choice
    WriteWholeFile(made->File("dll.conf"), "test\n");
    ::setenv("SANE_CONFIG_DIR", made->Path().c_str(), 1);
    // The backend's reader thread can be cancelled (by sane_cancel after the end of the
    // image) before it frees its buffer, a leak of the backend that LeakSanitizer reports.
    // The suppression below names the backend's file, which LeakSanitizer can only see while
    // it is loaded: one reference of our own keeps it so (SANE unloads it at sane_exit).
    for (const char* folder : {SANE_BACKEND_DIR, "/usr/lib/sane", "/usr/lib64/sane"})
      if (::dlopen((std::string(folder) + "/libsane-test.so.1").c_str(), RTLD_NOW | RTLD_NODELETE)) break;
    std::atexit([] { delete dir; });
    return made;
  }();
  return *dir;
}

}  // namespace

// Read by LeakSanitizer in the sanitizer builds; unused otherwise.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsane-test.so\n"; }

std::string TSaneTestBackend::Folder() { return Dir().Path(); }

void TSaneTestBackend::Configure(const TSettings& overrides) {
  TSettings settings = {
      {"number_of_devices", "1"},      {"mode", "Gray"},           {"depth", "8"},
      {"hand-scanner", "false"},       {"three-pass", "false"},    {"three-pass-order", "RGB"},
      {"resolution", "50.0"},          {"test-picture", "\"Color pattern\""},
      {"invert-endianess", "false"},   {"read-limit", "false"},    {"read-delay", "false"},
      {"read-status-code", "\"Default\""}, {"fuzzy-parameters", "false"}, {"ppl-loss", "0"},
      {"non-blocking", "false"},       {"select-fd", "false"},     {"enable-test-options", "false"},
      {"tl_x", "0.0"}, {"tl_y", "0.0"}, {"br_x", "80.0"}, {"br_y", "100.0"},
  };
  for (const auto& [key, value] : overrides) settings[key] = value;
  std::string text;
  for (const auto& [key, value] : settings) text += key + " " + value + "\n";
  WriteWholeFile(Dir().File("test.conf"), text);
  WriteWholeFile(Dir().File("dll.conf"), "test\n");
}

void TSaneTestBackend::NoBackends() { WriteWholeFile(Dir().File("dll.conf"), ""); }
