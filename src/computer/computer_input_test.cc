#include "computer/computer_input.h"

#include <gtest/gtest.h>

#include "testing/fake_desktop.h"

namespace tovra {
namespace {

using Log = std::vector<std::string>;

TEST(ParseKey, NamesCharactersAndRefusals) {
  struct Case {
    std::string name;
    std::string expected;  // fake key name, or the error
  } cases[] = {
      {"a", "a"},
      {"A", "a"},
      {" Z ", "z"},
      {"1", "1"},
      {";", ";"},
      {"Enter", "return"},
      {"RETURN", "return"},
      {"esc", "escape"},
      {"backspace", "backspace"},
      {"delete", "forward_delete"},
      {"UpArrow", "up"},
      {"pagedown", "page_down"},
      {"ctrl", "control"},
      {"Option", "option"},
      {"alt", "option"},
      {"super", "command"},
      {"meta", "command"},
      {"f1", "f1"},
      {"F12", "f12"},
      {"f13", "unsupported key: f13"},
      {"é", "unsupported key: é"},  // one character, two bytes
      {"page up", "unsupported key: page up"},
      {" foo ", "unsupported key: foo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = parse_key(c.name);
    EXPECT_EQ(k ? testing::key_name(*k) : k.error(), c.expected);
  }
}

TEST(KeyChord, PressesInOrderAndReleasesInReverse) {
  struct Case {
    std::optional<std::string> keys;
    Log log;
    std::string error;
  } cases[] = {
      {"cmd+shift+t",
       {"key_down command", "key_down shift", "key_down t", "key_up t", "key_up shift",
        "key_up command"},
       ""},
      {" ctrl + a ", {"key_down control", "key_down a", "key_up a", "key_up control"}, ""},
      {"ctrl+", {"key_down control", "key_up control"}, ""},  // a trailing plus taps ctrl alone
      {"Return", {"key_down return", "key_up return"}, ""},
      {"+", {}, "key is required for key action"},
      {"  ", {}, "key is required for key action"},
      {std::nullopt, {}, "key is required for key action"},
      // every part is checked before any key goes down
      {"ctrl+foo", {}, "unsupported key: foo"},
      {"foo+a", {}, "unsupported key: foo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.value_or("(none)"));
    testing::FakeDesktopState s;
    testing::FakeInput backend(s);
    {
      TrackedInput input(backend);
      auto r = press_key_sequence(input, c.keys);
      EXPECT_EQ(r ? "" : r.error(), c.error);
    }
    EXPECT_EQ(s.log, c.log);
  }
}

TEST(KeyChord, HeldKeysAreReleasedWhenALaterKeyFails) {
  testing::FakeDesktopState s;
  testing::FakeInput backend(s);
  s.fail_ops["key_up"] = "stuck";  // the last key's release fails
  {
    TrackedInput input(backend);
    EXPECT_EQ(press_key_sequence(input, "shift+alt+x").error(), "stuck");
    s.fail_ops.clear();
  }
  EXPECT_EQ(s.log, (Log{"key_down shift", "key_down option", "key_down x", "key_up x", "key_up x",
                        "key_up option", "key_up shift"}));
}

TEST(PointerMoves, OneRelativeMoveOrNone) {
  testing::FakeDesktopState s;
  testing::FakeInput input(s);
  s.pointer = {10, 10};
  ASSERT_TRUE(move_mouse_to_global(input, {4, 30}));
  ASSERT_TRUE(move_mouse_to_global(input, {4, 30}));  // already there
  EXPECT_EQ(s.log, (Log{"move (4, 30) by (-6, 20)"}));
  s.fail_ops["pointer"] = "no pointer";
  EXPECT_EQ(move_mouse_to_global(input, {0, 0}).error(), "no pointer");
}

TEST(Clicks, RisingClickCountsAtTheMappedPoint) {
  testing::FakeDesktopState s;
  testing::FakeInput input(s);
  DisplayTarget t = DisplayTarget::from({1, 0, 0, 100, 100, 1.0f, true});
  ASSERT_TRUE(click_button(input, ScreenshotPoint{99, 0}, t, MouseButton::left, 3));
  ASSERT_TRUE(click_button(input, std::nullopt, t, MouseButton::right, 1));
  EXPECT_EQ(s.log, (Log{"move (99, 0) by (99, 0)", "down left 1", "up left 1", "down left 2",
                        "up left 2", "down left 3", "up left 3", "down right 1", "up right 1"}));
  s.log.clear();
  EXPECT_EQ(click_button(input, ScreenshotPoint{100, 0}, t, MouseButton::left, 1).error(),
            "coordinate [100, 0] is outside the current screenshot bounds 100x100");
  EXPECT_TRUE(s.log.empty());
}

TEST(Drag, TwentyFourEvenStepsToTheEnd) {
  DisplayTarget t = DisplayTarget::from({1, 0, 0, 100, 100, 1.0f, true});
  ComputerActionPayload p;
  p.coordinate = ScreenshotPoint{0, 0};
  p.coordinate2 = ScreenshotPoint{48, 5};
  auto path = plan_drag(p, t, 24);
  ASSERT_TRUE(path) << path.error();
  ASSERT_EQ(path->size(), 25u);
  EXPECT_EQ((*path)[0], (GlobalPoint{0, 0}));
  EXPECT_EQ((*path)[1], (GlobalPoint{2, 0}));   // y: round(5/24) = 0
  EXPECT_EQ((*path)[3], (GlobalPoint{6, 1}));   // k = 3: y = round(0.625) = 1
  EXPECT_EQ((*path)[24], (GlobalPoint{48, 5}));  // step 24 is the end point

  // Either point outside the screenshot fails the plan.
  p.coordinate2 = ScreenshotPoint{0, 100};
  EXPECT_EQ(plan_drag(p, t, 24).error(),
            "coordinate [0, 100] is outside the current screenshot bounds 100x100");
  p.coordinate2.reset();
  EXPECT_EQ(plan_drag(p, t, 24).error(), "coordinate is required for this action");
}

TEST(Scroll, HorizontalThenVerticalSkippingZeros) {
  struct Case {
    std::optional<int32_t> x, y;
    Log log;
  } cases[] = {
      {std::nullopt, 3, {"scroll vertical 3"}},
      {-2, -4, {"scroll horizontal -2", "scroll vertical -4"}},
      {0, std::nullopt, {}},
      {std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    testing::FakeDesktopState s;
    testing::FakeInput input(s);
    ScrollLeft left{c.x.value_or(0), c.y.value_or(0)};
    auto pause = scroll_some(input, left);
    ASSERT_TRUE(pause);
    EXPECT_TRUE(left.done());
    EXPECT_EQ(s.log, c.log);
  }
}

// A backend that takes a few lines at a time is given the rest after the
// pause it asks for, in order, axis by axis.
TEST(Scroll, TheRestAfterTheBackendsPause) {
  testing::FakeDesktopState s;
  s.scroll_limit = 4;
  s.scroll_resume = std::chrono::milliseconds(7);
  testing::FakeInput input(s);
  ScrollLeft left{-6, 5};
  std::vector<std::chrono::milliseconds> pauses;
  while (!left.done()) {
    auto pause = scroll_some(input, left);
    ASSERT_TRUE(pause);
    pauses.push_back(*pause);
  }
  EXPECT_EQ(s.log, (Log{"scroll horizontal -4", "scroll horizontal -2", "scroll vertical 4",
                        "scroll vertical 1"}));
  using std::chrono::milliseconds;
  EXPECT_EQ(pauses, (std::vector{milliseconds(7), milliseconds(7), milliseconds(0)}));
}

}  // namespace
}  // namespace tovra
