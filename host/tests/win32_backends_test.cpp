// The Windows backends for real (under Wine here): registry records, DPAPI
// sealing, the named mutex and the account identity.
#include <windows.h>
// taskschd.h needs windows.h first.
#include <taskschd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "korvel/channel/standard_codec.h"
#include "korvel/host/capabilities.h"
#include "korvel/host/field_readers.h"
#include "korvel/host/native_store.h"
#include "korvel/host/platform/native_backends.h"
#include "korvel/host/platform/win32_backends.h"
#include "korvel/host/platform/win32_scheduler.h"

namespace korvel::host::platform {
namespace {

using channel::Bytes;
using channel::Map;
using ::testing::ElementsAre;
using ::testing::ThrowsMessage;

const std::string kReminder = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// A registry root of the test's own below HKEY_CURRENT_USER, removed afterwards.
class Win32BackendsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fresh identifier gives each test a key of its own, so leftovers of one run cannot reach
    // another. The key itself is not created here; the first write below it does that.
    root = L"Software\\KorvelTests\\" + toUtf16(WindowsSystem().newIdentifier());
  }
  // The result is ignored because a test that wrote nothing below the root has no key to delete.
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, root.c_str()); }

  // Each call builds a separate store over the same root, so two of them share nothing but the
  // registry, much like two processes.
  NativeStore store() {
    return NativeStore(std::make_unique<RegistryRecordStorage>(root),
                       std::make_unique<DpapiSealer>());
  }
  // Writes the value directly, past the sealer and the store's checks, to plant data the store
  // would not write itself. The key is relative to `root`, and RegSetKeyValueW creates it when
  // missing.
  void setData(const std::wstring& key, DWORD type, const Bytes& bytes) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, (root + L"\\" + key).c_str(), L"Data", type,
                              bytes.data(), static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
  }
  // Unlike setData, this takes a path relative to HKEY_CURRENT_USER, so callers add the root
  // themselves. RRF_RT_ANY accepts whatever type is stored and reports it through `type` instead
  // of refusing it.
  Bytes rawData(const std::wstring& path, DWORD& type) {
    DWORD size = 0;
    EXPECT_EQ(
        RegGetValueW(HKEY_CURRENT_USER, path.c_str(), L"Data", RRF_RT_ANY, &type, nullptr, &size),
        ERROR_SUCCESS);
    // The first call, without a buffer, only asked for the size; the second one fills a buffer of
    // that size.
    Bytes bytes(size);
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, path.c_str(), L"Data", RRF_RT_ANY, &type,
                           bytes.data(), &size),
              ERROR_SUCCESS);
    return bytes;
  }

  std::wstring root;
};

TEST_F(Win32BackendsTest, RecordsAreSealedBinaryValuesBelowTheKorvelKey) {
  // The real location, as other processes of the user expect it.
  auto backends = makeNativeBackends();
  // The real location lies outside `root`, so TearDown does not clean it up; the deletes at the
  // end of this test do.
  NativeStore native(std::move(backends.storage), std::move(backends.sealer));
  const Map alarm{{"id", kReminder}, {"title", "secret title"}, {"atEpochMs", std::int64_t{5}}};
  native.writeRecord(alarmKey(kReminder), alarm);

  DWORD type = 0;
  // The path is spelled out instead of being built from alarmKey, so a change to the layout that
  // other processes rely on fails here.
  const Bytes sealed = rawData(L"Software\\Korvel\\NativeV1\\Alarms\\" + toUtf16(kReminder), type);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(DpapiSealer().unseal("", sealed),
            channel::standard_codec::encode(channel::Value(alarm)));
  EXPECT_EQ(native.readRecord(alarmKey(kReminder)), alarm);
  // Contains instead of an exact list, because the account may already have other alarms in this
  // shared location.
  EXPECT_THAT(native.listRecords("Alarms"), ::testing::Contains(kReminder));
  // The second delete finds no record and must still succeed, and reading afterwards gives an
  // empty map instead of an error.
  native.deleteRecord(alarmKey(kReminder));
  native.deleteRecord(alarmKey(kReminder));
  EXPECT_EQ(native.readRecord(alarmKey(kReminder)), Map{});
}

TEST_F(Win32BackendsTest, GroupsListAndDeleteTheirRecords) {
  NativeStore native = store();
  // Nothing exists below the root yet: a missing record reads as an empty map and a missing group
  // lists as empty, neither throws.
  EXPECT_EQ(native.readRecord("State"), Map{});
  EXPECT_TRUE(native.listRecords("Receipts").empty());
  const std::string other = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
  native.writeRecord(receiptKey(kReminder), Map{{"sequence", std::int64_t{1}}});
  native.writeRecord(receiptKey(other), Map{{"sequence", std::int64_t{2}}});
  // ElementsAre also checks the order: 0F8F... comes before 7C9E..., by name as well as by time of
  // writing.
  EXPECT_THAT(native.listRecords("Receipts"), ElementsAre(kReminder, other));
  // Given the name of a group instead of a record, deleteRecord takes both receipts below it
  // along.
  native.deleteRecord("Receipts");
  EXPECT_TRUE(native.listRecords("Receipts").empty());
}

