/*
 * Turns stored and received JSON into tasks, steps, reminders, accounts and sync rows, writes the
 * first four back as JSON, and sorts task and reminder lists. The read rules for tasks, steps and
 * reminders are templates that run over two views: JsonView on a nlohmann value and DomView on a
 * simdjson document. PayloadReader tries simdjson first and goes back to parseJson and fromJson
 * when it refuses the text, so both routes must give the same record or the same kind of error.
 * Text of the wrong type raises TypeError, while unreadable numbers and times mostly fall back to
 * defaults. Times pass through parseTime and formatTime as UTC instants with microseconds.
 */
#include "models.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_map>

#include <simdjson.h>

namespace korvel::app {

namespace {

using namespace std::chrono;

// Lives as long as the program, so that field can return a reference for an absent key as well as
// for a present one.
const Json& nullJson() {
  static const Json value;
  return value;
}

// A decimal integer with an optional sign and nothing else; none when it does
// not fit 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  // Shared by asInt and DomView::toInt, so numbers kept as text read alike on both routes. Spaces,
  // a decimal point or an exponent make the whole text unreadable: "12" gives 12, "12.0" gives
  // none.
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Empty text and a lone sign hold no digits and are no number.
  if (i == text.size()) return std::nullopt;
  // Accumulate negatively so that the most negative value fits too.
  std::int64_t value = 0;
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Division truncates towards
    // zero, which rounds this negative bound up: at value -922337203685477580 a digit 8 still fits
    // and gives the minimum, while for a digit 9 the bound is -922337203685477579 and the text is
    // refused.
    if (value < (min + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so "9223372036854775808" without a minus sign gives
  // none instead of overflowing in the negation.
  if (value == min) return std::nullopt;
  return -value;
}

// Cuts the fraction towards zero: 2.9 gives 2 and -2.9 gives -2. The range test has to come first,
// because converting a double that does not fit the integer is undefined. NaN and the infinities
// give none.
std::optional<std::int64_t> truncateDouble(double value) {
  // 2^63 as a double; everything strictly inside (-2^63 - 1, 2^63) truncates safely.
  constexpr double limit = 9223372036854775808.0;
  if (!std::isfinite(value) || value >= limit || value < -limit) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// An absent time is written as JSON null, so the key stays in the record; timeOf reads that null
// back as none.
Json timeJson(const std::optional<Instant>& instant) {
  return instant ? Json(formatTime(*instant)) : Json();
}

template <class T>
Json optionalJson(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

// Local wall-clock time to the instant, through Qt's view of the system zone.
std::optional<Instant> fromLocal(int year, unsigned month, unsigned day, int hour, int minute,
                                 int second, std::int64_t micros) {
  // Both the date and the time of day are taken as wall-clock values. Qt counts in milliseconds,
  // so the microseconds are added to the finished instant.
  const QDate date(year, static_cast<int>(month), static_cast<int>(day));
  const QTime time(hour, minute, second);
  const QDateTime local(date, time, Qt::LocalTime);
  if (local.isValid()) {
    return Instant(milliseconds(local.toMSecsSinceEpoch())) + microseconds(micros);
  }
  // A wall-clock time that daylight saving skips (in some zones midnight
  // itself) is read with the offset in force before the jump, which lands
  // just after it; Qt alone would call it invalid and the day would be lost.
  const QDateTime wall(date, time, Qt::UTC);
  // Even without any zone the date or time does not exist, such as hour 24, so no offset could
  // help.
  if (!wall.isValid()) return std::nullopt;
  const qint64 wallMs = wall.toMSecsSinceEpoch();
  // Looks up the offset one day earlier, before the jump. Example: clocks go from 02:00 to 03:00
  // as the offset changes from +1 to +2 hours. The skipped 02:30 minus one hour is 01:30 UTC,
  // which local clocks show as 03:30.
  const QDateTime before = QDateTime::fromMSecsSinceEpoch(wallMs - 24 * 3600 * 1000, Qt::LocalTime);
  if (!before.isValid()) return std::nullopt;
  return Instant(milliseconds(wallMs - qint64{before.offsetFromUtc()} * 1000)) +
         microseconds(micros);
}

// ---- Value views: one set of read rules over two JSON representations ----

// A value of a nlohmann map; absent keys read as null.
class JsonView {
 public:
  // Keeps only a pointer, so the value must outlive the view and every view taken from it. An
  // absent key points to the shared null, which has no such limit.
  explicit JsonView(const Json& value) : _value(&value) {}
  bool isNull() const { return _value->is_null(); }
  bool isString() const { return _value->is_string(); }
  bool isArray() const { return _value->is_array(); }
  // Only a real boolean counts. For the number 1, the text "true" or null both isTrue and isFalse
  // are false, so a reader picks its default by choosing which of the two it asks.
  bool isTrue() const { return _value->is_boolean() && _value->get<bool>(); }
  bool isFalse() const { return _value->is_boolean() && !_value->get<bool>(); }
  // Call only after isString; nlohmann raises its own type error for another kind of value, which
  // is not one of the application's errors.
  std::string_view string() const { return _value->get_ref<const std::string&>(); }
  std::int64_t toInt(std::int64_t fallback) const { return asInt(*_value, fallback); }
  JsonView operator[](std::string_view key) const { return JsonView(field(*_value, key)); }
  // Gives the shared readers the same call as DomView::object. No gathering is needed here, and a
  // value that is not a map answers null for each key through field.
  JsonView object() const { return *this; }
  template <class F>
  void forEach(F&& f) const {
    for (const auto& element : *_value) f(JsonView(element));
  }

 private:
  const Json* _value;
};

// A value of a simdjson DOM document, read with the same rules as JsonView.
class DomView {
 public:
  // A default view stands for an absent key. It reads as null, and the tests check _present before
  // they touch the element, which refers to no document here.
  DomView() = default;
  explicit DomView(simdjson::dom::element value) : _value(value), _present(true) {}
  bool isNull() const { return !_present || _value.is_null(); }
  bool isString() const { return _present && _value.is_string(); }
  bool isArray() const { return _present && _value.is_array(); }
  bool isTrue() const { return _present && _value.is_bool() && _value.get_bool().value_unsafe(); }
  bool isFalse() const { return _present && _value.is_bool() && !_value.get_bool().value_unsafe(); }
  // Unchecked access: isString must have been true. The text points into the parser's document, so
  // readers copy it into the record before the next parse replaces it.
  std::string_view string() const { return _value.get_string().value_unsafe(); }
  // Must give the same result as asInt for the same JSON text. The two parsers may label a number
  // differently, for instance a small positive one is signed here and unsigned in nlohmann, but
  // both end at the same value or the same fallback.
  std::int64_t toInt(std::int64_t fallback) const {
    if (!_present) return fallback;
    switch (_value.type()) {
      case simdjson::dom::element_type::INT64:
        return _value.get_int64().value_unsafe();
      case simdjson::dom::element_type::UINT64: {
        const std::uint64_t value = _value.get_uint64().value_unsafe();
        // Values from 2^63 up do not fit the signed result and give the fallback instead of
        // turning negative.
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(value)
                   : fallback;
      }
      case simdjson::dom::element_type::DOUBLE:
        return truncateDouble(_value.get_double().value_unsafe()).value_or(fallback);
      case simdjson::dom::element_type::STRING:
        return parseDecimal(string()).value_or(fallback);
      default:
        return fallback;
    }
  }
  template <class F>
  void forEach(F&& f) const {
    // Unchecked as well: the caller has to test isArray first, as readTask does.
    const simdjson::dom::array array = _value.get_array().value_unsafe();
    for (const auto element : array) f(DomView(element));
  }
  class Object;
  Object object() const;

 private:
  simdjson::dom::element _value;
  bool _present = false;
};

// The entries of a DOM map, gathered in one walk: walking the map again for
// every key read costs more than decoding it.
class DomView::Object {
 public:
  // A value that is not a map, or an absent one, leaves the object empty: each key then reads as
  // null, and a record fails on its required id with TypeError, as it does with JsonView.
  explicit Object(const DomView& view) {
    if (!view._present || !view._value.is_object()) return;
    _object = view._value.get_object().value_unsafe();
    for (const auto entry : _object) {
      // A 33rd entry does not fit. From then on the flag makes lookups ignore the gathered entries
      // and walk the map itself, which is slower but gives the same answers.
      if (_count == _entries.size()) {
        _overflow = true;
        return;
      }
      _entries[_count++] = {entry.key, entry.value};
    }
  }
  // The last entry with that key wins, as in the nlohmann parser.
  DomView operator[](std::string_view key) const {
    DomView found;
    if (_overflow) {
      // Walks to the end without stopping at a match, because a later duplicate of the key must
      // replace an earlier one.
      for (const auto entry : _object) {
        if (entry.key == key) found = DomView(entry.value);
      }
      return found;
    }
    // Searches backwards so that the first hit is the last duplicate: {"id":"a","id":"b"} gives
    // "b". The test comes before the decrement takes effect, so an empty map ends the loop at
    // once.
    for (std::size_t i = _count; i-- > 0;) {
      if (_entries[i].key == key) return DomView(_entries[i].value);
    }
    return found;
  }

 private:
  struct Entry {
    std::string_view key;
    simdjson::dom::element value;
  };
  // Refers to the parser's document, as do the keys and values below; the object is usable only
  // until the parser reads its next text.
  simdjson::dom::object _object;
  std::array<Entry, 32> _entries;
  std::size_t _count = 0;
  bool _overflow = false;
};

DomView::Object DomView::object() const { return Object(*this); }

[[noreturn]] void typeError(std::string_view record, std::string_view key, std::string_view what) {
  throw TypeError(std::string(record) + " \"" + std::string(key) + "\" " + std::string(what));
}

// For fields a record cannot exist without. Absent, null and any other kind of value raise the
// same TypeError; empty text is accepted.
template <class V>
std::string requiredText(const V& map, std::string_view record, std::string_view key) {
  const auto value = map[key];
  if (!value.isString()) typeError(record, key, "is missing or not text");
  return std::string(value.string());
}

// Absent and null give the fallback, but another kind of value raises TypeError instead of being
// hidden by it. Empty text is a value of its own and does not give the fallback.
template <class V>
std::string textOr(const V& map, std::string_view record, std::string_view key,
                   std::string_view fallback) {
  const auto value = map[key];
  if (value.isNull()) return std::string(fallback);
  if (!value.isString()) typeError(record, key, "is not text");
  return std::string(value.string());
}

// Like textOr, but keeps the difference between no text and empty text: null gives none and ""
// gives an empty string.
template <class V>
std::optional<std::string> optionalText(const V& map, std::string_view record,
                                        std::string_view key) {
  const auto value = map[key];
  if (value.isNull()) return std::nullopt;
  if (!value.isString()) typeError(record, key, "is not text");
  return std::string(value.string());
}

// More lenient than the text readers: a value of the wrong kind or an unreadable time counts as no
// time and raises nothing.
template <class V>
std::optional<Instant> timeOf(const V& value) {
  if (!value.isString()) return std::nullopt;
  return parseTime(value.string());
}

// Works on JsonView and on DomView::Object alike, so a rule changed here changes on both routes.
// Only the id is required; a number that cannot be read becomes 0.
template <class V>
TaskStep readStep(const V& map) {
  constexpr std::string_view record = "step";
  TaskStep step;
  step.id = requiredText(map, record, "id");
  step.title = textOr(map, record, "title", "");
  step.completed = map["completed"].isTrue();
  step.position = map["position"].toInt(0);
  step.revision = map["revision"].toInt(0);
  return step;
}

// Instantiated for both views. A default that differs between them would make a task depend on
// which parser happened to read it, so such differences belong in neither view.
template <class V>
TaskItem readTask(const V& map) {
  constexpr std::string_view record = "task";
  TaskItem task;
  task.id = requiredText(map, record, "id");
  task.title = textOr(map, record, "title", "");
  task.notes = textOr(map, record, "notes", "");
  const auto status = map["status"];
  // Any status other than the exact text "completed", also an absent one or a number, reads as
  // open.
  task.completed = status.isString() && status.string() == "completed";
  task.dueAt = timeOf(map["due_at"]);
  task.dueDate = optionalText(map, record, "due_date");
  task.timeZone = textOr(map, record, "time_zone", kDefaultTimeZone);
  task.revision = map["revision"].toInt(0);
  task.deleted = map["deleted"].isTrue();
  // A missing or unreadable time becomes the epoch, since these two fields always hold an instant;
  // dueAt above can stay empty.
  task.createdAt = timeOf(map["created_at"]).value_or(Instant{});
  task.updatedAt = timeOf(map["updated_at"]).value_or(Instant{});
  const auto subtasks = map["subtasks"];
  // Null or an absent key means no steps, but any other value that is not a list is an error. One
  // bad step fails the whole task.
  if (!subtasks.isNull()) {
    if (!subtasks.isArray()) typeError(record, "subtasks", "is not a list");
    // An element that is not a map reads as an empty map and fails on its id.
    subtasks.forEach(
        [&](const auto& element) { task.subtasks.push_back(readStep(element.object())); });
  }
  return task;
}

template <class V>
ReminderItem readReminder(const V& map) {
  constexpr std::string_view record = "reminder";
  ReminderItem reminder;
  reminder.id = requiredText(map, record, "id");
  reminder.title = textOr(map, record, "title", "");
  reminder.taskId = optionalText(map, record, "task_id");
  reminder.fireAt = timeOf(map["fire_at"]).value_or(Instant{});
  // Enabled unless the payload says false outright: an absent key, null or the text "false" leaves
  // the reminder on.
  reminder.enabled = !map["enabled"].isFalse();
  reminder.revision = map["revision"].toInt(0);
  // Falls back twice. With revision 4 and no local revision this gives 4; with neither it gives 1,
  // while the revision field above becomes 0.
  reminder.localRevision = map["_local_revision"].toInt(map["revision"].toInt(1));
  reminder.timeZone = textOr(map, record, "time_zone", kDefaultTimeZone);
  reminder.deliveryState = textOr(map, record, "delivery_state", "pending");
  reminder.deviceId = optionalText(map, record, "device_id");
  reminder.deleted = map["deleted"].isTrue();
  reminder.pendingAction = optionalText(map, record, "pending_action");
  reminder.occurrenceId = optionalText(map, record, "occurrence_id");
  reminder.actionExpiresAt = timeOf(map["action_expires_at"]);
  reminder.snoozedUntil = timeOf(map["snoozed_until"]);
  reminder.pendingCommandId = optionalText(map, record, "pending_command_id");
  const auto base = map["action_base_revision"];
  // Null keeps the field empty, which toJson writes back as null. A value that is present but no
  // number becomes 0, so it still counts as set.
  if (!base.isNull()) reminder.actionBaseRevision = base.toInt(0);
  return reminder;
}

// Database rows arrive as nlohmann maps and share the rule and the error text of required record
// fields.
std::string rowText(const Json& row, std::string_view record, std::string_view column) {
  return requiredText(JsonView(row), record, column);
}

// Fixed-width digits of a time text; false when the text runs out or holds
// something else.
bool readDigits(std::string_view text, std::size_t& i, std::size_t count, int& out) {
  // Needs i to be no larger than the text size, or the unsigned subtraction would wrap. On failure
  // neither i nor out changes, which lets a caller try another reading from the same place.
  if (text.size() - i < count) return false;
  int value = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const char c = text[i + k];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  i += count;
  out = value;
  return true;
}

}  // namespace

// ---- Readers -------------------------------------------------------------

std::int64_t asInt(const Json& value, std::int64_t fallback) {
  // The counterpart of DomView::toInt; change both together, or the fast and the exact reader will
  // disagree. Numbers are accepted as integers, as doubles with the fraction cut off, and as
  // decimal text: 7, 7.9 and "7" all give 7.
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      return number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? static_cast<std::int64_t>(number)
                 : fallback;
    }
    case Json::value_t::number_float:
      return truncateDouble(value.get<double>()).value_or(fallback);
    case Json::value_t::string:
      return parseDecimal(value.get_ref<const std::string&>()).value_or(fallback);
    default:
      // The text form of null, a boolean, a list or a map is never a decimal integer.
      return fallback;
  }
}

// Returns a copy, or an empty map for any other kind of value. A payload such as [1] therefore
// fails later on its missing id with TypeError and not on a lookup.
Json asJson(const Json& value) { return value.is_object() ? value : Json::object(); }

// Returns a reference into the map or to the shared null, and never adds the key. The reference is
// good only while the map lives unchanged.
const Json& field(const Json& map, std::string_view key) {
  if (!map.is_object()) return nullJson();
  const auto it = map.find(key);
  return it == map.end() ? nullJson() : *it;
}

Json parseJson(std::string_view text) {
  try {
    // Turned into the application's own error here, so callers need not know nlohmann's exception
    // types.
    return Json::parse(text);
  } catch (const Json::exception& error) {
    // A parse error, or a number too large for a double.
    throw JsonError(error.what());
  }
}

std::optional<Instant> parseTime(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return parseTime(std::string_view(value.get_ref<const std::string&>()));
}

std::optional<Instant> parseTime(std::string_view text) {
  std::size_t i = 0;
  // Date: four-digit year (or a sign and six digits, as the writer uses for
  // years outside 0..9999), month and day, with or without hyphens.
  int year = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    const bool negative = text[0] == '-';
    i = 1;
    if (!readDigits(text, i, 6, year)) return std::nullopt;
    if (negative) year = -year;
  } else if (!readDigits(text, i, 4, year)) {
    return std::nullopt;
  }
  int month = 0;
  int day = 0;
  // Each hyphen is optional by itself, so 2024-05-01 and 20240501 read alike.
  if (i < text.size() && text[i] == '-') ++i;
  if (!readDigits(text, i, 2, month)) return std::nullopt;
  if (i < text.size() && text[i] == '-') ++i;
  if (!readDigits(text, i, 2, day)) return std::nullopt;
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // Two digits alone allow month 13 or 30 February; the calendar check refuses them, where
  // arithmetic on the date could roll over into the next month.
  if (!date.ok()) return std::nullopt;

  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t micros = 0;
  bool hasZone = false;
  int offsetMinutes = 0;
  if (i < text.size()) {
    if (text[i] != 'T' && text[i] != ' ') return std::nullopt;
    ++i;
    if (!readDigits(text, i, 2, hour)) return std::nullopt;
    // Reads an optional colon and two digits. It works on a copy of the position, so when no digit
    // follows, i stays put and the zone is read from there: "T10Z" has neither minutes nor
    // seconds.
    auto timePart = [&](int& out) {
      std::size_t j = i;
      if (j < text.size() && text[j] == ':') ++j;
      if (j < text.size() && text[j] >= '0' && text[j] <= '9') {
        if (!readDigits(text, j, 2, out)) return false;
        i = j;
        return true;
      }
      return false;
    };
    // Evaluated in order and stopped at the first missing part: seconds are tried only after
    // minutes, and a fraction is accepted only after seconds.
    if (timePart(minute) && timePart(second) && i < text.size() &&
        (text[i] == '.' || text[i] == ',')) {
      ++i;
      const std::size_t start = i;
      // Microseconds are kept; further digits are cut off.
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (i - start < 6) micros = micros * 10 + (text[i] - '0');
        ++i;
      }
      if (i == start) return std::nullopt;
      // Scales short fractions up to microseconds: ".12" collects 12 and four more zeros make
      // 120000. ".1234567" already has its six digits and stays 123456.
      for (std::size_t k = i - start; k < 6; ++k) micros *= 10;
    }
    // Looks past one space without consuming it. If no zone follows, i still stands before the
    // space and the check for leftover text refuses the time.
    std::size_t j = i;
    if (j < text.size() && text[j] == ' ') ++j;
    if (j < text.size() && (text[j] == 'Z' || text[j] == 'z')) {
      hasZone = true;
      i = j + 1;
    } else if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
      const int sign = text[j] == '-' ? -1 : 1;
      ++j;
      int offsetHours = 0;
      int offsetMins = 0;
      if (!readDigits(text, j, 2, offsetHours)) return std::nullopt;
      std::size_t k = j;
      if (k < text.size() && text[k] == ':') ++k;
      // Offset minutes may be left out, as in "+02". With a bare colon, as in "+02:", j stays
      // before the colon and the time is refused as having leftover text.
      if (k < text.size()) {
        if (!readDigits(text, k, 2, offsetMins)) return std::nullopt;
        j = k;
      }
      if (offsetHours > 23 || offsetMins > 59) return std::nullopt;
      hasZone = true;
      offsetMinutes = sign * (offsetHours * 60 + offsetMins);
      i = j;
    }
    if (i != text.size()) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  }
  // A time without a zone is local time. A plain date comes this way too, so "2024-05-01" means
  // midnight of that day on this device.
  if (!hasZone) {
    return fromLocal(year, static_cast<unsigned>(month), static_cast<unsigned>(day), hour, minute,
                     second, micros);
  }
  // The offset is how far local time runs ahead of UTC, so it is subtracted: 10:30+02:00 gives
  // 08:30 UTC.
  return Instant(sys_days(date)) + hours(hour) + minutes(minute) + seconds(second) +
         microseconds(micros) - minutes(offsetMinutes);
}

