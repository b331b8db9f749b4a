#pragma once

// The Linux counterparts of one scheduled task per reminder: systemd user
// timers where a user manager answers, else a spool of small files that the
// running main instance watches and fires.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvel/host/reminder_scheduler.h"

namespace korvel::host::platform {

// Runs a program without a shell, its output discarded, and waits at most
// `timeout`; its exit code, or nothing when it could not start, was killed by
// a signal or ran too long (then it is killed).
[[nodiscard]] std::optional<int> runProgram(const std::vector<std::string>& arguments,
                                            std::chrono::milliseconds timeout);

// The running executable's full path ("" when the system cannot tell).
[[nodiscard]] std::filesystem::path executablePath();

// One spooled alarm: the file name is the reminder id.
struct SpoolEntry {
  std::string reminderId;
  std::string generation;
  std::int64_t atEpochMs = 0;
};

// A spool file holds "<atEpochMs> <generation>\n". Anything else (too large,
// another form, a name that is no upper-case id) is not an alarm.
[[nodiscard]] std::optional<SpoolEntry> readSpoolEntry(const std::filesystem::path& file);
// Every valid entry of the folder; files that are no alarm are skipped.
[[nodiscard]] std::vector<SpoolEntry> readSpool(const std::filesystem::path& folder);

// Creates the spool folder (0700, owned by this user) when missing; false when
// it cannot be made private.
[[nodiscard]] bool prepareSpoolFolder(const std::filesystem::path& folder);

// Alarms as spool files in a private folder (0700, files 0600, replaced
// atomically). They fire only while a main instance runs.
class SpoolScheduler final : public ReminderScheduler {
 public:
  explicit SpoolScheduler(std::filesystem::path folder);
  ~SpoolScheduler() override { flush(false); }
  SpoolScheduler(const SpoolScheduler&) = delete;
  SpoolScheduler& operator=(const SpoolScheduler&) = delete;

  void registerTask(const ReminderTask& task) override;
  void deleteTask(std::string_view reminderId) override;
  bool taskEnabled(std::string_view reminderId) override;
  SchedulerReach reach() override { return {true, false}; }
  // Spool files are replaced whole at once and reach the disk together here
  // (at the pause after a pass, or after a bounded number of them).
  void flush(bool onlyUrgent) override;

 private:
  std::filesystem::path folder_;
  int waiting_ = 0;
};

// The unit files of one reminder's systemd timer and service.
struct SystemdUnits {
  std::string timerName;    // "korvel-alarm-<ID>.timer"
  std::string serviceName;  // "korvel-alarm-<ID>.service"
  std::string timer;
  std::string service;
};

// The start of an ExecStart line that runs `executable`, quoted and escaped
// as systemd reads it (specifiers, variables, C escapes); a path whose name
// systemd refuses (quotes, backslashes, control characters, dollar signs) runs through
// /bin/sh. Fails with "Korvel executable path cannot be started by systemd"
// for a relative or overlong path.
[[nodiscard]] std::string execStartProgram(const std::filesystem::path& executable);

// OnCalendar at the UTC instant to the millisecond, AccuracySec=1ms and no
// Persistent, so a start missed while the computer was off is not made up.
[[nodiscard]] SystemdUnits systemdUnits(const ReminderTask& task,
                                        const std::filesystem::path& executable);

// A systemd user timer and service per reminder, unit files in `unitFolder`
// ($XDG_CONFIG_HOME/systemd/user) with the timer wanted by timers.target, so
// that they outlive a restart; `systemctl` is the program that drives the
// user manager. registerTask and deleteTask only write or remove unit files
// (quick, under the native lock); flush() then reloads the manager once and
// starts or stops the changed timers in a few calls. Used from one thread.
class SystemdScheduler final : public ReminderScheduler {
 public:
  SystemdScheduler(std::filesystem::path unitFolder, std::filesystem::path executable,
                   std::string systemctl = "systemctl");
  // Whatever is still waiting is carried out, so nothing is lost at exit.
  ~SystemdScheduler() override;
  SystemdScheduler(const SystemdScheduler&) = delete;
  SystemdScheduler& operator=(const SystemdScheduler&) = delete;

  void registerTask(const ReminderTask& task) override;
  void deleteTask(std::string_view reminderId) override;
  bool taskEnabled(std::string_view reminderId) override;
  SchedulerReach reach() override { return {true, true}; }
  void flush(bool onlyUrgent) override;

  // Whether a user manager answers `systemctl --user` right now.
  [[nodiscard]] static bool userManagerAnswers(const std::string& systemctl = "systemctl");
  // False when `systemctl --user` has no way to a user manager at all: no
  // session bus address is set and $XDG_RUNTIME_DIR holds neither the
  // manager's own socket (systemd/private) nor the bus socket. Then no
  // program need be started to find out.
  [[nodiscard]] static bool userManagerReachable();

  // Units named in one systemctl call at most, so that its command line
  // stays well within the system's limit.
  static constexpr std::size_t kUnitsPerCall = 64;

 private:
  bool systemctl(const std::vector<std::string>& arguments);
  void changed();

  std::filesystem::path unitFolder_;
  std::filesystem::path executable_;
  std::string systemctl_;
  // Changes the manager has not seen yet: timers to start afresh (with the
  // earliest of their times) and timers to stop.
  std::set<std::string> toRestart_;
  std::set<std::string> toStop_;
  std::int64_t earliestStartMs_ = 0;
  bool reloadWanted_ = false;
  std::chrono::steady_clock::time_point firstChange_;
};

// systemd where the user manager answers when first needed, else the spool;
// the choice holds for the life of the process. systemd timers start
// `executable`, by default the running program.
class LinuxScheduler final : public ReminderScheduler {
 public:
  LinuxScheduler(std::filesystem::path unitFolder, std::filesystem::path spoolFolder,
                 std::filesystem::path executable = {});

  void registerTask(const ReminderTask& task) override { chosen().registerTask(task); }
  void deleteTask(std::string_view reminderId) override { chosen().deleteTask(reminderId); }
  bool taskEnabled(std::string_view reminderId) override {
    return chosen().taskEnabled(reminderId);
  }
  SchedulerReach reach() override { return chosen().reach(); }
  // Nothing was changed before the choice, so nothing is chosen for it.
  void flush(bool onlyUrgent) override {
    if (chosen_) chosen_->flush(onlyUrgent);
  }

 private:
  ReminderScheduler& chosen();

  std::filesystem::path unitFolder_;
  std::filesystem::path spoolFolder_;
  std::filesystem::path executable_;
  std::unique_ptr<ReminderScheduler> chosen_;
};

}  // namespace korvel::host::platform
