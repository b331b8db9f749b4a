#pragma once

#include <string_view>

#include "korvel/channel/value.h"

namespace korvel::host {

// Seals records so that only the same user on the same machine can read them
// back, and detects any change to a sealed blob. `key` is the record key the
// blob is stored under; a sealer may bind the blob to it, so that a blob
// copied under another key fails to unseal like a damaged one.
class RecordSealer {
 public:
  virtual ~RecordSealer() = default;

  // Fails with "Cannot encrypt native reminder cache".
  virtual channel::Bytes seal(std::string_view key, const channel::Bytes& plain) = 0;
  // Fails with "Cannot decrypt native reminder cache" for damaged, foreign or
  // moved data.
  virtual channel::Bytes unseal(std::string_view key, const channel::Bytes& sealed) = 0;
};

}  // namespace korvel::host
