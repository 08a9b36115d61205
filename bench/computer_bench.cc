// Computer use on the desktop the runner would drive: the Wayland
// compositor named by $WAYLAND_DISPLAY, else the X server named by $DISPLAY
// (bench/screenshot_bench.py starts a 2880×1800 Xvfb for it,
// bench/wayland_bench.py a headless sway): the screenshot action and its
// parts, and every other kind of action with its settle time left out,
// which is tovra's own time for it.
//
//   DISPLAY=:5 build/release/computer_bench

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "computer/computer.h"
#include "computer/computer_request.h"
#include "computer/computer_status.h"
#include "computer/computer_display.h"
#include "computer/screenshot.h"
#include "platform/desktop.h"

namespace tovra {
namespace {

DesktopPlatform& platform() {
  static std::unique_ptr<DesktopPlatform> p = make_desktop_platform();
  return *p;
}

// The runner's environment but for the sleeps, which are skipped.
ComputerEnv no_settle() {
  ComputerEnv env = runner_computer_env(platform());
  env.sleep = [](std::chrono::milliseconds) {};
  return env;
}

bool need_display(benchmark::State& state) {
  if ((std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr) &&
      platform().list_displays()) {
    return true;
  }
  state.SkipWithError("no desktop");
  return false;
}

void BM_ScreenshotAction(benchmark::State& state) {
  if (!need_display(state)) return;
  ComputerEnv env = no_settle();
  ComputerActionPayload payload{.action = "screenshot"};
  for (auto _ : state) {
    auto result = perform_action_blocking(env, payload);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ScreenshotAction)->Unit(benchmark::kMillisecond)->UseRealTime();

// The availability check that runs before every action.
void BM_Status(benchmark::State& state) {
  if (!need_display(state)) return;
  for (auto _ : state) {
    auto status = computer_use_status(platform());
    if (!status.supported) {
      state.SkipWithError(status.reason.value_or("not supported").c_str());
      return;
    }
  }
}
BENCHMARK(BM_Status)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Capture(benchmark::State& state) {
  if (!need_display(state)) return;
  auto displays = platform().list_displays();
  for (auto _ : state) {
    auto image = platform().capture_display(displays->front());
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resize, PNG and base64 of one capture, to the size the action uses.
void BM_Encode(benchmark::State& state) {
  if (!need_display(state)) return;
  auto displays = platform().list_displays();
  auto image = platform().capture_display(displays->front());
  auto target = select_target(*list_screens(platform()), std::nullopt, nullptr);
  const auto [factor, sw, sh] = target->screenshot();
  for (auto _ : state) {
    auto shot = encode_screenshot(*image, sw, sh);
    benchmark::DoNotOptimize(shot);
  }
  state.counters["width"] = sw;
  state.counters["height"] = sh;
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Action(benchmark::State& state, ComputerActionPayload payload) {
  if (!need_display(state)) return;
  ComputerEnv env = no_settle();
  for (auto _ : state) {
    auto result = perform_action_blocking(env, payload);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
}
using P = ComputerActionPayload;
// 200 characters, a few outside ASCII (bench/wayland_bench.py types the
// same with wtype).
constexpr const char* kParagraph =
    "The quick brown fox jumps over the lazy dog; Grüße aus Köln! 0123456789 "
    "Pack my box with five dozen liquor jugs. Ça va? Naïve café — déjà vu. "
    "How vexingly quick daft zebras jump, 42 times.";
BENCHMARK_CAPTURE(BM_Action, cursor_position, P{.action = "cursor_position"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Action, mouse_move, P{.action = "mouse_move", .coordinate = {{300, 200}}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Action, left_click, P{.action = "left_click", .coordinate = {{10, 700}}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Action, key, P{.action = "key", .key = "shift"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Action, type, P{.action = "type", .text = "hello"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// characters outside the keyboard layout: bound to spare keys and back
BENCHMARK_CAPTURE(BM_Action, type_unbound, P{.action = "type", .text = "é✓"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// a paragraph of mixed text, for typing speed
BENCHMARK_CAPTURE(BM_Action, type_paragraph, P{.action = "type", .text = std::string(kParagraph)})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Action, scroll, P{.action = "scroll", .scroll_y = 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Action, drag,
                  P{.action = "drag", .coordinate = {{10, 700}}, .coordinate2 = {{40, 720}}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace tovra

BENCHMARK_MAIN();
