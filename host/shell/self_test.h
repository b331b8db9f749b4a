#pragma once

#include <QQuickWindow>
#include <string>
#include <vector>

namespace korvel::host {

// True for the command line `korvel --self-test`.
[[nodiscard]] bool isSelfTest(const std::vector<std::string>& arguments);

// --self-test: a normal start of the main window that follows the whole
// start-up path (the module's root screen receives the messenger, opens the
// database, activates the profile through the host and shows the home screen
// with its lists) and then ends the process. Prints two lines on standard
// output:
//   korvel self-test: first frame N ms after process start
//   korvel self-test: home ready N ms after process start
// The exit code is 0 only once the home screen has been drawn; the error page,
// a start that does not reach the home screen in time, or a crash end it with
// a non-zero code and a line on standard error saying which stage was reached.
void armSelfTest(QQuickWindow& window);

}  // namespace korvel::host
