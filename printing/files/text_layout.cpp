#include "printing/files/text_layout.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

#include "printing/files/page_geometry.h"
#include "printing/printer_canvas.h"

namespace {

// Words are runs of characters above code 32; line breaks are LF and CR.
bool IsSeparator(char c) { return static_cast<unsigned char>(c) <= 32; }
bool IsBreak(char c) { return c == '\n' || c == '\r'; }

// Words measured whole up to this size; longer ones character by character.
constexpr size_t kMaxMeasuredBytes = 1024;
// Texts kept in the measure's memory: short ones, and not too many.
constexpr size_t kMaxCachedBytes = 64;
constexpr size_t kMaxCachedTexts = 1 << 16;
// A character with its combining marks is never split; a run of marks longer than this is.
constexpr size_t kMaxClusterBytes = 32;

// The end of the character at i with the combining marks that follow it (valid UTF-8).
size_t ClusterEnd(const std::string& text, size_t i) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* p = g_utf8_next_char(begin + i);
  while (p < end && size_t(p - begin) - i < kMaxClusterBytes && !IsSeparator(*p) &&
         g_unichar_ismark(g_utf8_get_char(p)))
    p = g_utf8_next_char(p);
  return std::min(size_t(p - begin), text.size());
}

}  // namespace

TTextFlow::TTextFlow(const std::string& text, const TTextLayoutInput& input, const TTextWidth96& width96)
    : FText(text), FInput(input), FWidth96(width96) {
  FSpace = Width(" ");
}

double TTextFlow::Width(const std::string& text) {
  if (text.size() > kMaxCachedBytes) return FWidth96(text);
  auto found = FWidths.find(text);
  if (found != FWidths.end()) return found->second;
  if (FWidths.size() >= kMaxCachedTexts) FWidths.clear();
  double width = FWidth96(text);
  FWidths.emplace(text, width);
  return width;
}

bool TTextFlow::Fits(double width96) const {
  double pixels = double(FInput.XDPI) / 96 * width96;
  if (!(pixels < 2e9)) return false;
  return RoundHalfEven(pixels) <= FInput.UsableWidth;
}

size_t TTextFlow::SkipBreak(size_t pos) const {
  if (pos < FText.size() && FText[pos] == '\r') ++pos;
  else if (pos < FText.size() && FText[pos] == '\n') return pos + 1;
  else return pos;
  if (pos < FText.size() && FText[pos] == '\n') ++pos;
  return pos;
}

// The word at pos (or what is left of it) when it fits the line; otherwise its first piece: as
// many characters as fit, at least one.
TTextFlow::TUnit TTextFlow::NextUnit(size_t pos) {
  const std::string& t = FText;
  const size_t n = t.size();
  const size_t limit = std::min(n, pos + kMaxMeasuredBytes + 1);
  size_t e = pos;
  while (e < limit && !IsSeparator(t[e])) ++e;
  if ((e < limit || e == n) && e - pos <= kMaxMeasuredBytes) {
    double width = Width(t.substr(pos, e - pos));
    if (Fits(width)) return {e, width, false};
  }
  size_t end = pos;
  double width = 0;
  while (end < n && !IsSeparator(t[end])) {
    size_t c = ClusterEnd(t, end);
    if (end > pos && c - pos > kMaxLineBytes) break;
    double w = Width(t.substr(end, c - end));
    if (end > pos && !Fits(width + w)) break;
    width += w;
    end = c;
  }
  return {end, width, end < n && !IsSeparator(t[end])};
}

