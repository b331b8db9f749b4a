#include <gtest/gtest.h>

#include "korvel/timelang/arabic_text.h"

namespace korvel::timelang {
namespace {

TEST(ArabicTextTest, FoldsWhatReadersShouldNotCareAbout) {
  struct Fold {
    std::string text;
    std::string folded;
  };
  const Fold cases[] = {
      {"", ""},
      {"رمضان", "رمضان"},
      {"رَمَضَانُ", "رمضان"},      // harakat
      {"رمــــضان", "رمضان"},  // tatweel
      {"هٰذا", "هذا"},          // dagger alef
      {"أحمد إبراهيم آمنة ٱلله", "احمد ابراهيم امنه الله"},
      {"مدرسة", "مدرسه"},  // ta marbuta at the end of a word
      {"مدرسةُ القرية.", "مدرسه القريه."},
      {"ة", "ه"},
      {"مدرسةكم", "مدرسةكم"},        // not at the end: kept
      {"مستشفى على", "مستشفي علي"},  // alef maqsura
      {"کتاب فارسی", "كتاب فارسي"},  // Persian kaf and ya
      {"Ramadan ٣ 4", "Ramadan ٣ 4"},
      // Bytes that are no UTF-8 become U+FFFD, so that dropping a mark cannot
      // join two of them into a letter (D9 B1 is ٱ).
      {"\xD9", "\uFFFD"},
      {"\xD9"
       "A\xD8\xA3",
       "\uFFFDAا"},
      {"ة\xFF", "ه\uFFFD"},
      {"\xD9ـ\xB1", "\uFFFD\uFFFD"},
      // An overlong slash, a surrogate, a code point past U+10FFFF.
      {"\xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80",
       "\uFFFD\uFFFD \uFFFD\uFFFD\uFFFD \uFFFD\uFFFD\uFFFD\uFFFD"},
      {"😀 €", "😀 €"},  // other valid characters stay as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foldArabic(c.text), c.folded) << c.text;
    // Folding once is enough.
    EXPECT_EQ(foldArabic(c.folded), c.folded) << c.text;
  }
}

}  // namespace
}  // namespace korvel::timelang
