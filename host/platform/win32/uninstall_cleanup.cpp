/*
 * Deletes the current user's reminder tasks and the login Run value, and gathers failures as text
 * instead of stopping at the first. Task names come from two sources, the store's alarm records
 * and a prefix search of the scheduler's root folder, merged in a set before deletion. The Run
 * value goes only when the executable in its command resolves to a path below the install folder.
 * COM must be initialised on the thread before a RootFolder is built and stay so until it is
 * destroyed.
 */
#include "uninstall_cleanup.h"

#include <windows.h>
// taskschd.h needs windows.h first.
#include <objbase.h>
#include <oleauto.h>
#include <taskschd.h>

#include <exception>
#include <optional>
#include <set>

#include "korvel/host/native_store.h"
#include "korvel/host/platform/win32_backends.h"
#include "korvel/host/platform/win32_lifecycle.h"
#include "korvel/host/platform/win32_scheduler.h"
#include "task_scheduler_com.h"

namespace korvel::host::platform {

namespace {

constexpr const wchar_t* kRunValueName = L"Korvel";

// The root folder of this computer's Task Scheduler, as the current user.
class RootFolder {
 public:
  RootFolder() { openTaskFolder(service_, folder_, L"\\"); }

  std::vector<std::wstring> namesStartingWith(const std::wstring& prefix) {
    Com<IRegisteredTaskCollection> tasks;
    check(folder_->GetTasks(TASK_ENUM_HIDDEN, tasks.out()), "List tasks");
    LONG count = 0;
    check(tasks->get_Count(&count), "Count tasks");
    std::vector<std::wstring> names;
    // The collection counts from 1 and takes its index as a VARIANT holding a VT_I4. The interface
    // and the name are declared inside the loop because out() hands over the raw pointer without
    // freeing an earlier one.
    for (LONG index = 1; index <= count; ++index) {
      VARIANT position;
      VariantInit(&position);
      position.vt = VT_I4;
      position.lVal = index;
      Com<IRegisteredTask> task;
      check(tasks->get_Item(position, task.out()), "Read listed task");
      Bstr name;
      check(task->get_Name(name.out()), "Read task name");
      if (name.text().starts_with(prefix)) names.push_back(name.text());
    }
    return names;
  }

  // False when there was no such task.
  bool remove(const std::wstring& name) {
    // A task that vanished since it was listed, or a record whose task never existed, ends here as
    // false; other failures raise StepError.
    const HRESULT result = folder_->DeleteTask(Bstr(name), 0);
    if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ||
        result == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)) {
      return false;
    }
    check(result, "Delete reminder task");
    return true;
  }

 private:
  // Members are destroyed in reverse order, so the folder is released before the service it came
  // from.
  Com<ITaskService> service_;
  Com<ITaskFolder> folder_;
};

// The long form of the longest part of `path` that exists, with the rest
// appended as it is.
std::wstring longForm(const std::wstring& path) {
  // With no buffer the call returns the size including the terminator, or 0 when the path does not
  // exist; the second call returns the length without it, hence the strict comparison.
  const DWORD needed = GetLongPathNameW(path.c_str(), nullptr, 0);
  if (needed != 0) {
    std::wstring result(needed, L'\0');
    const DWORD length = GetLongPathNameW(path.c_str(), result.data(), needed);
    if (length != 0 && length < needed) {
      result.resize(length);
      return result;
    }
  }
  const std::size_t split = path.find_last_of(L'\\');
  if (split == std::wstring::npos || split < 3) return path;
  return longForm(path.substr(0, split)) + path.substr(split);
}

// Makes the path absolute, with dot segments resolved and forward slashes turned into backslashes,
// before lengthening it. On failure the text comes back unchanged.
std::wstring fullPath(const std::wstring& path) {
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return path;
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return path;
  full.resize(length);
  return longForm(full);
}