// Widens a full line with extra spaces: one to each gap from the left, then from the first gap
// again, the insertion point moving two places on after each space (so the first gap of the
// second round gets its spaces until the point passes it). One pass over the line.
void TTextFlow::Justify(std::string& cur, double width96) {
  const double slack = FInput.UsableWidth - double(FInput.XDPI) * width96 / 96;
  const double space = double(FInput.XDPI) * FSpace / 96;
  if (!(space > 0) || !(slack >= space)) return;
  // More spaces than the width has pixels, or than a line holds, cannot be needed.
  const double most = double(std::min<size_t>(size_t(std::max(FInput.UsableWidth, 0)), kMaxLineBytes));
  long extra = static_cast<long>(std::min(std::floor(slack / space), most));
  std::vector<size_t> gapAt;
  for (size_t i = 0; i < cur.size(); ++i)
    if (cur[i] == ' ') gapAt.push_back(i);
  if (gapAt.empty()) return;
  std::vector<long> gap(gapAt.size(), 1);
  size_t k = 0;
  long at = 0;  // the insertion point's place in gap k
  for (; extra > 0; --extra) {
    ++gap[k];
    at += 2;
    if (at >= gap[k]) {
      at = 0;
      if (++k == gap.size()) k = 0;
    }
  }
  std::string widened;
  size_t from = 0;
  for (size_t g = 0; g < gapAt.size(); ++g) {
    widened.append(cur, from, gapAt[g] - from);
    widened.append(size_t(gap[g]), ' ');
    from = gapAt[g] + 1;
  }
  widened.append(cur, from, std::string::npos);
  cur = std::move(widened);
}

bool TTextFlow::NextLine(size_t& offset, std::string& line) {
  const std::string& t = FText;
  const size_t n = t.size();
  for (;;) {
    if (offset >= n) return false;
    const bool atLineStart = offset == 0 || IsBreak(t[offset - 1]);
    if (FInput.Alignment == taAsIs) {
      size_t end = offset;
      while (end < n && !IsBreak(t[end]) && end - offset < kMaxLineBytes) ++end;
      // A line cut at the limit ends at a character.
      while (end < n && !IsBreak(t[end]) && end > offset + 1 && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80)
        --end;
      line.assign(t, offset, end - offset);
      offset = SkipBreak(end);
      return true;
    }
    size_t pos = offset;
    while (pos < n && IsSeparator(t[pos]) && !IsBreak(t[pos])) ++pos;
    if (pos >= n || IsBreak(t[pos])) {
      // No word left on this line of the file: a blank line stays blank.
      offset = SkipBreak(pos);
      if (atLineStart) {
        line.clear();
        return true;
      }
      continue;
    }
    TUnit first = NextUnit(pos);
    std::string cur = t.substr(pos, first.End - pos);
    double curWidth = first.Width;
    pos = first.End;
    if (first.Piece) {
      line = std::move(cur);
      offset = pos;
      return true;
    }
    for (;;) {
      size_t next = pos;
      while (next < n && IsSeparator(t[next]) && !IsBreak(t[next])) ++next;
      if (next >= n || IsBreak(t[next])) {
        // The last line of a paragraph is never justified.
        line = std::move(cur);
        offset = SkipBreak(next);
        return true;
      }
      TUnit word = NextUnit(next);
      double candidate = curWidth + FSpace + word.Width;
      if (!word.Piece && cur.size() + 1 + (word.End - next) <= kMaxLineBytes && Fits(candidate)) {
        cur += ' ';
        cur.append(t, next, word.End - next);
        curWidth = candidate;
        pos = word.End;
        continue;
      }
      // The line is full; a word wider than the line begins a line of its own.
      if (FInput.Alignment == taJustify) Justify(cur, curWidth);
      line = std::move(cur);
      offset = next;
      return true;
    }
  }
}

std::pair<size_t, size_t> TTextLayout::LinesOfPage(int page) const {
  if (page < 1 || page > PageCount) return {0, 0};
  size_t first = size_t(page - 1) * size_t(LinesPerPage);
  if (first >= Lines.size()) return {0, 0};
  return {first, std::min(Lines.size(), first + size_t(LinesPerPage))};
}

