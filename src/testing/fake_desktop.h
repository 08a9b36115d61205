#pragma once

// A desktop for tests: displays, pointer and accessibility tree are plain
// data the test sets up, and everything asked of it is written to one log
// of short lines ("move (10, 20) by (5, -3)", "down left 2", "key_down
// shift", "sleep 60") in the order it happened. Failures are injected by
// name: fail_ops["type"] = "boom" makes type_text fail with "boom".
// Single-threaded, like the tests that use it.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "computer/computer.h"
#include "platform/desktop.h"

namespace tovra::testing {

inline std::string key_name(Key k) {
  if (k.kind == Key::Kind::character) return std::string(1, k.character);
  static const char* const kNames[] = {
      "return", "tab",     "space",   "backspace", "forward_delete",
      "escape", "up",      "down",    "left",      "right",
      "home",   "end",     "page_up", "page_down", "caps_lock",
      "shift",  "control", "option",  "command",   "f1",
      "f2",     "f3",      "f4",      "f5",        "f6",
      "f7",     "f8",      "f9",      "f10",       "f11",
      "f12"};
  return kNames[static_cast<int>(k.named)];
}

inline const char* button_name(MouseButton b) {
  return b == MouseButton::left ? "left" : b == MouseButton::right ? "right" : "middle";
}

struct FakeElementData {
  std::map<Attribute, std::string> texts;
  std::map<Attribute, bool> flags;
  std::map<Attribute, std::shared_ptr<FakeElementData>> elements;
  std::optional<RawBounds> bounds;
  std::optional<int64_t> pid;
};

struct FakeDesktopState {
  std::vector<std::string> log;
  std::map<std::string, std::string> fail_ops;  // operation -> failure text
  GlobalPoint pointer{0, 0};
  // type_text types at most this many bytes a call, then asks for a pause
  // of type_resume.
  std::size_t type_limit = SIZE_MAX;
  std::chrono::milliseconds type_resume{0};
  // scroll_lines likewise, with lines.
  int32_t scroll_limit = INT32_MAX;
  std::chrono::milliseconds scroll_resume{0};
  std::optional<std::string> fail(const std::string& op) {
    auto it = fail_ops.find(op);
    if (it == fail_ops.end()) return std::nullopt;
    return it->second;
  }

  // Accessibility.
  bool root_available = true;
  std::shared_ptr<FakeElementData> root = std::make_shared<FakeElementData>();
  bool nothing_in_front = false;  // the system says nothing is in front
  int focus_missing_reads = 0;  // the first N reads of the focus find nothing
  int focus_reads = 0;
  std::deque<std::optional<WorkspaceApp>> workspace_answers;  // one per call, then the last
  int workspace_calls = 0;
  std::map<int64_t, std::string> process_names;
  int live_elements = 0;
};

class FakeElement final : public AccessibleElement {
 public:
  FakeElement(FakeDesktopState& s, std::shared_ptr<FakeElementData> d) : s_(s), d_(std::move(d)) {
    ++s_.live_elements;
  }
  ~FakeElement() override { --s_.live_elements; }
  std::optional<std::string> text(Attribute a) override {
    auto it = d_->texts.find(a);
    if (it == d_->texts.end()) return std::nullopt;
    return it->second;
  }
  std::optional<bool> flag(Attribute a) override {
    auto it = d_->flags.find(a);
    if (it == d_->flags.end()) return std::nullopt;
    return it->second;
  }
  std::unique_ptr<AccessibleElement> element(Attribute a) override {
    if (d_ == s_.root &&
        (a == Attribute::focused_application || a == Attribute::focused_ui_element)) {
      if (a == Attribute::focused_application) ++s_.focus_reads;
      if (s_.focus_reads <= s_.focus_missing_reads) return nullptr;
    }
    auto it = d_->elements.find(a);
    if (it == d_->elements.end() || !it->second) return nullptr;
    return std::make_unique<FakeElement>(s_, it->second);
  }
  std::optional<RawBounds> bounds() override { return d_->bounds; }
  std::optional<int64_t> pid() override { return d_->pid; }

 private:
  FakeDesktopState& s_;
  std::shared_ptr<FakeElementData> d_;
};

class FakeAccessibility final : public AccessibilityReader {
 public:
  explicit FakeAccessibility(FakeDesktopState& s) : s_(s) {}
  Result<std::unique_ptr<AccessibleElement>> system_root() override {
    if (!s_.root_available) return fail("failed to create macOS accessibility root");
    return std::make_unique<FakeElement>(s_, s_.root);
  }
  std::optional<WorkspaceApp> workspace_frontmost_app() override {
    ++s_.workspace_calls;
    if (s_.workspace_answers.empty()) return std::nullopt;
    auto a = s_.workspace_answers.front();
    if (s_.workspace_answers.size() > 1) s_.workspace_answers.pop_front();
    return a;
  }
  std::optional<std::string> process_name(int64_t pid) override {
    auto it = s_.process_names.find(pid);
    if (it == s_.process_names.end()) return std::nullopt;
    return it->second;
  }
  bool is_desktop_shell(const WorkspaceApp& app) override {
    std::string n = app.name.value_or("");
    for (char& c : n) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return n == "finder";
  }
  bool is_desktop_window(std::string_view subrole) override { return subrole == "desktop"; }
  bool nothing_in_front() override { return s_.nothing_in_front; }

