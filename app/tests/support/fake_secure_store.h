#pragma once

#include <map>

#include "platform/secure_store.h"

namespace korvel::app::testing {

// An in-memory secure store; `failing` makes every operation fail as a
// locked or missing keyring would.
class FakeSecureStore final : public SecureStore {
 public:
  QCoro::Task<std::optional<QString>> read(QString key) override {
    if (failing) throw SecureStoreError("keyring unavailable");
    const auto found = entries.find(key);
    co_return found == entries.end() ? std::nullopt : std::optional<QString>(found->second);
  }
  QCoro::Task<void> write(QString key, QString value) override {
    if (failing) throw SecureStoreError("keyring unavailable");
    entries[key] = value;
    co_return;
  }
  QCoro::Task<void> remove(QString key) override {
    if (failing) throw SecureStoreError("keyring unavailable");
    entries.erase(key);
    co_return;
  }

  std::map<QString, QString> entries;
  bool failing = false;
};

}  // namespace korvel::app::testing
