#pragma once
// TScannersWatcher: the scanner list of the "scanner_list" request. One object, made at
// start-up and handed to every connection's handlers; it keeps no state. Main thread only:
// each call initialises SANE and leaves it again.
#include <string>
#include <vector>

class TScannersWatcher {
 public:
  // Names of the local SANE devices in SANE's order; raises "Could not get scanners list.
  // SANE Status: ..." when SANE fails.
  std::vector<std::string> GetScannerNames();
};
