#pragma once
// The layout of plain text printing: source lines re-flowed into lines that fit the usable
// width (or kept as they are), justified when asked, cut into pages; and the colour texts of
// text files. Measurements come from a 96 dots-per-inch canvas and are scaled by XDPI / 96
// (widths) and YDPI / 96 (heights). Pure functions.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Alignment codes of a text file.
enum TTextAlignment : int32_t {
  taLeft = 0,
  taCenter = 1,
  taRight = 2,
  taJustify = 3,  // wrapped and justified, drawn left
  taAsIs = 4,     // one laid-out line per line of the file, drawn left
};

struct TTextLayoutInput {
  int32_t Alignment = taLeft;
  int XDPI = 1, YDPI = 1;
  int UsableWidth = 0, UsableHeight = 0;  // device pixels
};

struct TTextLayout {
  std::vector<std::string> Lines;
  int LineHeight = 1;    // device pixels, at least 1
  int LinesPerPage = 1;  // at least 1, so that every line lands on some page
  int PageCount = 1;     // at least 1
  // The lines of page n (from 1), as [first, last); empty for a page past the end.
  std::pair<size_t, size_t> LinesOfPage(int page) const;
};

// Width at 96 dpi of a text in the chosen font.
using TTextWidth96 = std::function<int(const std::string&)>;

// The text is UTF-8 (invalid sequences are replaced first); lineHeight96 is the height of a line
// on the measuring canvas.
TTextLayout LayoutText(const std::string& text, const TTextLayoutInput& input, int lineHeight96,
                       const TTextWidth96& width96);

// The source lines of a text, split at LF, CR LF and CR; invalid UTF-8 is replaced.
std::vector<std::string> SplitSourceLines(const std::string& text);

// "0".."9", "A".."Z", "a".."z", "_".
bool IsIdentChar(char c);
bool IsHexDigit(char c);

// "#RRGGBB", "RRGGBB", "#RGB" or "RGB" (the leading run of identifier characters after an
// optional "#" must be 6 or 3 hex digits): red + 256 x green + 65536 x blue; anything else gives
// defaultColor. length is the number of identifier characters that were looked at.
uint32_t ColorFromHexText(const std::string& text, int& length, uint32_t defaultColor);

// The canvas keeps colours as 0xRRGGBB.
inline uint32_t CanvasColorFromColor(uint32_t color) {
  return ((color & 0xFF) << 16) | (color & 0xFF00) | ((color >> 16) & 0xFF);
}