TEST_F(Win32BackendsTest, DeferredChangesAreSeenAtOnceAndFlushedTogether) {
  NativeStore native = store();
  // From here on the store puts off flushing until sync(). Visibility to other readers must not
  // depend on that, for writes and deletes alike.
  native.deferDurability();
  native.writeRecord(receiptKey(kReminder), Map{{"sequence", std::int64_t{1}}});
  native.writeRecord("State", Map{{"receiptSequence", std::int64_t{1}}});
  // Another process (another store) reads them before any flush.
  NativeStore other = store();
  EXPECT_EQ(other.readRecord(receiptKey(kReminder)), (Map{{"sequence", std::int64_t{1}}}));
  native.deleteRecord(receiptKey(kReminder));
  EXPECT_TRUE(other.listRecords("Receipts").empty());
  EXPECT_NO_THROW(native.sync());
  // With nothing left to flush, a repeated sync must be harmless.
  EXPECT_NO_THROW(native.sync());
  EXPECT_EQ(other.readRecord("State"), (Map{{"receiptSequence", std::int64_t{1}}}));
}

TEST_F(Win32BackendsTest, DataOfAnotherTypeOrSizeIsAnInvalidCache) {
  NativeStore native = store();
  // These four bytes are a well-formed UTF-16 string, \"x\" with its terminator, so it is the
  // value type that gets refused.
  setData(L"Settings", REG_SZ, Bytes{'x', 0, 0, 0});
  EXPECT_THAT([&] { (void)native.readRecord("Settings"); },
              ThrowsMessage<HostError>("Invalid native reminder cache"));
  // One byte above the limit, with the right type. These bytes could not be unsealed either, so
  // getting this message and not the decryption one shows that the size is checked first.
  setData(L"Settings", REG_BINARY, Bytes(kMaxSealedRecordBytes + 1, 1));
  EXPECT_THAT([&] { (void)native.readRecord("Settings"); },
              ThrowsMessage<HostError>("Invalid native reminder cache"));
}

TEST_F(Win32BackendsTest, SealingRoundTripsAndDetectsTampering) {
  NativeStore native = store();
  native.writeRecord("Pending", Map{{"action", "add_task"}});
  DWORD type = 0;
  Bytes sealed = rawData(root + L"\\Pending", type);
  // Reading the untouched record first shows that the failure below comes from the changed bit.
  EXPECT_EQ(native.readRecord("Pending"), (Map{{"action", "add_task"}}));

  // A single flipped bit in the last byte is enough, since DPAPI checks the integrity of the whole
  // blob.
  sealed.back() ^= 0x01;
  setData(L"Pending", REG_BINARY, sealed);
  EXPECT_THAT([&] { (void)native.readRecord("Pending"); },
              ThrowsMessage<HostError>("Cannot decrypt native reminder cache"));
  // Type and size are acceptable here, but the bytes are no DPAPI blob; the caller sees the same
  // error as for a damaged one.
  setData(L"Pending", REG_BINARY, Bytes(64, 0x01));
  EXPECT_THAT([&] { (void)native.readRecord("Pending"); },
              ThrowsMessage<HostError>("Cannot decrypt native reminder cache"));
}

TEST_F(Win32BackendsTest, MutexIsBusyWhileHeldAndTakenOverWhenAbandoned) {
  const std::wstring name = L"Local\\Korvel-Native.Test-" + root.substr(root.rfind(L'\\') + 1);
  // Both events are manual-reset and start unsignalled, so a signal set before the other side
  // waits is not lost.
  HANDLE holding = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE finish = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Windows mutexes belong to threads: another thread stands in for another
  // process, and ends without releasing.
  std::thread holder([&] {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    WaitForSingleObject(mutex, INFINITE);
    SetEvent(holding);
    WaitForSingleObject(finish, INFINITE);
    // Closing the handle does not release ownership. The thread ends while still owning the mutex,
    // and that is what makes it abandoned.
    CloseHandle(mutex);
  });
  // Without this wait, take() below could get the mutex before the holder does and the busy case
  // would not be tested.
  WaitForSingleObject(holding, INFINITE);

  // The holder keeps the mutex until `finish` is set, so this wait runs into its 200 ms limit.
  NamedMutex mutex(name, std::chrono::milliseconds(200));
  EXPECT_THAT([&] { mutex.take(); }, ThrowsMessage<HostError>("Native reminders are busy"));
  SetEvent(finish);
  // The mutex becomes abandoned when its owner ends, so the thread must be joined before the next
  // attempt.
  holder.join();
  {
    NativeLock lock(mutex);  // abandoned counts as acquired
  }
  NativeLock again(mutex);
  CloseHandle(holding);
  CloseHandle(finish);
}

