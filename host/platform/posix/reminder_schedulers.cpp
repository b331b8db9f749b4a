#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "korvel/host/field_readers.h"
#include "korvel/host/host_error.h"
#include "korvel/host/platform/posix_schedulers.h"
#include "posix_files.h"

extern char** environ;

namespace korvel::host::platform {

namespace {
namespace fs = std::filesystem;

constexpr std::size_t kMaxSpoolFileBytes = 64;
constexpr std::int64_t kLatestTime = 253402300799000;
constexpr auto kSystemctlTimeout = std::chrono::seconds(10);
// A flush that may wait for more calls still runs when a changed timer is
// due within this time (a reload and a start take well under a second), or
// when its changes have waited this long.
constexpr std::int64_t kUrgentStartMs = 15000;
constexpr auto kLongestDeferral = std::chrono::seconds(2);

std::int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void fail(std::string_view step, int error) {
  throw HostError(std::string(step) + " failed (" + std::to_string(error) + ")");
}

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

// Writes a whole file in place of `target` in one step (0600); with `flush`
// false a later synchronisation of the file system makes it durable.
bool replaceFile(const fs::path& target, std::string_view content, bool flush = true) {
  const auto temporary = posix::writeTemporaryFile(
      target.parent_path(),
      std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()), flush);
  if (temporary.empty()) return false;
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool removeFile(const fs::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

bool isUpperId(std::string_view name) { return isUuid(name) && upper(name) == name; }

// One word of a unit file's command line: quoted, with C escapes for a
// backslash, a double quote and every byte that is not printable ASCII, "%%"
// for a per-cent sign (a specifier otherwise) and "$$" for a dollar sign (a
// variable otherwise).
std::string unitWord(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string word = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) {
      word += "\\x";
      word += kHex[byte >> 4];
      word += kHex[byte & 0xf];
      continue;
    }
    if (c == '\\' || c == '"') word += '\\';
    if (c == '%') word += '%';
    if (c == '$') word += '$';
    word += c;
  }
  return word + "\"";
}

// Whether `path` can be the program's own name on an ExecStart line. systemd
// refuses one with quotes, backslashes or control characters even when
// escaped, and does not read "$$" there as it does in arguments (version 252
// takes it literally), so a dollar sign is kept out of it too.
bool safeProgramName(std::string_view path) {
  return std::none_of(path.begin(), path.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || c == '\'' || c == '"' || c == '\\' || c == '$';
  });
}
}  // namespace

std::optional<int> runProgram(const std::vector<std::string>& arguments,
                              std::chrono::milliseconds timeout) {
  if (arguments.empty()) return std::nullopt;
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t child = -1;
  const int started = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return std::nullopt;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

fs::path executablePath() {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : path;
}

std::optional<SpoolEntry> readSpoolEntry(const fs::path& file) {
  const std::string name = file.filename().string();
  if (!isUpperId(name)) return std::nullopt;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  char buffer[kMaxSpoolFileBytes + 1];
  ssize_t size = -1;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
      static_cast<std::size_t>(info.st_size) <= kMaxSpoolFileBytes) {
    size = ::read(fd, buffer, sizeof buffer);
  }
  ::close(fd);
  if (size <= 0 || static_cast<std::size_t>(size) > kMaxSpoolFileBytes) return std::nullopt;
  const std::string_view text(buffer, static_cast<std::size_t>(size));

  const std::size_t space = text.find(' ');
  if (space == 0 || space == std::string_view::npos || text.back() != '\n') return std::nullopt;
  SpoolEntry entry;
  entry.reminderId = name;
  const auto digits = text.substr(0, space);
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), entry.atEpochMs);
  if (error != std::errc() || end != digits.data() + digits.size() || entry.atEpochMs < 0 ||
      entry.atEpochMs > kLatestTime || digits.front() == '-' || digits.front() == '+') {
    return std::nullopt;
  }
  entry.generation = std::string(text.substr(space + 1, text.size() - space - 2));
  if (!isUuid(entry.generation)) return std::nullopt;
  return entry;
}

std::vector<SpoolEntry> readSpool(const fs::path& folder) {
  std::vector<SpoolEntry> entries;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (auto entry = readSpoolEntry(it->path())) entries.push_back(std::move(*entry));
  }
  return entries;
}