std::string formatTime(Instant instant) {
  // Floor, not truncation, keeps the time of day non-negative before 1970: one microsecond before
  // the epoch is 1969-12-31 23:59:59.999999.
  const auto dayStart = floor<days>(instant);
  const year_month_day date{dayStart};
  const auto sinceMidnight = instant - dayStart;
  const auto h = duration_cast<hours>(sinceMidnight);
  const auto m = duration_cast<minutes>(sinceMidnight - h);
  const auto s = duration_cast<seconds>(sinceMidnight - h - m);
  const auto micros = (sinceMidnight - h - m - s).count();
  const int year = static_cast<int>(date.year());
  char yearText[16];
  if (year >= 0 && year <= 9999) {
    std::snprintf(yearText, sizeof yearText, "%04d", year);
  } else {
    std::snprintf(yearText, sizeof yearText, "%c%06d", year < 0 ? '-' : '+', std::abs(year));
  }
  char fraction[8];
  // Whole milliseconds take three digits and all else six: 120000 microseconds give "120", 120500
  // give "120500". Zero is written as "000", so a fraction is always there.
  if (micros % 1000 == 0) {
    std::snprintf(fraction, sizeof fraction, "%03d", static_cast<int>(micros / 1000));
  } else {
    std::snprintf(fraction, sizeof fraction, "%06d", static_cast<int>(micros));
  }
  char out[64];
  std::snprintf(out, sizeof out, "%s-%02u-%02uT%02d:%02d:%02d.%sZ", yearText,
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(h.count()), static_cast<int>(m.count()),
                static_cast<int>(s.count()), fraction);
  return out;
}

