#pragma once

// What the sync server keeps, behind a small interface so that the SQLite
// file of a single machine can be swapped for a database server later.
// Every call runs inside `transaction`, which makes its body atomic.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel::server {

using Json = nlohmann::ordered_json;

struct UserRow {
  std::string id;
  std::string email;
  std::string displayName;
  std::string timeZone;
  std::string passwordHash;
};

// The account a bearer token belongs to, and when the token was last
// recorded as used (seconds since 1970, UTC).
struct TokenOwner {
  std::string userId;
  std::int64_t lastUsed = 0;
};

// How a request's token is judged, from the service's clock (seconds since
// 1970, UTC). A token unused since before `idleBefore` is refused, as if
// unknown. A token whose recorded last use is before `recordBefore` gets
// `now` as its last use; later uses write nothing, so the requests every
// device makes all the time do not write for their token each time.
struct TokenUse {
  std::int64_t now = 0;
  std::int64_t idleBefore = 0;
  std::int64_t recordBefore = 0;

  bool due(std::int64_t lastUsed) const { return lastUsed < recordBefore; }
};

struct EntityRow {
  std::int64_t revision = 0;
  bool deleted = false;
  Json payload;  // the record form the app reads
};

struct ChangeRow {
  std::int64_t cursor = 0;
  std::string entityType;
  std::string entityId;
  std::int64_t revision = 0;
  bool deleted = false;
  // The record as JSON text, kept and served as it was written: a feed page
  // splices it into the answer without reading it again.
  std::string payload;
};

// What a command needs before it writes: the account of its token, locked,
// the answer already given to its command id, and its entity; and the
// token's last use as it stands once the call's writes commit.
struct CommandState {
  std::string userId;
  std::optional<Json> acknowledgement;
  std::optional<EntityRow> entity;
  std::int64_t tokenLastUsed = 0;
};

// What became of a command creating an entity: what was stored before it
// (none: no account holds the token), and whether it was applied.
struct CreateOutcome {
  std::optional<CommandState> state;
  bool applied = false;
};

// A feed page read for a token.
struct FeedPage {
  std::string userId;
  std::vector<ChangeRow> changes;
};

struct IntegrationRow {
  std::string id;
  std::string clientName;
  std::string status;  // "active" or "revoked"
  std::string createdAt;
};

// What an outside-assistant connection's token stands for.
struct IntegrationToken {
  std::string userId;
  std::string integrationId;
};

struct ReceiptRow {
  std::string reminderId;
  std::string deviceId;
  std::int64_t revision = 0;
  std::string state;
  Json body;  // the receipt as the device sent it
  std::string receivedAt;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Runs `body` as one transaction: every write or none. An exception from
  // `body` rolls back and propagates. Calls are serialised.
  virtual void transaction(const std::function<void()>& body) = 0;

  // Runs `body`, which only reads, on one consistent view of what was
  // committed before it began. A backend may run it beside writing
  // transactions; by default it is one of them.
  virtual void read(const std::function<void()>& body) { transaction(body); }

  // Inside a transaction: holds every other transaction that locks the same
  // account until this one ends, so a check and the write that depends on
  // it (a revision, a password hash, a spent allowance) stay together even
  // when several server processes share the storage.
  virtual void lockAccount(const std::string& userId) = 0;

  // Accounts. E-mail addresses are matched as equal when they are equal
  // once the ASCII letters A-Z are lower-cased; nothing else is folded
  // (not "K", the Kelvin sign, to "k", nor "Å" to "å"), whatever the
  // database's locale. `createUser` returns false when the address is
  // taken by that rule; `userByEmail` finds the account by it.
  virtual bool createUser(const UserRow& user) = 0;
  virtual std::optional<UserRow> userByEmail(const std::string& email) = 0;
  virtual std::optional<UserRow> userById(const std::string& id) = 0;
  virtual void setPasswordHash(const std::string& userId, const std::string& hash) = 0;

  // Bearer tokens, known only by their hashes, each with its last use.
  // `userOfToken` finds only a token used at `idleBefore` or later;
  // `recordTokenUse` moves a token's last use forward to `now`, never back.
  // `removeToken` removes one token whatever its age and returns its last
  // use, nullopt when there was none. `removeIdleTokens` removes up to
  // `most` tokens unused since before `idleBefore`, of any account.
  virtual void addToken(const std::string& tokenHash, const std::string& userId,
                        std::int64_t now) = 0;
  virtual std::optional<TokenOwner> userOfToken(const std::string& tokenHash,
                                                std::int64_t idleBefore) = 0;
  virtual void recordTokenUse(const std::string& tokenHash, std::int64_t now) = 0;
  virtual std::optional<std::int64_t> removeToken(const std::string& tokenHash) = 0;
  virtual void removeIdleTokens(std::int64_t idleBefore, std::size_t most) = 0;
  virtual void removeTokensOf(const std::string& userId) = 0;

  // Entities of one account, with their current revision.
  virtual std::optional<EntityRow> entity(const std::string& userId, const std::string& type,
                                          const std::string& id) = 0;
  virtual void putEntity(const std::string& userId, const std::string& type, const std::string& id,
                         const EntityRow& row) = 0;

  // Acknowledgements already given, by command id, for idempotent replays.
  virtual std::optional<Json> acknowledgement(const std::string& userId,
                                              const std::string& commandId) = 0;
  virtual void putAcknowledgement(const std::string& userId, const std::string& commandId,
                                  const Json& answer) = 0;

  // The change feed: `appendChange` gives the change a cursor greater than
  // every cursor handed out before.
  virtual void appendChange(const std::string& userId, const ChangeRow& change) = 0;
  virtual std::vector<ChangeRow> changesAfter(const std::string& userId, std::int64_t cursor,
                                              std::size_t limit) = 0;

