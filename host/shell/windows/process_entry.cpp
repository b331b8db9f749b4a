/*
 * Turns the process's wide command line into UTF-8 strings and an argv array over them, and
 * connects unconnected standard streams to a console. The array points into the strings
 * themselves, so the vector must not be resized or its strings changed while the pointers are in
 * use.
 */
#include "windows/process_entry.h"

#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <io.h>

#include <cstdio>
#include <iostream>

#include "korvel/host/platform/win32_backends.h"

namespace korvel::host::windows {

std::vector<std::string> commandLineArguments() {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (words == nullptr) return arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    try {
      arguments.push_back(platform::toUtf8(words[i]));
    } catch (const std::exception&) {
      // The empty entry keeps later arguments at their positions, and catching here lets the loop
      // reach LocalFree.
      arguments.emplace_back();
    }
  }
  LocalFree(words);
  return arguments;
}

std::vector<char*> argumentPointers(std::vector<std::string>& arguments) {
  std::vector<char*> pointers;
  pointers.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return pointers;
}

namespace {

// True when the standard handle goes nowhere yet.
bool unconnected(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  return handle == nullptr || handle == INVALID_HANDLE_VALUE;
}

void reopenOnConsole(FILE* stream, FILE* fallback) {
  FILE* reopened = nullptr;
  if (freopen_s(&reopened, "CONOUT$", "w", stream) != 0) {
    // Shares standard output's console when standard error cannot reopen it.
    if (fallback != nullptr) (void)_dup2(_fileno(fallback), _fileno(stream));
    return;
  }
  setvbuf(stream, nullptr, _IONBF, 0);
}

}  // namespace

void attachParentConsole() {
  // Both are read before a console is attached, because attaching can fill in the standard handles
  // and hide which streams were unconnected.
  const bool outputFree = unconnected(STD_OUTPUT_HANDLE);
  const bool errorFree = unconnected(STD_ERROR_HANDLE);
  if (!outputFree && !errorFree) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
    if (!IsDebuggerPresent() || !AllocConsole()) return;
  }
  if (outputFree) reopenOnConsole(stdout, nullptr);
  if (errorFree) reopenOnConsole(stderr, stdout);
  // The C++ streams follow the C streams they sit on.
  std::ios::sync_with_stdio(true);
  // Writes made before the console was there may have set error bits, and a stream with those set
  // drops all later output.
  std::cout.clear();
  std::cerr.clear();
}

}  // namespace korvel::host::windows
