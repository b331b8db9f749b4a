#pragma once

// Child processes of the tests that start real programs: bounded waits,
// output read line by line, always ended when the test ends. No X11 here,
// so that Qt's headers can sit beside it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

using namespace std::chrono_literals;

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                      std::chrono::microseconds poll = 20ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// A child process, ended on a bounded wait when it goes away, with its own
// additions to the environment ("NAME" alone removes NAME) and the program
// looked up on PATH. Its standard output is kept readable line by line when
// asked for, else discarded.
class Process {
 public:
  Process(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
          bool captureOutput = false) {
    int output[2] = {-1, -1};
    if (captureOutput && ::pipe2(output, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(captureOutput ? output[1] : null, 1);
      ::dup2(null, 2);
      std::vector<char*> argv;
      for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    if (captureOutput) {
      ::close(output[1]);
      output_ = output[0];
    }
  }
  ~Process() {
    stop();
    if (output_ >= 0) ::close(output_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The exit status once the process ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit, std::chrono::microseconds poll = 20ms) {
    if (status_ || pid_ <= 0) return status_;
    waitUntil(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          }
          return status_.has_value();
        },
        limit, poll);
    return status_;
  }
  [[nodiscard]] bool running() { return !wait(0ms); }
  // One line of the captured output, waited for up to `limit`.
  std::optional<std::string> readLine(std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd entry{output_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) != 1) break;
      char c = 0;
      if (::read(output_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return std::nullopt;
  }
  void stop() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    if (!wait(5s)) {
      ::kill(pid_, SIGKILL);
      (void)wait(5s);
    }
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::optional<int> status_;
};

}  // namespace korvel::testing
