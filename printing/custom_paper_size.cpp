#include "printing/custom_paper_size.h"

#include <charconv>

#include "base/errors.h"

namespace {

constexpr std::string_view kPrefix = "Custom.";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits, then optionally "." and digits; the length taken, 0 when the text starts otherwise.
size_t NumberLength(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsDigit(text[i])) ++i;
  if (i == 0) return 0;
  if (i < text.size() && text[i] == '.') {
    size_t fraction = i + 1;
    while (fraction < text.size() && IsDigit(text[fraction])) ++fraction;
    if (fraction == i + 1) return 0;  // a point must have digits after it
    i = fraction;
  }
  return i;
}

struct TParsed {
  std::string_view Width, Height;
  int32_t Units = cuInches;
};

bool Parse(std::string_view text, TParsed& parsed) {
  if (text.substr(0, kPrefix.size()) != kPrefix) return false;
  text.remove_prefix(kPrefix.size());
  size_t width = NumberLength(text);
  if (width == 0 || width >= text.size() || text[width] != 'x') return false;
  parsed.Width = text.substr(0, width);
  text.remove_prefix(width + 1);
  size_t height = NumberLength(text);
  if (height == 0) return false;
  parsed.Height = text.substr(0, height);
  std::string_view unit = text.substr(height);
  if (unit.empty() || unit == "in")
    parsed.Units = cuInches;
  else if (unit == "mm")
    parsed.Units = cuMillimetres;
  else if (unit == "cm")
    parsed.Units = cuCentimetres;
  else
    return false;
  return true;
}

// from_chars reads "." as the decimal point whatever the locale says.
double ReadNumber(std::string_view digits) {
  double value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

}  // namespace

bool IsCustomPaperSize(std::string_view text) {
  TParsed parsed;
  return Parse(text, parsed);
}

TCustomPaperSize::TCustomPaperSize(std::string_view text) {
  TParsed parsed;
  if (!Parse(text, parsed)) throw EVelmoraError(kErrorInvalidCustomPaper);
  Width = ReadNumber(parsed.Width);
  Height = ReadNumber(parsed.Height);
  Units = parsed.Units;
}

void TCustomPaperSize::ConvertTo(int32_t units) {
  if (units < cuMillimetres || units > cuInches || units == Units) return;
  // Going to a larger unit divides, to a smaller one multiplies, by the factor between them;
  // the factors are applied in extended precision.
  auto factor = [](int32_t a, int32_t b) -> long double {
    if ((a == cuMillimetres && b == cuCentimetres) || (a == cuCentimetres && b == cuMillimetres)) return 10.0L;
    if ((a == cuMillimetres && b == cuInches) || (a == cuInches && b == cuMillimetres)) return 25.4L;
    return 2.54L;  // centimetres and inches
  };
  long double f = factor(Units, units);
  bool divide = units > Units;  // mm < cm < in
  Width = static_cast<double>(divide ? Width / f : Width * f);
  Height = static_cast<double>(divide ? Height / f : Height * f);
  Units = units;
}
