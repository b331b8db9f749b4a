#pragma once

// The Windows program's entry: its own command line, and a console for the
// command-line modes of a program that has none of its own.

#include <string>
#include <vector>

namespace korvel::host::windows {

// The process's arguments from its command line, argument 0 being the
// program, each converted to UTF-8; one that cannot be converted becomes an
// empty text.
[[nodiscard]] std::vector<std::string> commandLineArguments();

// The argv form of `arguments` (ending with a null pointer); the pointers
// stay valid while `arguments` does.
[[nodiscard]] std::vector<char*> argumentPointers(std::vector<std::string>& arguments);

// Writes to standard output and standard error reach the console of the
// process that started this one, unless they already go somewhere (a file or
// a pipe). Under a debugger without such a console, a console of its own.
void attachParentConsole();

}  // namespace korvel::host::windows
