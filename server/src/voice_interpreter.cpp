#include "korvel/server/voice_interpreter.h"

#include "korvel/server/json_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace korvel::server {

namespace {

constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// Closes a descriptor on scope exit.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

// The recording in a file only this user can read, removed on scope exit.
class TemporaryRecording {
 public:
  explicit TemporaryRecording(const std::string& content) {
    path_ = (std::filesystem::temp_directory_path() / "korvel-voice-XXXXXX").string();
    Descriptor file(::mkstemp(path_.data()));
    if (file.get() < 0) {
      path_.clear();
      throw std::runtime_error("cannot create a temporary recording");
    }
    std::size_t written = 0;
    while (written < content.size()) {
      const ssize_t wrote = ::write(file.get(), content.data() + written, content.size() - written);
      if (wrote <= 0) {
        throw std::runtime_error("cannot write the temporary recording");
      }
      written += static_cast<std::size_t>(wrote);
    }
  }
  ~TemporaryRecording() {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }
  TemporaryRecording(const TemporaryRecording&) = delete;
  TemporaryRecording& operator=(const TemporaryRecording&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes all of `text` to a pipe whose reader may already be gone; a broken
// pipe fails the write instead of killing the server.
bool writeAll(int fd, const std::string& text) {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  bool ok = true;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + written, text.size() - written);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(wrote);
  }
  if (!ok) {
    const timespec noWait{};
    sigtimedwait(&pipeSignal, nullptr, &noWait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

// A started program, killed and reaped on every way out unless it was
// reaped already, so no zombie is ever left behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // The child has been reaped by the caller.
  void reaped() { pid_ = -1; }

 private:
  pid_t pid_;
};

}  // namespace

VoiceInterpreter::VoiceInterpreter(std::string program, std::chrono::milliseconds timeLimit)
    : program_(std::move(program)), timeLimit_(timeLimit) {}

std::optional<Json> VoiceInterpreter::interpret(Json input, const std::string* recording) const {
  std::optional<TemporaryRecording> audio;
  if (recording != nullptr) {
    audio.emplace(*recording);
    input["audio_path"] = audio->path();
  }
  // Everything that can fail is done before the program starts.
  const std::string request = input.dump();
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  Descriptor childIn(toChild[0]), writeEnd(toChild[1]);
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  Descriptor readEnd(fromChild[0]), childOut(fromChild[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childIn.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, childOut.get(), STDOUT_FILENO);
  // Sockets and the database stay with the server.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  char* const argv[] = {const_cast<char*>(program_.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  childIn.reset();
  childOut.reset();
  if (spawned != 0) {
    return std::nullopt;
  }
  Child child(pid);

  bool ok = writeAll(writeEnd.get(), request);
  writeEnd.reset();
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + timeLimit_;
  while (ok) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ok = false;
      break;
    }
    pollfd watched{readEnd.get(), POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      ok = false;
      break;
    }
    char chunk[8192];
    const ssize_t got = ::read(readEnd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    answer.append(chunk, static_cast<std::size_t>(got));
    if (answer.size() > kMaxAnswerBytes) {
      ok = false;
    }
  }
  // The program has answered (or failed); it still gets the rest of its
  // time to end by itself.
  int status = 0;
  bool ended = false;
  while (ok && !ended) {
    const pid_t result = ::waitpid(child.pid(), &status, WNOHANG);
    if (result == child.pid()) {
      child.reaped();
      ended = true;
    } else if (result < 0 && errno != EINTR) {
      ok = false;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      ok = false;
    } else {
      ::usleep(2000);
    }
  }
  if (!ended) {
    return std::nullopt;  // `child` kills and reaps it
  }
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  Json parsed = readJson(answer);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return std::nullopt;
  }
  return parsed;
}

}  // namespace korvel::server
