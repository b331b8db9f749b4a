// korvel-hostctl end to end: a separate process answering with the real
// dispatcher and Linux backends, over a store isolated in a temporary folder.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "json_values.h"
#include "korvel/host/capabilities.h"
#include "korvel/host/native_store.h"
#include "korvel/host/platform/native_backends.h"

namespace korvel::host::tools {
namespace {

namespace fs = std::filesystem;
using channel::List;
using channel::Map;
using channel::Value;
using nlohmann::json;

// The status stays -1 when no pipe could be opened, and hostctl() also sets it when the shell does
// not exit normally. Real exit codes run from 0 to 255, so -1 cannot be taken for one.
struct ToolRun {
  int status = -1;
  std::string output;
};

// Runs korvel-hostctl with `arguments`, each quoted for the shell.
ToolRun hostctl(const std::vector<std::string>& arguments) {
  // Bounded: a tool that hangs fails its test in seconds.
  std::string command = std::string("timeout -k 5 30 ") + KORVEL_HOSTCTL;
  for (const auto& argument : arguments) {
    command += " '";
    // Inside single quotes the shell expands nothing, so {"$int32": 4} arrives unchanged. A quote
    // in the argument closes the string, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    for (char c : argument) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "'";
  }
  // Only standard output is captured; a diagnostic mixed into it would break the JSON that reply()
  // parses.
  command += " 2>/dev/null";
  ToolRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  // Read to the end before closing, so that the tool can finish writing. The length goes with the
  // bytes, so a zero byte does not cut the output short.
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
    run.output.append(buffer, got);
  }
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Expects exit status 0 even when the answer is an error reply, since a call the host refused is
// still a call the tool carried out. Parsing runs without exceptions: broken output becomes a
// discarded value and fails the caller's comparison instead of throwing.
json reply(const std::vector<std::string>& arguments) {
  const ToolRun run = hostctl(arguments);
  EXPECT_EQ(run.status, 0) << run.output;
  return json::parse(run.output, nullptr, false);
}

class HostctlTest : public ::testing::Test {
 protected:
  // The two variables are inherited by the processes that popen starts, which is how the tool and
  // store() come to use the same folders.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvel-hostctl-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the folder's name may be copied to root only
    // after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    ASSERT_EQ(::mkdir((root / "run").c_str(), 0700), 0);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root); }

  // The same store as hostctl's, seen from this process.
  NativeStore store() {
    // The backends find their folders through the environment, so this is called only after SetUp
    // has set it.
    auto backends = platform::makeNativeBackends();
    return NativeStore(std::move(backends.storage), std::move(backends.sealer));
  }

  fs::path root;
};

TEST_F(HostctlTest, AnswersCallsFromTheMachinesStore) {
  const json capabilities = reply({"call", "getCapabilities"});
  ASSERT_TRUE(capabilities.contains("success")) << capabilities;
  // Entry by entry what this machine's backends report in this process: the
  // two alarm flags, the zone and the rest each checked on their own.
  NoShell shell;
  auto backends = platform::makeNativeBackends();
  const Value expected(host::capabilities(*backends.system, shell, *backends.scheduler));
  // The expected value goes through text as the tool's reply did, so that parsed JSON is compared
  // with parsed JSON.
  EXPECT_EQ(capabilities["success"], json::parse(valueToJson(expected).dump()));
  EXPECT_EQ(capabilities["success"].size(), 11u);

  // A pending action written by another process is delivered once.
  NativeStore native = store();
  // The epoch is a 64-bit 4 here and a 32-bit 4 in the pending action below. The two must still
  // match, and the reply keeps the action's own width as {"$int32": 4}.
  const Map state{{"profileId", "guest"}, {"activationEpoch", std::int64_t{4}}};
  native.writeRecord("State", state);
  native.writeRecord(
      "Pending",
      Map{{"action", "add_task"}, {"profileId", "guest"}, {"activationEpoch", std::int32_t{4}}});
  EXPECT_EQ(reply({"call", "getPendingAction", "{}"}),
            json::parse(R"({"success": {"action": "add_task", "activationEpoch": {"$int32": 4},
                                        "profileId": "guest"}})"));
  // The first call has taken the action, so the second finds none. It also leaves the arguments
  // out, where the first passed an empty map.
  EXPECT_EQ(reply({"call", "getPendingAction"}), json::parse(R"({"success": {}})"));
  EXPECT_EQ(native.readRecord("Pending"), Map{});
}

TEST_F(HostctlTest, PrintsErrorsAndAbsentMethods) {
  // A receipt identifier has to be text; the 32-bit number 5 is refused by the host, not by the
  // tool's own parsing.
  EXPECT_EQ(reply({"call", "acknowledgeReminderReceipts", R"({"ids": [{"$int32": 5}]})"}),
            json::parse(R"({"error": {"code": "platform_error",
                                      "message": "Invalid receipt identifier", "details": null}})"));
  EXPECT_EQ(reply({"call", "getReminderSnapshot", "[]"})["error"]["message"],
            "Expected platform arguments");
  EXPECT_EQ(reply({"call", "startSpeechRecognition"})["error"]["code"], "unsupported");
  EXPECT_EQ(reply({"call", "noSuchMethod"}), json::parse(R"({"notImplemented": true})"));

