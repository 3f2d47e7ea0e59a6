#pragma once
// The layout of plain text printing: source lines re-flowed into lines that fit the usable
// width (or kept as they are), justified when asked, cut into pages; and the colour texts of
// text files. Measurements come from a 96 dots-per-inch canvas and are scaled by XDPI / 96
// (widths) and YDPI / 96 (heights). No state of the program is used: a layout may run on any
// thread, with a measure of its own.
//
// The cost is linear in the text whatever it holds: every word is measured once (a line's width
// is the sum of its words and spaces), a word wider than the line is broken into pieces that fit,
// and a laid-out line holds at most kMaxLineBytes bytes. Pages are laid out again from a
// checkpoint when they are drawn, so the memory is the text and a few offsets a page.
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

// Alignment codes of a text file.
enum TTextAlignment : int32_t {
  taLeft = 0,
  taCenter = 1,
  taRight = 2,
  taJustify = 3,  // wrapped and justified, drawn left
  taAsIs = 4,     // one laid-out line per line of the file, drawn left
};

// The largest text file that is printed.
constexpr int64_t kMaxTextFileBytes = int64_t(64) << 20;
inline constexpr char kErrorTextTooLarge[] = "Text file is larger than 64 MiB";
// A laid-out line holds at most this many bytes (a longer run is cut at a character).
constexpr size_t kMaxLineBytes = 4096;

struct TTextLayoutInput {
  int32_t Alignment = taLeft;
  int XDPI = 1, YDPI = 1;
  int UsableWidth = 0, UsableHeight = 0;  // device pixels
};

// Width at 96 dpi of a text in the chosen font (fractions of a pixel count).
using TTextWidth96 = std::function<double(const std::string&)>;

// Lays out lines one after the other from a byte offset of the text; the lines that follow an
// offset depend on that offset alone, so a page can be laid out again from where it began.
class TTextFlow {
 public:
  // text: valid UTF-8 (see ValidUtf8), kept by reference; the measure is copied.
  TTextFlow(const std::string& text, const TTextLayoutInput& input, const TTextWidth96& width96);
  // The next laid-out line after offset, which moves past it; false at the end of the text.
  bool NextLine(size_t& offset, std::string& line);

 private:
  struct TUnit {
    size_t End;
    double Width;
    bool Piece;  // a part of a word wider than the line (the word goes on after it)
  };
  double Width(const std::string& text);
  bool Fits(double width96) const;
  TUnit NextUnit(size_t pos);
  size_t SkipBreak(size_t pos) const;
  void Justify(std::string& cur, double width96);

  const std::string& FText;
  TTextLayoutInput FInput;
  TTextWidth96 FWidth96;
  std::unordered_map<std::string, double> FWidths;  // measured texts, cleared when it grows large
  double FSpace = 0;
};

struct TTextLayout {
  std::vector<std::string> Lines;
  int LineHeight = 1;    // device pixels, at least 1
  int LinesPerPage = 1;  // at least 1, so that every line lands on some page
  int PageCount = 1;     // at least 1
  // The lines of page n (from 1), as [first, last); empty for a page past the end.
  std::pair<size_t, size_t> LinesOfPage(int page) const;
};

// Where the pages of a text begin: enough to lay out any page again with TTextFlow.
struct TTextPages {
  int LineHeight = 1;
  int LinesPerPage = 1;
  int PageCount = 1;
  int64_t LineCount = 0;
  static constexpr int kPagesPerCheckpoint = 64;
  std::vector<size_t> Checkpoints;  // the offset where page 1 + k x kPagesPerCheckpoint begins
};

// One pass over the text (valid UTF-8): line height, lines per page, page count and checkpoints.
TTextPages PaginateText(const std::string& text, const TTextLayoutInput& input, double lineHeight96,
                        const TTextWidth96& width96);
// Lays out the pages of a paginated text again, in any order: from the page's checkpoint, or
// straight on from the page before when they come in order (so a whole print is one pass).
class TTextPager {
 public:
  // The text and the pages are kept by reference.
  TTextPager(const std::string& text, const TTextPages& pages, const TTextLayoutInput& input,
             const TTextWidth96& width96);
  // The lines of page n (from 1); none for a page past the end.
  std::vector<std::string> Page(int page);

 private:
  const std::string& FText;
  const TTextPages& FPages;
  TTextFlow FFlow;
  int FNextPage = 0;  // the page that begins at FNextOffset (0: none)
  size_t FNextOffset = 0;
};

// The lines of page n (from 1) of a paginated text; none for a page past the end.
std::vector<std::string> LinesOfPage(const std::string& text, const TTextPages& pages, int page,
                                     const TTextLayoutInput& input, const TTextWidth96& width96);

// Every line at once (small texts and tests). The text is UTF-8 (invalid sequences are replaced
// first); lineHeight96 is the height of a line on the measuring canvas.
TTextLayout LayoutText(const std::string& text, const TTextLayoutInput& input, double lineHeight96,
                       const TTextWidth96& width96);

// The text with every byte that is not valid UTF-8 replaced by U+FFFD (as ValidUtf8 does), in
// one pass; raises kErrorTextTooLarge as soon as the result passes maxBytes.
std::string ValidUtf8Text(std::string raw, size_t maxBytes);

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