std::string ValidUtf8Text(std::string raw, size_t maxBytes) {
  static constexpr char kReplacement[] = "\xef\xbf\xbd";
  const char* at = raw.data();
  const char* const end = raw.data() + raw.size();
  const char* valid = nullptr;
  if (g_utf8_validate(at, end - at, &valid)) {
    if (raw.size() > maxBytes) throw EPrinter(kErrorTextTooLarge);
    return raw;
  }
  std::string text;
  for (;;) {
    text.append(at, valid);
    if (valid == end) break;
    text.append(kReplacement, 3);
    if (text.size() > maxBytes) throw EPrinter(kErrorTextTooLarge);
    at = valid + 1;
    g_utf8_validate(at, end - at, &valid);
  }
  if (text.size() > maxBytes) throw EPrinter(kErrorTextTooLarge);
  return text;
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

namespace {

void PageMeasures(const TTextLayoutInput& in, double lineHeight96, int& lineHeight, int& linesPerPage) {
  lineHeight = std::max(1, RoundHalfEven(double(in.YDPI) / 96 * lineHeight96));
  linesPerPage = std::max(1, in.UsableHeight / lineHeight);
}

int PageCountOf(int64_t lines, int linesPerPage) {
  int64_t pages = (lines + linesPerPage - 1) / linesPerPage;
  return static_cast<int>(std::clamp<int64_t>(pages, 1, INT32_MAX));
}

}  // namespace

TTextPages PaginateText(const std::string& text, const TTextLayoutInput& in, double lineHeight96,
                        const TTextWidth96& width96) {
  TTextPages pages;
  PageMeasures(in, lineHeight96, pages.LineHeight, pages.LinesPerPage);
  const int64_t linesPerCheckpoint = int64_t(pages.LinesPerPage) * TTextPages::kPagesPerCheckpoint;
  TTextFlow flow(text, in, width96);
  size_t offset = 0;
  std::string line;
  pages.Checkpoints.push_back(0);
  while (flow.NextLine(offset, line))
    if (++pages.LineCount % linesPerCheckpoint == 0) pages.Checkpoints.push_back(offset);
  pages.PageCount = PageCountOf(pages.LineCount, pages.LinesPerPage);
  return pages;
}

TTextPager::TTextPager(const std::string& text, const TTextPages& pages, const TTextLayoutInput& input,
                       const TTextWidth96& width96)
    : FText(text), FPages(pages), FFlow(text, input, width96) {}

std::vector<std::string> TTextPager::Page(int page) {
  std::vector<std::string> lines;
  if (page < 1 || page > FPages.PageCount) return lines;
  size_t offset;
  if (page == FNextPage) {
    offset = FNextOffset;
  } else {
    const size_t index = size_t(page - 1);
    const size_t checkpoint = index / TTextPages::kPagesPerCheckpoint;
    if (checkpoint >= FPages.Checkpoints.size()) return lines;
    offset = FPages.Checkpoints[checkpoint];
    std::string skipped;
    const int64_t skip = int64_t(index % TTextPages::kPagesPerCheckpoint) * FPages.LinesPerPage;
    for (int64_t i = 0; i < skip; ++i)
      if (!FFlow.NextLine(offset, skipped)) return lines;
  }
  std::string line;
  while (int64_t(lines.size()) < FPages.LinesPerPage && FFlow.NextLine(offset, line)) lines.push_back(std::move(line));
  FNextPage = page + 1;
  FNextOffset = offset;
  return lines;
}

std::vector<std::string> LinesOfPage(const std::string& text, const TTextPages& pages, int page,
                                     const TTextLayoutInput& input, const TTextWidth96& width96) {
  return TTextPager(text, pages, input, width96).Page(page);
}

TTextLayout LayoutText(const std::string& raw, const TTextLayoutInput& in, double lineHeight96,
                       const TTextWidth96& width96) {
  TTextLayout layout;
  PageMeasures(in, lineHeight96, layout.LineHeight, layout.LinesPerPage);
  const std::string text = ValidUtf8(raw);
  TTextFlow flow(text, in, width96);
  size_t offset = 0;
  std::string line;
  while (flow.NextLine(offset, line)) layout.Lines.push_back(std::move(line));
  layout.PageCount = PageCountOf(int64_t(layout.Lines.size()), layout.LinesPerPage);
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
