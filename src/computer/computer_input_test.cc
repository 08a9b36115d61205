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
      // ctrl went down before foo failed; letting go of held keys releases it
      {"ctrl+foo", {"key_down control", "key_up control"}, "unsupported key: foo"},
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

TEST(Drag, TwentyFourStepsEightMillisecondsApart) {
  testing::FakeDesktopState s;
  testing::FakeInput input(s);
  DisplayTarget t = DisplayTarget::from({1, 0, 0, 100, 100, 1.0f, true});
  ComputerActionPayload p;
  p.coordinate = ScreenshotPoint{0, 0};
  p.coordinate2 = ScreenshotPoint{48, 5};
  auto sleep = [&](std::chrono::milliseconds d) {
    s.log.push_back("sleep " + std::to_string(d.count()));
  };
  s.pointer = {50, 50};
  ASSERT_TRUE(drag_mouse(input, p, t, sleep));
  ASSERT_EQ(s.log.size(), 2u + 24 * 2 + 1);
  EXPECT_EQ(s.log[0], "move (0, 0) by (-50, -50)");
  EXPECT_EQ(s.log[1], "down left 1");
  EXPECT_EQ(s.log[2], "move (2, 0) by (2, 0)");  // y: round(5/24) = 0
  EXPECT_EQ(s.log[3], "sleep 8");
  EXPECT_EQ(s.log[6], "move (6, 1) by (2, 1)");    // k = 3: y = round(0.625) = 1
  EXPECT_EQ(s.log[48], "move (48, 5) by (2, 0)");  // step 24 is the end point
  EXPECT_EQ(s.log[50], "up left 1");

  // An end point outside the screenshot fails before the button goes down.
  s.log.clear();
  p.coordinate2 = ScreenshotPoint{0, 100};
  EXPECT_EQ(drag_mouse(input, p, t, sleep).error(),
            "coordinate [0, 100] is outside the current screenshot bounds 100x100");
  p.coordinate2.reset();
  EXPECT_EQ(drag_mouse(input, p, t, sleep).error(), "coordinate is required for this action");
  EXPECT_TRUE(s.log.empty());

  // A move that fails midway does not leave the button held down.
  p.coordinate2 = ScreenshotPoint{48, 5};
  s.pointer = {0, 0};
  s.fail_ops["move"] = "pointer grabbed";
  EXPECT_EQ(drag_mouse(input, p, t, sleep).error(), "pointer grabbed");
  EXPECT_EQ(s.log, (Log{"down left 1", "move (2, 0) by (2, 0)", "up left 1"}));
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
    ASSERT_TRUE(scroll(input, c.x, c.y));
    EXPECT_EQ(s.log, c.log);
  }
}

}  // namespace
}  // namespace tovra
