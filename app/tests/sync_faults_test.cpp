// The fault battery: two devices of one account edit tasks at random between
// sync cycles while a proxy between them and a real korvel-server drops
// connections before and after forwarding, cuts answers short, answers 502
// and 503 and holds requests past the client's time limit. Once the faults
// stop and both devices have run clean cycles, nothing may be lost, nothing
// applied twice, both devices and the server must agree, and every conflict
// must come from edits the devices made without knowing of each other.
//
// KORVEL_SYNC_FAULTS_SEED and KORVEL_SYNC_FAULTS_ROUNDS choose the run
// (bench/sync_faults.sh runs a long one); every failure names the seed.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QDateTime>
#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "app_store.h"
#include "support/fault_proxy.h"
#include "support/server_process.h"
#include "support/sync_devices.h"

namespace korvel::app {
namespace {

using testing::await;
using testing::Device;
using testing::FaultProxy;
using testing::ServerProcess;

// Short, so that a held request costs little; the hold is past it.
constexpr std::chrono::milliseconds kClientLimit{800};
constexpr std::chrono::milliseconds kHold{1000};
constexpr double kFaultRate = 0.3;
constexpr int kDefaultRounds = 40;

std::uint64_t fromEnvironment(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::stoull(text) : fallback;
}

// What the server stored, read from its database file.
struct ServerRecord {
  struct Applied {
    std::string entityId;
    std::int64_t revision = 0;
  };
  std::map<std::string, Applied> acknowledged;                       // by command id
  std::map<std::string, std::vector<std::int64_t>> changeRevisions;  // by entity, in feed order
  std::map<std::string, Json> tasks;                                 // by id
  std::size_t changeCount = 0;
};

ServerRecord readServer(const QString& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open the server's database");
  }
  const auto rows = [db](const char* sql, const auto& each) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto text = [statement](int column) {
        const auto* bytes = sqlite3_column_text(statement, column);
        return bytes ? std::string(reinterpret_cast<const char*>(bytes)) : std::string();
      };
      each(text, [statement](int column) { return sqlite3_column_int64(statement, column); });
    }
    sqlite3_finalize(statement);
  };
  ServerRecord record;
  rows("SELECT command_id, answer FROM acknowledgements", [&](auto text, auto) {
    const Json answer = parseJson(text(1));
    record.acknowledged[text(0)] = {answer.at("entity_id").get<std::string>(),
                                    asInt(answer.at("revision"))};
  });
  rows("SELECT entity_id, revision FROM changes ORDER BY cursor", [&](auto text, auto integer) {
    record.changeRevisions[text(0)].push_back(integer(1));
    ++record.changeCount;
  });
  rows("SELECT id, payload FROM entities WHERE type = 'task'",
       [&](auto text, auto) { record.tasks[text(0)] = parseJson(text(1)); });
  sqlite3_close(db);
  return record;
}

class FaultBattery {
 public:
  FaultBattery(std::uint64_t seed, int rounds)
      : seed_(seed), rounds_(rounds), proxy_(server_.url(), seed, kHold), random_(seed ^ 0x5eed) {
    const testing::Account account = testing::registerAccount(server_.url(), "sara@example.org");
    const ApiTimeouts limits{kClientLimit, kClientLimit, kClientLimit, kClientLimit};
    for (auto& device : devices_) device = std::make_unique<Device>(proxy_.url(), account, limits);
  }

  void run() {
    proxy_.setFaultRate(kFaultRate);
    for (int round = 0; round < rounds_; ++round) {
      std::array<int, 2> order{0, 1};
      if (chance(0.5)) std::swap(order[0], order[1]);
      for (const int d : order) {
        resolveConflicts(d, 0.4);
        const int edits = std::uniform_int_distribution<int>(0, 3)(random_);
        for (int i = 0; i < edits; ++i) edit(d);
        // Now and then a device stays away for a round, so that edits
        // overlap for longer.
        if (chance(0.8)) cycle(d);
      }
    }
    settle();
  }

