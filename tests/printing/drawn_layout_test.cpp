// Geometry of the drawn kinds (rounding, page placement, bitmap limits) and the text layout with
// its colour texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "printing/files/drawn_document.h"
#include "printing/files/file_wtif.h"
#include "printing/files/page_geometry.h"
#include "printing/files/text_layout.h"
#include "printing/printer_canvas.h"
#include "tests/printing/error_text.h"

namespace {

TEST(PageGeometry, RoundsHalfToEvenAndRefusesWhatDoesNotFit) {
  struct {
    double In;
    int32_t Out;
  } cases[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, 0}, {-1.5, -2}, {1687.5, 1688}, {2147483647.0, INT32_MAX}};
  for (auto c : cases) EXPECT_EQ(RoundHalfEven(c.In), c.Out) << c.In;
  for (double bad : {2147483648.0, -2147483649.0, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(ErrorOf([&] { RoundHalfEven(bad); }), "Page measure out of range") << bad;
}

TEST(PageGeometry, PlacesPagesOnTheSheet) {
  TSheet letter300;  // quarter-inch margins
  letter300.Printable = {75, 75, 2475, 3225};
  letter300.XDPI = letter300.YDPI = 300;
  letter300.PageWidth = 2400;
  TSheet odd;  // no margins, an odd width
  odd.Printable = {0, 0, 1001, 2000};
  odd.XDPI = odd.YDPI = 300;
  odd.PageWidth = 1001;
  TSheet custom = letter300;  // 4 x 6 inches on a 300 x 600 dpi printer
  custom.YDPI = 600;
  custom.CustomPaper = TPaperInches{4, 6};
  struct {
    const char* Name;
    const TSheet& Sheet;
    double A, B;
    int32_t Sizing;
    bool AutoCenter;
    TRect32 Want;
  } cases[] = {
      {"letter actual size: the sheet's corner", letter300, 2550, 3300, szActualSize, false, {-75, -75, 2475, 3225}},
      {"A6 centred", letter300, 1240.17, 1748.04, szActualSize, true, {580, 701, 1820, 2449}},
      {"letter fitted", letter300, 2550, 3300, szFit, false, {-75, -64, 2400, 3139}},
      {"landscape fitted, half to even", letter300, 3300, 2550, szFit, false, {-75, 581, 2400, 2493}},
      {"centring by half a pixel", odd, 1000, 1000, szActualSize, true, {0, 500, 1000, 1500}},
      {"centring by one and a half", odd, 998, 1000, szActualSize, true, {2, 500, 1000, 1500}},
      {"custom paper, actual size", custom, 600, 1800, szActualSize, false, {525, -75, 1125, 1725}},
      {"custom paper, centred", custom, 600, 1800, szActualSize, true, {825, 825, 1425, 2625}},
      {"custom paper, fitted", custom, 600, 1800, szFit, false, {563, 0, 1688, 3375}},
      {"nothing to fit", letter300, 0, 100, szFit, false, {-75, -75, -75, -75}},
  };
  for (const auto& c : cases) {
    TRect32 got = PlaceOnSheet(c.Sheet, c.A, c.B, c.Sizing, c.AutoCenter);
    EXPECT_EQ(got, c.Want) << c.Name << ": " << got.Left << "," << got.Top << "," << got.Right << "," << got.Bottom;
  }
  EXPECT_EQ(ErrorOf([&] { PlaceOnSheet(letter300, 1e12, 1e12, szActualSize, false); }), "Page measure out of range");
}

TEST(PageGeometry, RenderedBitmapsAreBounded) {
  TBitmapSize letter = BoundedRenderSize(612, 792, 600);
  EXPECT_EQ(letter.Width, 5100);
  EXPECT_EQ(letter.Height, 6600);
  EXPECT_EQ(letter.Dpi, 600);
  TBitmapSize banner = BoundedRenderSize(61200, 792, 600);  // 850 inches long
  EXPECT_EQ(banner.Width, kMaxBitmapSide);
  EXPECT_LT(banner.Dpi, 40);
  TBitmapSize poster = BoundedRenderSize(14400, 14400, 600);  // 200 x 200 inches
  EXPECT_LE(int64_t(poster.Width) * poster.Height, kMaxBitmapPixels);
  EXPECT_GT(int64_t(poster.Width) * poster.Height, kMaxBitmapPixels * 99 / 100);
  TBitmapSize speck = BoundedRenderSize(0.01, 0.01, 600);
  EXPECT_EQ(speck.Width, 1);
  EXPECT_EQ(speck.Height, 1);
  for (auto [w, h] : {std::pair{0.0, 792.0}, {612.0, -1.0}, {std::nan(""), 792.0}, {1e308 * 10, 1.0}})
    EXPECT_EQ(ErrorOf([&] { BoundedRenderSize(w, h, 600); }), "Page does not exist or data error");
}

// Ten pixels a character at 96 dpi.
int Width96(const std::string& s) {
  int chars = 0;
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  return 10 * chars;
}

TTextLayout Layout(const std::string& text, int32_t alignment, int uw = 100, int uh = 1000, int dpi = 96,
                   int lineHeight96 = 12) {
  TTextLayoutInput in;
  in.Alignment = alignment;
  in.XDPI = in.YDPI = dpi;
  in.UsableWidth = uw;
  in.UsableHeight = uh;
  return LayoutText(text, in, lineHeight96, Width96);
}

using TLines = std::vector<std::string>;

TEST(TextLayout, WrapsJustifiesAndKeepsLines) {
  struct {
    const char* Name;
    std::string Text;
    int32_t Alignment;
    TLines Want;
  } cases[] = {
      {"wrapped at the width", "aaa bbb ccc ddd", taLeft, {"aaa bbb", "ccc ddd"}},
      {"separators collapse and vanish at the ends", "  aaa \t bbb  ", taCenter, {"aaa bbb"}},
      {"blank lines stay, line ends of every kind", "a\r\nb\rc\n\nd", taRight, {"a", "b", "c", "", "d"}},
      {"a word wider than the width is broken", "x abcdefghijklmno y", taLeft, {"x", "abcdefghij", "klmno y"}},
      {"one gap takes every extra space", "aaa bbb ccc", taJustify, {"aaa    bbb", "ccc"}},
      {"extra spaces from the left, round again", "aa bb cc dddd", taJustify, {"aa   bb  cc", "dddd"}},
      {"a full line of one word is not widened", "abcdefghij k", taJustify, {"abcdefghij", "k"}},
      {"kept as it is", "  lead\tx \"q\" and a long line past the width", taAsIs,
       {"  lead\tx \"q\" and a long line past the width"}},
      {"an empty file has no lines", "", taLeft, {}},
  };
  for (const auto& c : cases) {
    int uw = c.Name == std::string("extra spaces from the left, round again") ? 110 : 100;
    EXPECT_EQ(Layout(c.Text, c.Alignment, uw).Lines, c.Want) << c.Name;
  }
  // Invalid UTF-8 is made valid before measuring.
  TTextLayout bad = Layout("a\xff\xfe b", taLeft);
  ASSERT_EQ(bad.Lines.size(), 1u);
  EXPECT_EQ(bad.Lines[0], "a\xef\xbf\xbd\xef\xbf\xbd b");
}

TEST(TextLayout, PagesAndResolutions) {
  std::string text;
  for (int i = 1; i <= 45; ++i) text += "line" + std::to_string(i) + "\n";
  TTextLayout layout = Layout(text, taLeft, 100, 360);
  EXPECT_EQ(layout.LineHeight, 12);
  EXPECT_EQ(layout.LinesPerPage, 30);
  EXPECT_EQ(layout.PageCount, 2);
  EXPECT_EQ(layout.LinesOfPage(2), (std::pair<size_t, size_t>{30, 45}));
  EXPECT_EQ(layout.Lines[30], "line31");
  for (int page : {0, -1, 3}) EXPECT_EQ(layout.LinesOfPage(page).first, layout.LinesOfPage(page).second);

  // Widths follow XDPI and heights YDPI, both through the 96 dpi measure.
  TTextLayoutInput in;
  in.XDPI = 192;
  in.YDPI = 288;
  in.UsableWidth = 200;
  in.UsableHeight = 360;
  TTextLayout scaled = LayoutText(text.substr(0, 20) + "aaa bbb ccc", in, 12, Width96);
  EXPECT_EQ(scaled.LineHeight, 36);
  EXPECT_EQ(scaled.LinesPerPage, 10);
  EXPECT_EQ(scaled.Lines.back(), "ccc");

  // No room for a line, no line height, no space width: no division by zero, no endless loop.
  TTextLayout empty = Layout("", taLeft, 0, 0, 96, 0);
  EXPECT_EQ(empty.LineHeight, 1);
  EXPECT_EQ(empty.LinesPerPage, 1);
  EXPECT_EQ(empty.PageCount, 1);
  TTextLayoutInput tight;
  tight.Alignment = taJustify;
  tight.XDPI = tight.YDPI = 96;
  tight.UsableWidth = 100;
  auto noSpace = [](const std::string& s) { return s == " " ? 0 : Width96(s); };
  // A line's width is the sum of its words and spaces, so spaces of no width leave room.
  EXPECT_EQ(LayoutText("aaa bbb ccc ddd", tight, 12, noSpace).Lines, (TLines{"aaa bbb ccc", "ddd"}));
}

TEST(PageGeometry, AutoRotationComparesRoundedDevicePixels) {
  struct {
    double WidePx, TallPx, ImageDpi;  // the image page
    int XDPI, YDPI;
    bool Turned;
  } cases[] = {
      {4001, 4000, 1200, 300, 300, false},  // 1000.25 rounds to 1000: not wider
      {4002, 4000, 1200, 300, 300, false},  // 1000.5 rounds to 1000 (half to even)
      {4006, 4000, 1200, 300, 300, true},   // 1001.5 rounds to 1002
      {4000, 4001, 1200, 300, 300, false},
      {4001, 4000, 1200, 300, 600, true},   // two resolutions: the inches decide
      {4000, 4001, 1200, 600, 300, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsLandscapePage(c.WidePx / c.ImageDpi, c.TallPx / c.ImageDpi, c.XDPI, c.YDPI), c.Turned)
        << c.WidePx << "x" << c.TallPx << " at " << c.XDPI << "x" << c.YDPI;
}

// The insertion the widening of a full line is defined by, one space at a time.
std::string JustifiedByInsertion(std::string cur, long extra) {
  size_t first = cur.find(' ');
  size_t pos = 1;
  for (; extra > 0; --extra) {
    size_t p = cur.find(' ', pos);
    if (p == std::string::npos) p = first;
    cur.insert(p, 1, ' ');
    pos = p + 2;
  }
  return cur;
}

TEST(TextLayout, JustifiesAsTheInsertionDoes) {
  // Ten pixels a character: a line of w characters on a width of u has (u - 10 w) / 10 extra.
  struct {
    std::string Words;
    int Extra;
  } cases[] = {{"aa bb cc", 1}, {"aa bb cc", 2}, {"aa bb cc", 3}, {"aa bb cc", 7},
               {"a b c d e", 11}, {"ab cd", 25}, {"x y", 40}};
  for (const auto& c : cases) {
    int uw = 10 * int(c.Words.size()) + 10 * c.Extra;
    // A next word that does not fit ends the line, so it is justified.
    std::string text = c.Words + " " + std::string(size_t(uw / 10), 'z');
    TTextLayout layout = Layout(text, taJustify, uw);
    ASSERT_GE(layout.Lines.size(), 2u) << c.Words;
    EXPECT_EQ(layout.Lines[0], JustifiedByInsertion(c.Words, c.Extra)) << c.Words << " +" << c.Extra;
  }
}

// A measure that counts the bytes it was given, to show the layout's cost.
struct TCountingWidth {
  std::shared_ptr<size_t> Bytes = std::make_shared<size_t>(0);
  std::function<double(const std::string&)> PerChar;
  double operator()(const std::string& s) const {
    *Bytes += s.size();
    return PerChar(s);
  }
};

// A 1.5-million-character word among 2000 short ones used to be measured again with every word
// that followed it on its line, and pango's width of it overflowed to 0. Now each word is
// measured once, the long one is broken into pieces that fit, and no line passes the width.
TEST(TextLayout, LongWordsAreBrokenAndTheCostStaysLinear) {
  struct {
    const char* Name;
    std::function<double(const std::string&)> Width;
    int32_t Alignment;
  } cases[] = {
      {"ten pixels a character", [](const std::string& s) { return double(Width96(s)); }, taLeft},
      {"justified", [](const std::string& s) { return double(Width96(s)); }, taJustify},
      {"zero-width characters", [](const std::string&) { return 0.0; }, taLeft},
      {"as it is", [](const std::string& s) { return double(Width96(s)); }, taAsIs},
  };
  std::string text = std::string(1'500'000, 'w');
  for (int i = 0; i < 2000; ++i) text += " w" + std::to_string(i);
  text += "\n";
  for (const auto& c : cases) {
    TCountingWidth width{.PerChar = c.Width};
    TTextLayoutInput in;
    in.Alignment = c.Alignment;
    in.XDPI = in.YDPI = 96;
    in.UsableWidth = 800;
    in.UsableHeight = 1200;
    TTextLayout layout = LayoutText(text, in, 12, width);
    EXPECT_LE(*width.Bytes, 3 * text.size()) << c.Name;
    size_t chars = 0;
    for (const std::string& line : layout.Lines) {
      EXPECT_LE(line.size(), kMaxLineBytes + (c.Alignment == taJustify ? 800u : 0u)) << c.Name;
      if (c.Alignment != taAsIs && c.Alignment != taJustify) {
        EXPECT_LE(c.Width(line), 800) << c.Name;
      }
      for (char ch : line) chars += ch != ' ';
    }
    size_t want = 0;
    for (char ch : text) want += ch != ' ' && ch != '\n';
    EXPECT_EQ(chars, want) << c.Name << ": every character is printed once";
  }
}

// Pages are laid out again from checkpoints: the same lines as one pass over the whole text.
TEST(TextLayout, PagesLaidOutAgainMatchTheWholeLayout) {
  std::string text;
  for (int i = 0; i < 900; ++i) {
    text += "para" + std::to_string(i) + " alpha beta gamma delta " + std::string(size_t(i % 37), 'q');
    text += i % 5 == 0 ? "\r\n\n" : i % 7 == 0 ? "\r" : "\n";
    if (i % 50 == 0) text += std::string(333, 'L') + "\n";
  }
  for (int32_t alignment : {taLeft, taJustify, taAsIs}) {
    TTextLayoutInput in;
    in.Alignment = alignment;
    in.XDPI = in.YDPI = 96;
    in.UsableWidth = 150;
    in.UsableHeight = 36;  // three lines a page
    TTextLayout whole = LayoutText(text, in, 12, Width96);
    TTextPages pages = PaginateText(text, in, 12, Width96);
    EXPECT_EQ(pages.LinesPerPage, 3);
    EXPECT_EQ(pages.LineCount, int64_t(whole.Lines.size()));
    EXPECT_EQ(pages.PageCount, whole.PageCount);
    ASSERT_GT(pages.Checkpoints.size(), 3u) << alignment;
    // In order, straight on from page to page.
    TTextPager pager(text, pages, in, Width96);
    std::vector<std::string> again;
    for (int page = 1; page <= pages.PageCount; ++page)
      for (std::string& line : pager.Page(page)) again.push_back(line);
    EXPECT_EQ(again, whole.Lines) << alignment;
    // Backwards, each page from its checkpoint.
    std::vector<std::vector<std::string>> backwards;
    for (int page = pages.PageCount; page >= 1; --page) backwards.push_back(pager.Page(page));
    again.clear();
    for (auto page = backwards.rbegin(); page != backwards.rend(); ++page)
      again.insert(again.end(), page->begin(), page->end());
    EXPECT_EQ(again, whole.Lines) << alignment;
    EXPECT_TRUE(LinesOfPage(text, pages, pages.PageCount + 1, in, Width96).empty());
  }
}

// Bytes that are not UTF-8 become replacement characters as the canvas makes them, and the
// limit holds for the text they make (three bytes for each).
TEST(TextLayout, InvalidBytesAreReplacedWithinTheLimit) {
  for (const std::string& raw : {std::string("a\xff\xfe b"), std::string("ok \xc3\xa9", 5), std::string("x\0y\xe2\x82", 5),
                                 std::string("\xff"), std::string()})
    EXPECT_EQ(ValidUtf8Text(raw, 100), ValidUtf8(raw)) << raw;
  EXPECT_EQ(ValidUtf8Text(std::string(40, '\xff'), 120).size(), 120u);
  EXPECT_EQ(ErrorOf([] { ValidUtf8Text(std::string(41, '\xff'), 120); }), kErrorTextTooLarge);
  EXPECT_EQ(ErrorOf([] { ValidUtf8Text(std::string(121, 'a'), 120); }), kErrorTextTooLarge);
}

// A text file above the limit is refused before it is read.
TEST(TextLayout, TextFilesAboveTheLimitAreRefused) {
  char name[] = "/tmp/vlmr_big_text_XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kMaxTextFileBytes + 1), 0);  // sparse: no disk used
  ::close(fd);
  EXPECT_EQ(ErrorOf([&] { ReadFileBytes(name, kMaxTextFileBytes, kErrorTextTooLarge); }), kErrorTextTooLarge);
  ::truncate(name, 10);
  EXPECT_EQ(ReadFileBytes(name, kMaxTextFileBytes, kErrorTextTooLarge).size(), 10u);
  ::unlink(name);
}

TEST(ColorText, HexTextsAndTheirOrder) {
  const uint32_t black = 0, fallback = 0x123456;
  struct {
    std::string Text;
    uint32_t Want;
    int Length;
  } cases[] = {
      {"#F00", 255, 3},           {"F00", 255, 3},          {"#ff0000", 255, 6},    {"#ff0000;", 255, 6},
      {"#00ff00", 65280, 6},      {"0000FF", 16711680, 6},  {"#123", 0x332211, 3}, {"#ff0000xyz", fallback, 9},
      {"#12345G", fallback, 6},   {"#FF00", fallback, 4},   {"red", fallback, 3},  {"", fallback, 0},
      {"#", fallback, 0},         {"##F00", fallback, 0},
  };
  for (const auto& c : cases) {
    int length = -1;
    EXPECT_EQ(ColorFromHexText(c.Text, length, fallback), c.Want) << c.Text;
    EXPECT_EQ(length, c.Length) << c.Text;
  }
  int length;
  EXPECT_EQ(ColorFromHexText("red", length, black), black);
  EXPECT_EQ(CanvasColorFromColor(255), 0xFF0000u);
  EXPECT_EQ(CanvasColorFromColor(0x332211), 0x112233u);
  for (char c : std::string("09AZaz_")) EXPECT_TRUE(IsIdentChar(c)) << c;
  for (char c : std::string("-#; \x80")) EXPECT_FALSE(IsIdentChar(c)) << c;
  for (char c : std::string("09AFaf")) EXPECT_TRUE(IsHexDigit(c)) << c;
  for (char c : std::string("Ggz_")) EXPECT_FALSE(IsHexDigit(c)) << c;
}

}  // namespace
