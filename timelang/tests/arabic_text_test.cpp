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
      {"\xD9", "\xD9"},  // truncated sequence
      {"\xD9"
       "A\xD8\xA3",
       "\xD9"
       "A\xD8\xA7"},  // lead byte without its trail, then أ
      {"ة\xFF", "ه\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(foldArabic(c.text), c.folded) << c.text;
}

}  // namespace
}  // namespace korvel::timelang
