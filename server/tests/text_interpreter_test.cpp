// The server's own reading of typed drafts, against texts as people type
// them, and the drafts the app must get for them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "korvel/server/text_interpreter.h"

namespace korvel::server {
namespace {

using Instant = std::chrono::sys_time<std::chrono::milliseconds>;

// "YYYY-MM-DDTHH:MM+HH:MM", a local time with its offset, as the instant.
Instant at(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, offsetHours = 0, offsetMinutes = 0;
  char sign = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d%c%d:%d", &year, &month, &day, &hour, &minute, &sign,
                  &offsetHours, &offsetMinutes) != 8) {
    ADD_FAILURE() << "unreadable time in the table: " << text;
    return {};
  }
  using namespace std::chrono;
  const int offset = (sign == '-' ? -1 : 1) * (offsetHours * 60 + offsetMinutes);
  return sys_days(std::chrono::year(year) / month / day) + hours(hour) + minutes(minute) -
         minutes(offset);
}

// The UTC text the app reads back: milliseconds and "Z".
std::optional<Instant> readUtc(const std::string& text) {
  static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  if (!std::regex_match(text, form)) {
    return std::nullopt;
  }
  return at(text.substr(0, 16) + "+00:00") +
         std::chrono::milliseconds(std::stoi(text.substr(17, 2)) * 1000 +
                                   std::stoi(text.substr(20, 3)));
}

std::string repeat(const std::string& text, int times) {
  std::string repeated;
  for (int i = 0; i < times; ++i) {
    repeated += text;
  }
  return repeated;
}

enum class Intent { Task, Reminder };
enum class Outcome { Draft, Clarify };

struct Case {
  const char* zone;
  const char* typedAt;  // local, with the zone's offset
  std::string text;
  Intent intent;
  Outcome outcome;
  // For a draft: its title and time ("" for none). A draft that asks to
  // clarify carries the text as typed and no time.
  std::string title;
  const char* time;
};

constexpr const char* kRiyadh = "2026-12-17T14:00+03:00";  // a Thursday
constexpr const char* kCairo = "2026-12-17T14:00+02:00";
constexpr const char* kBeirut = "2026-12-17T14:00+02:00";
constexpr const char* kLondon = "2026-12-17T14:00+00:00";