// The system clock may tick finer than a microsecond; the rest is cut off so that the instant
// holds no more than formatTime can write.
Instant nowUtc() { return floor<microseconds>(system_clock::now()); }

// Counts the length as QString would, without converting. It expects valid UTF-8 and looks only at
// lead bytes: one ASCII letter, one two-byte letter and one four-byte emoji are 7 bytes and give 1
// + 1 + 2 = 4 units.
std::size_t utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;  // a lead byte starts a code point
    if (byte >= 0xF0) ++units;           // outside the BMP: a surrogate pair
  }
  return units;
}

// ---- Records -------------------------------------------------------------

TaskStep TaskStep::fromJson(const Json& map) { return readStep(JsonView(map)); }

Json TaskStep::toJson() const {
  Json json = Json::object();
  json["id"] = id;
  json["title"] = title;
  json["completed"] = completed;
  json["position"] = position;
  json["revision"] = revision;
  return json;
}

// The title is replaced on every call, so a caller that changes only the tick or the position must
// pass the old title. Id and revision are carried over.
TaskStep TaskStep::copyWith(std::string newTitle, std::optional<bool> newCompleted,
                            std::optional<std::int64_t> newPosition) const {
  TaskStep copy = *this;
  copy.title = std::move(newTitle);
  if (newCompleted) copy.completed = *newCompleted;
  if (newPosition) copy.position = *newPosition;
  return copy;
}

