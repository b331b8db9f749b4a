#pragma once

// What the server's tests share: a temporary folder and the server program
// started as a process.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::server {

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "korvel-server-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The program itself: started with its command line, read for the address
// it announces, stopped by SIGTERM.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> arguments, const std::string& errorLog = {}) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
      throw std::runtime_error("pipe failed");
    }
    std::vector<char*> argv{const_cast<char*>(KORVEL_SERVER_BINARY)};
    for (std::string& argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipeEnds[1], STDOUT_FILENO);
      ::close(pipeEnds[0]);
      if (!errorLog.empty()) {
        const int log = ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(log, STDERR_FILENO);
      }
      ::execv(KORVEL_SERVER_BINARY, argv.data());
      ::_exit(127);
    }
    ::close(pipeEnds[1]);
    out_ = ::fdopen(pipeEnds[0], "r");
    char line[512] = {};
    if (std::fgets(line, sizeof line, out_) != nullptr) {
      announced_ = line;
    }
  }
  ~ServerProcess() {
    if (pid_ > 0 && status_ < 0) {
      stop();
    }
    std::fclose(out_);
  }
  const std::string& announced() const { return announced_; }
  pid_t pid() const { return pid_; }
  int port() const { return std::stoi(announced_.substr(announced_.rfind(':') + 1)); }
  // Sends SIGTERM and returns the exit status; a server that has not ended
  // ten seconds later is killed.
  int stop() {
    ::kill(pid_, SIGTERM);
    for (int waited = 0; ::waitpid(pid_, &status_, WNOHANG) == 0; ++waited) {
      if (waited == 1000) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        break;
      }
      ::usleep(10'000);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
  std::string announced_;
  int status_ = -1;
};

}  // namespace korvel::server