 private:
  FakeDesktopState& s_;
};

class FakeInput final : public InputBackend {
 public:
  explicit FakeInput(FakeDesktopState& s) : s_(s) {}
  Result<GlobalPoint> pointer_position() override {
    if (auto f = s_.fail("pointer")) return tl::unexpected(*f);
    return s_.pointer;
  }
  Result<void> move_pointer(GlobalPoint target, int32_t dx, int32_t dy) override {
    s_.log.push_back(fmt::format("move ({}, {}) by ({}, {})", target.x, target.y, dx, dy));
    if (auto f = s_.fail("move")) return tl::unexpected(*f);
    s_.pointer = target;
    return {};
  }
  Result<void> button_down(MouseButton b, int count) override {
    return op("down", fmt::format("down {} {}", button_name(b), count));
  }
  Result<void> button_up(MouseButton b, int count) override {
    return op("up", fmt::format("up {} {}", button_name(b), count));
  }
  Result<void> key_down(Key k) override { return op("key_down", "key_down " + key_name(k)); }
  Result<void> key_up(Key k) override { return op("key_up", "key_up " + key_name(k)); }
  Result<Typed> type_text(std::string_view t) override {
    t = t.substr(0, s_.type_limit);
    if (auto done = op("type", fmt::format("type \"{}\"", t)); !done) return fail(done.error());
    return Typed{t.size(), s_.type_limit < SIZE_MAX ? s_.type_resume : std::chrono::milliseconds{}};
  }
  Result<Scrolled> scroll_lines(ScrollAxis axis, int32_t lines) override {
    const int32_t limit = s_.scroll_limit;
    lines = lines < 0 ? std::max(lines, -limit) : std::min(lines, limit);
    auto done =
        op("scroll", fmt::format("scroll {} {}",
                                 axis == ScrollAxis::vertical ? "vertical" : "horizontal", lines));
    if (!done) return fail(done.error());
    return Scrolled{lines, limit < INT32_MAX ? s_.scroll_resume : std::chrono::milliseconds{}};
  }

 private:
  Result<void> op(const std::string& name, std::string line) {
    s_.log.push_back(std::move(line));
    if (auto f = s_.fail(name)) return tl::unexpected(*f);
    return {};
  }
  FakeDesktopState& s_;
};

class FakeDesktop final : public DesktopPlatform {
 public:
  FakeDesktopState state;
  std::vector<DisplayInfo> displays{{1, 0, 0, 1440, 900, 2.0f, true}};
  std::string platform = "macos";
  std::optional<std::string> refusal;
  bool capture_allowed = true;
  bool trusted = true;
  std::optional<RgbaImage> image;                // captured image; default: the capture size, grey
  std::optional<std::string> throw_in_displays;  // list_displays throws this text
  std::function<void()> before_displays;         // called first in list_displays (e.g. blocks)
  int display_lists = 0;                         // calls of list_displays

  std::string_view platform_name() const override { return platform; }
  std::optional<std::string> session_refusal() override { return refusal; }
  bool screen_capture_allowed() override { return capture_allowed; }
  bool accessibility_trusted() override { return trusted; }
  Result<std::vector<DisplayInfo>> list_displays() override {
    ++display_lists;
    if (before_displays) before_displays();
    if (throw_in_displays) throw std::runtime_error(*throw_in_displays);
    if (auto f = state.fail("displays")) return tl::unexpected(*f);
    return displays;
  }
  Result<RgbaImage> capture_display(const DisplayInfo& d) override {
    state.log.push_back(fmt::format("capture {}", d.id));
    if (auto f = state.fail("capture")) return tl::unexpected(*f);
    if (image) return *image;
    double scale = std::max(1.0, static_cast<double>(d.scale));
    RgbaImage img;
    img.width = static_cast<uint32_t>(d.width * scale);
    img.height = static_cast<uint32_t>(d.height * scale);
    return img;  // pixels left empty: the fake encoder only reads the size
  }
  Result<std::unique_ptr<InputBackend>> create_input() override {
    if (auto f = state.fail("input")) return tl::unexpected(*f);
    return std::make_unique<FakeInput>(state);
  }
  std::unique_ptr<AccessibilityReader> accessibility() override {
    return std::make_unique<FakeAccessibility>(state);
  }

  // An environment whose sleeps are logged, not slept, and whose encoder
  // reports the size it was asked for as "png WxH".
  ComputerEnv env() {
    auto encode = [this](const RgbaImage& img, uint32_t w,
                         uint32_t h) -> Result<EncodedScreenshot> {
      state.log.push_back(fmt::format("encode {}x{} into {}x{}", img.width, img.height, w, h));
      if (auto f = state.fail("encode")) return tl::unexpected(*f);
      return EncodedScreenshot{fmt::format("png {}x{}", w, h), w, h};
    };
    return ComputerEnv{*this,
                       [this](std::chrono::milliseconds d) {
                         state.log.push_back(fmt::format("sleep {}", d.count()));
                       },
                       encode};
  }
};

}  // namespace tovra::testing
