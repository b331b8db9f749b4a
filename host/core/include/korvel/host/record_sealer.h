#pragma once

#include "korvel/channel/value.h"

namespace korvel::host {

// Seals records so that only the same user on the same machine can read them
// back, and detects any change to a sealed blob.
class RecordSealer {
 public:
  virtual ~RecordSealer() = default;

  // Fails with "Cannot encrypt native reminder cache".
  virtual channel::Bytes seal(const channel::Bytes& plain) = 0;
  // Fails with "Cannot decrypt native reminder cache" for damaged or foreign data.
  virtual channel::Bytes unseal(const channel::Bytes& sealed) = 0;
};

}  // namespace korvel::host
