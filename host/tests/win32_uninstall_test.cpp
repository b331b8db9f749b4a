// What the uninstaller removes for real under Wine: the Run value of the
// installed copy and the reminder tasks of one account, with the user's data
// left in place.
#include <windows.h>
// taskschd.h needs windows.h first.
#include <objbase.h>
#include <oleauto.h>
#include <taskschd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "korvel/host/platform/win32_backends.h"
#include "korvel/host/platform/win32_lifecycle.h"
#include "korvel/host/platform/win32_scheduler.h"
#include "task_scheduler_com.h"
#include "uninstall_cleanup.h"

namespace korvel::host::platform {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::wstring unique() { return toUtf16(WindowsSystem().newIdentifier()); }

// Gives nothing for a missing key or value, for a type other than REG_SZ and for text too long for
// the buffer, so the tests read each of these as absence.
std::optional<std::wstring> runValue(const std::wstring& key, const wchar_t* name = L"Korvel") {
  wchar_t buffer[1024];
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

void setRunValue(const std::wstring& key, const std::wstring& command,
                 const wchar_t* name = L"Korvel") {
  // The size is in bytes and includes the closing null, so an empty command still stores 2 bytes.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_SZ, command.c_str(),
                            static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

// An installed folder on disk (for long and short names) and a Run key of the
// test's own.
class RunValueTest : public ::testing::Test {
 protected:
  // The path holds blanks, so quoting matters and a short name can differ from the long one.
  // Korvel2 sits next to Korvel because its path begins with the whole text of the installed
  // folder's path.
  void SetUp() override {
    const std::wstring id = unique();
    parent = std::filesystem::temp_directory_path() / (L"Korvel Uninstall " + id);
    folder = (parent / L"Programs Folder" / L"Korvel").wstring();
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(parent / L"Programs Folder" / L"Korvel2");
    key = L"Software\\KorvelTests\\" + id + L"\\Run";
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, key.substr(0, key.rfind(L'\\')).c_str());
    std::error_code ignored;
    std::filesystem::remove_all(parent, ignored);
  }

  std::filesystem::path parent;
  std::wstring folder;
  std::wstring key;
};

TEST_F(RunValueTest, OnlyAValueStartingTheInstalledCopyGoes) {
  std::vector<wchar_t> shortForm(32768);
  const DWORD shortLength =
      GetShortPathNameW(folder.c_str(), shortForm.data(), static_cast<DWORD>(shortForm.size()));
  const std::wstring shortFolder(shortForm.data(), shortLength);
  std::wstring upper = folder;
  CharUpperW(upper.data());
  const std::wstring sibling = folder + L"2";

  struct Case {
    std::wstring command;
    bool removed;
  };
  // The second command differs from the first in case alone. The third needs leading blanks
  // skipped and bin\.. folded away, though SetUp makes no bin folder. The sibling has the
  // installed folder's text as a prefix yet must stay, and so must a command naming the folder
  // itself rather than a file in it. The last two name no executable.
  std::vector<Case> cases = {
      // What the program itself writes.
      {startupCommand(folder + L"\\korvel.exe"), true},
      {startupCommand(upper + L"\\KORVEL.EXE"), true},
      {L"  \"" + folder + L"\\bin\\..\\korvel.exe\"", true},
      {startupCommand(sibling + L"\\korvel.exe"), false},
      {startupCommand(L"D:\\Korvel\\korvel.exe"), false},
      {startupCommand(folder), false},
      {L"", false},
      {L"\"", false},
  };
  // GetShortPathNameW returns 0 on failure, and a volume may keep no short names. The path is
  // unquoted here, so it ends at the first space and relies on the short form having none.
  if (shortLength != 0 && shortFolder != folder) {
    cases.push_back({shortFolder + L"\\korvel.exe --korvel-startup", true});
  }
  for (const auto& [command, removed] : cases) {
    SCOPED_TRACE(toUtf8(command));
    // Both values are written anew each round, since the round before may have removed the first.
    setRunValue(key, command);
    setRunValue(key, L"\"C:\\Other\\other.exe\"", L"Other");
    EXPECT_EQ(removeRunValueInto(key, folder), removed);
    EXPECT_EQ(runValue(key).has_value(), !removed);
    EXPECT_EQ(runValue(key, L"Other"), L"\"C:\\Other\\other.exe\"");
  }

  // Nothing to remove: no value, then no key at all.
  EXPECT_TRUE(RegDeleteKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"Korvel") == ERROR_SUCCESS ||
              !runValue(key));
  // The key still exists here and holds Other, so this covers a key without the value; the last
  // call covers a missing key.
  EXPECT_FALSE(removeRunValueInto(key, folder));
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str()), ERROR_SUCCESS);
  EXPECT_FALSE(removeRunValueInto(key, folder));
}