bool prepareSpoolFolder(const fs::path& folder) {
  return !folder.empty() && posix::makeFolders(folder.parent_path()) &&
         posix::ensurePrivateFolder(folder);
}

SpoolScheduler::SpoolScheduler(fs::path folder) : folder_(std::move(folder)) {}

void SpoolScheduler::registerTask(const ReminderTask& task) {
  constexpr std::string_view kStep = "Register reminder";
  if (!prepareSpoolFolder(folder_)) fail(kStep, errno);
  const std::string content = std::to_string(task.atEpochMs) + " " + task.generation + "\n";
  if (!replaceFile(folder_ / upper(task.reminderId), content, false)) fail(kStep, errno);
  ++waiting_;
}

void SpoolScheduler::flush(bool onlyUrgent) {
  constexpr int kMaxWaiting = 256;
  if (waiting_ == 0 || (onlyUrgent && waiting_ < kMaxWaiting)) return;
  // One syncfs() for every spool file written since the last, in place of
  // an fsync() each; on failure it is tried again at the next flush.
  const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (::syncfs(fd) == 0) waiting_ = 0;
  ::close(fd);
}

void SpoolScheduler::deleteTask(std::string_view reminderId) {
  if (folder_.empty() || !isUuid(reminderId)) return;
  if (!removeFile(folder_ / upper(reminderId))) fail("Cancel scheduled reminder", errno);
}

bool SpoolScheduler::taskEnabled(std::string_view reminderId) {
  if (folder_.empty() || !isUuid(reminderId)) return false;
  return readSpoolEntry(folder_ / upper(reminderId)).has_value();
}

std::string execStartProgram(const fs::path& executable) {
  const std::string path = executable.string();
  if (!executable.is_absolute() || path.size() >= PATH_MAX) {
    throw HostError("Korvel executable path cannot be started by systemd");
  }
  if (safeProgramName(path)) return unitWord(path);
  // A name systemd refuses reaches it through the shell as an argument,
  // where any byte can be written.
  return "/bin/sh -c " + unitWord("exec \"$0\" \"$@\"") + " " + unitWord(path);
}

SystemdUnits systemdUnits(const ReminderTask& task, const fs::path& executable) {
  const std::string id = upper(task.reminderId);
  SystemdUnits units;
  units.timerName = "korvel-alarm-" + id + ".timer";
  units.serviceName = "korvel-alarm-" + id + ".service";
  // "YYYY-MM-DDThh:mm:ss.mmmZ" as a calendar event at that UTC instant.
  std::string when = task.startBoundary;
  when[10] = ' ';
  when.pop_back();
  units.timer = "[Unit]\nDescription=Korvel reminder " + id + "\n\n[Timer]\nOnCalendar=" + when +
                " UTC\nAccuracySec=1ms\nUnit=" + units.serviceName +
                "\n\n[Install]\nWantedBy=timers.target\n";
  units.service = "[Unit]\nDescription=Korvel reminder " + id +
                  "\n\n[Service]\nType=exec\nExecStart=" + execStartProgram(executable) +
                  " --korvel-alarm " + id + " " + task.generation + "\n";
  return units;
}

SystemdScheduler::SystemdScheduler(fs::path unitFolder, fs::path executable, std::string systemctl)
    : unitFolder_(std::move(unitFolder)),
      executable_(std::move(executable)),
      systemctl_(std::move(systemctl)) {}

bool SystemdScheduler::userManagerAnswers(const std::string& systemctl) {
  const auto code = runProgram({systemctl, "--user", "show-environment"}, std::chrono::seconds(2));
  return code && *code == 0;
}

bool SystemdScheduler::userManagerReachable() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if ((bus != nullptr && *bus != '\0') || runtime == nullptr || *runtime == '\0') return true;
  std::error_code error;
  const fs::path folder(runtime);
  return fs::exists(folder / "systemd" / "private", error) || fs::exists(folder / "bus", error);
}

