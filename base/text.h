#pragma once
// Locale-free text helpers: ASCII case folding and comparison, trimming, and decimal integer
// parsing. Names, keywords and numbers from pages, files and other programs are ASCII
// protocol text, so the C locale's or the user's rules must not change how they compare.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string AsciiLowerCase(std::string_view text);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// Where needle first occurs in text, ignoring ASCII case; npos when it does not.
size_t FindIgnoreCase(std::string_view text, std::string_view needle);

// Without the spaces (only ' ') at both ends.
std::string TrimSpaces(std::string_view text);
// Without the control characters and spaces (bytes up to 0x20) at both ends.
std::string TrimControlsAndSpaces(std::string_view text);

// The whole text as a decimal integer of type T: an optional '-' for signed types, then
// digits only; empty, other characters or a value outside T give nothing.
template <class T>
std::optional<T> ParseDecimal(std::string_view text) {
  static_assert(std::is_integral_v<T>);
  if (text.empty() || text.front() == '+') return std::nullopt;
  if constexpr (std::is_unsigned_v<T>) {
    if (text.front() == '-') return std::nullopt;
  }
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}
