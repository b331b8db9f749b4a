// The server's reading of typed drafts: any text the service lets through
// (valid UTF-8) gives a draft that can be sent and that the app can save or
// shows as a question, never a reminder at or before the moment typed.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "korvel/server/text_interpreter.h"
#include "service_support.h"

using namespace korvel::server;

namespace {

constexpr std::string_view kZones[] = {"Asia/Riyadh",      "Africa/Cairo", "Europe/London",
                                       "America/New_York", "Asia/Tehran",  "Nowhere/Zone"};

void check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the zone and the hour typed; the rest is the text.
  if (size < 1) {
    return 0;
  }
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!detail::isUtf8(text)) {
    return 0;  // refused before it gets here
  }
  const std::string_view zone = kZones[data[0] % std::size(kZones)];
  using namespace std::chrono;
  const sys_time<milliseconds> typedAt =
      sys_days(2026y / December / 17) + hours(data[0] / std::size(kZones)) + minutes(7);

  const Json answer = interpretTypedText(text, zone, typedAt);
  try {
    static_cast<void>(answer.dump());
  } catch (...) {
    std::abort();  // a cut split a character
  }
  check(answer.contains("draft") && answer["draft"].is_object());
  const Json& draft = answer["draft"];
  check(draft["title"].is_string() && draft["needs_clarification"].is_boolean());
  const std::string& title = draft["title"].get_ref<const std::string&>();
  check(title.size() <= text.size());
  const bool reminder = draft["intent"] == "create_reminder";
  check(reminder || draft["intent"] == "create_task");
  if (draft["needs_clarification"].get<bool>()) {
    check(draft["clarification"].is_string() && !draft.contains("due_at") &&
          !draft.contains("reminder_at"));
    return 0;
  }
  check(!title.empty() && title.front() != ' ' && title.back() != ' ' &&
        detail::utf16Units(title) <= 256);
  check(!draft.contains(reminder ? "due_at" : "reminder_at"));
  // A reminder always has its time; UTC texts of one form sort as their
  // instants do.
  check(!reminder || draft.contains("reminder_at"));
  for (const char* key : {"due_at", "reminder_at"}) {
    if (draft.contains(key)) {
      check(draft[key].get<std::string>() > detail::formatInstant(typedAt));
    }
  }
  return 0;
}
