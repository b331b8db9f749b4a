// The Linux alarm schedulers for real: spool files in a private folder, and
// systemd unit files driven through a stand-in for systemctl that records
// its calls.
#include "korvel/host/platform/posix_schedulers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "korvel/host/field_readers.h"
#include "korvel/host/host_error.h"

namespace korvel::host::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Written in upper case because the spool names its files that way. Tests derive a lower-case copy
// to check that both spellings reach the same task.
const std::string kId = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string kGeneration = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

// The UTC text is derived from the same milliseconds, so the two forms of the due time cannot
// disagree within a test.
ReminderTask task(std::int64_t at, const std::string& id = kId,
                  const std::string& generation = kGeneration) {
  return ReminderTask{id, generation, at, isoUtc(at)};
}

// A file that cannot be opened gives an empty string rather than an error, so a comparison with
// expected text fails and shows the difference.
std::string contents(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class PosixSchedulersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so the pattern must be a writable string, and root
    // is taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "korvel-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path root;
};

TEST_F(PosixSchedulersTest, SpoolFilesNameTheReminderAndCarryTimeAndGeneration) {
  // None of these nested folders exist yet: asking about a task must answer false, and the first
  // registration must create the whole path.
  const fs::path spool = root / "state" / "korvel" / "alarm-spool";
  SpoolScheduler scheduler(spool);
  EXPECT_FALSE(scheduler.taskEnabled(kId));
  std::string lower = kId;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  scheduler.registerTask(task(1700000600123, lower));
  // The id was given in lower case, yet the file is found under the upper-case name. Its content
  // is the time in milliseconds, one space, the generation and a newline.
  EXPECT_EQ(contents(spool / kId), "1700000600123 " + kGeneration + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(spool.c_str(), &info), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits as well, so the mode must be exactly
  // 0700, with nothing extra set.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((spool / kId).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(scheduler.taskEnabled(kId));
  EXPECT_TRUE(scheduler.taskEnabled(lower));

  // Replaced whole by a new registration.
  const std::string next = "11111111-1111-4111-8111-111111111111";
  scheduler.registerTask(task(1700000700000, kId, next));
  const auto entries = readSpool(spool);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].reminderId, kId);
  EXPECT_EQ(entries[0].generation, next);
  EXPECT_EQ(entries[0].atEpochMs, 1700000700000);

  scheduler.deleteTask(lower);
  scheduler.deleteTask(kId);  // a missing task is fine
  EXPECT_FALSE(scheduler.taskEnabled(kId));
  EXPECT_TRUE(readSpool(spool).empty());
  EXPECT_FALSE(scheduler.reach().persistent) << "fired only while a main instance runs";
}

TEST_F(PosixSchedulersTest, SpoolFilesThatAreNoAlarmAreSkipped) {
  const fs::path spool = root / "spool";
  // One valid alarm, due at 5 ms, stands among the bad entries, so the test also shows that a bad
  // entry does not stop the valid one from being read.
  SpoolScheduler(spool).registerTask(task(5));
  const struct {
    const char* name;
    std::string text;
  } bad[] = {
      {"22222222-2222-4222-8222-222222222222", "12 " + kGeneration},          // no newline
      {"33333333-3333-4333-8333-333333333333", "-12 " + kGeneration + "\n"},  // negative
      {"44444444-4444-4444-8444-444444444444", "+12 " + kGeneration + "\n"},  // sign
      {"55555555-5555-4555-8555-555555555555", "253402300799001 " + kGeneration + "\n"},
      {"66666666-6666-4666-8666-666666666666", "12 not-a-generation\n"},
      {"77777777-7777-4777-8777-777777777777", " " + kGeneration + "\n"},
      {"88888888-8888-4888-8888-888888888888", std::string(65, '1') + "\n"},  // too large
      {"99999999-9999-4999-8999-99999999999a", "12 " + kGeneration + "\n"},   // lower-case name
      {"not-an-id", "12 " + kGeneration + "\n"},
      {"AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA", "12x " + kGeneration + "\n"},
  };
  for (const auto& file : bad) std::ofstream(spool / file.name) << file.text;
  // The folder and the link below have well-formed names, so only their file type can rule them
  // out. The link leads to the valid alarm; following it would give a second entry.
  fs::create_directory(spool / "BBBBBBBB-BBBB-4BBB-8BBB-BBBBBBBBBBBB");
  fs::create_symlink(spool / kId, spool / "CCCCCCCC-CCCC-4CCC-8CCC-CCCCCCCCCCCC");
  const auto entries = readSpool(spool);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].reminderId, kId);
  EXPECT_EQ(entries[0].atEpochMs, 5);
  EXPECT_TRUE(readSpool(root / "missing").empty());
}