  void check() {
    const ServerRecord server = readServer(server_.databasePath());
    for (int d = 0; d < 2; ++d) {
      Device& device = *devices_[d];
      EXPECT_TRUE(device.outbox().empty()) << "device " << d << " kept commands";
      EXPECT_TRUE(device.store->conflictList().empty()) << "device " << d << " kept conflicts";
      EXPECT_FALSE(device.store->lastError().has_value()) << "device " << d;
    }
    checkAgreement(server);
    checkAppliedOnce(server);
    checkConflicts(server);
  }

  [[nodiscard]] std::string summary() const {
    const FaultProxy::Counts counts = proxy_.counts();
    std::ostringstream text;
    text << "seed " << seed_ << ", " << rounds_ << " rounds, " << cycles_ << " cycles ("
         << failedCycles_ << " ended by a fault), " << counts.requests << " requests:";
    for (std::size_t kind = 0; kind < FaultProxy::kFaultKinds; ++kind) {
      text << " " << FaultProxy::name(static_cast<FaultProxy::Fault>(kind)) << " "
           << counts.byFault[kind] << ";";
    }
    text << " commands " << issued_.size() << " (applied " << appliedCount_
         << ", applied unacknowledged and answered as duplicates " << counts.duplicateAnswers
         << "), conflicts " << conflicts_.size() << " (retried " << retried_
         << ", settled with the server copy " << takenServerCopy_ << ", commands dropped with it "
         << discarded_.size() << "), lost " << lost_;
    return text.str();
  }

 private:
  struct Issued {
    int device = 0;
    std::string entityId;
  };
  // A refused command as it stood when the refusal was recorded.
  struct Refusal {
    int device = 0;
    std::string entityId;
    std::int64_t baseRevision = 0;
    std::optional<std::int64_t> serverRevision;  // of the copy the refusal carried
    std::string message;
  };

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
  const std::string& profile(int d) const { return devices_[d]->store->activeProfile(); }

  void edit(int d) {
    Device& device = *devices_[d];
    const std::vector<TaskItem> tasks = device.store->tasks();
    const int kind = std::uniform_int_distribution<int>(0, 9)(random_);
    const std::string label = std::to_string(d) + "-" + std::to_string(++edits_);
    try {
      if (tasks.empty() || kind < 2) {
        await(device.store->addTask("مهمة " + label));
      } else {
        const TaskItem task =
            tasks[std::uniform_int_distribution<std::size_t>(0, tasks.size() - 1)(random_)];
        if (kind < 5) {
          await(device.store->updateTask(task, std::nullopt, std::nullopt, "ملاحظة " + label,
                                         "عنوان " + label));
        } else if (kind < 7) {
          await(device.store->setCompleted(task, !task.completed));
        } else if (kind < 8) {
          await(device.store->deleteTask(task));
        } else if (kind < 9 || task.subtasks.empty()) {
          await(device.store->saveStep(task, "خطوة " + label, std::nullopt));
        } else {
          const TaskStep& step = task.subtasks.front();
          await(device.store->saveStep(task, step.title, step, !step.completed));
        }
      }
    } catch (const std::exception& error) {
      ADD_FAILURE() << "device " << d << " could not edit: " << error.what();
    }
    noteIssued(d);
  }

  void noteIssued(int d) {
    for (const PendingCommand& command : devices_[d]->outbox()) {
      if (!issued_.contains(command.id)) issued_[command.id] = {d, command.entityId};
    }
  }

  void cycle(int d) {
    Device& device = *devices_[d];
    await(device.store->sync(), 60000);
    ++cycles_;
    if (device.store->lastError()) ++failedCycles_;
    observe(d);
  }