TaskItem TaskItem::fromJson(const Json& map) { return readTask(JsonView(map)); }

Json TaskItem::toJson() const {
  // Keys appear in the order they are assigned here, and empty optional fields are written as null
  // instead of being left out.
  Json json = Json::object();
  json["id"] = id;
  json["title"] = title;
  json["notes"] = notes;
  json["status"] = completed ? "completed" : "open";
  json["due_at"] = timeJson(dueAt);
  json["due_date"] = optionalJson(dueDate);
  json["time_zone"] = timeZone;
  json["revision"] = revision;
  json["deleted"] = deleted;
  json["created_at"] = formatTime(createdAt);
  json["updated_at"] = formatTime(updatedAt);
  Json steps = Json::array();
  for (const auto& step : subtasks) steps.push_back(step.toJson());
  json["subtasks"] = std::move(steps);
  return json;
}

// An exact due time wins over a due day. The day is read as local midnight, and an unreadable one
// gives none.
std::optional<Instant> TaskItem::displayDate() const {
  if (dueAt) return dueAt;
  if (dueDate) return parseTime(std::string_view(*dueDate));
  return std::nullopt;
}

TaskItem TaskItem::copyWith(const TaskChanges& changes, Instant now) const {
  TaskItem copy = *this;
  // The update time moves to now on each copy, even when the changes are empty; the revision is
  // left as it was.
  copy.updatedAt = now;
  if (changes.title) copy.title = *changes.title;
  if (changes.notes) copy.notes = *changes.notes;
  if (changes.completed) copy.completed = *changes.completed;
  if (changes.deleted) copy.deleted = *changes.deleted;
  if (changes.subtasks) copy.subtasks = *changes.subtasks;
  // Clearing is tested first and beats a new due time in the same change. A new due time drops the
  // due day, so the task is not left with an outdated day beside it.
  if (changes.clearDue) {
    copy.dueAt.reset();
    copy.dueDate.reset();
  } else if (changes.dueAt) {
    copy.dueAt = changes.dueAt;
    copy.dueDate.reset();
  } else if (changes.dueDate) {
    copy.dueDate = changes.dueDate;
  }
  return copy;
}

