/*
 * Carries out each KeychainStore operation as a QtKeychain job. The method builds a job for
 * service_ and the key, hands it to runJob, and gets the same job back finished, so its error and
 * data can be read. A missing entry is an ordinary outcome for read and remove; other errors leave
 * through fail as SecureStoreError.
 */
#include "platform/secure_store.h"

#include <qt6keychain/keychain.h>

#include <qcoro/qcorosignal.h>
#include <memory>

namespace korvel::app {

namespace {

// Starts the job and waits for it to finish; the job is deleted afterwards.
template <typename JobType>
QCoro::Task<std::unique_ptr<JobType>> runJob(std::unique_ptr<JobType> job) {
  // The unique_ptr owns the job, so QtKeychain must not delete it as well once it has finished;
  // the callers still read its error and text after that.
  job->setAutoDelete(false);
  job->start();
  co_await qCoro(job.get(), &QKeychain::Job::finished);
  co_return job;
}

[[noreturn]] void fail(const QKeychain::Job& job) {
  throw SecureStoreError(job.errorString().toStdString());
}

}  // namespace

QCoro::Task<std::optional<QString>> KeychainStore::read(QString key) {
  auto job = std::make_unique<QKeychain::ReadPasswordJob>(service_);
  job->setKey(key);
  job = co_await runJob(std::move(job));
  if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
  if (job->error() != QKeychain::NoError) fail(*job);
  co_return job->textData();
}

QCoro::Task<void> KeychainStore::write(QString key, QString value) {
  auto job = std::make_unique<QKeychain::WritePasswordJob>(service_);
  job->setKey(key);
  job->setTextData(value);
  job = co_await runJob(std::move(job));
  if (job->error() != QKeychain::NoError) fail(*job);
}

QCoro::Task<void> KeychainStore::remove(QString key) {
  auto job = std::make_unique<QKeychain::DeletePasswordJob>(service_);
  job->setKey(key);
  job = co_await runJob(std::move(job));
  if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) fail(*job);
}

}  // namespace korvel::app