  // After every cycle: no stored revision went back, and every new refusal
  // is noted with the base revision its command carried.
  void observe(int d) {
    LocalDatabase& database = devices_[d]->database();
    for (const TaskItem& task : await(database.tasks(profile(d)))) {
      std::int64_t& last = revisions_[d][task.id];
      EXPECT_GE(task.revision, last) << "device " << d << " moved task " << task.id << " back";
      last = std::max(last, task.revision);
    }
    const std::vector<PendingCommand> pending = devices_[d]->outbox();
    for (const SyncConflict& conflict : await(database.conflicts(profile(d)))) {
      if (conflicts_.contains(conflict.commandId)) continue;
      Refusal refusal{d, conflict.entityId, 0, std::nullopt, conflict.message};
      for (const PendingCommand& command : pending) {
        if (command.id != conflict.commandId) continue;
        const Json& target = field(command.body, "target");
        refusal.baseRevision = asInt(field(target, "base_revision"));
      }
      if (!conflict.remote.empty())
        refusal.serverRevision = asInt(field(conflict.remote, "revision"));
      conflicts_[conflict.commandId] = refusal;
    }
  }

  // Settles each recorded conflict with probability `share`: the server copy
  // for a task deleted there (offering the change again could only be
  // refused again), otherwise either way at random.
  void resolveConflicts(int d, double share) {
    Device& device = *devices_[d];
    for (const SyncConflict& conflict : await(device.database().conflicts(profile(d)))) {
      if (!chance(share)) continue;
      const bool deleted = field(conflict.remote, "deleted") == true;
      const bool takeServerCopy = !conflict.remote.empty() && (deleted || chance(0.5));
      if (takeServerCopy) {
        for (const PendingCommand& command : device.outbox()) {
          if (command.entityId == conflict.entityId) discarded_.insert(command.id);
        }
        ++takenServerCopy_;
      } else {
        ++retried_;
      }
      try {
        await(device.store->resolveConflict(conflict, takeServerCopy));
      } catch (const std::exception& error) {
        ADD_FAILURE() << "device " << d << " could not settle a conflict: " << error.what();
      }
      noteIssued(d);  // a retried command goes again under a new id
    }
  }

  // Faults off: both devices settle what is left and sync until both are
  // done (a few rounds at most).
  void settle() {
    proxy_.setFaultRate(0);
    EXPECT_TRUE(proxy_.waitIdle(std::chrono::seconds(10))) << "held requests did not end";
    for (int attempt = 0; attempt < 8; ++attempt) {
      for (int d = 0; d < 2; ++d) resolveConflicts(d, 1.0);
      cycle(0);
      cycle(1);
      cycle(0);
      bool done = true;
      for (const auto& device : devices_) {
        done = done && device->outbox().empty() && !device->store->lastError() &&
               device->store->conflictList().empty();
      }
      if (done) return;
    }
  }

  // Both devices hold exactly the server's tasks, field by field.
  void checkAgreement(const ServerRecord& server) {
    for (int d = 0; d < 2; ++d) {
      std::map<std::string, TaskItem> local;
      for (TaskItem& task : await(devices_[d]->database().tasks(profile(d)))) {
        local.emplace(task.id, std::move(task));
      }
      for (const auto& [id, payload] : server.tasks) {
        const auto found = local.find(id);
        if (found == local.end()) {
          ADD_FAILURE() << "device " << d << " lacks task " << id;
          ++lost_;
          continue;
        }
        const TaskItem expected = TaskItem::fromJson(payload);
        if (!(found->second == expected)) {
          ADD_FAILURE() << "device " << d << " holds " << found->second.toJson().dump()
                        << "\nserver holds " << expected.toJson().dump();
          ++lost_;
        }
        local.erase(found);
      }
      for (const auto& [id, task] : local) {
        ADD_FAILURE() << "device " << d
                      << " holds a task the server never got: " << task.toJson().dump();
        ++lost_;
      }
    }
  }