ReminderItem ReminderItem::fromJson(const Json& map) { return readReminder(JsonView(map)); }

Json ReminderItem::toJson() const {
  Json json = Json::object();
  json["id"] = id;
  json["title"] = title;
  json["task_id"] = optionalJson(taskId);
  json["fire_at"] = formatTime(fireAt);
  json["enabled"] = enabled;
  json["revision"] = revision;
  json["_local_revision"] = localRevision;
  json["time_zone"] = timeZone;
  json["delivery_state"] = deliveryState;
  json["device_id"] = optionalJson(deviceId);
  json["deleted"] = deleted;
  json["pending_action"] = optionalJson(pendingAction);
  json["occurrence_id"] = optionalJson(occurrenceId);
  json["action_expires_at"] = timeJson(actionExpiresAt);
  json["snoozed_until"] = timeJson(snoozedUntil);
  json["pending_command_id"] = optionalJson(pendingCommandId);
  json["action_base_revision"] = optionalJson(actionBaseRevision);
  return json;
}

// An edit starts the reminder's delivery afresh: the local revision grows by one, the state goes
// back to "pending", and everything tied to the earlier occurrence, its snooze and its waiting
// action is emptied. The revision field itself stays unchanged.
ReminderItem ReminderItem::copyWith(const ReminderChanges& changes) const {
  ReminderItem copy = *this;
  if (changes.title) copy.title = *changes.title;
  if (changes.fireAt) copy.fireAt = *changes.fireAt;
  // Unlike title and time this is copied without a test, so callers must always fill it in.
  copy.enabled = changes.enabled;
  copy.localRevision = localRevision + 1;
  copy.deliveryState = "pending";
  copy.pendingAction.reset();
  copy.occurrenceId.reset();
  copy.actionExpiresAt.reset();
  copy.snoozedUntil.reset();
  copy.pendingCommandId.reset();
  copy.actionBaseRevision.reset();
  return copy;
}

