#pragma once
// TCustomPaperSize: a paper size that a page names itself ("Custom.4x6in"). The installed
// printer kind makes one and lends it to the printable file, which lays its pages out on it.
// Plain data; any thread.
#include <cstdint>

class TCustomPaperSize {
 public:
  double Width = 0;
  double Height = 0;
  int32_t Units = 2;  // 0 millimetres, 1 centimetres, 2 inches
};
