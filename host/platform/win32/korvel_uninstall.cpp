// korvel-uninstall: run by the installer when Korvel is removed, never on an
// upgrade. Deletes the current user's reminder tasks and the Run value that
// starts the copy in this program's folder; the user's data stays.
//
//   korvel-uninstall --remove-registrations
//
// A Windows-subsystem program, so that no console flashes during removal.
// Exit status: 0 when everything went, 1 when a step failed (written to
// standard error; the removal goes on), 2 on any other command line.
#include <cstdio>
#include <cstring>
#include <exception>

#include "korvel/host/platform/win32_backends.h"
#include "uninstall_cleanup.h"

int main(int argc, char** argv) {
  using namespace korvel::host::platform;
  if (argc != 2 || std::strcmp(argv[1], "--remove-registrations") != 0) {
    std::fputs("usage: korvel-uninstall --remove-registrations\n", stderr);
    return 2;
  }
  try {
    const UninstallReport report = removeUserRegistrations(installedTargets());
    for (const auto& name : report.tasksDeleted) {
      std::printf("deleted task %s\n", toUtf8(name).c_str());
    }
    if (report.runValueRemoved) std::puts("removed the Run value");
    for (const auto& error : report.errors) std::fprintf(stderr, "%s\n", error.c_str());
    return report.errors.empty() ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