Account Account::fromJson(const Json& map) {
  constexpr std::string_view record = "account";
  // Only a view of the caller's map, used up before the function returns. A map without an id
  // raises TypeError; the other texts have defaults.
  const JsonView view(map);
  Account account;
  account.id = requiredText(view, record, "id");
  account.email = textOr(view, record, "email", "");
  account.displayName = textOr(view, record, "display_name", "");
  account.timeZone = textOr(view, record, "time_zone", kDefaultTimeZone);
  return account;
}

Json Account::toJson() const {
  Json json = Json::object();
  json["id"] = id;
  json["email"] = email;
  json["display_name"] = displayName;
  json["time_zone"] = timeZone;
  return json;
}

PendingCommand PendingCommand::fromRow(const Json& row) {
  constexpr std::string_view record = "outbox row";
  PendingCommand command;
  command.id = rowText(row, record, "id");
  command.entityType = rowText(row, record, "entity_type");
  command.entityId = rowText(row, record, "entity_id");
  // The column holds JSON as text. Text that is not JSON raises JsonError and a missing column
  // TypeError, while valid JSON that is not a map becomes an empty one.
  command.body = asJson(parseJson(rowText(row, record, "body")));
  command.error = optionalText(JsonView(row), record, "error");
  return command;
}

SyncConflict SyncConflict::fromRow(const Json& row) {
  constexpr std::string_view record = "conflict row";
  SyncConflict conflict;
  conflict.commandId = rowText(row, record, "command_id");
  conflict.entityId = rowText(row, record, "entity_id");
  conflict.entityType = rowText(row, record, "entity_type");
  conflict.message = rowText(row, record, "message");
  // Handled like the body of a pending command: broken JSON raises, and any value other than a map
  // becomes an empty map.
  conflict.remote = asJson(parseJson(rowText(row, record, "remote_json")));
  return conflict;
}

