#pragma once

// The one SQLite database of the application module: settings (`metadata`),
// the current copy of every task and reminder of every profile (`entities`),
// commands not yet accepted by the server (`outbox`) and commands the server
// refused (`conflicts`).
//
// Threads. The connection lives on the database's own thread. Every operation
// returns a `QCoro::Task` that starts at once: its work is queued on the
// database thread when the operation is called, operations of one
// `LocalDatabase` run in call order, and the awaiting coroutine resumes on the
// thread that awaited (which needs a running Qt event loop). Nothing blocks the
// caller. Small reads (the profile check, whether a reload has anything
// new, and sync steps that turn out to write nothing) run on the calling
// thread instead when the database thread is idle with nothing queued; they
// see one snapshot of the file and never wait for a writer. Arguments are
// taken by value, so a caller's temporaries may go away before the work runs.
// A task that is dropped without being awaited still does its work.
//
// Errors. A failure is an exception that reaches the awaiting caller
// unchanged: `sqlite::Error` (SQLite, including a database still busy after
// 5000 ms), `JsonError` (a stored text that is not JSON), `TypeError` (a
// missing or mistyped id or change field), `StoreError` (`useRemote` without a
// server copy), `std::invalid_argument` (`importGuest` into "guest"),
// `std::logic_error` (an operation after `close`), `std::runtime_error` (`open`
// cannot make the directory). Every operation that writes more than one
// statement is one "BEGIN IMMEDIATE" ... "COMMIT" transaction and leaves none
// of its writes behind when it fails.
//
// Texts (profile ids, types, keys, values) are UTF-8.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "json.h"
#include "models.h"

namespace korvel::sqlite {
class Connection;
}

namespace korvel::app {

// Settings to write together, in this order.
using MetaEntries = std::vector<std::pair<std::string, std::string>>;

// One entry of `mutateMany`: an entity payload of `type` and, with an account,
// the command envelope written with it.
struct BatchEntry {
  std::optional<Json> command;
  Json payload;
  std::string type;
};

// One entry of `importGuest`: an entity payload of `type` with the commands
// that create it on the server, in sending order.
struct ImportEntry {
  std::vector<Json> commands;
  Json payload;
  std::string type;
};

// What a snapshot was read from: its profile and the file as this
// connection saw it then. A later read of the same profile at the same
// source reads the same lists.
struct SnapshotSource {
  std::string profile;
  std::int64_t dataVersion = -1;  // moves with every commit of another connection
  std::int64_t ownChanges = -1;   // rows this connection had changed
  bool operator==(const SnapshotSource&) const = default;
};

// What the store's reload of one profile needs, read in one go on the
// database thread: records decoded and already in display order.
struct ProfileSnapshot {
  SnapshotSource source;
  std::vector<TaskItem> tasks;                 // not deleted, in task order (`sortTasks`)
  std::vector<ReminderItem> reminders;         // not deleted, by ascending `fireAt`
  std::vector<ReminderItem> deletedReminders;  // deleted, in database order
  std::vector<PendingCommand> pending;         // as `pending`
  std::vector<SyncConflict> conflicts;         // as `conflicts`
  // The stored "time_preferences:<profile>" setting, as written.
  std::optional<std::string> timePreferences;
};

// The server's verdict on one sent command.
struct CommandOutcome {
  PendingCommand command;
  std::optional<Json> acknowledgement;  // accepted: the server's answer
  std::string refusal;                  // refused: the server's message
  Json current = Json::object();        // refused: the server's copy, or an empty map
};

// One step of a sync cycle through the outbox.
struct OutboxStep {
  // The profile and epoch were the active ones when the step ran; nothing
  // was written or read otherwise.
  bool current = false;
  std::optional<PendingCommand> next;
  // Without a next command: the stored feed cursor, as `feedStep` reads it.
  std::int64_t cursor = 0;
};

// One step of a sync cycle through the change feed.
struct FeedStep {
  bool current = false;     // as OutboxStep::current
  std::int64_t cursor = 0;  // the stored cursor after the step
};

class LocalDatabase {
 public:
  // The database file: "korvel.sqlite" in $XDG_DATA_HOME/korvel (or
  // ~/.local/share/korvel) on Linux, %APPDATA%\Korvel on Windows.
  static std::string filePath();

