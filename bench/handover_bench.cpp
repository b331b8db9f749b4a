// Hand-over of a second start to the running main instance, as real
// processes on a private virtual display with a stand-in tray:
//   - SecondStartToExit: from starting `korvel` to its exit;
//   - SecondStartToActiveWindow: from starting it to the running instance's
//     window being shown and holding the focus (it was closed to the tray);
//   - BareWindowFirstFrame: the floor, from starting a bare Qt Quick window
//     to its first frame.
// Each is wall time from fork() as seen by this program, so the three compare
// directly; the ratios to the floor are printed at the end.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "support/desktop_session.h"

namespace {

namespace fs = std::filesystem;
using korvel::testing::Process;
using korvel::testing::VirtualDisplay;
using korvel::testing::waitUntil;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPoll = std::chrono::microseconds(500);

VirtualDisplay* desktop = nullptr;
fs::path home;
std::vector<std::string> environment;
std::map<std::string, std::vector<double>> samples;  // milliseconds, per benchmark

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void record(benchmark::State& state, const std::string& name, double ms) {
  state.SetIterationTime(ms / 1000.0);
  samples[name].push_back(ms);
}

// The running main instance, started once and closed to the tray before each
// measured second start.
class RunningInstance {
 public:
  RunningInstance() : process_({KORVEL_EXECUTABLE}, environment) {
    ok_ = waitUntil([&] { return desktop->viewable(process_.pid()); }, 30s);
    // The instance records itself once its window exists; give it that moment.
    std::this_thread::sleep_for(1s);
  }
  [[nodiscard]] bool ok() const { return ok_; }
  pid_t pid() const { return process_.pid(); }
  bool hide() {
    desktop->focusElsewhere();
    return desktop->closeWindow(pid()) &&
           waitUntil([&] { return !desktop->viewable(pid()); }, 10s, kPoll);
  }

 private:
  Process process_;
  bool ok_ = false;
};

void BM_SecondStartToExit(benchmark::State& state) {
  RunningInstance first;
  if (!first.ok()) return state.SkipWithError("the first instance did not show its window");
  for (auto _ : state) {
    const auto start = Clock::now();
    Process second({KORVEL_EXECUTABLE}, environment);
    if (second.wait(10s, kPoll) != 0) return state.SkipWithError("second start failed");
    record(state, "SecondStartToExit", millisecondsSince(start));
  }
}
BENCHMARK(BM_SecondStartToExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_SecondStartToActiveWindow(benchmark::State& state) {
  RunningInstance first;
  if (!first.ok()) return state.SkipWithError("the first instance did not show its window");
  for (auto _ : state) {
    state.PauseTiming();
    if (!first.hide()) return state.SkipWithError("closing to the tray failed");
    state.ResumeTiming();
    const auto start = Clock::now();
    Process second({KORVEL_EXECUTABLE}, environment);
    if (!waitUntil([&] { return desktop->viewable(first.pid()) && desktop->focused(first.pid()); },
                   10s, kPoll)) {
      return state.SkipWithError("the running window was not activated");
    }
    record(state, "SecondStartToActiveWindow", millisecondsSince(start));
    (void)second.wait(10s);
  }
}
BENCHMARK(BM_SecondStartToActiveWindow)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

void BM_BareWindowFirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    Process bare({KORVEL_BARE_WINDOW}, environment, true);
    const auto line = bare.readLine(30s);
    if (!line) return state.SkipWithError("the bare window drew no frame");
    record(state, "BareWindowFirstFrame", millisecondsSince(start));
    (void)bare.wait(10s);
  }
}
BENCHMARK(BM_BareWindowFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  VirtualDisplay display;
  if (!display.error().empty()) {
    std::fprintf(stderr, "handover_bench: %s\n", display.error().c_str());
    return 1;
  }
  display.provideTray();
  desktop = &display;
  std::string pattern = (fs::temp_directory_path() / "korvel-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  home = pattern;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  for (const auto& [name, folder] :
       {std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_STATE_HOME", "state"},
        std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_RUNTIME_DIR", "run"},
        std::pair{"HOME", "home"}}) {
    environment.push_back(std::string(name) + "=" + (home / folder).string());
  }
  environment.push_back("DISPLAY=" + display.name());
  environment.push_back("QT_QPA_PLATFORM=xcb");
  environment.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");

  // Warm the file cache for both programs before anything is measured.
  {
    Process bare({KORVEL_BARE_WINDOW}, environment, true);
    (void)bare.readLine(30s);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double floor = median(samples["BareWindowFirstFrame"]);
  for (const char* name : {"SecondStartToExit", "SecondStartToActiveWindow"}) {
    const double value = median(samples[name]);
    if (floor > 0 && value > 0) {
      std::printf("%s: median %.1f ms = %.2fx the bare window's first frame (%.1f ms)\n", name,
                  value, value / floor, floor);
    }
  }
  fs::remove_all(home);
  return 0;
}
