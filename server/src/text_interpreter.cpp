#include "korvel/server/text_interpreter.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "korvel/timelang/arabic_text.h"
#include "korvel/timelang/phrase_reader.h"
#include "service_support.h"

namespace korvel::server {

namespace {

using timelang::foldArabic;

// The app saves titles of at most this many UTF-16 code units.
constexpr std::size_t kMaxTitleUnits = 256;

constexpr const char* kNoTitleTask =
    "لم أجد اسمًا للمهمة. اكتب ما تريد فعله مع الوقت، مثل: اتصل بأحمد بكرة الساعة ٥.";
constexpr const char* kNoTitleReminder =
    "لم أجد ما تريد التذكير به. اكتبه مع الوقت، مثل: ذكرني أتصل بأحمد بكرة الساعة ٥.";
constexpr const char* kNoTime = "متى أذكّرك؟ أضف الوقت، مثل: بكرة الساعة ٩ الصبح، أو بعد ساعتين.";
constexpr const char* kNoHour = "في أي ساعة أذكّرك؟ أضف الساعة، مثل: بكرة الساعة ٩ الصبح.";
constexpr const char* kNoPrayerTimes =
    "لا يعرف الخادم مواقيت الصلاة في مدينتك. اذكر الساعة، مثل: بكرة الساعة ٥ العصر.";
constexpr const char* kTitleTooLong = "الاسم أطول من ٢٥٦ حرفًا. اختصره ثم حاول مرة أخرى.";

// A word of the text: where its letters are (punctuation around it left
// out) and how it compares (folded, Latin letters in lower case).
struct Word {
  std::size_t begin;
  std::size_t end;
  std::string folded;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the punctuation mark that starts `text`, or 0. Marks that
// sit around words: ASCII ones and the Arabic comma, semicolon and question
// mark.
std::size_t punctuationAt(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  if (std::string_view(".,:;!?\"'()[]-").find(text.front()) != std::string_view::npos) {
    return 1;
  }
  for (const std::string_view mark : {"،", "؛", "؟", "–", "—"}) {
    if (text.starts_with(mark)) {
      return mark.size();
    }
  }
  return 0;
}

// The same for the mark that ends `text`.
std::size_t punctuationBefore(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  if (std::string_view(".,:;!?\"'()[]-").find(text.back()) != std::string_view::npos) {
    return 1;
  }
  for (const std::string_view mark : {"،", "؛", "؟", "–", "—"}) {
    if (text.ends_with(mark)) {
      return mark.size();
    }
  }
  return 0;
}

std::vector<Word> wordsOf(std::string_view text) {
  std::vector<Word> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && isSpace(text[at])) {
      ++at;
    }
    std::size_t end = at;
    while (end < text.size() && !isSpace(text[end])) {
      ++end;
    }
    std::size_t begin = at;
    while (const std::size_t mark = punctuationAt(text.substr(begin, end - begin))) {
      begin += mark;
    }
    std::size_t last = end;
    while (const std::size_t mark = punctuationBefore(text.substr(begin, last - begin))) {
      last -= mark;
    }
    if (begin < last) {
      std::string folded = foldArabic(text.substr(begin, last - begin));
      std::transform(folded.begin(), folded.end(), folded.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      });
      words.push_back(Word{begin, last, std::move(folded)});
    }
    at = end;
  }
  return words;
}

// Words that ask to be reminded, as people type them (folded). A verb may
// stand anywhere in the text; a noun ("تذكير: ...", "Reminder: ...") only
// first, as elsewhere it names a thing to do ("إرسال تذكير للعملاء").
struct Marker {
  std::array<std::string_view, 2> words;  // the second may be empty
  bool firstOnly;
};
constexpr std::array kMarkers{
    Marker{{"ذكرني", ""}, false},  Marker{{"ذكريني", ""}, false},  Marker{{"ذكروني", ""}, false},
    Marker{{"فكرني", ""}, false},  Marker{{"فكريني", ""}, false},  Marker{{"نبهني", ""}, false},
    Marker{{"نبهيني", ""}, false}, Marker{{"صحيني", ""}, false},   Marker{{"remind", "me"}, false},
    Marker{{"تذكير", ""}, true},   Marker{{"reminder", ""}, true},
};
// Little words that join the request to what is asked ("remind me to ...",
// "ذكرني إني ...", "ذكرني بـ ..."); they leave the title with it.
constexpr std::array<std::string_view, 9> kJoiners{"ب",  "ان",   "اني",   "انني", "انه",
                                                   "to", "that", "about", "of"};

