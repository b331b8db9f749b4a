// The interpretation program as the server program runs it: what it may
// leave behind, what it sees of the server's environment, and the options
// that shape both.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvel/server/storage.h"
#include "test_support.h"

namespace korvel::server {
namespace {

// A file that is missing or cannot be opened reads as an empty string, with no error. stateOf and
// liveMembersOf rely on that for a process that has just ended.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

void writeScript(const std::filesystem::path& path, const std::string& text) {
  {
    // The inner scope closes the script before anyone runs it: Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream script(path);
    script << text;
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The state letter of a process folder in /proc ('R', 'S', 'Z', ...), or 0
// once it is gone.
char stateOf(const std::filesystem::path& process) {
  const std::string stat = readFile(process / "stat");
  // The program name stands in parentheses and may contain spaces or ')' itself, so the last ')'
  // is the one that ends it. In "12 (a) b) S 1" the state is two characters further on, at 'S'.
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Processes of process group `group` that have not ended (zombies waiting
// for whoever adopted them do not count).
std::vector<pid_t> liveMembersOf(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit names in /proc are processes; entries such as "self" or "meminfo" are
    // skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string stat = readFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
      continue;  // ended while read
    }
    // After the name come the state, the parent's id and the process group: "S 1 4242 ..." gives
    // 'S', 1 and 4242.
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    pid_t itsGroup = 0;
    fields >> state >> parent >> itsGroup;
    if (itsGroup == group && state != 'Z') {
      members.push_back(std::stoi(name));
    }
  }
  return members;
}

bool running(pid_t pid) {
  const char state = stateOf(std::filesystem::path("/proc") / std::to_string(pid));
  return state != 0 && state != 'Z';
}

// Waits up to a second for SIGKILL to take effect on `pids` and the group
// they were started in; true once none of them runs.
bool allEnded(const std::vector<pid_t>& pids, pid_t group) {
  // The ids catch a process that has left the group. The group catches one whose id was never
  // written down, such as the foreground sleep of the hanging case.
  const auto check = [&] {
    return std::none_of(pids.begin(), pids.end(), running) && liveMembersOf(group).empty();
  };
  // 100 rounds of 10 ms make the second. The check after the loop covers what happened during the
  // last sleep.
  for (int i = 0; i < 100; ++i) {
    if (check()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return check();
}

// An account on a running server; returns its token.
std::string registerAccount(httplib::Client& client) {
  const auto answer =
      client.Post("/v1/auth/register",
                  Json{{"email", "a@example.org"}, {"password", "correct horse battery"}}.dump(),
                  "application/json");
  // An answer that never came tests false and must not be dereferenced. ADD_FAILURE is used
  // because the ASSERT macros return without a value, which a function returning a string cannot
  // do.
  if (!answer || answer->status != 200) {
    ADD_FAILURE() << "registration failed";
    return {};
  }
  return Json::parse(answer->body)["access_token"];
}

// The result is false when no HTTP answer arrived, so callers assert it before they read a status.
httplib::Result sendDraft(httplib::Client& client, const std::string& token,
                          const std::string& requestId, const std::string& text) {
  return client.Post(
      "/v1/ai/voice-drafts", httplib::Headers{{"Authorization", "Bearer " + token}},
      Json{{"request_id", requestId}, {"text", text}, {"time_zone", "Asia/Aden"}, {"consent", true}}
          .dump(),
      "application/json");
}

// Ignores SIGTERM, as do the processes it starts, so only SIGKILL ends
// them; writes its own id and its child's beside itself.
constexpr const char* kLingeringInterpreter = R"sh(#!/bin/sh
trap '' TERM
input=$(cat)
echo $$ > "$0.leader"
case "$input" in
*answers*)
  sleep 1000 &
  echo $! > "$0.child"
  printf '{"draft":{"title":"x"}}'
  ;;
*fails*)
  sleep 1000 >/dev/null &
  echo $! > "$0.child"
  exit 3
  ;;
*)
  sleep 1000 &
  echo $! > "$0.child"
  sleep 1000
  ;;
esac
)sh";

// Each case ends the script in a different way while a background sleep is still alive, then
// checks that both recorded processes and their whole group are gone.
TEST(VoiceProgram, NothingItStartedOutlivesTheRequest) {
  TempDir dir;
  const auto interpreter = dir.path() / "interpreter.sh";
  writeScript(interpreter, kLingeringInterpreter);
  constexpr auto kTimeLimit = std::chrono::milliseconds(2000);
  // Port 0 lets the system pick a free port, which server.port() then reports, so tests do not
  // collide over a fixed one.
  ServerProcess server({"--listen", "127.0.0.1:0", "--database",
                        (dir.path() / "db.sqlite").string(), "--voice-interpreter",
                        interpreter.string(), "--voice-time-limit-ms",
                        std::to_string(kTimeLimit.count())});
  httplib::Client client("127.0.0.1", server.port());
  // Must stay well above the time limit plus the grace, or the client would give up before the
  // server answers the hanging case.
  client.set_read_timeout(std::chrono::seconds(30));
  const std::string token = registerAccount(client);

  struct Case {
    const char* text;
    int status;
    bool timesOut;
  };
  const std::vector<Case> cases = {
      // Hangs past the time limit with a child of its own.
      {"hangs", 502, true},
      // Answers and ends, leaving a child that still holds its output.
      {"answers", 200, false},
      // Fails, leaving a child behind.
      {"fails", 502, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    // The ids checked below must come from this case. Without a new leader file, readFile returns
    // an empty string and std::stoi throws, so an old id is never checked by mistake.
    std::filesystem::remove(interpreter.string() + ".leader");
    const auto started = std::chrono::steady_clock::now();
    // The text is also the request id, which keeps the ids distinct, and it selects the script's
    // branch, since the script searches its input for that word.
    const auto answer = sendDraft(client, token, test.text, test.text);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, test.status) << answer->body;
    // For the hanging case the answer may come no sooner than 2000 + 500 = 2500 ms.
    if (test.timesOut) {
      // The time limit, then the grace that SIGTERM cannot shorten here.
      EXPECT_GE(took, kTimeLimit + std::chrono::milliseconds(500));
    } else {
      // In the answering case the child still holds the output pipe open. Waiting for the end of
      // that output would last until the sleep is killed, so a quick answer shows the server did
      // not wait for it.
      EXPECT_LT(took, kTimeLimit);
    }
    const pid_t leader = std::stoi(readFile(interpreter.string() + ".leader"));
    const pid_t child = std::stoi(readFile(interpreter.string() + ".child"));
    EXPECT_NE(leader, server.pid());
    // A process group carries the id of the process that leads it, so the script's own id doubles
    // as the group's.
    EXPECT_TRUE(allEnded({leader, child}, leader))
        << "still running: " << running(leader) << running(child);
  }
  // A clean exit also shows that the signals which ended the scripts did not take the server with
  // them.
  EXPECT_EQ(server.stop(), 0);
}

TEST(VoiceProgram, SeesOnlyPathLanguageItsOwnFolderAndTheNamedVariables) {
  TempDir dir;
  const auto interpreter = dir.path() / "interpreter.sh";
  // /proc/$$/environ holds the environment the script was started with, separated by NUL bytes, so
  // variables the shell sets later do not show up in it.
  writeScript(interpreter, R"sh(#!/bin/sh
cat >/dev/null
tr '\0' '\n' < /proc/$$/environ > "$0.environment"
stat -c %a "$TMPDIR" > "$0.mode"
printf '%s' "$TMPDIR" > "$0.folder"
echo scratch > "$TMPDIR/scratch"
printf '{"draft":{"title":"x"}}'
)sh");
  ::setenv("PGPASSWORD", "database secret", 1);
  ::setenv("KORVEL_TEST_PASSED", "passed value", 1);
  ::setenv("KORVEL_TEST_HIDDEN", "hidden value", 1);
  ::unsetenv("KORVEL_TEST_UNSET");
  // The server inherits the variables when it starts, so they are set before this line and removed
  // right after it, which keeps them out of later tests.
  ServerProcess server({"--listen", "127.0.0.1:0", "--database",
                        (dir.path() / "db.sqlite").string(), "--voice-interpreter",
                        interpreter.string(), "--voice-env", "KORVEL_TEST_PASSED", "--voice-env",
                        "KORVEL_TEST_UNSET"});
  for (const char* name : {"PGPASSWORD", "KORVEL_TEST_PASSED", "KORVEL_TEST_HIDDEN"}) {
    ::unsetenv(name);
  }
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(std::chrono::seconds(30));
  const std::string token = registerAccount(client);
  const auto answer = sendDraft(client, token, "r1", "نص");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;

  std::set<std::string> names;
  std::istringstream environment(readFile(interpreter.string() + ".environment"));
  for (std::string entry; std::getline(environment, entry);) {
    names.insert(entry.substr(0, entry.find('=')));
    if (entry.starts_with("KORVEL_TEST_PASSED=")) {
      EXPECT_EQ(entry, "KORVEL_TEST_PASSED=passed value");
    }
  }
  // The sets must match exactly, so an extra variable fails the test just as a missing one does.
  // KORVEL_TEST_UNSET was named but has no value, and must be absent rather than empty.
  EXPECT_EQ(names, (std::set<std::string>{"PATH", "LANG", "TMPDIR", "KORVEL_TEST_PASSED"}));
  EXPECT_EQ(readFile(interpreter.string() + ".mode"), "700\n");
  const std::string folder = readFile(interpreter.string() + ".folder");
  // An empty path does not exist either, so without this check the next one would pass even if
  // TMPDIR had never been set.
  EXPECT_FALSE(folder.empty());
  // The script left a file in the folder, so the folder has to be removed together with its
  // contents.
  EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
  EXPECT_EQ(server.stop(), 0);
}

TEST(VoiceProgram, TheBuiltinOptionReadsTypedTextAndRefusesRecordings) {
  TempDir dir;
  ServerProcess server({"--listen", "127.0.0.1:0", "--database",
                        (dir.path() / "db.sqlite").string(), "--builtin-text-interpreter"});
  httplib::Client client("127.0.0.1", server.port());
  const std::string token = registerAccount(client);
  const httplib::Headers headers{{"Authorization", "Bearer " + token}};

  const auto entitlement = client.Get("/v1/me/ai-entitlement", headers);
  ASSERT_TRUE(entitlement);
  EXPECT_EQ(Json::parse(entitlement->body)["voice_enabled"], true) << entitlement->body;

  const auto typed = sendDraft(client, token, "r1", "تسليم التقرير بعد ساعتين");
  ASSERT_TRUE(typed);
  ASSERT_EQ(typed->status, 200) << typed->body;
  const Json draft = Json::parse(typed->body)["draft"];
  // The words for "in two hours" at the end of the text turn into the due time and are cut from
  // the title.
  EXPECT_EQ(draft["title"], "تسليم التقرير");
  EXPECT_EQ(draft["intent"], "create_task");
  EXPECT_TRUE(draft["due_at"].is_string()) << typed->body;

  const auto spoken = client.Post(
      "/v1/ai/voice-drafts", headers,
      httplib::MultipartFormDataItems{
          {"request_id", "r2", "", ""},
          {"consent", "true", "", ""},
          {"audio_file", std::string(1000, 'a'), "rec.wav", "application/octet-stream"}});
  ASSERT_TRUE(spoken);
  // The same account and consent were enough for typed text, so it is the recording that gets
  // refused.
  EXPECT_EQ(spoken->status, 403) << spoken->body;
  EXPECT_EQ(server.stop(), 0);
}

TEST(VoiceProgram, OptionsWithBadValuesStopTheServerWithAMessage) {
  TempDir dir;
  // Covers reserved, empty and malformed names, limits that are zero, negative, not a plain number
  // or 1 ms over an hour, an option without its value, and two interpreters chosen at once.
  const std::vector<std::vector<std::string>> cases = {
      {"--voice-env", "TMPDIR"},
      {"--voice-env", ""},
      {"--voice-env", "1ST"},
      {"--voice-env", "A=B"},
      {"--voice-env", "NAME WITH SPACE"},
      {"--voice-time-limit-ms", "0"},
      {"--voice-time-limit-ms", "-5"},
      {"--voice-time-limit-ms", "1s"},
      {"--voice-time-limit-ms", "3600001"},
      {"--voice-env"},
      {"--builtin-text-interpreter", "--voice-interpreter", "/bin/true"},
  };
  for (const auto& options : cases) {
    std::string command = std::string(KORVEL_SERVER_BINARY) + " --listen 127.0.0.1:0 --database " +
                          (dir.path() / "db.sqlite").string();
    for (const std::string& option : options) {
      // The quotes keep an empty value or one with spaces as a single argument; unquoted, the
      // shell would drop the first and split the second.
      command += " '" + option + "'";
    }
    SCOPED_TRACE(command);
    // popen reads standard output only, so standard error is joined to it to catch the message
    // wherever it is printed.
    FILE* output = ::popen((command + " 2>&1").c_str(), "r");
    ASSERT_NE(output, nullptr);
    std::string text;
    char line[512];
    while (std::fgets(line, sizeof line, output) != nullptr) {
      text += line;
    }
    const int status = ::pclose(output);
    // pclose returns a wait status, not the exit code: exit code 2 arrives as 512 on Linux, hence
    // the macros.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_NE(text.find(options.front()), std::string::npos) << text;
    EXPECT_EQ(text.find("listening"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace korvel::server
