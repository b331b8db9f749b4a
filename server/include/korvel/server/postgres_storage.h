#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvel/server/storage.h"

namespace korvel::server {

// Storage in a PostgreSQL database (libpq), for several server processes
// on one or more machines sharing it. Transactions run at READ COMMITTED;
// what must stay together across processes is held by per-account
// advisory locks kept until commit:
//  - `lockAccount` serialises the writing transactions of one account, so a
//    check (revision, command id, password hash, allowance) and the write
//    that depends on it cannot interleave with another process's;
//  - `appendChange` takes the account's feed lock before it draws a cursor,
//    so an account's cursors are committed in the order they were drawn and
//    a reader never sees a cursor while a lower one is still in flight.
// Each transaction borrows one connection of a bounded pool for its thread.
class PostgresStorage final : public Storage {
 public:
  // `uri` is a libpq connection URI (postgresql://...). Connects, and
  // creates the schema on first start. Throws std::runtime_error.
  explicit PostgresStorage(const std::string& uri, std::size_t connections = 8);
  ~PostgresStorage() override;
  PostgresStorage(const PostgresStorage&) = delete;
  PostgresStorage& operator=(const PostgresStorage&) = delete;

  static bool isUri(const std::string& database);

  void transaction(const std::function<void()>& body) override;
  void lockAccount(const std::string& userId) override;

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

  std::optional<CommandState> openCommand(const std::string& tokenHash, const TokenUse& use,
                                          const std::string& commandId, const std::string& type,
                                          const std::string& id) override;
  void createOnce(const std::string& tokenHash, const TokenUse& use, const std::string& commandId,
                  const EntityRow& row, const ChangeRow& change, const Json& answer,
                  CreateOutcome& outcome) override;
  std::optional<FeedPage> feedOfToken(const std::string& tokenHash, const TokenUse& use,
                                      std::int64_t cursor, std::size_t limit) override;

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

  class Connection;
  class Result;

 private:
  std::unique_ptr<Connection> acquire();
  void release(std::unique_ptr<Connection> connection);
  // The connection of this thread's transaction; a call outside one runs
  // in a transaction of its own.
  void with(const std::function<void(Connection&)>& use);

  std::string uri_;
  std::size_t capacity_;
  std::size_t open_ = 0;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace korvel::server