  for (const auto& bad :
       std::vector<std::vector<std::string>>{{"call"},
                                             {"call", "x", "{not json"},
                                             {"call", "x", R"({"$int32": 3000000000})"},
                                             {"raw", "0g"},
                                             {"frobnicate", "x"}}) {
    // Bad usage exits with 2, apart from the 0 of an answered call. The rows are a missing method
    // name, broken JSON, a number above the 32-bit maximum of 2147483647, a digit that is not
    // hexadecimal and an unknown command.
    EXPECT_EQ(hostctl(bad).status, 2) << bad.front();
  }
}

TEST_F(HostctlTest, RawCallsAreEncodedMessagesInAndOut) {
  const auto call = channel::method_codec::encodeCall({"getNotificationInbox", nullptr});
  const ToolRun run = hostctl({"raw", toHex(call)});
  EXPECT_EQ(run.output, toHex(channel::method_codec::encodeSuccess(List{})) + "\n");

  // A message that is no method call gets the channel's own error.
  std::string hex = hostctl({"raw", "0300"}).output;
  ASSERT_FALSE(hex.empty());
  // The tool ends its line with a newline, which is no hex digit and has to go before fromHex.
  hex.pop_back();
  const auto answer = channel::method_codec::decodeResult(fromHex(hex));
  const auto* error = std::get_if<channel::MethodError>(&answer);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, "invalid_call");
}

TEST(HostctlJsonTest, IntegersAre64BitUnlessMarkedAs32Bit) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it survives only if it stays an
  // integer throughout. The "$int32" marker counts only as the sole key: next to "x" it is an
  // ordinary field with a 64-bit 1.
  const json input = json::parse(R"({"big": 9007199254740993, "small": {"$int32": -5},
                                     "list": [true, null, 1.5, "نص"], "map": {"$int32": 1, "x": 2}})");
  const Value value = valueFromJson(input);
  const Map expected{{"big", std::int64_t{9007199254740993}},
                     {"small", std::int32_t{-5}},
                     {"list", List{true, nullptr, 1.5, "نص"}},
                     {"map", Map{{"$int32", std::int64_t{1}}, {"x", std::int64_t{2}}}}};
  EXPECT_EQ(value, Value(expected));
  EXPECT_EQ(json::parse(valueToJson(value).dump()), input);
  // 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer; it is refused rather than
  // wrapped to -1.
  EXPECT_THROW((void)valueFromJson(json::parse("18446744073709551615")), std::invalid_argument);
  // 2147483648 is one more than a 32-bit integer can hold.
  EXPECT_THROW((void)valueFromJson(json::parse(R"({"$int32": 2147483648})")),
               std::invalid_argument);
  EXPECT_EQ(valueToJson(channel::Bytes{0x0a, 0xff}).dump(), R"({"$bytes":"0aff"})");
}

}  // namespace
}  // namespace korvel::host::tools
