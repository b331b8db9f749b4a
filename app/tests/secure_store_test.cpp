#include "platform/secure_store.h"

#include <gtest/gtest.h>

#include <QUuid>

#include "support/await_task.h"

namespace korvel::app {
namespace {

using testing::await;

// Runs against the real Secret Service (see scripts/with-keyring.sh).
TEST(KeychainStoreTest, WritesReadsReplacesAndRemovesAnEntry) {
  KeychainStore store(QStringLiteral("Korvel tests"));
  const QString key = "session:" + QUuid::createUuid().toString(QUuid::WithoutBraces);

  EXPECT_EQ(await(store.read(key)), std::nullopt);
  await(store.write(key, "رمز-1"));
  EXPECT_EQ(await(store.read(key)), QString("رمز-1"));
  await(store.write(key, "token-2"));
  EXPECT_EQ(await(store.read(key)), QString("token-2"));
  await(store.remove(key));
  EXPECT_EQ(await(store.read(key)), std::nullopt);
  EXPECT_NO_THROW(await(store.remove(key)));  // removing what is gone succeeds
}

}  // namespace
}  // namespace korvel::app
