/*
 * Implements the ASCII helpers: case folding byte by byte through AsciiLower, comparison and
 * search with that same folding, and trimming at both ends by a predicate.
 */
#include "base/text.h"

#include <algorithm>

std::string AsciiLowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = AsciiLower(c);
  return lower;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

size_t FindIgnoreCase(std::string_view text, std::string_view needle) {
  auto at = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                        [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
  // std::search returns text.begin() for an empty needle, so an empty needle is found at 0, even
  // in empty text, where begin equals end.
  return at == text.end() && !needle.empty() ? std::string_view::npos : static_cast<size_t>(at - text.begin());
}

namespace {

template <class TIsTrimmed>
std::string Trim(std::string_view text, TIsTrimmed trimmed) {
  // Trims the front first, then the back but never past b, so text made only of trimmed bytes
  // gives an empty string.
  size_t b = 0, e = text.size();
  while (b < e && trimmed(text[b])) ++b;
  while (e > b && trimmed(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

}  // namespace

std::string TrimSpaces(std::string_view text) {
  return Trim(text, [](char c) { return c == ' '; });
}

std::string TrimControlsAndSpaces(std::string_view text) {
  // Compared as unsigned, so bytes from 0x80 up (UTF-8) are kept.
  return Trim(text, [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
}
