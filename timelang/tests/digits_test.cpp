#include <gtest/gtest.h>

#include "korvel/timelang/digits.h"

namespace korvel::timelang {
namespace {

struct DigitCase {
  std::string text;
  std::string western;
  std::string arabicIndic;
  std::string persian;
};

// Mixed sets, digits beside Arabic letters and marks, and bytes that only
// look like the start of a digit are converted or copied as they stand.
TEST(DigitsTest, EverySetIsWrittenInTheChosenOne) {
  const DigitCase cases[] = {
      {"", "", "", ""},
      {"2026", "2026", "٢٠٢٦", "۲۰۲۶"},
      {"٥ العصر", "5 العصر", "٥ العصر", "۵ العصر"},
      {"۱۲:۳۰ و 4", "12:30 و 4", "١٢:٣٠ و ٤", "۱۲:۳۰ و ۴"},
      {"ساعة ٩٫٥", "ساعة 9٫5", "ساعة ٩٫٥", "ساعة ۹٫۵"},
      // U+0669 is the last Arabic-Indic digit, U+066A (٪) is no digit.
      {"٩٪", "9٪", "٩٪", "۹٪"},
      // A lone lead byte and a truncated sequence stay as they are.
      {"\xD9", "\xD9", "\xD9", "\xD9"},
      {"1\xDB", "1\xDB", "١\xDB", "۱\xDB"},
      {"\xFF"
       "7",
       "\xFF"
       "7",
       "\xFF"
       "٧",
       "\xFF"
       "۷"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withDigits(c.text, DigitSet::Western), c.western) << c.text;
    EXPECT_EQ(withDigits(c.text, DigitSet::ArabicIndic), c.arabicIndic) << c.text;
    EXPECT_EQ(withDigits(c.text, DigitSet::Persian), c.persian) << c.text;
  }
}

TEST(DigitsTest, DigitAtReadsOneDigitOfAnySet) {
  EXPECT_EQ(digitAt("7x").value, 7);
  EXPECT_EQ(digitAt("7x").bytes, 1u);
  EXPECT_EQ(digitAt("٠").value, 0);
  EXPECT_EQ(digitAt("٠").bytes, 2u);
  EXPECT_EQ(digitAt("۹").value, 9);
  EXPECT_EQ(digitAt("ع").bytes, 0u);
  EXPECT_EQ(digitAt("").bytes, 0u);
}

}  // namespace
}  // namespace korvel::timelang
