// Whole-process benchmark steps for bench/scan/run.sh:
//   vlmr_scan_bench scan DEVICE DPI jpeg|png OUT   one colour scan through TScannerDevice
//   vlmr_scan_bench convert IN.pnm jpeg|png OUT     the same codec over a PNM file
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "devices/client_scan_job_parser.h"
#include "devices/scanned_image.h"
#include "devices/scanner_device.h"

namespace {

// Only the exact name "jpeg" selects JPEG; every other value, including "jpg" or "png", selects
// PNG.
int FormatOf(const std::string& name) { return name == "jpeg" ? ifJPG : ifPNG; }

// Creates or truncates the file at path and writes the bytes unchanged; binary mode keeps the
// image data free of newline translation.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// Any exception from the scanner or the converter ends the process with code 1 and its message on
// standard error; an unknown step or a wrong argument count gives 2.
int main(int argc, char** argv) {
  try {
    std::string step = argc > 1 ? argv[1] : "";
    if (step == "scan" && argc == 6) {
      // The settings are passed as a client job's JSON: the device name, the DPI from argv[3]
      // (atoi yields 0 for non-numeric text), colour mode and the output format.
      TClientScanJobParser settings(TJSON{{"scanner_name", argv[2]},
                                          {"resolution", std::atoi(argv[3])},
                                          {"pixel_mode", pmColor},
                                          {"output_image_format", FormatOf(argv[4])}});
      TScannerDevice device(settings);
      device.Scan();
      WriteFile(argv[5], device.ImageBytes);
      return 0;
    }
    if (step == "convert" && argc == 5) {
      std::ifstream in(argv[2], std::ios::binary);
      // Reads the whole PNM into memory; the extra parentheses keep this a variable definition
      // rather than a function declaration.
      std::vector<uint8_t> pnm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      WriteFile(argv[4], ConvertScannedImage(pnm, FormatOf(argv[3])));
      return 0;
    }
    std::cerr << "usage: vlmr_scan_bench scan DEVICE DPI jpeg|png OUT | convert IN.pnm jpeg|png OUT\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