TEST_F(PosixSchedulersTest, SystemdUnitsStartTheAlarmAtTheUtcInstant) {
  // The path holds a space, a percent sign, a dollar sign and a quote, so each needs its own
  // treatment in the unit file: % becomes %%, $ becomes $$ and the quote gets a backslash.
  const SystemdUnits units = systemdUnits(task(1700000600123), "/opt/Korvel 1/korvel%$\"");
  EXPECT_EQ(units.timerName, "korvel-alarm-" + kId + ".timer");
  EXPECT_EQ(units.serviceName, "korvel-alarm-" + kId + ".service");
  // 1700000600123 ms is 1700000600 s, which is 22:23:20 UTC on 14 November 2023, plus 123 ms.
  // Naming UTC keeps the local time zone from shifting the alarm.
  EXPECT_THAT(units.timer, HasSubstr("\nOnCalendar=2023-11-14 22:23:20.123 UTC\n"));
  // Without this line systemd may delay a timer by up to its default accuracy of one minute.
  EXPECT_THAT(units.timer, HasSubstr("\nAccuracySec=1ms\n"));
  EXPECT_THAT(units.timer, HasSubstr("\nUnit=" + units.serviceName + "\n"));
  EXPECT_THAT(units.timer, HasSubstr("\nWantedBy=timers.target\n"));
  EXPECT_THAT(units.timer, ::testing::Not(HasSubstr("Persistent")));
  // After systemd undoes its escapes, the shell sees exec "$0" "$@". The program path arrives as
  // $0 and the alarm arguments as $@, so the shell never parses the path as script text.
  EXPECT_THAT(units.service, HasSubstr("\nExecStart=/bin/sh -c \"exec \\\"$$0\\\" \\\"$$@\\\"\" "
                                       "\"/opt/Korvel 1/korvel%%$$\\\"\" --korvel-alarm " +
                                       kId + " " + kGeneration + "\n"));
  // A path with only a space and a percent sign is started directly, without the shell.
  EXPECT_THAT(systemdUnits(task(5), "/opt/Korvel 1/korvel%").service,
              HasSubstr("\nExecStart=\"/opt/Korvel 1/korvel%%\" --korvel-alarm "));
  // A raw newline would end the ExecStart line and make the rest of the path a section header, so
  // it has to appear as \x0a.
  EXPECT_THAT(systemdUnits(task(5), "/opt/korvel\n[Service]").service,
              HasSubstr("\"/opt/korvel\\x0a[Service]\" --korvel-alarm "));
  EXPECT_THAT([] { (void)systemdUnits(task(5), "korvel"); },
              ThrowsMessage<HostError>("Korvel executable path cannot be started by systemd"));
}

TEST_F(PosixSchedulersTest, SystemdSchedulerWritesUnitsAndDrivesTheUserManager) {
  // A systemctl that records its arguments and fails when told to.
  const fs::path log = root / "systemctl.log";
  const fs::path fake = root / "systemctl";
  // The temporary stream closes at the end of this statement. Linux refuses to execute a file that
  // is still open for writing, so the script must be closed before its first run.
  std::ofstream(fake) << "#!/bin/sh\necho \"$@\" >> '" << log.string() << "'\n[ -e '"
                      << (root / "fail").string() << "' ] && exit 1\nexit 0\n";
  fs::permissions(fake, fs::perms::owner_all);
  // This probe is also logged: it is the show-environment line that heads the expected calls
  // below.
  EXPECT_TRUE(SystemdScheduler::userManagerAnswers(fake.string()));
  EXPECT_FALSE(SystemdScheduler::userManagerAnswers((root / "none").string()));

  const fs::path units = root / "config" / "systemd" / "user";
  SystemdScheduler scheduler(units, "/usr/bin/korvel", fake.string());
  scheduler.registerTask(task(1700000600123));
  scheduler.registerTask(task(1700000600123));  // replaced
  const std::string timer = "korvel-alarm-" + kId + ".timer";
  EXPECT_TRUE(fs::exists(units / ("korvel-alarm-" + kId + ".service")));
  // The link in timers.target.wants is what enables the timer, matching WantedBy in the unit.
  // read_symlink returns the stored target, so the link must hold the full path.
  EXPECT_EQ(fs::read_symlink(units / "timers.target.wants" / timer), units / timer);
  EXPECT_TRUE(scheduler.taskEnabled(kId));
  scheduler.flush(false);

  scheduler.deleteTask(kId);
  scheduler.deleteTask(kId);
  scheduler.flush(false);
  EXPECT_FALSE(scheduler.taskEnabled(kId));
  EXPECT_FALSE(fs::exists(units / timer));
  // is_symlink looks at the link itself. exists would follow it and answer false for a leftover
  // link whose timer file is already gone.
  EXPECT_FALSE(fs::is_symlink(units / "timers.target.wants" / timer));

  std::vector<std::string> calls;
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) calls.push_back(line);
  // Two registrations leave one reload and one restart, and two deletions one stop and one reload.
  // The reload precedes the restart so that systemd knows the new unit by then.
  EXPECT_THAT(calls, ElementsAre("--user show-environment", "--user daemon-reload",
                                 "--user restart " + timer, "--user stop " + timer,
                                 "--user daemon-reload"));
}

