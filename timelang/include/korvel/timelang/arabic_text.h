#pragma once

// Arabic words as people type them differ in ways a reader should not care
// about: vowel marks, the stretching tatweel, which alef carries a hamza,
// whether a final ta marbuta got its dots, whether a final ya did.

#include <string>
#include <string_view>

namespace korvel::timelang {

// `utf8` folded for comparing words:
//  - harakat (U+064B-U+065F), the dagger alef (U+0670) and tatweel (U+0640)
//    are dropped;
//  - أ إ آ ٱ become ا;
//  - ى becomes ي, and the Persian ی and ک become ي and ك, as Persian and Urdu
//    keyboards type them;
//  - ة at the end of a word becomes ه.
// Everything else is copied unchanged, so Latin text and digits pass through
// as they are, except bytes that are no UTF-8: each becomes U+FFFD. Folding
// twice gives what folding once gave.
[[nodiscard]] std::string foldArabic(std::string_view utf8);

}  // namespace korvel::timelang