  // Every applied command left one change and one acknowledgement; each
  // entity's revisions count up without gaps or repeats; every command a
  // device wrote was applied once, refused, or dropped with a server copy
  // the user took, and nothing else was applied.
  void checkAppliedOnce(const ServerRecord& server) {
    EXPECT_EQ(server.changeCount, server.acknowledged.size());
    for (const auto& [id, revisions] : server.changeRevisions) {
      for (std::size_t i = 0; i < revisions.size(); ++i) {
        EXPECT_EQ(revisions[i], static_cast<std::int64_t>(i + 1)) << "task " << id;
      }
    }
    for (const auto& [commandId, applied] : server.acknowledged) {
      EXPECT_TRUE(issued_.contains(commandId)) << "the server applied an unknown " << commandId;
      EXPECT_FALSE(conflicts_.contains(commandId)) << commandId << " was refused and applied";
      EXPECT_FALSE(discarded_.contains(commandId)) << commandId << " was dropped and applied";
    }
    appliedCount_ = server.acknowledged.size();
    for (const auto& [commandId, origin] : issued_) {
      if (server.acknowledged.contains(commandId) || conflicts_.contains(commandId) ||
          discarded_.contains(commandId)) {
        continue;
      }
      ADD_FAILURE() << "command " << commandId << " of device " << origin.device << " on task "
                    << origin.entityId << " never reached the server";
      ++lost_;
    }
  }

  // A refusal is genuine when the server's copy had moved past the revision
  // the command was written on through a command of the other device.
  void checkConflicts(const ServerRecord& server) {
    for (const auto& [commandId, refusal] : conflicts_) {
      if (!refusal.serverRevision) {
        ADD_FAILURE() << "refused without a server copy: " << commandId << " (" << refusal.message
                      << ")";
        continue;
      }
      bool byOther = false;
      for (const auto& [appliedId, applied] : server.acknowledged) {
        const auto origin = issued_.find(appliedId);
        byOther = byOther || (applied.entityId == refusal.entityId &&
                              applied.revision > refusal.baseRevision &&
                              applied.revision <= *refusal.serverRevision &&
                              origin != issued_.end() && origin->second.device != refusal.device);
      }
      EXPECT_TRUE(byOther) << "device " << refusal.device << " had " << commandId << " on task "
                           << refusal.entityId << " at revision " << refusal.baseRevision
                           << " refused (" << refusal.message << ") with the server at "
                           << *refusal.serverRevision
                           << " though the other device had not moved it";
    }
  }

  std::uint64_t seed_;
  int rounds_;
  ServerProcess server_;
  FaultProxy proxy_;
  std::mt19937_64 random_;
  std::array<std::unique_ptr<Device>, 2> devices_;

  std::map<std::string, Issued> issued_;
  std::map<std::string, Refusal> conflicts_;
  std::set<std::string> discarded_;
  std::array<std::map<std::string, std::int64_t>, 2> revisions_;
  int edits_ = 0;
  int cycles_ = 0;
  int failedCycles_ = 0;
  int retried_ = 0;
  int takenServerCopy_ = 0;
  std::size_t appliedCount_ = 0;
  int lost_ = 0;
};

void runBattery(std::uint64_t seed, int rounds) {
  testing::ensureApplication();
  SCOPED_TRACE("KORVEL_SYNC_FAULTS_SEED=" + std::to_string(seed) +
               " KORVEL_SYNC_FAULTS_ROUNDS=" + std::to_string(rounds));
  std::cout << "fault battery: seed " << seed << ", " << rounds << " rounds" << std::endl;
  FaultBattery battery(seed, rounds);
  battery.run();
  battery.check();
  std::cout << battery.summary() << std::endl;
}

// A new seed every run unless one is given.
TEST(SyncFaultBattery, NothingLostNothingTwiceOnlyGenuineConflicts) {
  runBattery(fromEnvironment("KORVEL_SYNC_FAULTS_SEED",
                             static_cast<std::uint64_t>(QDateTime::currentMSecsSinceEpoch())),
             static_cast<int>(fromEnvironment("KORVEL_SYNC_FAULTS_ROUNDS", kDefaultRounds)));
}

// Seeds that found faults. 3: a device took the server copy of a conflict
// after the feed had passed a newer change of that task by, and kept the
// older version for good.
TEST(SyncFaultBattery, SeedsThatFoundFaults) {
  if (std::getenv("KORVEL_SYNC_FAULTS_SEED") != nullptr) GTEST_SKIP() << "a chosen run";
  for (const std::uint64_t seed : {3}) runBattery(seed, kDefaultRounds);
}

}  // namespace
}  // namespace korvel::app