bool SystemdScheduler::systemctl(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{systemctl_, "--user"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const auto code = runProgram(command, kSystemctlTimeout);
  return code && *code == 0;
}

SystemdScheduler::~SystemdScheduler() { flush(false); }

void SystemdScheduler::changed() {
  if (!reloadWanted_) firstChange_ = std::chrono::steady_clock::now();
  reloadWanted_ = true;
}

void SystemdScheduler::registerTask(const ReminderTask& task) {
  constexpr std::string_view kStep = "Register reminder";
  if (executable_.empty()) throw HostError("Cannot locate Korvel executable");
  const SystemdUnits units = systemdUnits(task, executable_);
  const fs::path wants = unitFolder_ / "timers.target.wants";
  if (unitFolder_.empty() || !posix::makeFolders(wants)) fail(kStep, errno);
  if (!replaceFile(unitFolder_ / units.serviceName, units.service) ||
      !replaceFile(unitFolder_ / units.timerName, units.timer)) {
    fail(kStep, errno);
  }
  const fs::path link = wants / units.timerName;
  if (::symlink((unitFolder_ / units.timerName).c_str(), link.c_str()) != 0 && errno != EEXIST) {
    fail(kStep, errno);
  }
  // The timer restarts with its new time at the next flush; an existing one
  // is replaced.
  toStop_.erase(units.timerName);
  if (toRestart_.empty() || task.atEpochMs < earliestStartMs_) earliestStartMs_ = task.atEpochMs;
  toRestart_.insert(units.timerName);
  changed();
}

void SystemdScheduler::deleteTask(std::string_view reminderId) {
  if (!isUuid(reminderId)) return;
  const std::string id = upper(reminderId);
  const std::string timer = "korvel-alarm-" + id + ".timer";
  const std::string service = "korvel-alarm-" + id + ".service";
  if (!fs::exists(unitFolder_ / timer) && !fs::exists(unitFolder_ / service)) return;
  if (!removeFile(unitFolder_ / "timers.target.wants" / timer) ||
      !removeFile(unitFolder_ / timer) || !removeFile(unitFolder_ / service)) {
    fail("Cancel scheduled reminder", errno);
  }
  // Stopping the timer keeps a running alarm process: it deletes its own task.
  toRestart_.erase(timer);
  toStop_.insert(timer);
  changed();
}

void SystemdScheduler::flush(bool onlyUrgent) {
  if (!reloadWanted_) return;
  if (onlyUrgent && std::chrono::steady_clock::now() - firstChange_ < kLongestDeferral &&
      (toRestart_.empty() || earliestStartMs_ - wallClockMs() > kUrgentStartMs)) {
    return;
  }
  // Runs `verb` on `units` in calls of bounded length; the units of a call
  // that failed stay in `units` for the next flush.
  const auto inCalls = [this](const std::string& verb, std::set<std::string>& units) {
    std::set<std::string> failed;
    auto it = units.begin();
    while (it != units.end()) {
      std::vector<std::string> arguments{verb};
      const auto first = it;
      for (std::size_t n = 0; n < kUnitsPerCall && it != units.end(); ++n, ++it) {
        arguments.push_back(*it);
      }
      if (!systemctl(arguments)) failed.insert(first, it);
    }
    units = std::move(failed);
  };
  // A timer whose files are gone is stopped while the manager still knows it;
  // one that does not run makes the call fail, which changes nothing.
  std::set<std::string> stopping = std::move(toStop_);
  toStop_.clear();
  inCalls("stop", stopping);
  if (!systemctl({"daemon-reload"})) return;
  inCalls("restart", toRestart_);
  reloadWanted_ = !toRestart_.empty();
  if (reloadWanted_) firstChange_ = std::chrono::steady_clock::now();
}

bool SystemdScheduler::taskEnabled(std::string_view reminderId) {
  if (!isUuid(reminderId)) return false;
  std::error_code error;
  return fs::is_regular_file(unitFolder_ / ("korvel-alarm-" + upper(reminderId) + ".timer"), error);
}

LinuxScheduler::LinuxScheduler(fs::path unitFolder, fs::path spoolFolder, fs::path executable)
    : unitFolder_(std::move(unitFolder)),
      spoolFolder_(std::move(spoolFolder)),
      executable_(std::move(executable)) {}

ReminderScheduler& LinuxScheduler::chosen() {
  if (!chosen_) {
    if (!unitFolder_.empty() && SystemdScheduler::userManagerReachable() &&
        SystemdScheduler::userManagerAnswers()) {
      chosen_ = std::make_unique<SystemdScheduler>(
          unitFolder_, executable_.empty() ? executablePath() : executable_);
    } else {
      chosen_ = std::make_unique<SpoolScheduler>(spoolFolder_);
    }
  }
  return *chosen_;
}

}  // namespace korvel::host::platform
