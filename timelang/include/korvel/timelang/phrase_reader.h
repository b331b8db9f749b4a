#pragma once

// Reads a date or time phrase out of a task or reminder title as people type
// it, in Arabic (Modern Standard, Gulf, Levantine, Egyptian) or English:
// "بكرة الساعة ٥ العصر", "الخميس الجاي", "بعد ساعتين", "١ رمضان",
// "قبل المغرب بربع ساعة", "tomorrow at 5pm", "next Friday", "in 10 minutes".
//
// How the readings are chosen, where people leave something unsaid:
//  - A clock hour 1-12 without am/pm and without a part of the day ("الساعة ٥")
//    means the earliest instant still in the future among its two readings
//    (05:00 and 17:00; for 12, noon and midnight): on the day said, or
//    without a day, today and then tomorrow. Typed at 14:00, "الساعة ٥" is
//    17:00 today; typed at 18:00, it is 05:00 tomorrow.
//  - A time of day already past today, with no day said, is tomorrow's. A
//    time or date said for a day already past ("today at 9" typed at 10:00,
//    "1 March 2020") is refused, never moved.
//  - A weekday alone, and "next"/"الجاي"/"القادم" with it, is the first such
//    day after today: typed on a Thursday, "الخميس" is a week later.
//  - A date without a year is its next occurrence, today included.
//  - "15/3" is day/month, as written across the Arab world and in Britain.
//  - A part of the day without a clock ("بكرة الصبح") is read as the day.
//  - Prayer times ("بعد العصر") are read only with the user's place and
//    method; without them the phrase is refused.
//
// Only the first phrase in the text is read; if it cannot be read (an hour
// 25, 30 February) nothing is returned rather than a later guess. At most
// the first kMaxPhraseInputBytes bytes are looked at; bytes that are no UTF-8
// never match anything. Nothing here throws.

#include <cstddef>
#include <optional>
#include <string_view>

#include "korvel/timelang/hijri.h"
#include "korvel/timelang/prayer_times.h"

namespace korvel::timelang {

inline constexpr std::size_t kMaxPhraseInputBytes = 1000;
inline constexpr std::size_t kMaxPhraseTokens = 200;

// The user's prayer settings, when the app knows where they are.
struct PrayerContext {
  Place place;
  PrayerSettings settings;
};

struct PhraseContext {
  Instant typedAt;
  std::string_view zone;  // IANA name, e.g. "Asia/Riyadh"
  std::optional<PrayerContext> prayer;
};

struct DatePhrase {
  // The local day meant, in the context's zone; for an instant, the day it
  // falls on.
  CivilDate day;
  // Set when a time of day was said; otherwise the phrase means the whole day.
  std::optional<Instant> at;
  // The bytes of the text the phrase takes, [begin, end), little words such
  // as "الساعة", "يوم" and "at" included, so that the caller can cut it out.
  std::size_t begin = 0;
  std::size_t end = 0;
};

[[nodiscard]] std::optional<DatePhrase> readDatePhrase(std::string_view text,
                                                       const PhraseContext& context);

}  // namespace korvel::timelang