const std::vector<Case>& cases() {
  constexpr auto Task = Intent::Task;
  constexpr auto Reminder = Intent::Reminder;
  constexpr auto Draft = Outcome::Draft;
  constexpr auto Clarify = Outcome::Clarify;
  static const std::vector<Case> table = {
      // Reminders with a time, in each dialect and in English; the request
      // and the phrase leave the title.
      {"Asia/Riyadh", kRiyadh, "ذكّرني أتصل بأمي باچر الساعة ٥ العصر", Reminder, Draft, "أتصل بأمي",
       "2026-12-18T17:00+03:00"},
      {"Africa/Cairo", kCairo, "فكّرني أشتري عيش بكره ٩ الصبح", Reminder, Draft, "أشتري عيش",
       "2026-12-18T09:00+02:00"},
      {"Asia/Beirut", kBeirut, "نبهني بعد ربع ساعة طفّي الفرن", Reminder, Draft, "طفّي الفرن",
       "2026-12-17T14:15+02:00"},
      {"Asia/Riyadh", kRiyadh, "ذكرني إني أجدد الإقامة الخميس الساعة ٨ المسا", Reminder, Draft,
       "أجدد الإقامة", "2026-12-24T20:00+03:00"},
      {"Asia/Riyadh", kRiyadh, "ذكرني بالموعد بعد ساعتين", Reminder, Draft, "الموعد",
       "2026-12-17T16:00+03:00"},
      {"Asia/Riyadh", kRiyadh, "ذكرني بـ دفع الفاتورة بعد ساعة", Reminder, Draft, "دفع الفاتورة",
       "2026-12-17T15:00+03:00"},
      {"Asia/Riyadh", kRiyadh, "ذكرني، اتصل بخالد الساعة ۷ العشاء", Reminder, Draft, "اتصل بخالد",
       "2026-12-17T19:00+03:00"},
      {"Europe/London", kLondon, "Remind me to call mum tomorrow at 5pm", Reminder, Draft,
       "call mum", "2026-12-18T17:00+00:00"},
      {"Europe/London", kLondon, "buy milk in 10 minutes, remind me", Reminder, Draft, "buy milk",
       "2026-12-17T14:10+00:00"},
      // Politeness goes with the request.
      {"Europe/London", kLondon, "Please remind me to call mum at 5pm", Reminder, Draft, "call mum",
       "2026-12-17T17:00+00:00"},
      {"Asia/Riyadh", kRiyadh, "ذكرني لو سمحت أتصل بأمي الساعة ٥ العصر", Reminder, Draft,
       "أتصل بأمي", "2026-12-17T17:00+03:00"},
      {"Africa/Cairo", kCairo, "من فضلك فكرني بعد نص ساعة أطفي الفرن", Reminder, Draft,
       "أطفي الفرن", "2026-12-17T14:30+02:00"},
      // The joiner may follow the phrase that follows the request.
      {"Europe/London", kLondon, "remind me tomorrow at 5pm to call mum", Reminder, Draft,
       "call mum", "2026-12-18T17:00+00:00"},
      {"Asia/Riyadh", kRiyadh, "ذكرني بكرة الساعة ٩ الصبح بالدواء", Reminder, Draft, "الدواء",
       "2026-12-18T09:00+03:00"},
      // A noun asks for a reminder only where it heads the text.
      {"Asia/Riyadh", kRiyadh, "تذكير: موعد الطبيب الخميس الساعة ٨ المسا", Reminder, Draft,
       "موعد الطبيب", "2026-12-24T20:00+03:00"},
      {"Asia/Riyadh", kRiyadh, "إرسال تذكير للعملاء بكرة الساعة ١٠ ص", Task, Draft,
       "إرسال تذكير للعملاء", "2026-12-18T10:00+03:00"},
      {"Europe/London", kLondon, "send reminder emails at 17:00", Task, Draft,
       "send reminder emails", "2026-12-17T17:00+00:00"},

      // Tasks with a time: the phrase becomes the due time.
      {"Asia/Riyadh", kRiyadh, "تسليم التقرير غدًا الساعة ١٠ صباحًا", Task, Draft, "تسليم التقرير",
       "2026-12-18T10:00+03:00"},
      {"Asia/Riyadh", kRiyadh, "اجتماع الساعه 5:30", Task, Draft, "اجتماع",
       "2026-12-17T17:30+03:00"},
      {"Africa/Cairo", kCairo, "الدكتور ٥ الا ربع", Task, Draft, "الدكتور",
       "2026-12-17T16:45+02:00"},
      {"Europe/London", kLondon, "Call the bank tomorrow at noon.", Task, Draft, "Call the bank.",
       "2026-12-18T12:00+00:00"},

      // Tasks without a time keep their words; a day alone stays in the
      // title for the app to read (a draft has no due day).
      {"Asia/Riyadh", kRiyadh, "اشتري خبز", Task, Draft, "اشتري خبز", ""},
      {"Asia/Riyadh", kRiyadh, "ادفع الفاتورة بكرة", Task, Draft, "ادفع الفاتورة بكرة", ""},
      {"Europe/London", kLondon, "dentist on Monday", Task, Draft, "dentist on Monday", ""},
      // Phrases the reader refuses stay as typed: a prayer time (the server
      // does not know where the user is), a time already past today.
      {"Asia/Riyadh", kRiyadh, "اتصل بأمي بعد العصر", Task, Draft, "اتصل بأمي بعد العصر", ""},
      {"Asia/Riyadh", kRiyadh, "اجتماع اليوم الساعة ٩ ص", Task, Draft, "اجتماع اليوم الساعة ٩ ص",
       ""},
      // A zone the server does not know reads no time at all.
      {"Mars/Olympus", kLondon, "call mum tomorrow at 5pm", Task, Draft, "call mum tomorrow at 5pm",
       ""},

      // Reminders the app could not save as they are: the user clarifies.
      {"Asia/Riyadh", kRiyadh, "ذكرني بكرة أدفع الفاتورة", Reminder, Clarify, "", ""},
      {"Europe/London", kLondon, "remind me to buy milk", Reminder, Clarify, "", ""},
      {"Asia/Riyadh", kRiyadh, "ذكرني بعد المغرب أتصل بأمي", Reminder, Clarify, "", ""},
      {"Europe/London", kLondon, "remind me to stretch today at 9am", Reminder, Clarify, "", ""},
      // Nothing left to call it.
      {"Asia/Riyadh", kRiyadh, "ذكرني بعد ساعتين", Reminder, Clarify, "", ""},
      {"Asia/Riyadh", kRiyadh, "بكرة الساعة ٥ العصر", Task, Clarify, "", ""},
      {"Europe/London", kLondon, "Reminder: in half an hour", Reminder, Clarify, "", ""},
      // A title the app takes has at most 256 UTF-16 units, the phrase cut.
      {"Asia/Riyadh", kRiyadh, std::string(256, 'x') + " بكرة الساعة ٥ العصر", Task, Draft,
       std::string(256, 'x'), "2026-12-18T17:00+03:00"},
      {"Asia/Riyadh", kRiyadh, std::string(257, 'x') + " بكرة الساعة ٥ العصر", Task, Clarify, "",
       ""},
      // Counted in UTF-16 units: a character outside the BMP takes two.
      {"Asia/Riyadh", kRiyadh, "ذكرني " + repeat("🙂", 128) + " بعد ساعة", Reminder, Draft,
       repeat("🙂", 128), "2026-12-17T15:00+03:00"},
      {"Asia/Riyadh", kRiyadh, "ذكرني " + repeat("🙂", 129) + " بعد ساعة", Reminder, Clarify, "",
       ""},
  };
  return table;
}

