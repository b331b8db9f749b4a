#pragma once

// What removing Korvel from Windows takes away besides its files: the
// scheduled tasks of the current user's reminders and the Run value that
// starts the installed copy on login. The user's data (the native store below
// HKCU\Software\Korvel, the application's folders) stays.

#include <string>
#include <vector>

namespace korvel::host::platform {

// Where the clean-up looks; tests point it at keys of their own.
struct UninstallTargets {
  std::wstring sid;            // the account whose tasks go
  std::wstring installFolder;  // the folder the installed korvel.exe sits in
  std::wstring runKey;         // below HKEY_CURRENT_USER, holding the value "Korvel"
  std::wstring storeRoot;      // the native store, below HKEY_CURRENT_USER
};

// The current user, the folder this program runs from, the real Run key and
// store.
[[nodiscard]] UninstallTargets installedTargets();

struct UninstallReport {
  std::vector<std::wstring> tasksDeleted;
  bool runValueRemoved = false;
  // One line per step that failed; the other steps still ran.
  std::vector<std::string> errors;
};

// Deletes every task of the root folder whose name starts with "Korvel-<SID>-",
// found by listing the folder and, where the Task Scheduler cannot list it,
// through the reminder ids of the store's alarm records; then removes the Run
// value when the program it starts lies in the install folder. Nothing that
// is already gone counts as an error.
[[nodiscard]] UninstallReport removeUserRegistrations(const UninstallTargets& targets);

// The names of the root folder's tasks (hidden ones included) starting with
// `prefix`; raises StepError when the folder cannot be listed.
[[nodiscard]] std::vector<std::wstring> rootTasksStartingWith(const std::wstring& prefix);

// The executable a Run value's command starts: the quoted part, or the text
// up to the first space when it is not quoted.
[[nodiscard]] std::wstring commandExecutable(const std::wstring& command);

// Whether `path` names something inside `folder`, ignoring case and the
// difference between long and short (8.3) names of existing paths.
[[nodiscard]] bool pathInsideFolder(const std::wstring& path, const std::wstring& folder);

// Deletes the value "Korvel" below `runKey` when it starts a program inside
// `folder`; returns whether it did. A missing key or value leaves nothing to do.
bool removeRunValueInto(const std::wstring& runKey, const std::wstring& folder);

}  // namespace korvel::host::platform
