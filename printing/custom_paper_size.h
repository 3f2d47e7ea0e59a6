#pragma once
// TCustomPaperSize: a paper size that a page names itself, "Custom." width "x" height and an
// optional unit: Custom.4x6 and Custom.4x6in (inches), Custom.210x297mm, Custom.21x29.7cm.
// Numbers are decimal digits with an optional fraction after ".", whatever the system's number
// format; the match is case-sensitive and covers the whole text. The installed printer kind
// makes one and lends it to the printable file, which lays its pages out on it.
// Plain data; any thread.
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char* kErrorInvalidCustomPaper = "Invalid custom paper format";

enum TCustomPaperUnits : int32_t { cuMillimetres = 0, cuCentimetres = 1, cuInches = 2 };

// Whether the whole text is a custom paper name.
bool IsCustomPaperSize(std::string_view text);

class TCustomPaperSize {
 public:
  TCustomPaperSize() = default;
  // Parses a custom paper name; raises kErrorInvalidCustomPaper when the text is none.
  explicit TCustomPaperSize(std::string_view text);

  // Converts Width and Height into the unit (0, 1 or 2) and sets Units to it; any other
  // value changes nothing.
  void ConvertTo(int32_t units);

  double Width = 0;
  double Height = 0;
  int32_t Units = cuInches;  // 0 millimetres, 1 centimetres, 2 inches
};
