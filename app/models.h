#pragma once

// The value records the application module passes around (tasks, steps,
// reminders, the signed-in account, outbox entries and sync conflicts), their
// JSON forms, and the tolerant readers every JSON reader of the module uses.
//
// Texts are UTF-8 `std::string`s. Every text comes from a JSON parser that
// rejects invalid UTF-8 or from a QString, so `utf16Length` gives the exact
// UTF-16 length that the text limits count.
//
// Times are `Instant`s: microseconds since the Unix epoch, UTC. QDateTime
// keeps only milliseconds, and server times carry microseconds.
//
// Records are immutable values by convention: fields are public so that
// records can be built, compared and sorted, but every change the store makes
// goes through `copyWith`, whose rules decide which fields a copy keeps,
// clears or counts up.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.h"

namespace korvel::app {

using Instant = std::chrono::sys_time<std::chrono::microseconds>;

inline constexpr std::string_view kDefaultTimeZone = "Asia/Aden";

// A stored or received value that cannot become a record.
class DataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A mandatory field is missing, or a field holds a value of the wrong kind.
class TypeError : public DataError {
 public:
  using DataError::DataError;
};

// A text that should hold JSON does not.
class JsonError : public DataError {
 public:
  using DataError::DataError;
};

// ---- Tolerant readers ----------------------------------------------------

// A number truncated toward zero; a text (or another value's text form) parsed
// as a decimal integer; otherwise, or when it does not fit 64 bits, `fallback`.
std::int64_t asInt(const Json& value, std::int64_t fallback = 0);

// A copy of the value when it is a map, otherwise a new empty map.
Json asJson(const Json& value);

// The instant an ISO-8601 date or date-time text denotes: a date alone, or a
// date and time separated by "T" or a blank, optional fraction of a second
// (kept to the microsecond), optional "Z" or numeric offset; a text without a
// zone is local time. Any other value, or a text that does not parse (an
// impossible date or time included): none.
std::optional<Instant> parseTime(const Json& value);
std::optional<Instant> parseTime(std::string_view text);
inline std::optional<Instant> parseTime(const std::string& text) {
  return parseTime(std::string_view(text));
}
inline std::optional<Instant> parseTime(const char* text) {
  return parseTime(std::string_view(text));
}

// The ISO-8601 text of the UTC instant: "2024-05-01T09:30:00.000Z", with six
// fraction digits when the instant has microseconds.
std::string formatTime(Instant instant);

// The current time, to the microsecond.
Instant nowUtc();

// The number of UTF-16 code units of a valid UTF-8 text.
std::size_t utf16Length(std::string_view utf8);

// Parses JSON text; text that is not JSON (invalid UTF-8 included) raises
// JsonError.
Json parseJson(std::string_view text);

// The value under `key` of a map, or null when absent or when `map` is no map.
const Json& field(const Json& map, std::string_view key);

// ---- Records -------------------------------------------------------------

struct TaskStep {
  std::string id;
  std::string title;
  bool completed = false;
  std::int64_t position = 0;
  std::int64_t revision = 0;

  // Raises TypeError when "id" is missing or not text, or "title" is not text.
  static TaskStep fromJson(const Json& map);
  // Keys "id", "title", "completed", "position", "revision", in this order.
  Json toJson() const;
  // `title` is always given; `id` and `revision` stay.
  TaskStep copyWith(std::string newTitle, std::optional<bool> newCompleted = std::nullopt,
                    std::optional<std::int64_t> newPosition = std::nullopt) const;

  bool operator==(const TaskStep&) const = default;
};

// Optional values of `TaskItem::copyWith`; a value left out keeps the old one.
// Every field has an initializer so that designated initializers may leave
// any of them out: `task.copyWith({.title = "x", .clearDue = true})`.
struct TaskChanges {
  std::optional<std::string> title = std::nullopt;
  std::optional<std::string> notes = std::nullopt;
  std::optional<bool> completed = std::nullopt;
  // Given: the task gets this due time and loses its due day.
  std::optional<Instant> dueAt = std::nullopt;
  // Given alone: the due day changes, the due time stays.
  std::optional<std::string> dueDate = std::nullopt;
  std::optional<bool> deleted = std::nullopt;
  std::optional<std::vector<TaskStep>> subtasks = std::nullopt;
  bool clearDue = false;  // wins over `dueAt` and `dueDate`: no due time, no due day
};

struct TaskItem {
  std::string id;
  std::string title;
  std::string notes;
  bool completed = false;              // JSON "status": "completed" or "open"
  std::optional<Instant> dueAt;        // a due time, or
  std::optional<std::string> dueDate;  // a due day text as the server sends it
  std::string timeZone = std::string(kDefaultTimeZone);
  std::int64_t revision = 0;  // server revision; 0: never acknowledged
  bool deleted = false;
  Instant createdAt{};
  Instant updatedAt{};
  std::vector<TaskStep> subtasks;  // in stored order, never sorted