// Politeness said with the request ("please remind me", "ذكرني لو سمحت");
// it leaves the title with it.
constexpr std::array<std::array<std::string_view, 2>, 7> kPolite{{
    {"please", ""},
    {"pls", ""},
    {"لو", "سمحت"},
    {"لو", "سمحتي"},
    {"من", "فضلك"},
    {"رجاء", ""},
    {"بليز", ""},
}};

// Prayers, which the server cannot place in time.
constexpr std::array<std::string_view, 10> kPrayers{"الفجر", "الظهر", "العصر", "المغرب",  "العشاء",
                                                    "fajr",  "dhuhr", "asr",   "maghrib", "isha"};

struct Span {
  std::size_t begin;
  std::size_t end;
};

bool overlaps(const Word& word, const std::optional<Span>& span) {
  return span && word.begin < span->end && span->begin < word.end;
}

// The part of `word` that joins it to a request before it: all of a joiner
// ("to", "إني"), the ب of "بالموعد" and "بـموعد"; nullopt when none.
std::optional<Span> joinerIn(std::string_view text, const Word& word) {
  if (std::find(kJoiners.begin(), kJoiners.end(), word.folded) != kJoiners.end()) {
    return Span{word.begin, word.end};
  }
  const std::string_view letters = text.substr(word.begin, word.end - word.begin);
  for (const std::string_view joined : {"بـ", "ب"}) {
    if (letters.starts_with(joined) &&
        (joined != "ب" || letters.substr(joined.size()).starts_with("ال"))) {
      return Span{word.begin, word.begin + joined.size()};
    }
  }
  return std::nullopt;
}

// How many words from `at` on (or, with `backwards`, ending before `at`)
// are politeness; 0 when none. Words of the phrase are not.
std::size_t politeWords(const std::vector<Word>& words, std::size_t at, bool backwards,
                        const std::optional<Span>& phrase) {
  for (const auto& polite : kPolite) {
    const std::size_t count = polite[1].empty() ? 1 : 2;
    if (backwards ? at < count : at + count > words.size()) {
      continue;
    }
    const std::size_t from = backwards ? at - count : at;
    bool matches = true;
    for (std::size_t k = 0; k < count; ++k) {
      matches =
          matches && words[from + k].folded == polite[k] && !overlaps(words[from + k], phrase);
    }
    if (matches) {
      return count;
    }
  }
  return 0;
}

// Where the request to be reminded is, with the politeness around it, and
// its joiner, which may follow it or the date phrase right after it
// ("remind me tomorrow at 5 to ..."); none when the text does not ask to be
// reminded. Words inside `phrase` are not
// read.
std::vector<Span> findMarker(std::string_view text, const std::vector<Word>& words,
                             const std::optional<Span>& phrase) {
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (overlaps(words[i], phrase)) {
      continue;
    }
    if (!first) {
      first = i;
    }
    for (const Marker& marker : kMarkers) {
      if (marker.firstOnly && i != *first) {
        continue;
      }
      const bool two = !marker.words[1].empty();
      if (words[i].folded != marker.words[0] ||
          (two && (i + 1 >= words.size() || words[i + 1].folded != marker.words[1]))) {
        continue;
      }
      std::size_t next = i + (two ? 2 : 1);
      next += politeWords(words, next, false, phrase);
      const std::size_t start = i - politeWords(words, i, true, phrase);
      std::vector<Span> spans{Span{words[start].begin, words[next - 1].end}};
      while (next < words.size() && overlaps(words[next], phrase)) {
        ++next;
      }
      if (next < words.size()) {
        if (const auto joiner = joinerIn(text, words[next])) {
          spans.push_back(*joiner);
        }
      }
      return spans;
    }
  }
  return {};
}

