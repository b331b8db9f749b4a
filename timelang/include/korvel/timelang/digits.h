#pragma once

// The digits people write: Western (0-9), Arabic-Indic (٠-٩, as in most Arab
// countries) and Eastern Arabic-Indic (۰-۹, as in Iran, Afghanistan and
// Pakistan), in UTF-8 text.

#include <string>
#include <string_view>

namespace korvel::timelang {

enum class DigitSet { Western, ArabicIndic, Persian };

// The value of the digit at the start of `utf8` in any of the three sets and
// how many bytes it takes, or {-1, 0} when no digit starts there.
struct DigitAt {
  int value = -1;
  std::size_t bytes = 0;
};
[[nodiscard]] DigitAt digitAt(std::string_view utf8);

// `utf8` with every digit of any set written in `set`; everything else,
// invalid bytes included, is copied unchanged.
[[nodiscard]] std::string withDigits(std::string_view utf8, DigitSet set);

}  // namespace korvel::timelang
