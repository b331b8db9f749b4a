#pragma once

#include <QString>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace korvel::app {

class SecureStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The per-user secure key-value store that keeps access tokens (entries
// "session:" + profile id). Failures throw SecureStoreError.
class SecureStore {
 public:
  virtual ~SecureStore() = default;
  // Nothing when there is no such entry.
  virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
  virtual QCoro::Task<void> write(QString key, QString value) = 0;
  // Removing an entry that does not exist succeeds.
  virtual QCoro::Task<void> remove(QString key) = 0;
};

// The operating system's store: the Secret Service through QtKeychain on
// Linux, the Windows Credential Manager on Windows.
class KeychainStore final : public SecureStore {
 public:
  explicit KeychainStore(QString service = QStringLiteral("Korvel"))
      : service_(std::move(service)) {}

  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;

 private:
  QString service_;
};

}  // namespace korvel::app
