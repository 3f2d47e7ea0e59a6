/*
 * Tests the text helpers: ASCII-only case folding, trimming, and ParseDecimal with range checks
 * per target type. The locale is set to C.UTF-8 first, so any helper that folds or classifies
 * bytes by locale would show it here.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>

TEST(Text, CaseIsFoldedForASCIIOnlyWhateverTheLocale) {
  // Only A-Z fold, whatever the locale says of other bytes.
  std::setlocale(LC_ALL, "C.UTF-8");
  EXPECT_TRUE(EqualsIgnoreCase("TRUE", "true"));
  EXPECT_TRUE(EqualsIgnoreCase("", ""));
  EXPECT_FALSE(EqualsIgnoreCase("true", "truex"));
  EXPECT_FALSE(EqualsIgnoreCase("\xc3\x89", "\xc3\xa9"));  // É and é are not ASCII letters
  EXPECT_EQ(AsciiLowerCase("HTTPS://Example.COM:443/Ä"), "https://example.com:443/Ä");
  EXPECT_EQ(FindIgnoreCase("ipp://localhost/Printers/x", "/printers/"), 15u);
  EXPECT_EQ(FindIgnoreCase("abc", "d"), std::string::npos);
  // An empty needle is found at 0, as with std::string::find.
  EXPECT_EQ(FindIgnoreCase("abc", ""), 0u);
}

TEST(Text, Trimming) {
  // TrimSpaces removes only blanks, so the tab and newline stay.
  EXPECT_EQ(TrimSpaces("  \ta b \n "), "\ta b \n");
  // TrimControlsAndSpaces also drops bytes below the blank, such as \r, \n and \x01.
  EXPECT_EQ(TrimControlsAndSpaces("\r\n\t a b \x01"), "a b");
  EXPECT_EQ(TrimControlsAndSpaces("   "), "");
  EXPECT_EQ(TrimControlsAndSpaces("\xc3\xa9"), "\xc3\xa9");  // bytes above 0x7f stay
}

TEST(Text, DecimalsAreWholeAndInRange) {
  struct TCase {
    const char* Text;
    std::optional<int> Int;
    std::optional<uint16_t> Port;
  };
  // Each row gives the int result and the uint16_t result. "65536" fits int but not uint16_t, "-1"
  // is an int only, and "2147483648" overflows int. Signs, blanks, hex and empty text are refused
  // by both.
  const TCase cases[] = {
      {"0", 0, 0},           {"65535", 65535, 65535}, {"65536", 65536, std::nullopt},
      {"-1", -1, std::nullopt}, {"+1", std::nullopt, std::nullopt}, {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt}, {"0x10", std::nullopt, std::nullopt},
      {"2147483647", 2147483647, std::nullopt}, {"2147483648", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(ParseDecimal<int>(c.Text), c.Int) << c.Text;
    EXPECT_EQ(ParseDecimal<uint16_t>(c.Text), c.Port) << c.Text;
  }
}
