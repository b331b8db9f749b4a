/*
 * Finds the first phrase in a text that names a day or a time, in Arabic or English, and turns it
 * into a date and, where a time was said, an instant. tokenize() makes folded words, Reader
 * gathers consecutive pieces into a Said without knowing what day it is, and place() resolves that
 * Said against the moment of typing, the zone and the prayer settings, using LocalClock for zone
 * arithmetic. A phrase that is understood but cannot be placed ends the search with no result, so
 * a later phrase in the text is not tried in its stead.
 */
#include "korvel/timelang/phrase_reader.h"

#include <unicode/gregocal.h>
#include <unicode/stringpiece.h>
#include <unicode/timezone.h>
#include <unicode/ucal.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "korvel/timelang/arabic_text.h"
#include "korvel/timelang/digits.h"

namespace korvel::timelang {

namespace {

using std::chrono::minutes;

// ---------------------------------------------------------------------------
// Words

struct Token {
  // Byte offsets into the text as the caller passed it, which is how the found phrase is reported
  // back. They say nothing about positions in `folded`, whose length may differ.
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string folded;  // foldArabic, ASCII lower-cased
};

// Colon and slash are absent so that "5:30" and "15/3" stay one token. Hyphen and full stop do
// split: "15-3" becomes the two tokens "15" and "3".
bool isSeparator(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ';' || c == '!' ||
         c == '?' || c == '(' || c == ')' || c == '"' || c == '-' || c == '.';
}

// Arabic comma, semicolon and question mark, and the no-break space: two bytes
// each.
std::size_t separatorBytes(std::string_view text, std::size_t at) {
  // Requires `at` to be inside the text. The result is both the answer and the step to skip: 0
  // means the byte belongs to a word.
  const auto c = static_cast<unsigned char>(text[at]);
  if (isSeparator(c)) return 1;
  // A lead byte at the very end of the text has no second byte to look at and counts as part of a
  // word.
  if (at + 1 < text.size()) {
    const auto d = static_cast<unsigned char>(text[at + 1]);
    if (c == 0xD8 && (d == 0x8C || d == 0x9B || d == 0x9F)) return 2;
    if (c == 0xC2 && d == 0xA0) return 2;
  }
  return 0;
}

std::vector<Token> tokenize(std::string_view text) {
  if (text.size() > kMaxPhraseInputBytes) {
    // The byte at the limit exists because the text is longer than the limit. If it is a
    // continuation byte (10xxxxxx), the cut moves back to the lead byte and the whole character is
    // dropped. Offsets stay right, since the text is shortened at its end.
    std::size_t cut = kMaxPhraseInputBytes;
    // Do not cut a character in two.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  std::vector<Token> tokens;
  std::size_t at = 0;
  // Words past the token limit are ignored, like bytes past the input limit, which bounds the work
  // done on a long text.
  while (at < text.size() && tokens.size() < kMaxPhraseTokens) {
    if (const std::size_t skip = separatorBytes(text, at)) {
      at += skip;
      continue;
    }
    const std::size_t begin = at;
    while (at < text.size() && separatorBytes(text, at) == 0) ++at;
    // A colon or slash belongs to a token only inside it ("5:30", "15/3"), not
    // at its end ("Today:").
    std::size_t end = at;
    while (end > begin + 1 && (text[end - 1] == ':' || text[end - 1] == '/')) --end;
    std::string folded = foldArabic(text.substr(begin, end - begin));
    // Bytes of a multi-byte UTF-8 character are 0x80 or above, so this range test cannot touch
    // Arabic letters.
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    tokens.push_back({begin, end, std::move(folded)});
  }
  return tokens;
}

using Words = std::initializer_list<std::string_view>;

// Compares whole words exactly. The lists therefore have to use the folded spelling, such as
// "ساعه" for "ساعة", or an entry would not match the tokens.
bool oneOf(std::string_view word, Words words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

constexpr std::string_view kWaw = "\xD9\x88";  // و
constexpr std::string_view kBa = "\xD8\xA8";   // ب
constexpr std::string_view kLam = "\xD9\x84";  // ل

// The word, or the word after the prefixes و, ب and ل that Arabic attaches to
// it ("وبكرة", "بالليل"), is one of `words`.
bool matches(std::string_view word, Words words) {
  if (oneOf(word, words)) return true;
  if (word.starts_with(kWaw)) {
    // The و stays off for the loop below, so both prefixes can be peeled in turn: "وبالليل"
    // becomes "بالليل" and then "الليل". Of ب and ل just one is removed.
    word.remove_prefix(kWaw.size());
    if (oneOf(word, words)) return true;
  }
  for (const std::string_view prefix : {kBa, kLam}) {
    if (word.starts_with(prefix) && oneOf(word.substr(prefix.size()), words)) return true;
  }
  return false;
}

// A whole number of at most four digits in any digit set.
std::optional<int> numberOf(std::string_view word, std::size_t* used = nullptr) {
  int value = 0;
  std::size_t at = 0;
  int count = 0;
  while (at < word.size()) {
    const DigitAt digit = digitAt(word.substr(at));
    if (digit.value < 0) break;
    // A fifth digit rejects the word outright; its first four digits are not taken as a number.
    // The value therefore stays at 9999 or below, and later multiplications rely on that.
    if (++count > 4) return std::nullopt;
    value = value * 10 + digit.value;
    at += digit.bytes;
  }
  if (count == 0) return std::nullopt;
  if (used) *used = at;
  return value;
}

// Number words one to twelve, as written in the standard language and said
// in the dialects.
std::optional<int> numberWord(std::string_view word) {
  struct Entry {
    int value;
    Words words;
  };
  static const Entry kEntries[] = {
      {1, {"واحد", "واحده", "وحده", "one", "a", "an"}},
      {2, {"اثنين", "اتنين", "اثنان", "two"}},
      {3, {"ثلاث", "ثلاثه", "تلات", "تلاته", "three"}},
      {4, {"اربع", "اربعه", "four"}},
      {5, {"خمس", "خمسه", "five"}},
      {6, {"ست", "سته", "six"}},
      {7, {"سبع", "سبعه", "seven"}},
      {8, {"ثمان", "ثماني", "ثمانيه", "تمن", "تمنيه", "تمانيه", "eight"}},
      {9, {"تسع", "تسعه", "nine"}},
      {10, {"عشر", "عشره", "ten"}},
      {11, {"احدعش", "حداشر", "حدعش", "eleven"}},
      {12, {"اثنعش", "اتناشر", "طنعش", "twelve"}},
  };
  for (const Entry& entry : kEntries) {
    if (oneOf(word, entry.words)) return entry.value;
  }
  return std::nullopt;
}

std::optional<int> quantity(std::string_view word) {
  std::size_t used = 0;
  // Digits must fill the word. "5pm" fails this test and then the word list too, so it is no
  // quantity.
  if (const auto n = numberOf(word, &used); n && used == word.size()) return n;
  return numberWord(word);
}

// ---------------------------------------------------------------------------
// What a phrase says, before it is placed in time

// Maghrib and Isha fix the evening more narrowly than "evening" does: "١٠ المسا"
// is 22:00, "١٠ المغرب" a slip.
enum class Part { None, Morning, Noon, Afternoon, Evening, Maghrib, Isha, Night };

// Collects what was said as it was said; nothing here depends on today's date. Reader fills it
// piece by piece, and dayOf() and place() read it.
struct Said {
  // The day: an offset from today, a weekday, or a date.
  std::optional<int> dayOffset;
  // Set along with a `dayOffset` of 0 by the words for today and tonight.
  bool explicitToday = false;
  std::optional<int> weekday;  // 0 = Sunday
  std::optional<CivilDate> civilDate;
  // When false, the year in `civilDate` or `hijriDate` is a placeholder 0 and dayOf() must choose
  // one.
  bool dateHasYear = false;
  std::optional<HijriDate> hijriDate;
  // The time.
  std::optional<int> hour;
  // Counts 0 to 59 in a valid phrase; "to the hour" forms are already converted, so "٥ الا ربع" is
  // stored as hour 4, minute 45.
  int minute = 0;
  Part part = Part::None;
  std::optional<Prayer> prayer;
  // Negative before the prayer, positive after it.
  int prayerOffsetMinutes = 0;
  // A length counted from the moment of typing. Lengths of whole days go to `dayOffset` instead.
  std::optional<minutes> fromNow;
  // The words formed a phrase but cannot be met, such as hour 25 or a prayer when no prayer
  // settings are known. place() then gives no result.
  bool invalid = false;

  // These two guard component(): once a day or a time is known, another one is not read into the
  // same phrase.
  [[nodiscard]] bool hasDay() const { return dayOffset || weekday || civilDate || hijriDate; }
  [[nodiscard]] bool hasTime() const { return hour || prayer || fromNow; }
};

// Turns tokens into a Said. It keeps a reference to the token vector, so the vector must outlive
// it.
class Reader {
 public:
  Reader(const std::vector<Token>& tokens, bool havePrayer)
      : tokens_(tokens), havePrayer_(havePrayer) {}

  // The phrase starting at token `first`, if one does; `end` is the token
  // after it.
  std::optional<Said> phraseAt(std::size_t first, std::size_t& end) const {
    Said said;
    // `at` moves only after a piece has been accepted, so it marks the end of what is certain.
    // Little words are skipped with `next`: in "Friday on" the trailing "on" stays outside the
    // phrase, while in "on Friday" it is inside.
    std::size_t at = first;
    bool any = false;
    while (at < tokens_.size()) {
      std::size_t next = at;
      // Little words that only belong to the phrase when something follows.
      while (next < tokens_.size() && matches(word(next), {"يوم", "في", "on", "by"})) {
        ++next;
      }
      if (next >= tokens_.size()) break;
      const std::size_t before = next;
      if (!component(next, said)) break;
      // Guards against looping forever should a piece be accepted without consuming a token.
      if (next == before) break;
      at = next;
      any = true;
    }
    // A part of the day by itself, as in a lone "المغرب", is not enough for a phrase. An invalid
    // piece is returned all the same so that the caller stops there.
    if (!any || !(said.hasDay() || said.hasTime() || said.invalid)) return std::nullopt;
    end = at;
    return said;
  }

 private:
  [[nodiscard]] std::string_view word(std::size_t at) const {
    // Past the last token this gives an empty word, which matches none of the word lists. That is
    // what lets the methods below look ahead to at + 1 or further without checking bounds.
    return at < tokens_.size() ? std::string_view(tokens_[at].folded) : std::string_view();
  }

  // One piece of a phrase at `at`, added to `said`; false when nothing there
  // belongs to a phrase, or when it says again what was already said.
  bool component(std::size_t& at, Said& said) const {
    // The order decides between readings that share words. "بعد بكرة" must be tried as a day
    // before offset() sees its "بعد", and "15 March" must be tried as a date before clock() sees
    // the 15. A method that returns false leaves `at` and `said` unchanged, so the next one starts
    // from the same place.
    if (!said.hasDay() && relativeDay(at, said)) return true;
    if (!said.hasTime() && !said.hasDay() && offset(at, said)) return true;
    if (!said.hasTime() && said.part == Part::None && prayerRelative(at, said)) return true;
    if (!said.hasDay() && weekday(at, said)) return true;
    if (!said.hasDay() && date(at, said)) return true;
    if (!said.hasTime() && clock(at, said)) return true;
    if (said.part == Part::None && !said.prayer && partOfDay(at, said)) return true;
    return false;
  }

  bool relativeDay(std::size_t& at, Said& said) const {
    const std::string_view w = word(at);
    if (matches(w, {"اليوم", "النهارده", "النهاردا", "today"})) {
      said.dayOffset = 0;
      said.explicitToday = true;
      ++at;
      return true;
    }
    if (matches(w, {"الليله", "tonight"})) {
      said.dayOffset = 0;
      said.explicitToday = true;
      // Keeping the part lets a bare number after it count as a time and places the hours:
      // "tonight 9" becomes 21:00.
      said.part = Part::Night;
      ++at;
      return true;
    }
    if (matches(w, {"بكره", "بكرا", "باكر", "باچر", "غدا", "tomorrow"})) {
      said.dayOffset = 1;
      ++at;
      return true;
    }
    // Looks at the following word as well, since "بعد" also begins lengths ("بعد ساعة") and
    // prayers ("بعد العصر").
    if (matches(w, {"بعد"}) && oneOf(word(at + 1), {"بكره", "بكرا", "غد", "غدا", "باكر", "باچر"})) {
      said.dayOffset = 2;
      at += 2;
      return true;
    }
    if (w == "the" && word(at + 1) == "day" && word(at + 2) == "after" &&
        word(at + 3) == "tomorrow") {
      said.dayOffset = 2;
      at += 4;
      return true;
    }
    return false;
  }

  // A length of time starting at `at`: "ساعتين", "٣ ساعات", "نص ساعة",
  // "ساعة ونص", "10 minutes", "half an hour". `firstWord` replaces the
  // first token's text (for "بربع ساعة", read without its ب).
  std::optional<minutes> duration(std::size_t& at, std::string_view firstWord) const {
    constexpr int kDay = 24 * 60;
    struct Unit {
      int minutes;
      Words one;
      Words two;
      Words many;
    };
    static const Unit kUnits[] = {
        {1, {"دقيقه", "minute", "min"}, {"دقيقتين"}, {"دقايق", "دقائق", "minutes", "mins"}},
        {60, {"ساعه", "hour"}, {"ساعتين"}, {"ساعات", "hours"}},
        {kDay, {"يوم", "day"}, {"يومين"}, {"ايام", "days"}},
        {7 * kDay, {"اسبوع", "جمعه", "week"}, {"اسبوعين"}, {"اسابيع", "weeks"}},
    };
    // Finds the unit a word stands for. `count` is changed just for the Arabic dual, which carries
    // its own number: "ساعتين" is the hour unit with a count of 2.
    const auto unitOf = [&](std::string_view w, int& count) -> const Unit* {
      for (const Unit& unit : kUnits) {
        if (oneOf(w, unit.one)) return &unit;
        if (oneOf(w, unit.two)) {
          count = 2;
          return &unit;
        }
        if (oneOf(w, unit.many)) return &unit;
      }
      return nullptr;
    };
    std::size_t i = at;
    const std::string_view first = firstWord;
    // "نص ساعة", "ربع ساعة", "half an hour"
    if (oneOf(first, {"نص", "نصف"}) && word(i + 1) == "ساعه") {
      at = i + 2;
      return minutes{30};
    }
    if (first == "ربع" && word(i + 1) == "ساعه") {
      at = i + 2;
      return minutes{15};
    }
    if (first == "half" && oneOf(word(i + 1), {"an", "a"}) && word(i + 2) == "hour") {
      at = i + 3;
      return minutes{30};
    }
    int count = 1;
    const Unit* unit = unitOf(first, count);
    if (unit) {
      ++i;
    } else if (const auto n = quantity(first)) {
      count = *n;
      // With a number in front, the count is that number, so a dual's own 2 is discarded.
      int ignored = 1;
      unit = unitOf(word(i + 1), ignored);
      if (!unit) return std::nullopt;
      i += 2;
    } else {
      return std::nullopt;
    }
    // The largest count is 9999, and 9999 weeks are 100,789,920 minutes, which fits an int.
    int total = count * unit->minutes;
    // "ساعة ونص", "ساعتين وربع", "ساعة الا ربع"
    if (unit->minutes == 60) {
      if (oneOf(word(i), {"ونص", "ونصف"})) {
        total += 30;
        ++i;
      } else if (word(i) == "وربع") {
        total += 15;
        ++i;
      } else if (word(i) == "الا" && word(i + 1) == "ربع") {
        total -= 15;
        i += 2;
      }
    }
    at = i;
    return minutes{total};
  }

  bool offset(std::size_t& at, Said& said) const {
    if (!matches(word(at), {"بعد", "عقب", "in", "after", "كمان", "خلال"})) return false;
    std::size_t i = at + 1;
    const auto length = duration(i, word(i));
    // A length of zero is refused; it would otherwise pass the test for whole days below and mean
    // today.
    if (!length || length->count() <= 0) return false;
    // Whole days name a day and leave the time open, so "in 2 days at 5pm" can still take its
    // hour. The rule works on minutes, not on the unit said: "in 48 hours" is 2880 / 1440 = 2
    // days.
    if (length->count() % (24 * 60) == 0) {
      said.dayOffset = static_cast<int>(length->count() / (24 * 60));
    } else {
      said.fromNow = *length;
    }
    at = i;
    return true;
  }

  static std::optional<Prayer> prayerNamed(std::string_view w) {
    if (oneOf(w, {"الفجر", "fajr"})) return Prayer::Fajr;
    if (oneOf(w, {"الظهر", "الضهر", "dhuhr", "zuhr", "duhr"})) return Prayer::Dhuhr;
    if (oneOf(w, {"العصر", "asr"})) return Prayer::Asr;
    if (oneOf(w, {"المغرب", "maghrib"})) return Prayer::Maghrib;
    if (oneOf(w, {"العشاء", "العشا", "isha"})) return Prayer::Isha;
    return std::nullopt;
  }

  // "بعد العصر", "قبل المغرب بربع ساعة", "after Maghrib", "before Isha".
  bool prayerRelative(std::size_t& at, Said& said) const {
    const std::string_view lead = word(at);
    const bool after = matches(lead, {"بعد", "عقب", "after"});
    const bool before = matches(lead, {"قبل", "before"});
    if (!after && !before) return false;
    const auto prayer = prayerNamed(word(at + 1));
    // "بعد" followed by something else is left to the later readings.
    if (!prayer) return false;
    // Without the user's place, "بعد الظهر" is still the afternoon.
    if (*prayer == Prayer::Dhuhr && after && !havePrayer_) return false;
    std::size_t i = at + 2;
    int by = 0;
    const std::string_view w = word(i);
    // The attached ب introduces the distance from the prayer. For "بربع ساعة" the ب is cut off and
    // duration() sees "ربع"; a ب standing alone as its own token is stepped over first.
    if (w.starts_with(kBa)) {
      std::size_t j = i;
      std::optional<minutes> length;
      if (w == kBa) {
        j = i + 1;
        length = duration(j, word(j));
      } else {
        length = duration(j, w.substr(kBa.size()));
      }
      // If the ب word is no length, or one of a day or more, `i` stays put and the word remains
      // for the next piece.
      if (length && length->count() < 24 * 60) {
        by = static_cast<int>(length->count());
        i = j;
      }
    }
    said.prayer = prayer;
    said.prayerOffsetMinutes = before ? -by : by;
    // The phrase is still accepted, so the search ends here, and place() refuses it. That also
    // keeps place() from using prayer settings that are not there.
    if (!havePrayer_) said.invalid = true;
    at = i;
    return true;
  }

  bool weekday(std::size_t& at, Said& said) const {
    struct Day {
      int weekday;
      Words words;
    };
    static const Day kDays[] = {
        {0, {"الاحد", "sunday"}},
        {1, {"الاثنين", "الاتنين", "التنين", "monday"}},
        {2, {"الثلاثاء", "الثلاثا", "التلات", "التلاتاء", "التلاتا", "tuesday"}},
        {3, {"الاربعاء", "الاربعا", "الاربع", "wednesday"}},
        {4, {"الخميس", "thursday"}},
        {5, {"الجمعه", "friday"}},
        {6, {"السبت", "saturday"}},
    };
    std::size_t i = at;
    // "next" is consumed without changing the day: "next Friday" and "Friday" both mean the first
    // Friday after today. The Arabic words for "coming" below work the same way.
    const bool next = word(i) == "next";
    if (next) ++i;
    // Without the article only after "يوم": "يوم احد", "يوم خميس".
    const bool afterYawm = at > 0 && word(at - 1) == "يوم";
    for (const Day& day : kDays) {
      bool found = matches(word(i), day.words);
      if (!found && afterYawm) {
        for (const std::string_view name : day.words) {
          // Compares the word with the name minus its article. English names do not begin with the
          // article and are passed over.
          if (name.starts_with("ال") && word(i) == name.substr(std::string_view("ال").size())) {
            found = true;
          }
        }
      }
      if (!found) continue;
      said.weekday = day.weekday;
      ++i;
      if (oneOf(word(i), {"الجاي", "الجايه", "القادم", "القادمه", "الجاييه"})) ++i;
      at = i;
      return true;
    }
    return false;
  }

  static std::optional<int> gregorianMonth(std::string_view w) {
    static const Words kMonths[] = {
        {"يناير", "january", "jan"},
        {"فبراير", "شباط", "february", "feb"},
        {"مارس", "اذار", "march", "mar"},
        {"ابريل", "نيسان", "april", "apr"},
        {"مايو", "ايار", "may"},
        {"يونيو", "يونيه", "حزيران", "june", "jun"},
        {"يوليو", "يوليه", "تموز", "july", "jul"},
        {"اغسطس", "اب", "august", "aug"},
        {"سبتمبر", "ايلول", "september", "sep", "sept"},
        {"اكتوبر", "october", "oct"},
        {"نوفمبر", "november", "nov"},
        {"ديسمبر", "december", "dec"},
    };
    for (int m = 0; m < 12; ++m) {
      if (oneOf(w, kMonths[m])) return m + 1;
    }
    return std::nullopt;
  }

  // A month name at `at`, one or two words; sets `hijri` for a Hijri month.
  std::optional<int> monthAt(std::size_t& at, bool& hijri) const {
    const std::string_view w = word(at);
    // Levantine names of two words.
    if (w == "كانون" || w == "تشرين") {
      const std::string_view which = word(at + 1);
      const bool first = which == "الاول";
      const bool second = which == "الثاني";
      if (!first && !second) return std::nullopt;
      at += 2;
      hijri = false;
      // The ordinal picks the month: "كانون الاول" is December and "كانون الثاني" January, "تشرين
      // الاول" is October and "تشرين الثاني" November.
      return w == "كانون" ? (first ? 12 : 1) : (first ? 10 : 11);
    }
    // Two words are tried before one, so that a two-word month name is consumed completely.
    if (at + 1 < tokens_.size()) {
      const std::string two = tokens_[at].folded + " " + tokens_[at + 1].folded;
      if (const auto month = hijriMonthFromName(two)) {
        at += 2;
        hijri = true;
        return month;
      }
    }
    if (const auto month = gregorianMonth(w)) {
      ++at;
      hijri = false;
      return month;
    }
    if (const auto month = hijriMonthFromName(w)) {
      ++at;
      hijri = true;
      return month;
    }
    return std::nullopt;
  }

  void setDate(Said& said, int day, int month, bool hijri, std::optional<int> year) const {
    // Day and month are stored unchecked, and can be as large as 9999; dayOf() rejects dates that
    // do not exist.
    said.dateHasYear = year.has_value();
    if (hijri) {
      said.hijriDate = HijriDate{year.value_or(0), month, day};
    } else {
      said.civilDate = CivilDate{year.value_or(0), month, day};
    }
  }

  // A year after a date: four digits, with an optional "هـ" or "AH".
  std::optional<int> yearAt(std::size_t& at) const {
    std::size_t used = 0;
    const std::string_view w = word(at);
    const auto year = numberOf(w, &used);
    // numberOf() stops at four digits, so a value of at least 1000 is a four-digit year. In "15
    // March 5pm" the "5pm" fails here and is left for clock().
    if (!year || used != w.size() || *year < 1000) return std::nullopt;
    ++at;
    if (oneOf(word(at), {"ه", "هـ", "ah", "م"})) ++at;
    return year;
  }

  bool date(std::size_t& at, Said& said) const {
    const std::string_view w = word(at);
    std::size_t used = 0;
    const auto number = numberOf(w, &used);
    // "15/3", "15/3/2027"
    if (number && used < w.size() && w[used] == '/') {
      std::string_view rest = w.substr(used + 1);
      std::size_t usedMonth = 0;
      const auto month = numberOf(rest, &usedMonth);
      if (!month) return false;
      rest.remove_prefix(usedMonth);
      std::optional<int> year;
      if (!rest.empty()) {
        if (rest[0] != '/') return false;
        std::size_t usedYear = 0;
        year = numberOf(rest.substr(1), &usedYear);
        if (!year || usedYear != rest.size() - 1 || *year < 1000) return false;
      }
      setDate(said, *number, *month, false, year);
      at += 1;
      return true;
    }
    // "15 March", "١ رمضان ١٤٤٨"
    if (number && used == w.size()) {
      std::size_t i = at + 1;
      bool hijri = false;
      const auto month = monthAt(i, hijri);
      // A number without a month behind it may still be an hour, which clock() tries afterwards.
      if (!month) return false;
      const auto year = yearAt(i);
      setDate(said, *number, *month, hijri, year);
      at = i;
      return true;
    }
    // "March 15", "March 15 2027"
    if (const auto month = gregorianMonth(w); month && w.size() > 2 && w[0] >= 'a' && w[0] <= 'z') {
      std::size_t i = at + 1;
      std::string_view dayWord = word(i);
      for (const std::string_view suffix : {"st", "nd", "rd", "th"}) {
        if (dayWord.ends_with(suffix)) dayWord.remove_suffix(suffix.size());
      }
      std::size_t usedDay = 0;
      const auto day = numberOf(dayWord, &usedDay);
      // A month name with no day after it is refused, so "may" in an ordinary sentence does not
      // become a date.
      if (!day || usedDay != dayWord.size()) return false;
      ++i;
      const auto year = yearAt(i);
      setDate(said, *day, *month, false, year);
      at = i;
      return true;
    }
    return false;
  }

  // The written standard's ordinal after "الساعة": "الخامسة", "الحادية عشرة".
  // Moves `at` past the words.
  std::optional<int> ordinalHour(std::size_t& at) const {
    static const Words kOrdinals[] = {
        {"الواحده"}, {"الثانيه"}, {"الثالثه"}, {"الرابعه"}, {"الخامسه"},
        {"السادسه"}, {"السابعه"}, {"الثامنه"}, {"التاسعه"}, {"العاشره"},
    };
    const std::string_view w = word(at);
    // The two-word hours must be tried first: "الثانيه" alone is 2, but "الثانيه عشره" is 12.
    if (oneOf(word(at + 1), {"عشره", "عشر"})) {
      if (w == "الحاديه") {
        at += 2;
        return 11;
      }
      if (w == "الثانيه") {
        at += 2;
        return 12;
      }
    }
    for (int n = 0; n < 10; ++n) {
      if (oneOf(w, kOrdinals[n])) {
        ++at;
        return n + 1;
      }
    }
    return std::nullopt;
  }

  // A clock time: "الساعة ٥", "5:30", "5pm", "٥ ونص", "٥ الا ربع", "at 17:00".
  bool clock(std::size_t& at, Said& said) const {
    std::size_t i = at;
    // `strong` records that something besides the number shows a time is meant: a lead word, a
    // colon, a marker or a fraction. Without it a plain number such as "5" could be a count of
    // anything.
    bool strong = false;
    if (matches(word(i), {"الساعه", "at"})) {
      ++i;
      strong = true;
    }
    const std::string_view w = word(i);
    if (oneOf(w, {"noon", "midday"})) {
      said.hour = 12;
      said.minute = 0;
      said.part = Part::Noon;
      at = i + 1;
      return true;
    }
    std::size_t used = 0;
    std::optional<int> hour = numberOf(w, &used);
    int minute = 0;
    std::string_view suffix;
    if (hour) {
      if (used < w.size() && w[used] == ':') {
        std::size_t usedMinute = 0;
        const auto m = numberOf(w.substr(used + 1), &usedMinute);
        if (!m || usedMinute != 2) return false;
        minute = *m;
        used += 1 + usedMinute;
        strong = true;
      }
      suffix = w.substr(used);
    } else if (strong && (hour = ordinalHour(i))) {
      // ordinalHour() moved past the words; the ++i below must not.
      --i;
    } else {
      hour = numberWord(w);
      if (!hour || oneOf(w, {"a", "an"})) return false;
    }
    ++i;
    Part part = Part::None;
    // Maps the markers for the two halves of the day to parts that hourWith() understands;
    // Part::None means the word is not a marker.
    const auto marker = [&](std::string_view m) {
      if (oneOf(m, {"am", "ص", "صباحا", "صباحاً"})) return Part::Morning;
      if (oneOf(m, {"pm", "م", "مساء", "مساءا", "مسا"})) return Part::Evening;
      return Part::None;
    };
    if (!suffix.empty()) {
      part = marker(suffix);
      // Letters glued to the number that are no marker, as in "5kg", show that it is not a time.
      if (part == Part::None) return false;
      strong = true;
    } else if (marker(word(i)) != Part::None) {
      part = marker(word(i));
      ++i;
      strong = true;
    }
    // Quarters and halves.
    if (minute == 0) {
      if (oneOf(word(i), {"ونص", "ونصف", "والنصف"}) || (word(i) == "و" && word(i + 1) == "نص")) {
        minute = 30;
        i += word(i) == "و" ? 2 : 1;
        strong = true;
      } else if (oneOf(word(i), {"وربع", "والربع"})) {
        minute = 15;
        ++i;
        strong = true;
      } else if (oneOf(word(i), {"وثلث", "والثلث"})) {
        minute = 20;
        ++i;
        strong = true;
      } else if (word(i) == "الا" && oneOf(word(i + 1), {"ربع", "ثلث", "الربع", "الثلث", "ربعا"})) {
        // A negative minute means "to the hour" and is resolved further down, after the range
        // check has seen the hour as it was said.
        minute = oneOf(word(i + 1), {"ربع", "الربع", "ربعا"}) ? -15 : -20;
        i += 2;
        strong = true;
      }
    }
    // A marker may also follow the fraction, as in "٥ ونص مساء". In this position the one-letter
    // markers are not accepted.
    if (part == Part::None && marker(word(i)) != Part::None && word(i) != "م" && word(i) != "ص") {
      part = marker(word(i));
      ++i;
    }
    if (!strong && said.part == Part::None) {
      // A bare number is a time only with a part of the day beside it:
      // "٥ العصر", "8 in the evening", "الليلة ٩".
      std::size_t j = i;
      // The probe is thrown away: the part of the day is only looked for here, and component()
      // reads it into `said` on its next round.
      Said probe;
      if (!partOfDay(j, probe)) return false;
    }
    // Impossible times are marked, not refused, so that the number is not left for another
    // reading.
    if (*hour > 23 || minute > 59 || (*hour == 0 && minute < 0)) said.invalid = true;
    said.hour = *hour;
    if (minute < 0) {
      // "١ الا ربع" is a quarter to one: 12:45, as ambiguous as "١".
      said.hour = *hour == 1 ? 12 : *hour - 1;
      minute += 60;
    }
    said.minute = minute;
    // A marker given with the time replaces an earlier part: in "tonight 9pm" the Night from
    // "tonight" becomes Evening.
    if (part != Part::None) said.part = part;
    at = i;
    return true;
  }

  bool partOfDay(std::size_t& at, Said& said) const {
    const std::string_view w = word(at);
    Part part = Part::None;
    std::size_t length = 1;
    if (matches(w, {"الفجر"})) {
      part = Part::Morning;
    } else if (matches(w, {"الصبح", "الصباح", "صباحا", "الصبحيه"})) {
      part = Part::Morning;
    } else if (matches(w, {"بعد"}) && oneOf(word(at + 1), {"الظهر", "الضهر"})) {
      part = Part::Afternoon;
      length = 2;
    } else if (matches(w, {"الظهر", "الضهر"})) {
      part = Part::Noon;
    } else if (matches(w, {"العصر", "العصريه"})) {
      part = Part::Afternoon;
    } else if (matches(w, {"المغرب"})) {
      part = Part::Maghrib;
    } else if (matches(w, {"العشاء", "العشا"})) {
      part = Part::Isha;
    } else if (matches(w, {"المسا", "المساء", "مساء", "مساءا"})) {
      part = Part::Evening;
    } else if (matches(w, {"الليل", "ليلا"})) {
      part = Part::Night;
    } else if (w == "in" && word(at + 1) == "the") {
      const std::string_view which = word(at + 2);
      if (which == "morning") part = Part::Morning;
      if (which == "afternoon") part = Part::Afternoon;
      if (which == "evening") part = Part::Evening;
      // Also set when the third word is unknown, which does no harm because the part is then None
      // and nothing is consumed.
      length = 3;
    } else if (w == "at" && word(at + 1) == "night") {
      part = Part::Night;
      // A bare English part of the day counts only once a day has been read, so "evening" in
      // ordinary text stays out.
      length = 2;
    } else if (oneOf(w, {"morning", "afternoon", "evening", "night"}) && at > 0 && said.hasDay()) {
      // "tomorrow morning", "Friday evening"
      part = w == "morning"     ? Part::Morning
             : w == "afternoon" ? Part::Afternoon
             : w == "night"     ? Part::Night
                                : Part::Evening;
    }
    if (part == Part::None) return false;
    said.part = part;
    at += length;
    return true;
  }

  const std::vector<Token>& tokens_;
  bool havePrayer_;
};

// The 24-hour clock hour for `hour` said with `part`, or nullopt when they do
// not go together ("١٠ المغرب").
std::optional<int> hourWith(int hour, Part part) {
  if (hour > 23) return std::nullopt;
  if (hour == 0 || hour > 12) {
    // A 24-hour clock says it all; a part of the day that contradicts it is
    // a typing slip the reader should not guess about.
    if (part == Part::Morning && hour > 12) return std::nullopt;
    return hour;
  }
  switch (part) {
    case Part::None:
      // Here nullopt means undecided, not contradictory. place() tells the two apart by looking at
      // the part and then tries both halves of the day.
      return std::nullopt;
    case Part::Morning:
      // Twelve in the morning is midnight, so it becomes 0.
      return hour == 12 ? 0 : hour;
    case Part::Noon:
      // Around noon 11 and 12 stand as they are and 1 to 5 become 13 to 17; 6 to 10 do not fit.
      if (hour == 12 || hour == 11) return hour;
      if (hour <= 5) return hour + 12;
      return std::nullopt;
    case Part::Afternoon:
    case Part::Evening:
      if (hour == 12) return part == Part::Afternoon ? std::optional<int>{12} : std::nullopt;
      return hour + 12;
    case Part::Maghrib:
      // Accepts 16:00 to 20:59, so "8 المغرب" is hour 20 while "10 المغرب" has no meaning.
      if (hour >= 4 && hour <= 8) return hour + 12;
      return std::nullopt;
    case Part::Isha:
      if (hour >= 6 && hour <= 11) return hour + 12;
      return std::nullopt;
    case Part::Night:
      // Night spans midnight: 12 is 0, 1 to 5 stay small hours, and 6 to 11 become 18 to 23. Small
      // hours may belong to the following date, which place() decides.
      if (hour == 12) return 0;
      if (hour <= 5) return hour;
      return hour + 12;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Local time

class LocalClock {
 public:
  explicit LocalClock(std::string_view zone) {
    std::unique_ptr<icu::TimeZone> timeZone(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
            icu::StringPiece(zone.data(), static_cast<std::int32_t>(zone.size())))));
    icu::UnicodeString id;
    // ICU answers an unrecognised zone name with its "unknown" zone, not with null, so the ID has
    // to be compared. Returning here leaves `calendar_` null, which ok() reports.
    if (!timeZone || timeZone->getID(id) == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID)) return;
    UErrorCode status = U_ZERO_ERROR;
    // The calendar adopts the zone, so ownership is released to it.
    auto calendar = std::make_unique<icu::GregorianCalendar>(timeZone.release(), status);
    if (U_FAILURE(status)) return;
    // A time said for the hour the clocks go back is its first occurrence; one
    // in the hour they skip is read on the clock from before the change, so
    // lands just after it.
    calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    calendar->setSkippedWallTimeOption(UCAL_WALLTIME_LAST);
    calendar_ = std::move(calendar);
  }

  [[nodiscard]] bool ok() const { return calendar_ != nullptr; }

  std::optional<CivilDate> dateOf(Instant at) {
    UErrorCode status = U_ZERO_ERROR;
    calendar_->setTime(static_cast<UDate>(at.time_since_epoch().count()), status);
    // ICU counts months from 0, hence the + 1 here and the - 1 in instantOf(). Its calls do
    // nothing once `status` holds an error, so one check after them is enough.
    CivilDate date{calendar_->get(UCAL_EXTENDED_YEAR, status),
                   calendar_->get(UCAL_MONTH, status) + 1, calendar_->get(UCAL_DATE, status)};
    if (U_FAILURE(status)) return std::nullopt;
    return date;
  }

  std::optional<Instant> instantOf(CivilDate date, int hour, int minute) {
    UErrorCode status = U_ZERO_ERROR;
    // Without this, fields left from the previous conversion, such as seconds and milliseconds,
    // would leak into the new instant.
    calendar_->clear();
    calendar_->set(UCAL_EXTENDED_YEAR, date.year);
    calendar_->set(UCAL_MONTH, date.month - 1);
    calendar_->set(UCAL_DATE, date.day);
    calendar_->set(UCAL_HOUR_OF_DAY, hour);
    calendar_->set(UCAL_MINUTE, minute);
    const UDate ms = calendar_->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return Instant{std::chrono::milliseconds{static_cast<std::int64_t>(ms)}};
  }

 private:
  std::unique_ptr<icu::GregorianCalendar> calendar_;
};

// Expects a date that exists; dates taken from a phrase go through checkCivil() or toCivil()
// first.
std::chrono::sys_days daysOf(CivilDate date) {
  return std::chrono::sys_days{std::chrono::year{date.year} /
                               std::chrono::month{static_cast<unsigned>(date.month)} /
                               std::chrono::day{static_cast<unsigned>(date.day)}};
}

CivilDate civilOf(std::chrono::sys_days days) {
  const std::chrono::year_month_day ymd{days};
  return {static_cast<int>(ymd.year()), static_cast<int>(unsigned(ymd.month())),
          static_cast<int>(unsigned(ymd.day()))};
}

CivilDate plusDays(CivilDate date, int count) {
  // Counting in days since the epoch carries over month and year ends: 31 December plus 1 gives 1
  // January.
  return civilOf(daysOf(date) + std::chrono::days{count});
}

// The day a phrase names, or nullopt when it names none or one not to use.
std::optional<CivilDate> dayOf(const Said& said, CivilDate today) {
  if (said.dayOffset) return plusDays(today, *said.dayOffset);
  if (said.weekday) {
    // Both weekdays count from Sunday as 0. If today is Friday (5) and Sunday (0) was said, (0 - 5
    // + 7) % 7 = 2 days ahead.
    const int todayWeekday = static_cast<int>(std::chrono::weekday{daysOf(today)}.c_encoding());
    int ahead = (*said.weekday - todayWeekday + 7) % 7;
    // Today's own weekday means the one a week from now, so the result is 1 to 7 days ahead.
    if (ahead == 0) ahead = 7;
    return plusDays(today, ahead);
  }
  if (said.civilDate) {
    CivilDate date = *said.civilDate;
    if (said.dateHasYear) {
      // A date with its year is taken literally: today is allowed, while a past date gives no
      // result and is not moved to a later year.
      if (checkCivil(date) != DateCheck::Valid || date < today) return std::nullopt;
      return date;
    }
    // The next one not in the past; 29 February waits for a leap year.
    if (checkCivil({2000, date.month, date.day}) != DateCheck::Valid) return std::nullopt;
    // Eight years cover the longest gap between leap days: after 29 February 2096 the next one is
    // in 2104, because 2100 is not a leap year.
    for (int year = today.year; year <= today.year + 8; ++year) {
      date.year = year;
      if (checkCivil(date) == DateCheck::Valid && date >= today) return date;
    }
    return std::nullopt;
  }
  if (said.hijriDate) {
    HijriDate date = *said.hijriDate;
    // No Hijri month is longer than 30 days. Whether a 30th exists in a given year is left to
    // toCivil().
    if (date.day < 1 || date.day > 30) return std::nullopt;
    if (said.dateHasYear) {
      const auto civil = toCivil(date);
      if (!civil || *civil < today) return std::nullopt;
      return civil;
    }
    const auto now = toHijri(today);
    if (!now) return std::nullopt;
    // This year's or next year's; a 30th only in a year whose month has one.
    for (int year = now->year; year <= now->year + 2; ++year) {
      date.year = year;
      if (const auto civil = toCivil(date); civil && *civil >= today) return civil;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<DatePhrase> place(const Said& said, const PhraseContext& context) {
  // Must come first: it also covers a prayer said without prayer settings, which candidates()
  // would otherwise dereference.
  if (said.invalid) return std::nullopt;
  LocalClock clock(context.zone);
  if (!clock.ok()) return std::nullopt;
  const Instant now = context.typedAt;
  const auto today = clock.dateOf(now);
  if (!today) return std::nullopt;

  // The length is added to the instant itself, not to the wall clock, so a clock change in between
  // does not alter it. The date is then taken from where it lands: 23:30 plus one hour is
  // tomorrow.
  if (said.fromNow) {
    const Instant at = now + *said.fromNow;
    const auto day = clock.dateOf(at);
    if (!day) return std::nullopt;
    return DatePhrase{*day, at};
  }

  std::optional<CivilDate> day;
  if (said.hasDay()) {
    day = dayOf(said, *today);
    if (!day) return std::nullopt;
  }

  // The instants a time of day could mean on `date`, earliest first.
  const auto candidates = [&](CivilDate date) -> std::vector<Instant> {
    std::vector<Instant> out;
    if (said.prayer) {
      const std::chrono::year_month_day ymd{daysOf(date)};
      PrayerSettings settings = context.prayer->settings;
      // Decided per date, because the day asked about may fall in Ramadan (month 9) when today
      // does not. If the conversion fails, the caller's setting stands.
      if (const auto hijri = toHijri(date)) settings.inRamadan = hijri->month == 9;
      const auto times = prayerTimes(ymd, context.prayer->place, settings, context.zone);
      // A day on which the prayer has no time gives no candidate.
      if (times.ok() && times.value()[*said.prayer].at) {
        out.push_back(*times.value()[*said.prayer].at + minutes{said.prayerOffsetMinutes});
      }
      return out;
    }
    std::vector<int> hours;
    if (const auto fixed = hourWith(*said.hour, said.part)) {
      hours.push_back(*fixed);
    } else if (said.part == Part::None && *said.hour >= 1 && *said.hour <= 12) {
      // An undecided hour could be in either half of the day: 5 gives 5 and 17, 12 gives 0 and 12.
      hours = {*said.hour == 12 ? 0 : *said.hour, *said.hour == 12 ? 12 : *said.hour + 12};
    }
    for (const int hour : hours) {
      // The small hours of a night said with its day ("الليلة الساعة ١",
      // "tonight at 2") come after that day's midnight.
      const bool smallHours = day && said.part == Part::Night && hour < 6;
      const CivilDate on = smallHours ? plusDays(date, 1) : date;
      if (const auto at = clock.instantOf(on, hour, said.minute)) out.push_back(*at);
    }
    // The caller takes the first instant after now, which is the nearest only if they are in
    // order.
    std::sort(out.begin(), out.end());
    return out;
  };

  // A day without a clock time gives a date and no instant; a part of the day, as in "tomorrow
  // morning", does not add one.
  if (!said.hour && !said.prayer) {
    if (!day) return std::nullopt;
    return DatePhrase{*day, std::nullopt};
  }

  std::vector<CivilDate> days;
  if (day) {
    days = {*day};
  } else {
    // With no day said, the next occurrence is wanted. A bare "at 5" typed at 10:00 skips 05:00
    // and gives 17:00 today; typed at 18:00 it gives 05:00 tomorrow.
    days = {*today, plusDays(*today, 1)};
  }
  for (const CivilDate date : days) {
    for (const Instant at : candidates(date)) {
      if (at > now) {
        // The date is read back from the instant, which may lie on another day than `date`:
        // "tonight at 2" is reported under tomorrow's date.
        const auto landed = clock.dateOf(at);
        if (!landed) return std::nullopt;
        return DatePhrase{*landed, at};
      }
    }
  }
  // Reached when the candidates are all past, such as "today at 5am" typed at noon. A named day is
  // not shifted to make it fit.
  return std::nullopt;
}

}  // namespace

std::optional<DatePhrase> readDatePhrase(std::string_view text, const PhraseContext& context) {
  try {
    const std::vector<Token> tokens = tokenize(text);
    const Reader reader(tokens, context.prayer.has_value());
    // Tries each token as a start, so the phrase may stand anywhere in the text, and the earliest
    // start wins.
    for (std::size_t first = 0; first < tokens.size(); ++first) {
      std::size_t end = first;
      const auto said = reader.phraseAt(first, end);
      if (!said) continue;
      auto phrase = place(*said, context);
      if (!phrase) return std::nullopt;
      phrase->begin = tokens[first].begin;
      // A phrase covers at least one token, so `end` is past `first` and end - 1 is its last
      // token.
      phrase->end = tokens[end - 1].end;
      return phrase;
    }
  } catch (...) {
    // Out of memory at worst; a title without a date is the safe answer.
  }
  return std::nullopt;
}

}  // namespace korvel::timelang