// A quoted path runs to the next quote, or to the end when none closes it; an unquoted one stops
// at the first space. Leading blanks, tabs included, are skipped, and blanks alone give an empty
// path.
TEST(CommandExecutableTest, QuotedOrUpToTheFirstSpace) {
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"\"C:\\A B\\korvel.exe\" --korvel-startup", L"C:\\A B\\korvel.exe"},
      {L"\t\"C:\\A B\\korvel.exe\"", L"C:\\A B\\korvel.exe"},
      {L"\"C:\\A B\\korvel.exe", L"C:\\A B\\korvel.exe"},
      {L"C:\\A\\korvel.exe --korvel-startup", L"C:\\A\\korvel.exe"},
      {L"C:\\A\\korvel.exe", L"C:\\A\\korvel.exe"},
      {L"   ", L""},
  };
  for (const auto& [command, executable] : cases) {
    EXPECT_EQ(commandExecutable(command), executable) << toUtf8(command);
  }
}

// Tasks registered without a trigger, which Wine's Task Scheduler accepts;
// every name the test made is deleted again afterwards.
class ReminderTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A made-up account, so that the user's own tasks are never touched.
    sid = L"S-1-5-21-" + unique();
    storeRoot = L"Software\\KorvelTests\\" + unique() + L"\\NativeV1";
  }
  // The list still holds names the uninstaller has deleted, so deleteTaskNamed is also called for
  // tasks that no longer exist.
  void TearDown() override {
    for (const auto& name : made) deleteTaskNamed(name);
    RegDeleteTreeW(HKEY_CURRENT_USER, storeRoot.substr(0, storeRoot.rfind(L'\\')).c_str());
  }

  // The name is noted even when registering fails, so teardown tries it regardless.
  std::wstring makeTask(const std::wstring& name) {
    // Declared first so that it is destroyed last, after the COM pointers below.
    const ComScope com;
    Com<ITaskService> service;
    Com<ITaskFolder> folder;
    EXPECT_NO_THROW(openTaskFolder(service, folder, L"\\"));
    const Bstr xml(
        L"<?xml version=\"1.0\"?><Task version=\"1.2\" "
        L"xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\"><Actions><Exec>"
        L"<Command>C:\\Korvel\\korvel.exe</Command></Exec></Actions></Task>");
    Com<IRegisteredTask> task;
    if (folder.get() != nullptr) {
      EXPECT_HRESULT_SUCCEEDED(folder->RegisterTask(Bstr(name), xml, TASK_CREATE_OR_UPDATE,
                                                    emptyVariant(), emptyVariant(), TASK_LOGON_NONE,
                                                    emptyVariant(), task.out()));
    }
    made.push_back(name);
    return name;
  }

  // A scheduler that cannot be reached also gives false, so false means deletion only for a task
  // seen to exist before.
  static bool exists(const std::wstring& name) {
    try {
      const ComScope com;
      Com<ITaskService> service;
      Com<ITaskFolder> folder;
      openTaskFolder(service, folder, L"\\");
      Com<IRegisteredTask> task;
      return SUCCEEDED(folder->GetTask(Bstr(name), task.out()));
    } catch (const std::exception&) {
      return false;
    }
  }

  void addAlarmRecord(const std::string& id) {
    RegistryRecordStorage(storeRoot).write("Alarms\\" + id, {0x01, 0x02});
  }

  // Whether this Task Scheduler can list a folder; Wine 8's cannot.
  static bool listingWorks() {
    // E_NOTIMPL is the one result taken as a plain lack of listing. Another StepError result also
    // gives false but fails the test, so a real error does not pass for a Wine limit.
    try {
      (void)rootTasksStartingWith(L"Korvel-");
      return true;
    } catch (const StepError& error) {
      EXPECT_EQ(error.result(), E_NOTIMPL) << error.what();
      return false;
    }
  }

  std::wstring sid;
  std::wstring storeRoot;
  std::vector<std::wstring> made;
};

