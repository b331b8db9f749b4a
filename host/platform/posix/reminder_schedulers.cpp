#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Writes a whole file in place of `target` in one step (0600).
bool replaceFile(const fs::path& target, std::string_view content) {
  const auto temporary = posix::writeTemporaryFile(
      target.parent_path(),
      std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  if (temporary.empty()) return false;
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool removeFile(const fs::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

bool isUpperId(std::string_view name) { return isUuid(name) && upper(name) == name; }

// A path inside a unit file's ExecStart: quoted, with systemd's specifiers and
// variables escaped.
std::string quotedForSystemd(const std::string& path) {
  std::string quoted = "\"";
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw HostError("Invalid reminder time");
    }
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '%') quoted += '%';
    if (c == '$') quoted += '$';
    quoted += c;
  }
  return quoted + "\"";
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
  if (!replaceFile(folder_ / upper(task.reminderId), content)) fail(kStep, errno);
}

void SpoolScheduler::deleteTask(std::string_view reminderId) {
  if (folder_.empty() || !isUuid(reminderId)) return;
  if (!removeFile(folder_ / upper(reminderId))) fail("Cancel scheduled reminder", errno);
}

bool SpoolScheduler::taskEnabled(std::string_view reminderId) {
  if (folder_.empty() || !isUuid(reminderId)) return false;
  return readSpoolEntry(folder_ / upper(reminderId)).has_value();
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
                  "\n\n[Service]\nType=exec\nExecStart=" + quotedForSystemd(executable.string()) +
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
  // The timer restarts with its new time; an existing one is replaced.
  if (!systemctl({"daemon-reload"}) || !systemctl({"restart", units.timerName})) {
    fail(kStep, ECHILD);
  }
}

void SystemdScheduler::deleteTask(std::string_view reminderId) {
  if (!isUuid(reminderId)) return;
  const std::string id = upper(reminderId);
  const std::string timer = "korvel-alarm-" + id + ".timer";
  const std::string service = "korvel-alarm-" + id + ".service";
  if (!fs::exists(unitFolder_ / timer) && !fs::exists(unitFolder_ / service)) return;
  // Stopping the timer keeps a running alarm process: it deletes its own task.
  (void)systemctl({"stop", timer});
  if (!removeFile(unitFolder_ / "timers.target.wants" / timer) ||
      !removeFile(unitFolder_ / timer) || !removeFile(unitFolder_ / service)) {
    fail("Cancel scheduled reminder", errno);
  }
  (void)systemctl({"daemon-reload"});
}

bool SystemdScheduler::taskEnabled(std::string_view reminderId) {
  if (!isUuid(reminderId)) return false;
  std::error_code error;
  return fs::is_regular_file(unitFolder_ / ("korvel-alarm-" + upper(reminderId) + ".timer"), error);
}

LinuxScheduler::LinuxScheduler(fs::path unitFolder, fs::path spoolFolder)
    : unitFolder_(std::move(unitFolder)), spoolFolder_(std::move(spoolFolder)) {}

ReminderScheduler& LinuxScheduler::chosen() {
  if (!chosen_) {
    if (!unitFolder_.empty() && SystemdScheduler::userManagerReachable() &&
        SystemdScheduler::userManagerAnswers()) {
      chosen_ = std::make_unique<SystemdScheduler>(unitFolder_, executablePath());
    } else {
      chosen_ = std::make_unique<SpoolScheduler>(spoolFolder_);
    }
  }
  return *chosen_;
}

}  // namespace korvel::host::platform