  // Creates the directory and opens the file. On every open: foreign keys on,
  // a 5000 ms busy timeout, write-ahead logging; a new file (user_version 0)
  // gets the schema and user_version 1.
  static QCoro::Task<std::unique_ptr<LocalDatabase>> open();

  // Finishes the queued work, then closes the file and stops the thread.
  ~LocalDatabase();
  LocalDatabase(const LocalDatabase&) = delete;
  LocalDatabase& operator=(const LocalDatabase&) = delete;

  // Closes the connection after the operations queued before it. Any later
  // operation fails with std::logic_error.
  QCoro::Task<void> close();

  // ---- Settings ----
  // The value stored under `key`, or none.
  QCoro::Task<std::optional<std::string>> getMeta(std::string key);
  // Stores `value` under `key`, replacing an older value.
  QCoro::Task<void> setMeta(std::string key, std::string value);
  // Stores every entry, in order, in one transaction.
  QCoro::Task<void> setManyMeta(MetaEntries entries);
  // True exactly when the stored "active_profile" (absent: "guest") equals
  // `profile` and the stored "activation_epoch" (absent or not a decimal
  // integer: 0) equals `epoch`.
  QCoro::Task<bool> isActiveProfile(std::string profile, std::int64_t epoch);

  // ---- Entities ----
  // Every stored payload of `type` in `profile`, deleted ones included, in the
  // order SQLite returns them. Fails with JsonError on a payload that is not
  // JSON; a payload that is JSON but no map reads as an empty map.
  QCoro::Task<std::vector<Json>> entities(std::string profile, std::string type);
  // The stored payload of one entity, or none.
  QCoro::Task<std::optional<Json>> entity(std::string profile, std::string type, std::string id);
  // Every task of `profile` read as records (deleted ones included), in
  // database order: what `entities` + `TaskItem::fromJson` give, only faster.
  QCoro::Task<std::vector<TaskItem>> tasks(std::string profile);
  // The same for reminders.
  QCoro::Task<std::vector<ReminderItem>> reminders(std::string profile);
  // Tasks, reminders, outbox and conflicts of `profile` for a reload of the
  // lists, read one after another as the separate operations would.
  QCoro::Task<ProfileSnapshot> snapshot(std::string profile);
  // As `snapshot`, or none when `since` is the source of the same profile's
  // lists and nothing was written to the file since: a reload with nothing
  // new (a sync cycle's, every 25 seconds) then costs no read of every
  // record.
  QCoro::Task<std::optional<ProfileSnapshot>> snapshotIfChanged(std::string profile,
                                                                SnapshotSource since);
  // Frees lists that a reload replaced on the database thread, where they
  // were made: freeing 10,000 records costs the UI thread milliseconds, and
  // memory freed by another thread is slow to be reused by this one.
  QCoro::Task<void> discard(ProfileSnapshot old);

  // ---- Local changes ----
  // One transaction: the entity row (`payload`'s text "id", `asInt` of its
  // "revision"), replacing an older one, then, when `command` is given, an
  // outbox row for it (its text "command_id"; a used command id fails).
  QCoro::Task<void> mutate(std::string profile, std::string type, Json payload,
                           std::optional<Json> command = std::nullopt);
  // One transaction: every entry as `mutate` writes it, in list order.
  QCoro::Task<void> mutateMany(std::string profile, std::vector<BatchEntry> entries);
  // Every outbox row of `profile`, refused ones included, in sending order.
  QCoro::Task<std::vector<PendingCommand>> pending(std::string profile);