std::optional<std::wstring> readRunValue(const std::wstring& runKey) {
  DWORD size = 0;
  // REG_EXPAND_SZ too, expanded.
  constexpr DWORD kTypes = RRF_RT_REG_SZ;
  if (RegGetValueW(HKEY_CURRENT_USER, runKey.c_str(), kRunValueName, kTypes, nullptr, nullptr,
                   &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The size is in bytes: 10 bytes give 5 characters plus one spare, so 12 bytes are offered to
  // the second call. A value that outgrows this in between fails that call and reads as absent.
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_CURRENT_USER, runKey.c_str(), kRunValueName, kTypes, nullptr, text.data(),
                   &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The data may carry its own terminator besides the spare one, so the text is cut at the first
  // null.
  text.resize(wcsnlen(text.c_str(), text.size()));
  return text;
}

std::wstring ownFolder() {
  const std::wstring exe = exePathWide();
  return exe.substr(0, exe.find_last_of(L"\\/"));
}
}  // namespace

UninstallTargets installedTargets() {
  // The order must match the fields of UninstallTargets; as they are all wide strings, a swap
  // would still compile.
  return {accountSid(), ownFolder(), RunValueEntry::kRunKey, RegistryRecordStorage::kRoot};
}

std::vector<std::wstring> rootTasksStartingWith(const std::wstring& prefix) {
  const ComScope com;
  // The temporary RootFolder is gone before com leaves scope, so its interfaces are released while
  // COM is still initialised.
  return RootFolder().namesStartingWith(prefix);
}

std::wstring commandExecutable(const std::wstring& command) {
  const std::size_t start = command.find_first_not_of(L" \t");
  if (start == std::wstring::npos) return {};
  if (command[start] == L'"') {
    const std::size_t end = command.find(L'"', start + 1);
    // An unclosed quote takes everything after it, since npos as a count means the rest of the
    // text.
    return command.substr(start + 1, end == std::wstring::npos ? end : end - start - 1);
  }
  const std::size_t end = command.find_first_of(L" \t", start);
  return command.substr(start, end == std::wstring::npos ? end : end - start);
}

bool pathInsideFolder(const std::wstring& path, const std::wstring& folder) {
  if (path.empty() || folder.empty()) return false;
  const std::wstring full = fullPath(path);
  std::wstring base = fullPath(folder);
  while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
  // The separator check keeps siblings out: for C:\App, the character at index 6 of C:\Apple\k.exe
  // is l, not a backslash. The length check excludes the folder itself.
  if (base.empty() || full.size() <= base.size() + 1 || full[base.size()] != L'\\') return false;
  return CompareStringOrdinal(full.c_str(), static_cast<int>(base.size()), base.c_str(),
                              static_cast<int>(base.size()), TRUE) == CSTR_EQUAL;
}

bool removeRunValueInto(const std::wstring& runKey, const std::wstring& folder) {
  const auto command = readRunValue(runKey);
  if (!command || !pathInsideFolder(commandExecutable(*command), folder)) return false;
  RunValueEntry(runKey).set(false);
  return true;
}

UninstallReport removeUserRegistrations(const UninstallTargets& targets) {
  UninstallReport report;
  const auto failed = [&](const std::exception& error) {
    report.errors.emplace_back(error.what());
  };

  const std::wstring prefix = reminderTaskName(targets.sid, "");
  std::set<std::wstring> names;
  // The alarm records name the tasks the program keeps; listing the folder
  // also finds tasks whose record is gone.
  try {
    for (const auto& id : RegistryRecordStorage(targets.storeRoot).list(record_keys::kAlarms)) {
      names.insert(reminderTaskName(targets.sid, id));
    }
  } catch (const std::exception& error) {
    failed(error);
  }
  try {
    // Declared before the folder so that COM is shut down after the folder's interfaces are
    // released.
    const ComScope com;
    RootFolder folder;
    try {
      for (auto& name : folder.namesStartingWith(prefix)) names.insert(std::move(name));
    } catch (const StepError& error) {
      // Wine's Task Scheduler cannot list a folder (E_NOTIMPL): the records
      // are all there is to go by.
      if (error.result() != E_NOTIMPL) failed(error);
    }
    // Each deletion has its own try, so one refused task does not keep the rest. A task already
    // gone is neither reported as deleted nor as an error.
    for (const auto& name : names) {
      try {
        if (folder.remove(name)) report.tasksDeleted.push_back(name);
      } catch (const std::exception& error) {
        failed(error);
      }
    }
  } catch (const std::exception& error) {
    failed(error);
  }

  try {
    report.runValueRemoved = removeRunValueInto(targets.runKey, targets.installFolder);
  } catch (const std::exception& error) {
    failed(error);
  }
  return report;
}

}  // namespace korvel::host::platform