TEST_F(Win32BackendsTest, AccountIdentityIsTheSidText) {
  const std::wstring sid = accountSid();
  EXPECT_EQ(sid.rfind(L"S-1-", 0), 0u) << toUtf8(sid);
  // Beyond the prefix, the text may contain nothing but S, digits and hyphens, which also keeps it
  // usable inside mutex and task names.
  EXPECT_EQ(sid.find_first_not_of(L"S0123456789-"), std::wstring::npos) << toUtf8(sid);
  EXPECT_EQ(accountIdentity(), toUtf8(sid));
  EXPECT_EQ(nativeLockName(), L"Local\\Korvel-Native." + sid);
}

TEST_F(Win32BackendsTest, TextConversionsAreStrict) {
  // Two-byte sequences, a space and one four-byte sequence; the last becomes a surrogate pair in
  // UTF-16, so both directions must handle pairs.
  const std::string arabic = "\xD8\xAF\xD9\x88\xD8\xA7\xD8\xA1 \xF0\x9F\x94\x94";
  EXPECT_EQ(toUtf8(toUtf16(arabic)), arabic);
  EXPECT_EQ(toUtf16(""), L"");
  // C3 opens a two-byte sequence, but 28 is not a continuation byte. The next case, ED A0 80,
  // would encode the surrogate D800, which UTF-8 does not allow.
  EXPECT_THAT([] { (void)toUtf16("\xC3\x28"); }, ThrowsMessage<HostError>("Invalid UTF-8 text"));
  EXPECT_THAT([] { (void)toUtf16("\xED\xA0\x80"); },
              ThrowsMessage<HostError>("Invalid UTF-8 text"));
  // A high surrogate without its low half has no UTF-8 form and must be an error, not a
  // replacement character.
  EXPECT_THAT([] { (void)toUtf8(std::wstring(1, wchar_t(0xD800))); },
              ThrowsMessage<HostError>("Invalid Unicode text"));
  // The code is printed as an unsigned decimal: E_ACCESSDENIED is 0x80070005, which is 2147942405
  // and not -2147024891.
  EXPECT_STREQ(StepError("Register reminder", E_ACCESSDENIED).what(),
               "Register reminder failed (2147942405)");
}

TEST_F(Win32BackendsTest, SystemServicesAnswer) {
  WindowsSystem system;
  const std::string id = system.newIdentifier();
  EXPECT_TRUE(isUuid(id)) << id;
  // Identifiers are expected in upper case, so no lower-case hex digit may appear.
  EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LT(std::abs(system.nowMs() - now), 1000);

  // COM already in another model is accepted, and nesting balances.
  std::thread([] {
    // The COM model is chosen per thread, so a thread of its own keeps this choice away from the
    // test's main thread.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    { const ComScope com; }
    CoUninitialize();
  }).join();

  NoShell shell;
  TaskScheduler scheduler;
  const Map map = capabilities(system, shell, scheduler);
  // The count is exact: adding or removing a capability means changing this number too.
  EXPECT_EQ(map.size(), 11u);
  const std::string zone = *map.at("timeZoneId").as<std::string>();
  EXPECT_TRUE(zone.empty() || zone.find('/') != std::string::npos || zone == "UTC") << zone;
  EXPECT_EQ(map.at("exactAlarm"), map.at("persistentAlarms"));
}