// `text` without `cuts` (sorted, apart), its spaces made single and the
// punctuation a cut left hanging at either end removed.
std::string tidyTitle(std::string_view text, std::vector<Span> cuts) {
  std::sort(cuts.begin(), cuts.end(), [](Span a, Span b) { return a.begin < b.begin; });
  std::string kept;
  std::size_t at = 0;
  for (const Span& cut : cuts) {
    kept.append(text.substr(at, cut.begin - at));
    kept.push_back(' ');
    at = cut.end;
  }
  kept.append(text.substr(at));

  // One space between words, none before a mark that closes a phrase.
  std::string title;
  std::size_t i = 0;
  while (i < kept.size()) {
    while (i < kept.size() && isSpace(kept[i])) {
      ++i;
    }
    std::size_t end = i;
    while (end < kept.size() && !isSpace(kept[end])) {
      ++end;
    }
    if (end == i) {
      break;
    }
    const std::string_view token(kept.data() + i, end - i);
    const bool closing =
        std::string_view(".,:;!?)").find(token.front()) != std::string_view::npos ||
        token.starts_with("،") || token.starts_with("؛") || token.starts_with("؟");
    if (!title.empty() && !closing) {
      title.push_back(' ');
    }
    title.append(token);
    i = end;
  }

  // A cut at either end may leave the mark that joined it to the rest.
  const auto dangling = [](std::string_view mark) {
    return mark == "," || mark == ":" || mark == ";" || mark == "-" || mark == "،" || mark == "؛" ||
           mark == "–" || mark == "—";
  };
  std::string_view view(title);
  for (bool changed = true; changed;) {
    changed = false;
    if (const std::size_t mark = punctuationAt(view); mark != 0 && dangling(view.substr(0, mark))) {
      view.remove_prefix(mark);
      changed = true;
    }
    if (const std::size_t mark = punctuationBefore(view);
        mark != 0 && dangling(view.substr(view.size() - mark))) {
      view.remove_suffix(mark);
      changed = true;
    }
    while (!view.empty() && isSpace(view.front())) {
      view.remove_prefix(1);
      changed = true;
    }
    while (!view.empty() && isSpace(view.back())) {
      view.remove_suffix(1);
      changed = true;
    }
  }
  return std::string(view);
}

Json clarify(bool reminder, std::string_view typed, const char* question) {
  return Json{{"draft",
               {{"title", std::string(typed)},
                {"intent", reminder ? "create_reminder" : "create_task"},
                {"needs_clarification", true},
                {"clarification", question}}}};
}

}  // namespace

Json interpretTypedText(std::string_view text, std::string_view timeZone,
                        std::chrono::sys_time<std::chrono::milliseconds> typedAt) {
  const std::string typed = tidyTitle(text, {});
  const std::vector<Word> words = wordsOf(text);

  const std::optional<timelang::DatePhrase> phrase =
      timelang::readDatePhrase(text, timelang::PhraseContext{typedAt, timeZone, std::nullopt});
  std::optional<Span> phraseSpan;
  if (phrase) {
    phraseSpan = Span{phrase->begin, phrase->end};
  }
  const std::vector<Span> marker = findMarker(text, words, phraseSpan);
  const bool reminder = !marker.empty();
  // A time said, and still ahead of the moment it was typed.
  const bool timed = phrase && phrase->at && *phrase->at > typedAt;

  if (reminder && !timed) {
    const bool prayer = std::any_of(words.begin(), words.end(), [](const Word& word) {
      return std::find(kPrayers.begin(), kPrayers.end(), word.folded) != kPrayers.end();
    });
    return clarify(true, typed, prayer ? kNoPrayerTimes : phrase ? kNoHour : kNoTime);
  }

  std::vector<Span> cuts = marker;
  // A task's day without a time stays in the title (see the header).
  if (timed) {
    cuts.push_back(*phraseSpan);
  }
  const std::string title = tidyTitle(text, cuts);
  if (title.empty()) {
    return clarify(reminder, typed, reminder ? kNoTitleReminder : kNoTitleTask);
  }
  if (detail::utf16Units(title) > kMaxTitleUnits) {
    return clarify(reminder, typed, kTitleTooLong);
  }

  // In the order the example program prints them.
  Json draft{{"title", title}, {"intent", reminder ? "create_reminder" : "create_task"}};
  if (timed) {
    draft[reminder ? "reminder_at" : "due_at"] = detail::formatInstant(*phrase->at);
  }
  draft["needs_clarification"] = false;
  return Json{{"draft", draft}};
}

}  // namespace korvel::server
