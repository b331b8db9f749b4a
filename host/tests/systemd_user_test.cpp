// The systemd scheduler against a real user manager (ctest runs this program
// under with_user_manager.sh, which starts a private one): the units it
// writes must be ones the manager loads and runs, for any folder Korvel may
// be installed in, and the timers it starts and stops must be the manager's.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "korvel/host/field_readers.h"
#include "korvel/host/platform/posix_schedulers.h"
#include "process_support.h"

namespace korvel::host::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string contents(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// What `systemctl --user` prints for `arguments`; "" when it fails.
std::string systemctlLine(const std::string& arguments) {
  return testing::output("TZ=UTC systemctl --user " + arguments + " 2>/dev/null").value_or("");
}

class SystemdUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SystemdScheduler::userManagerAnswers()) {
      GTEST_SKIP() << "no user manager answers `systemctl --user`; ctest runs this program under "
                      "host/tests/with_user_manager.sh, which starts one";
    }
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    units = fs::path(home) / ".config" / "systemd" / "user";
    std::string pattern = (fs::temp_directory_path() / "korvel-units-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override {
    if (!root.empty()) fs::remove_all(root);
  }

  fs::path units;
  fs::path root;
};

// Each folder holds a stand-in for korvel that writes its own path and
// arguments, one a line, to a file with a plain name: the manager must start
// exactly that program with exactly the alarm's arguments, and the units
// must pass systemd-analyze verify.
TEST_F(SystemdUserTest, UnitsRunKorvelFromAnyInstallFolder) {
  const std::string folders[] = {
      "Korvel 1",    "a$b",       "$HOME",       "it's",     "say \"hi\"",
      "back\\slash", "100%",      "%h",          "كورفل",    "tab\there",
      "semi;colon",  "star*?[x]", "line\nbreak", "\xff\xfe", "a$$b\\$",
  };
  int n = 0;
  for (const std::string& folder : folders) {
    SCOPED_TRACE("folder \"" + folder + "\"");
    ++n;
    const fs::path program = root / folder / "korvel";
    const fs::path out = root / ("out-" + std::to_string(n));
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << out.string()
                           << "'\n";
    fs::permissions(program, fs::perms::owner_all);

    char id[37];
    std::snprintf(id, sizeof id, "0F8FAD5B-D9CB-469F-A165-%012d", n);
    const std::string generation = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
    const std::int64_t at = testing::nowMs() + 3600000;
    SystemdScheduler scheduler(units, program);
    scheduler.registerTask({id, generation, at, isoUtc(at)});
    scheduler.flush(false);
    const std::string timer = std::string("korvel-alarm-") + id + ".timer";
    const std::string service = std::string("korvel-alarm-") + id + ".service";

    EXPECT_EQ(runProgram({"systemd-analyze", "verify", "--man=no", (units / timer).string(),
                          (units / service).string()},
                         30s),
              0)
        << contents(units / service);
    EXPECT_EQ(systemctlLine("is-active " + timer), "active\n");
    // Started now rather than in an hour: the same command line.
    EXPECT_EQ(runProgram({"systemctl", "--user", "start", service}, 30s), 0)
        << contents(units / service);
    EXPECT_TRUE(testing::waitFor([&] { return fs::exists(out) && !contents(out).empty(); }, 10s));
    EXPECT_EQ(contents(out),
              program.string() + "\n--korvel-alarm\n" + id + "\n" + generation + "\n")
        << contents(units / service);

    scheduler.deleteTask(id);
    scheduler.flush(false);
    EXPECT_NE(systemctlLine("is-active " + timer), "active\n");
    EXPECT_FALSE(fs::exists(units / timer));
  }
}

// Many reminders at once: one reload, the timers started in a few calls,
// each one waiting for its own instant; cancelling them all stops them all.
TEST_F(SystemdUserTest, ManyTimersStartAndStopTogether) {
  const fs::path program = root / "korvel";
  std::ofstream(program) << "#!/bin/sh\nexit 0\n";
  fs::permissions(program, fs::perms::owner_all);
  SystemdScheduler scheduler(units, program);
  constexpr int kCount = 150;
  const std::int64_t at = testing::nowMs() + 7200000;
  std::vector<std::string> ids;
  for (int n = 0; n < kCount; ++n) {
    char id[37];
    std::snprintf(id, sizeof id, "1F8FAD5B-D9CB-469F-A165-%012d", n);
    ids.emplace_back(id);
    scheduler.registerTask(
        {id, "7C9E6679-7425-40DE-944B-E07FC1F90AE7", at + n * 1000, isoUtc(at + n * 1000)});
  }
  scheduler.flush(false);
  // One line per unit; the exit code says only whether all are active.
  const auto active = [&] {
    std::string command = "TZ=UTC systemctl --user is-active";
    for (const auto& id : ids) command += " korvel-alarm-" + id + ".timer";
    const std::string lines = testing::output(command + "; true").value_or("");
    int count = 0;
    for (std::size_t found = lines.find("active\n"); found != std::string::npos;
         found = lines.find("active\n", found + 1)) {
      count += found == 0 || lines[found - 1] == '\n';
    }
    return count;
  };
  EXPECT_EQ(active(), kCount);
  // The manager's own idea of the next start is the reminder's instant.
  const std::string next =
      systemctlLine("show -P NextElapseUSecRealtime korvel-alarm-" + ids[7] + ".timer");
  EXPECT_THAT(next, ::testing::HasSubstr(isoUtc(at + 7000).substr(11, 8)));
  for (const auto& id : ids) scheduler.deleteTask(id);
  scheduler.flush(false);
  EXPECT_EQ(active(), 0);
}

// korvel-hostctl drives the host's calls as the application does: the units
// it registers start korvel (beside it), and a cancel stops the timer.
TEST_F(SystemdUserTest, HostctlRegistersTimersThatStartKorvel) {
  const std::string state = "XDG_STATE_HOME='" + (root / "state").string() + "' ";
  const auto hostctl = [&](const std::string& method, const std::string& arguments) {
    return testing::output(state + "'" KORVEL_HOSTCTL "' call " + method + " '" + arguments + "'")
        .value_or("(failed)");
  };
  const std::string id = "2F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::string profile = R"("profileId": "guest", "activationEpoch": 1)";
  EXPECT_EQ(hostctl("activateProfile", "{" + profile + R"(, "transferReminderIds": []})"),
            "{\"success\": null}\n");
  const std::int64_t at = testing::nowMs() + 3600000;
  EXPECT_THAT(hostctl("scheduleReminder", "{" + profile + R"(, "id": ")" + id +
                                              R"(", "title": "t", "revision": 1, "atEpochMs": )" +
                                              std::to_string(at) + "}"),
              ::testing::HasSubstr(R"("status":"scheduled")"));
  const std::string timer = "korvel-alarm-" + id + ".timer";
  EXPECT_EQ(systemctlLine("is-active " + timer), "active\n");
  EXPECT_THAT(contents(units / ("korvel-alarm-" + id + ".service")),
              ::testing::HasSubstr("\nExecStart=\"" KORVEL_EXE "\" --korvel-alarm " + id + " "));

  EXPECT_THAT(
      hostctl("cancelReminder", "{" + profile + R"(, "id": ")" + id + R"(", "revision": 2})"),
      ::testing::HasSubstr(R"("status":"cancelled")"));
  EXPECT_NE(systemctlLine("is-active " + timer), "active\n");
  EXPECT_FALSE(fs::exists(units / timer));
}

}  // namespace
}  // namespace korvel::host::platform
