// KeychainStore on Windows: the entries live in the Windows Credential
// Manager (see platform/win32/credentials.h for their names and form). The
// calls are quick local ones, so each runs at once and the task completes
// when it returns.
#include <string>

#include "platform/secure_store.h"
#include "platform/win32/credentials.h"

namespace korvel::app {

namespace {

// Runs a credential call, reporting its failure as the store's.
template <typename Call>
auto guarded(Call&& call) {
  try {
    return call();
  } catch (const win32::CredentialError& error) {
    throw SecureStoreError(error.what());
  }
}

}  // namespace

QCoro::Task<std::optional<QString>> KeychainStore::read(QString key) {
  const std::optional<std::wstring> value =
      guarded([&] { return win32::readCredential(service_.toStdWString(), key.toStdWString()); });
  if (!value) co_return std::nullopt;
  co_return QString::fromStdWString(*value);
}

QCoro::Task<void> KeychainStore::write(QString key, QString value) {
  guarded([&] {
    win32::writeCredential(service_.toStdWString(), key.toStdWString(), value.toStdWString());
  });
  co_return;
}

QCoro::Task<void> KeychainStore::remove(QString key) {
  guarded([&] { win32::removeCredential(service_.toStdWString(), key.toStdWString()); });
  co_return;
}

}  // namespace korvel::app