// ---- Lists ---------------------------------------------------------------

namespace {

// Sorts `items` by a key computed once per item.
template <class Item, class Key, class Less>
void sortByKey(std::vector<Item>& items, std::vector<Key> keys, Less less) {
  // Sorts positions instead of records. Afterwards order[i] is the old index of the record that
  // belongs at i, and equal keys keep their earlier order. There must be one key per item, in the
  // same sequence.
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return less(keys[a], keys[b]); });
  // Placed by following the permutation's cycles: a sorted copy would hold a
  // second list of records (2.5 MB for 10,000 tasks) at the reload's peak.
  for (std::size_t start = 0; start < order.size(); ++start) {
    // Either the record is already in place or an earlier cycle put it there and marked it by
    // setting its entry to its own index.
    if (order[start] == start) continue;
    // Lifts one record out to make a gap, then fills gap after gap. Example: C, A, B with order 1,
    // 2, 0 holds C, moves A to 0 and B to 1, and then puts C at 2.
    Item held = std::move(items[start]);
    std::size_t to = start;
    for (;;) {
      const std::size_t from = order[to];
      // Marks the place as done. Without it the outer loop would follow the same cycle again from
      // its next member and move the records out of order.
      order[to] = to;
      if (from == start) {
        items[to] = std::move(held);
        break;
      }
      items[to] = std::move(items[from]);
      to = from;
    }
  }
}

}  // namespace