TEST(TaskDefinitionTest, EveryFieldOfAReminderTask) {
  // Both times name the same instant. The id is in lower case and the generation in upper case, so
  // the checks below also show that neither is changed on the way.
  const ReminderTask task{"0f8fad5b-d9cb-469f-a165-70867728950e",
                          "7C9E6679-7425-40DE-944B-E07FC1F90AE7", 1700000600123,
                          "2023-11-14T22:23:20.123Z"};
  const TaskDefinition definition = reminderTaskDefinition(
      task, L"S-1-5-21-1-2-3-1001", L"C:\\Program Files\\Korvel\\korvel.exe");
  EXPECT_EQ(definition.folder, L"\\");
  // The name carries the account's SID as well as the reminder's id, so reminders of two accounts
  // do not collide in the shared root folder.
  EXPECT_EQ(definition.name, L"Korvel-S-1-5-21-1-2-3-1001-0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(definition.author, L"Korvel");
  EXPECT_EQ(definition.userId, L"S-1-5-21-1-2-3-1001");
  EXPECT_EQ(definition.logonType, TASK_LOGON_INTERACTIVE_TOKEN);
  EXPECT_EQ(definition.runLevel, TASK_RUNLEVEL_LUA);
  // A start time that was missed is not made up for later, and below, running on batteries neither
  // prevents the start nor ends the alarm.
  EXPECT_FALSE(definition.startWhenAvailable);
  EXPECT_FALSE(definition.disallowStartIfOnBatteries);
  EXPECT_FALSE(definition.stopIfGoingOnBatteries);
  EXPECT_FALSE(definition.wakeToRun);
  // A second alarm of the same task may start while an earlier one is still running, and each is
  // ended after ten minutes (PT10M).
  EXPECT_EQ(definition.multipleInstances, TASK_INSTANCES_PARALLEL);
  EXPECT_EQ(definition.executionTimeLimit, L"PT10M");
  EXPECT_EQ(definition.startBoundary, L"2023-11-14T22:23:20.123Z");
  // No quotes despite the space, because path and arguments are separate fields of the task.
  EXPECT_EQ(definition.path, L"C:\\Program Files\\Korvel\\korvel.exe");
  EXPECT_EQ(definition.arguments,
            L"--korvel-alarm 0f8fad5b-d9cb-469f-a165-70867728950e "
            L"7C9E6679-7425-40DE-944B-E07FC1F90AE7");
  EXPECT_EQ(definition.registrationFlags, TASK_CREATE_OR_UPDATE);

  // The task is built from the alarm record, checked before Windows is asked.
  EXPECT_THAT(
      [] {
        (void)reminderTask(Map{{"id", kReminder},
                               {"generation", kReminder},
                               {"atEpochMs", std::int64_t{253402300799001}}});
      },
      ThrowsMessage<HostError>("Unsupported reminder time"));
  // The time refused above lies one millisecond past 9999-12-31T23:59:59Z, which is
  // 253402300799000. Here the time is missing too, but the generation is reported.
  EXPECT_THAT(
      [] {
        (void)reminderTask(Map{{"id", kReminder}});
      },
      ThrowsMessage<HostError>("Missing generation"));
}

TEST(TaskSchedulerTest, TheComSequenceRegistersReplacesAndDeletes) {
  const std::wstring exe = exePathWide();
  EXPECT_NE(exe.find(L"host_platform_tests"), std::wstring::npos);
  TaskScheduler scheduler;
  const std::string id = WindowsSystem().newIdentifier();
  // An hour ahead, so that a task that really gets registered does not start during the test.
  ReminderTask task{id, WindowsSystem().newIdentifier(), WindowsSystem().nowMs() + 3600000, ""};
  task.startBoundary = isoUtc(task.atEpochMs);
  // Wine 8's Task Scheduler leaves parts of a definition unimplemented (the
  // logon type, time triggers): there the sequence must get past connecting
  // and reading the folder and stop with the step error of an unimplemented
  // call. On Windows it registers and replaces.
  const auto attempt = [&] {
    // Turns the outcome into text: empty for success, otherwise the message of the failed step.
    // `task` is captured by reference, so a later attempt uses the changed generation.
    try {
      scheduler.registerTask(task);
      return std::string();
    } catch (const HostError& error) {
      return std::string(error.what());
    }
  };
  const std::string first = attempt();
  // The branch follows what the scheduler did, not a check for Wine, so a Wine that implements the
  // missing calls takes the full path.
  if (first.empty()) {
    EXPECT_TRUE(scheduler.taskEnabled(id));
    // The id stays the same and only the generation changes, so this must replace the task instead
    // of failing because it exists.
    task.generation = WindowsSystem().newIdentifier();
    EXPECT_EQ(attempt(), "") << "replaced";
    EXPECT_TRUE(scheduler.taskEnabled(id));
  } else {
    EXPECT_THAT(first, ::testing::EndsWith(" failed (2147500033)"));  // E_NOTIMPL
    // A step error starts with the name of its step, so none of these may be the one that failed.
    for (const char* step : {"Create task scheduler", "Connect task scheduler", "Read task folder",
                             "Create reminder task"}) {
      EXPECT_THAT(first, ::testing::Not(::testing::StartsWith(step)));
    }
  }
  // Runs after both branches: it removes a registered task and must also cope with one that never
  // came to exist.
  scheduler.deleteTask(id);
  scheduler.deleteTask(id);  // a missing task is fine
  EXPECT_FALSE(scheduler.taskEnabled(id));
  EXPECT_TRUE(scheduler.reach().exact);
}

}  // namespace
}  // namespace korvel::host::platform
