// Feeds arbitrary bytes to what reads text people typed, the Arabic folding,
// the Hijri month names and the date-phrase reader, and arbitrary numbers to
// the date conversions.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "korvel/timelang/arabic_text.h"
#include "korvel/timelang/hijri.h"
#include "korvel/timelang/phrase_reader.h"

using namespace korvel::timelang;

namespace {

int intAt(const std::uint8_t* data, std::size_t size, std::size_t at) {
  std::uint32_t value = 0;
  if (size >= at + sizeof value) std::memcpy(&value, data + at, sizeof value);
  return static_cast<int>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Folding once is enough, and a name reads the same folded or not.
  const std::string folded = foldArabic(text);
  if (foldArabic(folded) != folded) std::abort();
  const auto month = hijriMonthFromName(text);
  if (hijriMonthFromName(folded) != month) std::abort();
  if (month && hijriMonthNameArabic(*month).empty()) std::abort();

  // The first twelve bytes as a date in either calendar: whatever is
  // accepted converts back to itself, whatever is refused is refused by
  // every function alike.
  const int year = intAt(data, size, 0);
  const int monthNumber = intAt(data, size, 4);
  const int day = intAt(data, size, 8);
  const HijriDate hijri{year, monthNumber, day};
  if (const auto civil = toCivil(hijri)) {
    if (toHijri(*civil) != hijri || !formatHijriArabic(hijri, DigitSet::Western)) std::abort();
  } else if (formatHijriArabic(hijri, DigitSet::Western) || checkHijri(hijri) == DateCheck::Valid) {
    std::abort();
  }
  const CivilDate civil{year, monthNumber, day};
  if (const auto back = toHijri(civil)) {
    if (toCivil(*back) != civil) std::abort();
    const auto grid = hijriMonthContaining(civil);
    if (!grid || grid->year != back->year || grid->month != back->month) std::abort();
  } else if (checkCivil(civil) == DateCheck::Valid || hijriMonthContaining(civil)) {
    std::abort();
  }
  (void)hijriMonthMoved(year, monthNumber, day);

  // A title: whatever phrase is read lies inside the text, and is a day the
  // typed-at instant does not come after.
  const Instant typedAt{std::chrono::milliseconds{1797487200000}};
  const PrayerContext mecca{{21.4225, 39.8262, std::nullopt}, {PrayerMethod::UmmAlQura}};
  for (const auto& prayer : {std::optional<PrayerContext>{}, std::optional<PrayerContext>{mecca}}) {
    const auto phrase = readDatePhrase(text, {typedAt, "Asia/Riyadh", prayer});
    if (!phrase) continue;
    if (phrase->begin >= phrase->end || phrase->end > text.size()) std::abort();
    if (phrase->at && *phrase->at <= typedAt) std::abort();
  }
  return 0;
}
