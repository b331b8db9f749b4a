// Reading a Hijri month's name as people write it, in Arabic or in Latin
// letters.

#include <algorithm>
#include <array>
#include <vector>

#include "korvel/timelang/arabic_text.h"
#include "korvel/timelang/hijri.h"

namespace korvel::timelang {

namespace {

// A month's name as a first word and, for the months that come in pairs or
// begin with ذو, a second; the readers below accept any first with any
// second. Unused places stay empty.
struct NamePattern {
  int month;
  std::array<std::string_view, 6> firsts;
  std::array<std::string_view, 9> seconds;

  bool hasSecond() const { return !seconds[0].empty(); }
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& words, std::string_view word) {
  return !word.empty() && std::find(words.begin(), words.end(), word) != words.end();
}

// Arabic words after folding (ى is ي, final ة is ه, no hamza on alef) and
// with the article taken off.
const NamePattern kArabicPatterns[] = {
    {1, {"محرم"}, {}},
    {2, {"صفر"}, {}},
    {3, {"ربيع"}, {"اول"}},
    {4, {"ربيع"}, {"اخر", "ثاني"}},
    {5, {"جمادي", "جماد", "جمادا"}, {"اولي", "اول"}},
    {6, {"جمادي", "جماد", "جمادا"}, {"اخره", "اخر", "ثانيه", "ثاني"}},
    {7, {"رجب"}, {}},
    {8, {"شعبان"}, {}},
    {9, {"رمضان"}, {}},
    {10, {"شوال"}, {}},
    {11, {"ذو", "ذي", "ذا"}, {"قعده"}},
    {12, {"ذو", "ذي", "ذا"}, {"حجه"}},
};

std::optional<int> monthFromArabic(std::string_view folded) {
  constexpr std::string_view kArticle = "ال";
  // Words are split at spaces, tabs and no-break spaces (which some
  // keyboards put between the words of a name).
  std::string spaced(folded);
  for (std::size_t at = spaced.find("\u00A0"); at != std::string::npos;
       at = spaced.find("\u00A0", at)) {
    spaced.replace(at, 2, " ");
  }
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < spaced.size()) {
    const std::size_t end = std::min(spaced.find_first_of(" \t", at), spaced.size());
    std::string word = spaced.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    // "ذوالحجه" written as one word.
    for (const std::string_view owner : {"ذو", "ذي", "ذا"}) {
      if (words.empty() && word.size() > owner.size() + kArticle.size() &&
          std::string_view(word).starts_with(owner) &&
          std::string_view(word).substr(owner.size()).starts_with(kArticle)) {
        words.emplace_back(owner);
        word.erase(0, owner.size());
        break;
      }
    }
    // The article, unless it would leave a single letter.
    if (std::string_view(word).starts_with(kArticle) && word.size() >= kArticle.size() + 4) {
      word.erase(0, kArticle.size());
    }
    words.push_back(std::move(word));
  }
  for (const NamePattern& pattern : kArabicPatterns) {
    const std::size_t expected = pattern.hasSecond() ? 2 : 1;
    if (words.size() != expected || !contains(pattern.firsts, words[0])) continue;
    if (expected == 1 || contains(pattern.seconds, words[1])) return pattern.month;
  }
  return std::nullopt;
}

// Latin spellings after squeezing (see latinKey()): lower case, no spaces or
// apostrophes, dh th kh as d t k, doubled letters single, no final h. Between
// a first and a second word may stand any of kLatinArticles, which covers
// al-, ul-, el-, as-, ath- and the l of Dhul.
const NamePattern kLatinPatterns[] = {
    {1, {"muharam", "moharam", "almuharam"}, {}},
    {2, {"safar", "safer"}, {}},
    {3, {"rabi", "rabe", "rabia"}, {"awal", "aual", "1"}},
    {4, {"rabi", "rabe", "rabia"}, {"akir", "akar", "tani", "sani", "2"}},
    {5, {"jumada", "jumadi", "jumad", "jamada", "jamadi", "jamad"}, {"awal", "ula", "ola", "1"}},
    {6,
     {"jumada", "jumadi", "jumad", "jamada", "jamadi", "jamad"},
     {"akira", "akir", "tania", "taniya", "tani", "sania", "saniya", "sani", "2"}},
    {7, {"rajab"}, {}},
    {8, {"shaban"}, {}},
    {9, {"ramadan", "ramazan", "ramzan"}, {}},
    {10, {"shawal"}, {}},
    {11, {"du", "di", "zu", "zi"}, {"qida", "qada", "kida", "kada"}},
    {12, {"du", "di", "zu", "zi"}, {"hija", "haja", "haj"}},
};

constexpr std::string_view kLatinArticles[] = {"",  "l",  "al", "ul", "el", "il", "a",
                                               "u", "as", "us", "at", "ut", "az", "uz"};

// Letters with the marks scholarly transliteration puts on them, and the
// signs it writes for ayn and hamza (read like an apostrophe).
struct LatinMark {
  std::string_view utf8;
  char letter;  // 0: a word break
};
constexpr LatinMark kLatinMarks[] = {
    {"ā", 'a'}, {"Ā", 'a'}, {"ī", 'i'}, {"Ī", 'i'}, {"ū", 'u'}, {"Ū", 'u'}, {"ḥ", 'h'},
    {"Ḥ", 'h'}, {"ḍ", 'd'}, {"Ḍ", 'd'}, {"ṣ", 's'}, {"Ṣ", 's'}, {"ṭ", 't'}, {"Ṭ", 't'},
    {"ẓ", 'z'}, {"Ẓ", 'z'}, {"ʿ", 0},   {"ʾ", 0},   {"’", 0},   {"‘", 0},   {"\u00A0", 0},
};

// The squeezed key of a Latin spelling, or nullopt when it holds anything
// but letters, digits, word breaks and the marks above.
std::optional<std::string> latinKey(std::string_view text) {
  std::vector<std::string> words(1);
  const auto breakWord = [&words] {
    if (!words.back().empty()) words.emplace_back();
  };
  while (!text.empty()) {
    const char c = text.front();
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      words.back() += c;
    } else if (c >= 'A' && c <= 'Z') {
      words.back() += static_cast<char>(c - 'A' + 'a');
    } else if (std::string_view(" \t-'`._").find(c) != std::string_view::npos) {
      breakWord();
    } else {
      const auto mark =
          std::find_if(std::begin(kLatinMarks), std::end(kLatinMarks),
                       [text](const LatinMark& m) { return text.starts_with(m.utf8); });
      if (mark == std::end(kLatinMarks)) return std::nullopt;
      if (mark->letter == 0) {
        breakWord();
      } else {
        words.back() += mark->letter;
      }
      text.remove_prefix(mark->utf8.size());
      continue;
    }
    text.remove_prefix(1);
  }
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Roman numerals after the first word: "Rabi II", "Jumada I".
    if (i > 0 && words[i] == "i") {
      joined += '1';
    } else if (i > 0 && words[i] == "ii") {
      joined += '2';
    } else {
      joined += words[i];
    }
  }
  std::string key;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    const char c = joined[i];
    if ((c == 'd' || c == 't' || c == 'k') && i + 1 < joined.size() && joined[i + 1] == 'h') ++i;
    if (!key.empty() && key.back() == c) continue;
    key += c;
  }
  if (key.size() > 1 && key.back() == 'h') key.pop_back();
  return key;
}

std::optional<int> monthFromLatin(std::string_view text) {
  const auto key = latinKey(text);
  if (!key || key->empty()) return std::nullopt;
  const std::string_view whole = *key;
  for (const NamePattern& pattern : kLatinPatterns) {
    for (const std::string_view first : pattern.firsts) {
      if (first.empty() || !whole.starts_with(first)) continue;
      const std::string_view rest = whole.substr(first.size());
      if (!pattern.hasSecond()) {
        if (rest.empty()) return pattern.month;
        continue;
      }
      for (const std::string_view article : kLatinArticles) {
        if (rest.starts_with(article) && contains(pattern.seconds, rest.substr(article.size()))) {
          return pattern.month;
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> hijriMonthFromName(std::string_view utf8) {
  // Latin names are folded too: a stray vowel mark typed on an Arabic
  // keyboard should not make "Ramadan" unreadable.
  const std::string folded = foldArabic(utf8);
  if (const auto month = monthFromArabic(folded)) return month;
  return monthFromLatin(folded);
}

}  // namespace korvel::timelang
