#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/channel/value.h"

namespace korvel::host {

// Where the sealed native records live: one opaque blob per record key. Keys
// are texts such as "State" or "Alarms\<id>", the backslash separating a group
// from a record. Failures raise HostError with the store's texts.
class RecordStorage {
 public:
  virtual ~RecordStorage() = default;

  // The stored blob, or nothing when the record or its data does not exist.
  virtual std::optional<channel::Bytes> read(std::string_view key) = 0;
  // Replaces the blob whole, creating the record when needed.
  virtual void write(std::string_view key, const channel::Bytes& sealed) = 0;
  // Removes the record and everything below it; a missing record is fine.
  virtual void remove(std::string_view key) = 0;
  // Names of the records directly below a group; empty when the group is missing.
  virtual std::vector<std::string> list(std::string_view group) = 0;

  // By default each write and removal is on disk before it returns. After
  // this call they need not be: each still replaces its record whole (after
  // a crash at any point a record is old or new, never half written), and
  // sync() makes them durable together, one synchronisation for a pass of
  // many records instead of one per record. Storages bound how many changes
  // wait for it.
  virtual void deferDurability() {}
  // Makes every change so far durable; nothing to do when none waits.
  virtual void sync() {}
};

}  // namespace korvel::host