// Sets up three pairings of record and task: both, a task without a record, and a record without a
// task. The last must cause neither an error nor an entry in tasksDeleted.
TEST_F(ReminderTasksTest, TheAccountsTasksGoAndItsRecordsStay) {
  const std::string recorded = WindowsSystem().newIdentifier();
  const std::string unrecorded = WindowsSystem().newIdentifier();
  const std::string taskless = WindowsSystem().newIdentifier();
  addAlarmRecord(recorded);
  addAlarmRecord(taskless);
  const std::wstring withRecord = makeTask(reminderTaskName(sid, recorded));
  const std::wstring withoutRecord = makeTask(reminderTaskName(sid, unrecorded));
  // Another account's task, and names that only look alike.
  const std::wstring otherAccount = makeTask(reminderTaskName(sid + L"1", recorded));
  const std::wstring lookalike = makeTask(L"Korvel-" + sid + toUtf16(recorded));
  const std::wstring otherProgram = makeTask(L"Other-" + sid + L"-" + toUtf16(recorded));
  // Without this, a task that was never registered would later pass as deleted.
  for (const auto& name : made) ASSERT_TRUE(exists(name)) << toUtf8(name);

  UninstallTargets targets{sid, L"C:\\NoSuchFolder\\Korvel",
                           L"Software\\KorvelTests\\" + unique() + L"\\Run", storeRoot};
  const bool listing = listingWorks();
  const UninstallReport report = removeUserRegistrations(targets);

  EXPECT_THAT(report.errors, IsEmpty());
  EXPECT_FALSE(report.runValueRemoved);
  if (listing) {
    EXPECT_THAT(report.tasksDeleted, UnorderedElementsAre(withRecord, withoutRecord));
    EXPECT_FALSE(exists(withoutRecord));
  } else {
    // Only what the records name can be found.
    EXPECT_THAT(report.tasksDeleted, UnorderedElementsAre(withRecord));
    EXPECT_TRUE(exists(withoutRecord));
  }
  EXPECT_FALSE(exists(withRecord));
  for (const auto& name : {otherAccount, lookalike, otherProgram}) {
    EXPECT_TRUE(exists(name)) << toUtf8(name);
  }
  EXPECT_THAT(RegistryRecordStorage(storeRoot).list("Alarms"),
              UnorderedElementsAre(recorded, taskless));

  // A second run finds nothing left of the records' tasks, and no store at
  // all is no error.
  RegDeleteTreeW(HKEY_CURRENT_USER, storeRoot.c_str());
  // Where listing works, the first run left no task of this account. Where it does not, the
  // deleted store leaves no ids to look up, so the remaining task goes unseen. Both lists are
  // empty either way.
  const UninstallReport again = removeUserRegistrations(targets);
  EXPECT_THAT(again.errors, IsEmpty());
  EXPECT_THAT(again.tasksDeleted, IsEmpty());
}

TEST_F(ReminderTasksTest, ListingFindsThePrefixOnly) {
  if (!listingWorks()) GTEST_SKIP() << "this Task Scheduler cannot list a folder (Wine)";
  // An empty id leaves the part that the account's task names share. The other account's sid is
  // this one with a 1 added, so its task name departs from the prefix right after the sid.
  const std::wstring prefix = reminderTaskName(sid, "");
  const std::wstring mine = makeTask(prefix + L"A");
  makeTask(reminderTaskName(sid + L"1", "A"));
  EXPECT_THAT(rootTasksStartingWith(prefix), UnorderedElementsAre(mine));
}

}  // namespace
}  // namespace korvel::host::platform