TEST(TextInterpreter, TypedTextsBecomeTheDraftsTheAppReads) {
  for (const Case& test : cases()) {
    SCOPED_TRACE(test.text + " (" + test.zone + ")");
    const Json answer = interpretTypedText(test.text, test.zone, at(test.typedAt));
    ASSERT_TRUE(answer.contains("draft") && answer["draft"].is_object()) << answer.dump();
    const Json& draft = answer["draft"];
    EXPECT_EQ(draft.value("intent", ""),
              test.intent == Intent::Reminder ? "create_reminder" : "create_task");
    const std::string timeKey = test.intent == Intent::Reminder ? "reminder_at" : "due_at";
    const std::string otherKey = test.intent == Intent::Reminder ? "due_at" : "reminder_at";
    EXPECT_FALSE(draft.contains(otherKey)) << draft.dump();

    if (test.outcome == Outcome::Clarify) {
      EXPECT_EQ(draft.value("needs_clarification", false), true) << draft.dump();
      EXPECT_FALSE(draft.value("clarification", "").empty()) << draft.dump();
      // The text comes back for the user to correct.
      EXPECT_EQ(draft.value("title", ""), test.text);
      EXPECT_FALSE(draft.contains(timeKey)) << draft.dump();
      continue;
    }
    EXPECT_EQ(draft.value("needs_clarification", true), false) << draft.dump();
    EXPECT_FALSE(draft.contains("clarification")) << draft.dump();
    EXPECT_EQ(draft.value("title", ""), test.title);
    if (*test.time == '\0') {
      EXPECT_FALSE(draft.contains(timeKey)) << draft.dump();
      continue;
    }
    ASSERT_TRUE(draft.contains(timeKey) && draft[timeKey].is_string()) << draft.dump();
    const auto time = readUtc(draft[timeKey]);
    ASSERT_TRUE(time) << draft[timeKey];
    EXPECT_EQ(*time, at(test.time)) << draft[timeKey];
    EXPECT_GT(*time, at(test.typedAt));
  }
}

// Whatever is typed, the answer is a draft that can be sent: cuts never
// split a character (sending would fail on broken UTF-8), and text past
// what the reader looks at is kept.
TEST(TextInterpreter, CutsKeepTheTextWholeAndSendable) {
  const std::vector<std::string> texts = {
      "،،، : -",
      "ذكرني",
      "ذكرني بـ",
      "ذكرني ب",
      "remind me",
      "🙂remind me🙂 بعد ساعة 🙂",
      "ذِكِّرْنِي بِالدَّواء بعد ساعة",
      std::string(30000, 'a') + " tomorrow at 5pm",
      "بكرة " + std::string(20000, ' '),
      repeat("ـ", 3000),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    const Json answer = interpretTypedText(text, "Asia/Riyadh", at(kRiyadh));
    ASSERT_TRUE(answer["draft"].is_object());
    EXPECT_TRUE(answer["draft"]["title"].is_string());
    EXPECT_TRUE(answer["draft"]["needs_clarification"].is_boolean());
    EXPECT_NO_THROW(static_cast<void>(answer.dump()));
  }
}

}  // namespace
}  // namespace korvel::server