  // Raises TypeError for a missing "id", a mistyped text field or a "subtasks"
  // that is not a list (an element that is not a map fails on its missing id).
  static TaskItem fromJson(const Json& map);
  // Keys "id", "title", "notes", "status", "due_at", "due_date", "time_zone",
  // "revision", "deleted", "created_at", "updated_at", "subtasks".
  Json toJson() const;
  // `dueAt`, else the due day read by `parseTime` (a bare day is local
  // midnight), else none.
  std::optional<Instant> displayDate() const;
  // `id`, `timeZone`, `revision` and `createdAt` stay; `updatedAt` becomes `now`.
  TaskItem copyWith(const TaskChanges& changes, Instant now = nowUtc()) const;

  bool operator==(const TaskItem&) const = default;
};

// Values of `ReminderItem::copyWith`: `enabled` is always given.
struct ReminderChanges {
  bool enabled = true;
  std::optional<std::string> title = std::nullopt;
  std::optional<Instant> fireAt = std::nullopt;
};

struct ReminderItem {
  std::string id;
  std::string title;
  std::optional<std::string> taskId;
  Instant fireAt{};
  bool enabled = true;
  std::int64_t revision = 0;       // server revision; 0: never acknowledged
  std::int64_t localRevision = 1;  // JSON "_local_revision": grows with every change on this device
  std::string timeZone = std::string(kDefaultTimeZone);
  std::string deliveryState = "pending";
  std::optional<std::string> deviceId;
  bool deleted = false;
  // An alarm answer given elsewhere that this device's host must replay;
  // cleared by every local copy.
  std::optional<std::string> pendingAction;
  std::optional<std::string> occurrenceId;
  std::optional<Instant> actionExpiresAt;
  std::optional<Instant> snoozedUntil;
  std::optional<std::string> pendingCommandId;
  std::optional<std::int64_t> actionBaseRevision;

  static ReminderItem fromJson(const Json& map);
  // Keys "id", "title", "task_id", "fire_at", "enabled", "revision",
  // "_local_revision", "time_zone", "delivery_state", "device_id", "deleted",
  // "pending_action", "occurrence_id", "action_expires_at", "snoozed_until",
  // "pending_command_id", "action_base_revision".
  Json toJson() const;
  // `localRevision` grows by one, `deliveryState` becomes "pending", the
  // replay fields are cleared; `revision` never changes.
  ReminderItem copyWith(const ReminderChanges& changes) const;

  bool operator==(const ReminderItem&) const = default;
};

struct Account {
  std::string id;
  std::string email;
  std::string displayName;
  std::string timeZone = std::string(kDefaultTimeZone);

  static Account fromJson(const Json& map);
  // Keys "id", "email", "display_name", "time_zone".
  Json toJson() const;

  bool operator==(const Account&) const = default;
};

// One outbox entry.
struct PendingCommand {
  std::string id;  // equals the envelope's "command_id"
  std::string entityType;
  std::string entityId;
  Json body;                         // the command envelope
  std::optional<std::string> error;  // the server's rejection message once refused

  // `row` maps column names to values; "id", "entity_type", "entity_id" and
  // "body" must be text (TypeError), "body" must hold JSON (JsonError).
  static PendingCommand fromRow(const Json& row);
};

// One command the server refused, kept for the user to settle.
struct SyncConflict {
  std::string commandId;
  std::string entityId;
  std::string entityType;
  std::string message;
  Json remote;  // the server's current copy, or an empty map

  // Columns "command_id", "entity_id", "entity_type", "message", "remote_json".
  static SyncConflict fromRow(const Json& row);
};

// ---- Lists ---------------------------------------------------------------

// Task order: open before completed; then earlier `displayDate` first (none
// counts as the first instant of the year 9999 local time); then later
// `createdAt` first. Ties keep their order.
void sortTasks(std::vector<TaskItem>& tasks);

// Ascending `fireAt`; ties keep their order.
void sortReminders(std::vector<ReminderItem>& reminders);

// Reads stored payload texts straight into records, for the reload of whole
// lists. The result, including the error raised, is the one
// `TaskItem::fromJson(asJson(parseJson(text)))` gives, only faster; one
// reader serves one thread.
class PayloadReader {
 public:
  PayloadReader();
  ~PayloadReader();
  PayloadReader(const PayloadReader&) = delete;
  PayloadReader& operator=(const PayloadReader&) = delete;

  TaskItem task(std::string_view text);
  ReminderItem reminder(std::string_view text);

 private:
  struct State;
  std::unique_ptr<State> _state;
};

}  // namespace korvel::app
