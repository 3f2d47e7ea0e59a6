/*
 * Lists the local SANE devices by name: a session is opened for the call, the device list is asked
 * for and copied as strings, and any failing status raises the list error.
 */
#include "devices/scanners_watcher.h"

#include "base/errors.h"
#include "devices/sane_deleters.h"

namespace {
constexpr const char* kErrorScannersList = "Could not get scanners list. SANE Status: ";
}

std::vector<std::string> TScannersWatcher::GetScannerNames() {
  TSaneSession session;
  SANE_Status status = session.Init();
  if (status != SANE_STATUS_GOOD) throw EVelmoraError(kErrorScannersList + std::string(sane_strstatus(status)));
  const SANE_Device** devices = nullptr;
  // SANE_TRUE limits the list to local devices, leaving out network ones.
  status = sane_get_devices(&devices, SANE_TRUE);
  if (status != SANE_STATUS_GOOD) throw EVelmoraError(kErrorScannersList + std::string(sane_strstatus(status)));
  std::vector<std::string> names;
  // The list ends at a null entry; a null list gives no names, and an unnamed device gives an
  // empty string.
  for (const SANE_Device** device = devices; device && *device; ++device)
    names.emplace_back((*device)->name ? (*device)->name : "");
  return names;  // the session's sane_exit frees the device list
}