// Puts open tasks before completed ones, then the earlier due date first, then the newest created
// first. Tasks that tie on all three keep their order.
void sortTasks(std::vector<TaskItem>& tasks) {
  struct Key {
    bool completed;
    Instant date;
    Instant created;
  };
  // Stands in for a missing date, so undated tasks come after those due before the year 9999
  // within their group.
  const Instant undated =
      fromLocal(9999, 1, 1, 0, 0, 0, 0).value_or(Instant(sys_days(9999y / January / 1)));
  // Many tasks share a due day; reading a day as local midnight is the costly part.
  std::unordered_map<std::string, std::optional<Instant>> days;
  std::vector<Key> keys;
  keys.reserve(tasks.size());
  for (const auto& task : tasks) {
    std::optional<Instant> date = task.dueAt;
    if (!date && task.dueDate) {
      auto [it, added] = days.try_emplace(*task.dueDate);
      // Parsed only when the day text is first met. A failed reading is remembered as well, so an
      // unreadable day is not tried again and its tasks sort as undated.
      if (added) it->second = parseTime(std::string_view(*task.dueDate));
      date = it->second;
    }
    keys.push_back({task.completed, date.value_or(undated), task.createdAt});
  }
  sortByKey(tasks, std::move(keys), [](const Key& a, const Key& b) {
    if (a.completed != b.completed) return !a.completed;
    if (a.date != b.date) return a.date < b.date;
    return a.created > b.created;
  });
}

// Earliest first; reminders with the same time keep the order they came in. The key is a plain
// field, so there is nothing to compute ahead as for tasks.
void sortReminders(std::vector<ReminderItem>& reminders) {
  std::stable_sort(
      reminders.begin(), reminders.end(),
      [](const ReminderItem& a, const ReminderItem& b) { return a.fireAt < b.fireAt; });
}

// ---- Fast payload reading ------------------------------------------------

struct PayloadReader::State {
  // Owns the parsed document and reuses its memory from call to call. An element is valid only
  // until the next parse, so one reader must not serve two threads at once.
  simdjson::dom::parser parser;
  std::vector<char> buffer;

  // The DOM of `text`, or none when simdjson refuses it; the exact reader then
  // decides what the text is.
  std::optional<simdjson::dom::element> parse(std::string_view text) {
    // simdjson may read a little past the end of the text, so the text is copied into a buffer
    // with the padding it demands. The buffer only grows, which spares an allocation for most
    // payloads of a long list.
    const std::size_t needed = text.size() + simdjson::SIMDJSON_PADDING;
    if (buffer.size() < needed) buffer.resize(needed);
    std::memcpy(buffer.data(), text.data(), text.size());
    // The reused buffer may still hold the tail of a longer earlier text, so the bytes after this
    // one are cleared.
    std::memset(buffer.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    // The last argument tells simdjson not to make its own padded copy, which is allowed only
    // because the buffer already has the padding.
    auto result = parser.parse(buffer.data(), text.size(), false);
    if (result.error() != simdjson::SUCCESS) return std::nullopt;
    return result.value_unsafe();
  }
};

PayloadReader::PayloadReader() : _state(std::make_unique<State>()) {}
// Defined here, where State is complete: unique_ptr needs the whole type to delete it.
PayloadReader::~PayloadReader() = default;

// Both routes end in readTask. The text is parsed a second time only when simdjson refuses it, and
// the exact parser then settles whether it is a record or a JsonError. A TypeError from the fast
// route goes straight to the caller. The record owns copies of its texts and stays valid after
// later reads.
TaskItem PayloadReader::task(std::string_view text) {
  if (auto root = _state->parse(text)) return readTask(DomView(*root).object());
  return TaskItem::fromJson(asJson(parseJson(text)));
}

// Takes the same two routes as task and shares its parser, so the calls must follow one another
// and not overlap.
ReminderItem PayloadReader::reminder(std::string_view text) {
  if (auto root = _state->parse(text)) return readReminder(DomView(*root).object());
  return ReminderItem::fromJson(asJson(parseJson(text)));
}

}  // namespace korvel::app