  // ---- Server changes ----
  // Merges one page of the change feed (a list of change maps; null counts as
  // an empty list) and raises the stored cursor "cursor:<profile>" to
  // `nextCursor`, never lowering it. Changes of entities with a queued command,
  // with a lower revision, or whose cursor is not newer than the stored copy's
  // are skipped; so are changes without a usable type, id or payload. A change
  // whose "entity_type" or "entity_id" is present but not text fails the whole
  // page with TypeError.
  QCoro::Task<void> applyChanges(std::string profile, Json changes, std::int64_t nextCursor);
  // Removes the accepted `command`, adopts the server's revision (and its copy
  // under the entity type in `answer` when nothing else is queued for the
  // entity) and rebases the next queued command of the entity on that
  // revision. Nothing happens when the command is no longer queued.
  QCoro::Task<void> acknowledge(std::string profile, PendingCommand command, Json answer);
  // Marks the refused `command` with `message` and keeps a conflict with the
  // server's `current` copy (not a map: "{}"). Nothing happens when the command
  // is no longer queued.
  QCoro::Task<void> recordConflict(std::string profile, PendingCommand command, std::string message,
                                   Json current);
  // A sync cycle's step through the outbox, in one job and one transaction
  // (without `outcome`, a read that may run on the calling thread):
  // unless `profile` and `epoch` are still active (as `isActiveProfile`),
  // nothing. Otherwise `outcome`, when given, is written as `acknowledge` or
  // `recordConflict` writes it, and the first queued command in sending
  // order is read whose entity ("type:id") is neither in `blocked` nor has a
  // refused command; when there is none, the stored feed cursor instead.
  QCoro::Task<OutboxStep> outboxStep(std::string profile, std::int64_t epoch,
                                     std::set<std::string> blocked,
                                     std::optional<CommandOutcome> outcome);
  // A sync cycle's step through the change feed, in one job and one
  // transaction (without changes and a higher cursor, a read that may run on
  // the calling thread): unless `profile` and `epoch` are still active, nothing.
  // Otherwise `changes`, when given, are applied as `applyChanges` applies
  // them (with `nextCursor`), and the stored cursor is read.
  QCoro::Task<FeedStep> feedStep(std::string profile, std::int64_t epoch,
                                 std::optional<Json> changes, std::int64_t nextCursor);
  // The conflicts of `profile`, in table order.
  QCoro::Task<std::vector<SyncConflict>> conflicts(std::string profile);
  // Offers the refused command again under a new command id, on top of the
  // server copy's revision when there is one, and drops the conflict.
  QCoro::Task<void> retryConflict(std::string profile, SyncConflict conflict);
  // Takes the server copy as the entity and drops every command and conflict
  // of that entity. Without a server copy: StoreError (BadState), nothing
  // written.
  QCoro::Task<void> useRemote(std::string profile, SyncConflict conflict);

  // ---- Guest import ----
  // One transaction: every entry's payload and commands into `destination`,
  // then every guest entity removed, then "guest_import_destination" and each
  // of `settings` stored, in order.
  QCoro::Task<void> importGuest(std::string destination, std::vector<ImportEntry> entries,
                                MetaEntries settings);

 private:
  class Worker;
  LocalDatabase();

  template <class Result, class Work>
  QCoro::Task<Result> _run(Work work);
  // `read` on the calling thread when the database thread is idle and
  // nothing is queued (call order holds, and the connection is never used by
  // two threads at once); its answer, unless it has none because the step
  // must write. Otherwise `work`, queued as `_run` queues it.
  template <class Result, class Read, class Work>
  QCoro::Task<Result> _readHereOr(Read read, Work work);
  // The same for a read that always answers: here when idle, else queued.
  template <class Result, class Read>
  QCoro::Task<Result> _readHere(Read read);

  static ProfileSnapshot _readSnapshot(Worker& worker, const std::string& profile);
  static void _applyChanges(sqlite::Connection& db, const std::string& profile, const Json& changes,
                            std::int64_t nextCursor);
  static void _acknowledge(sqlite::Connection& db, const std::string& profile,
                           const PendingCommand& command, const Json& answer);
  static void _writeEntity(sqlite::Connection& db, const std::string& profile,
                           const std::string& type, const Json& payload);
  static void _writeCommand(sqlite::Connection& db, const std::string& profile,
                            const std::string& entityType, const std::string& entityId,
                            const Json& envelope);

  std::unique_ptr<Worker> _worker;
};

}  // namespace korvel::app
