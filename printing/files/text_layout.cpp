#include "printing/files/text_layout.h"

#include <algorithm>
#include <cmath>

#include "printing/files/page_geometry.h"
#include "printing/printer_canvas.h"

namespace {

bool IsSeparator(char c) { return static_cast<unsigned char>(c) <= 32; }

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSeparator(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSeparator(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Widens a full line with extra spaces, one to each gap from the left, round again when needed.
void Justify(std::string& cur, const TTextLayoutInput& in, const TTextWidth96& width96) {
  double slack = in.UsableWidth - double(in.XDPI) * width96(cur) / 96;
  double space = double(in.XDPI) * width96(" ") / 96;
  if (!(space > 0) || !(slack >= space)) return;
  // More spaces than the width has pixels cannot be needed.
  double extra = std::min(std::floor(slack / space), double(std::max(in.UsableWidth, 0)));
  size_t first = cur.find(' ');
  if (first == std::string::npos) return;
  size_t pos = 1;
  for (long n = static_cast<long>(extra); n > 0; --n) {
    size_t p = cur.find(' ', pos);
    if (p == std::string::npos) p = first;
    cur.insert(p, 1, ' ');
    pos = p + 2;
  }
}

}  // namespace

std::pair<size_t, size_t> TTextLayout::LinesOfPage(int page) const {
  if (page < 1 || page > PageCount) return {0, 0};
  size_t first = size_t(page - 1) * size_t(LinesPerPage);
  if (first >= Lines.size()) return {0, 0};
  return {first, std::min(Lines.size(), first + size_t(LinesPerPage))};
}

std::vector<std::string> SplitSourceLines(const std::string& raw) {
  std::string text = ValidUtf8(raw);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

TTextLayout LayoutText(const std::string& text, const TTextLayoutInput& in, int lineHeight96,
                       const TTextWidth96& width96) {
  TTextLayout layout;
  layout.LineHeight = std::max(1, RoundHalfEven(double(in.YDPI) / 96 * lineHeight96));
  for (const std::string& source : SplitSourceLines(text)) {
    if (in.Alignment == taAsIs) {
      layout.Lines.push_back(source);
      continue;
    }
    std::vector<std::string> words = Words(source);
    if (words.empty()) {
      layout.Lines.emplace_back();
      continue;
    }
    std::string cur = words[0];
    for (size_t k = 1; k < words.size(); ++k) {
      std::string candidate = cur + " " + words[k];
      if (RoundHalfEven(double(in.XDPI) / 96 * width96(candidate)) <= in.UsableWidth) {
        cur = std::move(candidate);
        continue;
      }
      if (in.Alignment == taJustify) Justify(cur, in, width96);
      layout.Lines.push_back(std::move(cur));
      cur = words[k];
    }
    layout.Lines.push_back(std::move(cur));
  }
  layout.LinesPerPage = std::max(1, in.UsableHeight / layout.LineHeight);
  size_t pages = (layout.Lines.size() + size_t(layout.LinesPerPage) - 1) / size_t(layout.LinesPerPage);
  layout.PageCount = static_cast<int>(std::clamp<size_t>(pages, 1, INT32_MAX));
  return layout;
}

bool IsIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

}  // namespace

uint32_t ColorFromHexText(const std::string& text, int& length, uint32_t defaultColor) {
  length = 0;
  size_t start = !text.empty() && text[0] == '#' ? 1 : 0;
  size_t end = start;
  while (end < text.size() && IsIdentChar(text[end])) ++end;
  length = static_cast<int>(std::min<size_t>(end - start, INT32_MAX));
  std::string digits = text.substr(start, end - start);
  if (!std::all_of(digits.begin(), digits.end(), IsHexDigit)) return defaultColor;
  int r, g, b;
  if (digits.size() == 6) {
    r = HexValue(digits[0]) * 16 + HexValue(digits[1]);
    g = HexValue(digits[2]) * 16 + HexValue(digits[3]);
    b = HexValue(digits[4]) * 16 + HexValue(digits[5]);
  } else if (digits.size() == 3) {
    r = HexValue(digits[0]) * 17;
    g = HexValue(digits[1]) * 17;
    b = HexValue(digits[2]) * 17;
  } else {
    return defaultColor;
  }
  return uint32_t(r) + 256u * uint32_t(g) + 65536u * uint32_t(b);
}
