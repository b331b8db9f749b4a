#include "korvel/host/start_mode.h"

#include <gtest/gtest.h>

namespace korvel::host {
namespace {

using Kind = StartMode::Kind;

TEST(StartModeTest, TellsTheThreeStartsApart) {
  struct Case {
    std::vector<std::string> arguments;
    Kind kind;
    std::string reminderId;
    std::string generation;
  };
  const std::vector<Case> cases = {
      {{"korvel"}, Kind::Normal, "", ""},
      {{"korvel", "--self-test"}, Kind::Normal, "", ""},
      {{"korvel", "--korvel-startup"}, Kind::Startup, "", ""},
      // Start-on-login takes exactly one argument; more makes it a normal start.
      {{"korvel", "--korvel-startup", "x"}, Kind::Normal, "", ""},
      // Switches are case-sensitive.
      {{"korvel", "--Korvel-Startup"}, Kind::Normal, "", ""},
      {{"korvel", "--KORVEL-ALARM", "a", "b"}, Kind::Normal, "", ""},
      {{"korvel", "--korvel-alarm", "id-1", "gen-2"}, Kind::Alarm, "id-1", "gen-2"},
      // An alarm start with the wrong number of values still is one, with neither value.
      {{"korvel", "--korvel-alarm"}, Kind::Alarm, "", ""},
      {{"korvel", "--korvel-alarm", "id-1"}, Kind::Alarm, "", ""},
      {{"korvel", "--korvel-alarm", "id-1", "gen-2", "extra"}, Kind::Alarm, "", ""},
      // The alarm switch counts only as the first argument.
      {{"korvel", "x", "--korvel-alarm", "a", "b"}, Kind::Normal, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[1] : "(none)");
    const StartMode mode = parseStartMode(c.arguments);
    EXPECT_EQ(mode.kind, c.kind);
    EXPECT_EQ(mode.reminderId, c.reminderId);
    EXPECT_EQ(mode.generation, c.generation);
  }
}

}  // namespace
}  // namespace korvel::host