  // Devices and their receipts.
  virtual void putDevice(const std::string& userId, const std::string& deviceId,
                         const Json& device) = 0;
  virtual bool hasDevice(const std::string& userId, const std::string& deviceId) = 0;
  virtual void addReceipt(const std::string& userId, const ReceiptRow& receipt) = 0;
  virtual std::vector<ReceiptRow> receiptsOf(const std::string& userId,
                                             const std::string& reminderId) = 0;

  // Voice drafts answered, with what each cost, by request id. A null
  // answer is a reservation: the draft is being interpreted and its cost
  // already counts as spent. `putVoiceDraft` replaces an earlier row.
  virtual std::optional<Json> voiceDraft(const std::string& userId,
                                         const std::string& requestId) = 0;
  virtual void putVoiceDraft(const std::string& userId, const std::string& requestId,
                             std::int64_t costMicrousd, const Json& answer) = 0;
  virtual void removeVoiceDraft(const std::string& userId, const std::string& requestId) = 0;
  virtual std::int64_t voiceSpentMicrousd(const std::string& userId) = 0;

  // The two requests every device makes all the time, each one call, so
  // that a backend can answer it in one trip to its database. Each judges
  // its token by `use`: a token idle too long counts as held by no account,
  // and a due last use is recorded (which may cost a second trip, at most
  // once per recording period and token).
  //
  // Inside a transaction: the account holding the token `tokenHash`,
  // locked as by `lockAccount`, with the acknowledgement of `commandId` and
  // the entity `type`/`id` read after the lock; nullopt (and nothing
  // locked) when no account holds the token. The token's use is recorded
  // with the transaction, so a command that is refused records none.
  virtual std::optional<CommandState> openCommand(const std::string& tokenHash, const TokenUse& use,
                                                  const std::string& commandId,
                                                  const std::string& type, const std::string& id) {
    const auto owner = userOfToken(tokenHash, use.idleBefore);
    if (!owner) {
      return std::nullopt;
    }
    lockAccount(owner->userId);
    std::int64_t lastUsed = owner->lastUsed;
    if (use.due(lastUsed)) {
      recordTokenUse(tokenHash, use.now);
      lastUsed = use.now;
    }
    return CommandState{owner->userId, acknowledgement(owner->userId, commandId),
                        entity(owner->userId, type, id), lastUsed};
  }
  // Inside a transaction: an applied command's writes, as `putEntity`,
  // `appendChange` and `putAcknowledgement` make them. `row` and `change`
  // hold the same record (`change.payload` is its text).
  virtual void applyCommand(const std::string& userId, const EntityRow& row,
                            const ChangeRow& change, const std::string& commandId,
                            const Json& answer) {
    putEntity(userId, change.entityType, change.entityId, row);
    appendChange(userId, change);
    putAcknowledgement(userId, commandId, answer);
  }
  // Inside a transaction: a command creating the entity of `change`, whose
  // record needs nothing stored: as `openCommand`, then, when the command
  // id has no answer yet and the entity does not exist, the writes of
  // `applyCommand`. `outcome` is filled in once the transaction has
  // committed at the latest, so a backend may send it all with the commit.
  // A backend may leave a due use of the token unrecorded (writing the
  // token's row in the same statement costs every command); the caller
  // records it when `outcome.state->tokenLastUsed` shows it due.
  virtual void createOnce(const std::string& tokenHash, const TokenUse& use,
                          const std::string& commandId, const EntityRow& row,
                          const ChangeRow& change, const Json& answer, CreateOutcome& outcome) {
    outcome.state = openCommand(tokenHash, use, commandId, change.entityType, change.entityId);
    outcome.applied = outcome.state && !outcome.state->acknowledgement && !outcome.state->entity;
    if (outcome.applied) {
      applyCommand(outcome.state->userId, row, change, commandId, answer);
    }
  }
  // The changes after `cursor` of the account holding the token, read as
  // `changesAfter` does, in one read; nullopt when no account holds it.
  // Not inside a transaction: a due use is recorded in one of its own.
  virtual std::optional<FeedPage> feedOfToken(const std::string& tokenHash, const TokenUse& use,
                                              std::int64_t cursor, std::size_t limit) {
    std::optional<FeedPage> page;
    bool due = false;
    read([&] {
      if (auto owner = userOfToken(tokenHash, use.idleBefore)) {
        due = use.due(owner->lastUsed);
        page = FeedPage{owner->userId, changesAfter(owner->userId, cursor, limit)};
      }
    });
    if (due) {
      transaction([&] { recordTokenUse(tokenHash, use.now); });
    }
    return page;
  }

  // Outside-assistant connections.
  virtual void putIntegration(const std::string& userId, const IntegrationRow& integration) = 0;
  virtual std::vector<IntegrationRow> integrations(const std::string& userId) = 0;
  // A connection's own bearer token, known only by its hash, bound to that
  // connection; its last use, in milliseconds since 1970, starts at
  // `usedAtMs`.
  virtual void addIntegrationToken(const std::string& tokenHash, const std::string& userId,
                                   const std::string& integrationId, std::int64_t usedAtMs) = 0;
  // Inside a transaction: the connection of the token when that connection
  // is active and the token was last used at `idleSinceMs` or later, and
  // then `nowMs` becomes its last use; nullopt otherwise.
  virtual std::optional<IntegrationToken> useIntegrationToken(const std::string& tokenHash,
                                                              std::int64_t nowMs,
                                                              std::int64_t idleSinceMs) = 0;
  // The records of one type of an account that are not deleted, in no
  // particular order.
  virtual std::vector<EntityRow> liveEntities(const std::string& userId,
                                              const std::string& type) = 0;
};

}  // namespace korvel::server
