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
};

}  // namespace korvel::host
