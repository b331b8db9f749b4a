// korvel.exe started for real under Wine: the self-test reaches the home
// screen, and a second start hands over to the running main instance (shows
// and activates its window, or for a start on login leaves it hidden) and
// ends without a window of its own.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "program_support.h"

namespace korvel::host::program {
namespace {

using Clock = std::chrono::steady_clock;

class ProgramStartTest : public ::testing::Test {
 protected:
  void SetUp() override { resetUserState(); }
  void TearDown() override { resetUserState(); }

  // The main instance's window, once it recorded it for other processes.
  static HWND mainWindowOf(const Program& program) {
    HWND window = nullptr;
    waitUntil([&] { return (window = recordedMainWindow(program.pid())) != nullptr; }, 60s);
    return window;
  }

  // Runs a second start to its end; fails the test when it showed a window
  // of its own meanwhile. Its run time.
  static Clock::duration handOver(const std::vector<std::wstring>& arguments) {
    const auto started = Clock::now();
    Program second(arguments);
    std::vector<HWND> shown;
    EXPECT_TRUE(waitUntil(
        [&] {
          for (HWND window : windowsOf(second.pid(), true)) shown.push_back(window);
          return !second.running();
        },
        20s))
        << "the second start did not end";
    const auto took = Clock::now() - started;
    std::printf("the second start ended after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(second.wait(0ms), 0u) << second.output();
    EXPECT_TRUE(shown.empty()) << "the second start showed a window of its own";
    return took;
  }
};

using SelfTest = ProgramStartTest;
using HandOverTest = ProgramStartTest;

TEST_F(SelfTest, ReachesTheHomeScreenAndEnds) {
  Program korvel({L"--self-test"});
  const auto code = korvel.wait(90s);
  const std::string output = korvel.output();
  ASSERT_TRUE(code.has_value()) << "no end within 90 s:\n" << output;
  EXPECT_EQ(*code, 0u) << output;
  std::smatch ready;
  ASSERT_TRUE(std::regex_search(output, ready, std::regex("home ready ([0-9]+) ms"))) << output;
  std::printf("home ready %s ms after process start\n", ready[1].str().c_str());
}

TEST_F(HandOverTest, SecondStartShowsAndActivatesTheRunningWindowAndEnds) {
  Program first;
  HWND window = mainWindowOf(first);
  ASSERT_NE(window, nullptr) << "no main window recorded\n" << first.output();
  EXPECT_TRUE(waitUntil([&] { return IsWindowVisible(window) != FALSE; }, 10s));

  // Closed: only hidden while the notification-area icon can bring it back.
  PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(waitUntil([&] { return IsWindowVisible(window) == FALSE; }, 10s));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(first.running());
  OtherApplication other;
  ASSERT_TRUE(other.takeForeground());

  const auto took = handOver({});
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(waitUntil(
      [&] { return IsWindowVisible(window) != FALSE && GetForegroundWindow() == window; }, 10s))
      << "the running window was not shown and activated (visible " << IsWindowVisible(window)
      << ")";
  EXPECT_TRUE(first.running());
  EXPECT_EQ(recordedMainWindow(first.pid()), window);
}

TEST_F(HandOverTest, StartOnLoginStaysHiddenAndASecondOneEndsAtOnce) {
  Program first({L"--korvel-startup"});
  HWND window = mainWindowOf(first);
  ASSERT_NE(window, nullptr) << "no main window recorded\n" << first.output();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(IsWindowVisible(window)) << "a start on login showed its window";

  // A second start on login asks nothing of the running one: it ends well
  // within the time a start would spend looking for it (3 s). Process starts
  // under Wine take seconds on a busy machine, so the bound is relative to
  // the normal start below, which finds the running instance at once.
  const auto took = handOver({L"--korvel-startup"});
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_TRUE(first.running());

  // A normal start opens the hidden instance.
  OtherApplication other;
  ASSERT_TRUE(other.takeForeground());
  const auto normal = handOver({});
  EXPECT_LT(took, normal + 2s);
  EXPECT_TRUE(waitUntil(
      [&] { return IsWindowVisible(window) != FALSE && GetForegroundWindow() == window; }, 10s));
  EXPECT_TRUE(first.running());
}

}  // namespace
}  // namespace korvel::host::program
