#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvel/server/storage.h"
#include "korvel/sqlite/sqlite.h"

namespace korvel::server {

// Storage in one SQLite file with write-ahead logging. Writing
// transactions take turns on one connection, so they never wait on each
// other inside SQLite; reads run beside them, each on a connection of a
// small pool that may only read, over the last committed state.
//
// Transactions that arrive while another commits wait for it, then run one
// after the other in one SQLite transaction, each in a savepoint of its own
// (a failing one is undone alone), and commit together: one write of the
// log for all of them, whose pages they mostly share. Each call still
// returns only once its writes are committed.
//
// Copying the log back into the database file (a checkpoint) waits for the
// disk twice. A thread of the storage does it each time the log has grown
// by 1000 pages, beside the writes, so a commit does not wait for the disk.
// Past 4000 pages (writes that never pause long enough for a checkpoint to
// catch up, so the log cannot start over), the committing thread does it
// instead, still once per 1000 pages.
class SqliteStorage final : public Storage {
 public:
  // Opens or creates the database and its tables. Throws std::runtime_error.
  explicit SqliteStorage(const std::string& path, std::size_t readers = 8);
  ~SqliteStorage() override;
  SqliteStorage(const SqliteStorage&) = delete;
  SqliteStorage& operator=(const SqliteStorage&) = delete;

  void transaction(const std::function<void()>& body) override;
  void read(const std::function<void()>& body) override;
  // Every transaction already holds the file's write lock.
  void lockAccount(const std::string&) override {}

  bool createUser(const UserRow& user) override;
  std::optional<UserRow> userByEmail(const std::string& email) override;
  std::optional<UserRow> userById(const std::string& id) override;
  void setPasswordHash(const std::string& userId, const std::string& hash) override;

  void addToken(const std::string& tokenHash, const std::string& userId, std::int64_t now) override;
  std::optional<TokenOwner> userOfToken(const std::string& tokenHash,
                                        std::int64_t idleBefore) override;
  void recordTokenUse(const std::string& tokenHash, std::int64_t now) override;
  std::optional<std::int64_t> removeToken(const std::string& tokenHash) override;
  void removeIdleTokens(std::int64_t idleBefore, std::size_t most) override;
  void removeTokensOf(const std::string& userId) override;

  std::optional<EntityRow> entity(const std::string& userId, const std::string& type,
                                  const std::string& id) override;
  void putEntity(const std::string& userId, const std::string& type, const std::string& id,
                 const EntityRow& row) override;

  std::optional<Json> acknowledgement(const std::string& userId,
                                      const std::string& commandId) override;
  void putAcknowledgement(const std::string& userId, const std::string& commandId,
                          const Json& answer) override;

  void appendChange(const std::string& userId, const ChangeRow& change) override;
  std::vector<ChangeRow> changesAfter(const std::string& userId, std::int64_t cursor,
                                      std::size_t limit) override;

  void applyCommand(const std::string& userId, const EntityRow& row, const ChangeRow& change,
                    const std::string& commandId, const Json& answer) override;

  void putDevice(const std::string& userId, const std::string& deviceId,
                 const Json& device) override;
  bool hasDevice(const std::string& userId, const std::string& deviceId) override;
  void addReceipt(const std::string& userId, const ReceiptRow& receipt) override;
  std::vector<ReceiptRow> receiptsOf(const std::string& userId,
                                     const std::string& reminderId) override;

  std::optional<Json> voiceDraft(const std::string& userId, const std::string& requestId) override;
  void putVoiceDraft(const std::string& userId, const std::string& requestId,
                     std::int64_t costMicrousd, const Json& answer) override;
  void removeVoiceDraft(const std::string& userId, const std::string& requestId) override;
  std::int64_t voiceSpentMicrousd(const std::string& userId) override;

  void putIntegration(const std::string& userId, const IntegrationRow& integration) override;
  std::vector<IntegrationRow> integrations(const std::string& userId) override;
  void addIntegrationToken(const std::string& tokenHash, const std::string& userId,
                           const std::string& integrationId, std::int64_t usedAtMs) override;
  std::optional<IntegrationToken> useIntegrationToken(const std::string& tokenHash,
                                                      std::int64_t nowMs,
                                                      std::int64_t idleSinceMs) override;
  std::vector<EntityRow> liveEntities(const std::string& userId, const std::string& type) override;

 private:
  // The connection of this thread's transaction or read; the writing one
  // outside both.
  sqlite::Connection& db();
  std::unique_ptr<sqlite::Connection> acquireReader();
  void releaseReader(std::unique_ptr<sqlite::Connection> reader);

  struct Waiting;
  // Runs the bodies of `batch` in one transaction; records each one's
  // failure in it.
  void commitTogether(const std::vector<Waiting*>& batch) noexcept;

  std::string path_;
  sqlite::Connection db_;
  std::mutex writersMutex_;
  std::condition_variable batchDone_;
  std::vector<Waiting*> waiting_;  // transactions for the next commit
  bool committing_ = false;
  std::size_t readerCapacity_;
  std::size_t readersOpen_ = 0;
  std::mutex readersMutex_;
  std::condition_variable readerReturned_;
  std::vector<std::unique_ptr<sqlite::Connection>> idleReaders_;

  // Called after each commit of the writing connection.
  void committed(int logFrames);
  void checkpointLoop(std::unique_ptr<sqlite::Connection> connection);
  std::mutex checkpointMutex_;
  std::condition_variable checkpointWanted_;
  bool checkpointDue_ = false;
  bool closing_ = false;
  int checkpointAskedAt_ = 0;  // frames in the log when the last checkpoint was asked for
  std::thread checkpointer_;
};

}  // namespace korvel::server