// A start without any way to a user manager (a container, a bare session)
// chooses the spool without starting systemctl.
TEST_F(PosixSchedulersTest, UserManagerIsUnreachableOnlyWithoutBusOrManagerSocket) {
  // The value is copied because a later setenv may invalidate the pointer from getenv. The
  // optional keeps an unset variable apart from an empty one.
  const auto saved = [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto bus = saved("DBUS_SESSION_BUS_ADDRESS");
  const auto runtime = saved("XDG_RUNTIME_DIR");
  const auto put = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  const fs::path run = root / "run";
  struct Case {
    std::optional<std::string> bus;
    std::optional<std::string> runtime;
    std::string socket;  // made inside the runtime folder when not empty
    bool reachable;
  };
  // Only a known runtime folder with neither socket in it, together with an unset or empty bus
  // address, counts as unreachable. With the runtime folder unset or empty, the answer stays true.
  const std::vector<Case> cases{
      {std::nullopt, run.string(), "", false},
      {"", run.string(), "", false},
      {std::nullopt, run.string(), "systemd/private", true},
      {std::nullopt, run.string(), "bus", true},
      {"unix:path=/elsewhere/bus", run.string(), "", true},
      {std::nullopt, std::nullopt, "", true},
      {std::nullopt, "", "", true},
  };
  for (const Case& c : cases) {
    // Rebuilt for each case, since a socket file left by the previous one would make the folder
    // look reachable.
    fs::remove_all(run);
    fs::create_directories(run);
    if (!c.socket.empty()) {
      fs::create_directories((run / c.socket).parent_path());
      // Opening the stream creates an empty ordinary file, which is enough here: the expected
      // answers depend on the name being present, not on a listening socket.
      std::ofstream(run / c.socket) << "";
    }
    put("DBUS_SESSION_BUS_ADDRESS", c.bus);
    put("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(SystemdScheduler::userManagerReachable(), c.reachable)
        << "bus " << c.bus.value_or("(unset)") << ", runtime " << c.runtime.value_or("(unset)")
        << ", socket " << c.socket;
  }
  // The environment belongs to the whole test process. The loop uses EXPECT, not ASSERT, so a
  // failed case still gets here and later tests see the original values.
  put("DBUS_SESSION_BUS_ADDRESS", bus);
  put("XDG_RUNTIME_DIR", runtime);
}

TEST(RunProgramTest, ExitCodesTimeoutsAndMissingPrograms) {
  EXPECT_EQ(runProgram({"sh", "-c", "exit 3"}, std::chrono::seconds(5)), 3);
  // A program that cannot be started gives no value, the same answer as a timeout below, so
  // callers cannot tell the two apart.
  EXPECT_EQ(runProgram({"/nonexistent/program"}, std::chrono::seconds(5)), std::nullopt);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(runProgram({"sleep", "5"}, std::chrono::milliseconds(100)), std::nullopt);
  // The limit is 100 ms and the program sleeps 5 s. A bound of 4 s leaves room for a slow machine
  // yet still proves that the sleep was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_TRUE(executablePath().is_absolute());
}

}  // namespace
}  // namespace korvel::host::platform
