#include "korvel/server/voice_interpreter.h"

#include "korvel/server/json_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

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

// A fresh folder only this user can enter, removed with everything in it on
// scope exit: the program's TMPDIR, which also holds the recording.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-voice-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a private folder for the interpreter");
    }
    path_ = pattern;
  }
  ~PrivateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes the recording into `folder`, readable by this user only; returns
// its path.
std::string writeRecording(const PrivateFolder& folder, const std::string& content) {
  const std::string path = (folder.path() / "recording").string();
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    throw std::runtime_error("cannot create the temporary recording");
  }
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t wrote = ::write(file.get(), content.data() + written, content.size() - written);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      throw std::runtime_error("cannot write the temporary recording");
    }
    written += static_cast<std::size_t>(wrote);
  }
  return path;
}

// The program's whole environment: nothing of the server's reaches it (a
// database password may be among it) but what is named here.
std::vector<std::string> environmentFor(const PrivateFolder& folder,
                                        const std::vector<std::string>& passed) {
  const char* path = std::getenv("PATH");
  const char* language = std::getenv("LANG");
  std::vector<std::string> entries{
      std::string("PATH=") + (path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"),
      // Requests are Arabic text: a UTF-8 locale unless the operator set one.
      std::string("LANG=") + (language != nullptr ? language : "C.UTF-8"),
      "TMPDIR=" + folder.path().string()};
  for (const std::string& name : passed) {
    const bool taken = std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) {
      return entry.compare(0, name.size() + 1, name + "=") == 0;
    });
    const char* value = std::getenv(name.c_str());
    if (!taken && value != nullptr) {
      entries.push_back(name + "=" + value);
    }
  }
  return entries;
}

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

// A started program leading its own process group, which is ended as a
// whole on every way out. The leader is left unreaped (a zombie once it has
// ended) until the last signal has gone to its group: while it exists no
// other process can take its id, so the signals reach no stranger's group.
class ProcessGroup {
 public:
  explicit ProcessGroup(pid_t leader) : leader_(leader) {}
  ~ProcessGroup() { end(); }
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;

  // Whether the leader has ended, seen without reaping it; its exit code
  // then goes to `exitCode` (-1 when a signal ended it).
  bool ended(int& exitCode) {
    if (!ended_) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(leader_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == leader_) {
        ended_ = true;
        exitCode_ = info.si_code == CLD_EXITED ? info.si_status : -1;
      }
    }
    exitCode = exitCode_;
    return ended_;
  }

  // SIGTERM to every member, up to kGrace for the leader to end (a program
  // that ends its own helpers does so then), SIGKILL to whatever of the
  // group is left, and the leader reaped.
  void end() {
    if (reaped_) {
      return;
    }
    ::kill(-leader_, SIGTERM);
    const auto graceEnds = std::chrono::steady_clock::now() + VoiceInterpreter::kGrace;
    int exitCode = 0;
    while (!ended(exitCode) && std::chrono::steady_clock::now() < graceEnds) {
      ::usleep(2000);
    }
    ::kill(-leader_, SIGKILL);
    int status = 0;
    while (::waitpid(leader_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t leader_;
  bool ended_ = false;
  int exitCode_ = -1;
  bool reaped_ = false;
};

// Spawn attributes for the program: a process group of its own, no signal
// blocked and every signal's default action, whatever the calling thread
// has (the server blocks SIGTERM in every thread, and a blocked or ignored
// SIGTERM would outlive exec).
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setpgroup(&attributes_, 0);
    posix_spawnattr_setflags(
        &attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace

VoiceInterpreter::VoiceInterpreter(std::string program, std::chrono::milliseconds timeLimit,
                                   std::vector<std::string> passedVariables,
                                   const std::atomic<bool>* cancelled)
    : program_(std::move(program)),
      timeLimit_(timeLimit),
      passedVariables_(std::move(passedVariables)),
      cancelled_(cancelled) {}

bool VoiceInterpreter::isPassableName(const std::string& name) {
  const auto letter = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  };
  return !name.empty() && name.size() <= 128 && letter(name.front()) &&
         std::all_of(name.begin(), name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); }) &&
         name != "TMPDIR";
}

std::optional<Json> VoiceInterpreter::interpret(Json input, const std::string* recording) const {
  // Declared first, so it goes only after the program's group has ended.
  const PrivateFolder folder;
  if (recording != nullptr) {
    input["audio_path"] = writeRecording(folder, *recording);
  }
  // Everything that can fail is done before the program starts.
  const std::string request = input.dump();
  const std::vector<std::string> environment = environmentFor(folder, passedVariables_);
  std::vector<char*> envp;
  for (const std::string& entry : environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  const SpawnAttributes attributes;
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
  const int spawned =
      posix_spawn(&pid, program_.c_str(), &actions, attributes.get(), argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  childIn.reset();
  childOut.reset();
  if (spawned != 0) {
    return std::nullopt;
  }
  // Ends the program and all it started on every way out, exceptions
  // included.
  ProcessGroup group(pid);

  bool ok = writeAll(writeEnd.get(), request);
  writeEnd.reset();
  std::string answer;
  bool leaderEnded = false;
  const auto deadline = std::chrono::steady_clock::now() + timeLimit_;
  const auto isCancelled = [this] { return cancelled_ != nullptr && cancelled_->load(); };
  while (ok) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || isCancelled()) {
      ok = false;
      break;
    }
    // Looked at every 50 ms: something the program started may hold its
    // output open after the program itself has ended with its answer.
    pollfd watched{readEnd.get(), POLLIN, 0};
    const int ready = ::poll(
        &watched, 1, leaderEnded ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      ok = false;
      break;
    }
    if (ready == 0) {
      if (leaderEnded) {
        break;  // it ended before this look, so all it wrote was read
      }
      int exitCode = 0;
      leaderEnded = group.ended(exitCode);
      continue;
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
  int exitCode = -1;
  bool ended = false;
  while (ok && !(ended = group.ended(exitCode))) {
    if (std::chrono::steady_clock::now() >= deadline || isCancelled()) {
      ok = false;
    } else {
      ::usleep(2000);
    }
  }
  // Whatever the program left running is ended before its answer counts.
  group.end();
  if (!ok || !ended || exitCode != 0) {
    return std::nullopt;
  }
  Json parsed = readJson(answer);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return std::nullopt;
  }
  return parsed;
}

}  // namespace korvel::server
