#include "computer/computer.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "computer/computer_status.h"
#include "computer/desktop_context_text.h"
#include "testing/fake_desktop.h"

namespace tovra {
namespace {

using Log = std::vector<std::string>;

ComputerActionPayload action(std::string name) {
  ComputerActionPayload p;
  p.action = std::move(name);
  return p;
}

// One 1440 × 900 display at scale 2 (screenshot 1356 × 848), pointer at
// its centre, Finder in front.
struct Fixture {
  testing::FakeDesktop desk;
  Fixture() {
    desk.state.pointer = {720, 450};
    desk.state.workspace_answers = {WorkspaceApp{"Finder", "com.apple.finder", 77}};
    auto app = std::make_shared<testing::FakeElementData>();
    app->pid = 77;
    desk.state.root->elements[Attribute::focused_application] = app;
  }
  Result<ComputerActionResultPayload> run(const ComputerActionPayload& p) {
    return perform_action_blocking(desk.env(), p);
  }
};

TEST(ComputerAction, PerformsEachRowThenSettles) {
  struct Case {
    ComputerActionPayload payload;
    Log log;
  };
  auto with = [](std::string name, auto&& set) {
    ComputerActionPayload p = action(std::move(name));
    set(p);
    return p;
  };
  auto none = [](ComputerActionPayload&) {};
  Case cases[] = {
      {action("wait"), {"sleep 500"}},
      {with("wait", [](auto& p) { p.duration_ms = 60000; }), {"sleep 10000"}},
      {with("wait", [](auto& p) { p.duration_ms = 0; }), {"sleep 0"}},
      {with("mouse_move",
            [](auto& p) {
              p.coordinate = ScreenshotPoint{0, 0};
            }),
       {"move (0, 0) by (-720, -450)", "sleep 60"}},
      {with(" left_click ", none), {"down left 1", "up left 1", "sleep 180"}},
      {with("right_click",
            [](auto& p) {
              p.coordinate = ScreenshotPoint{1355, 847};
            }),
       {"move (1439, 899) by (719, 449)", "down right 1", "up right 1", "sleep 180"}},
      {with("middle_click", none), {"down middle 1", "up middle 1", "sleep 180"}},
      {with("double_click", none),
       {"down left 1", "up left 1", "down left 2", "up left 2", "sleep 180"}},
      {with("triple_click", none),
       {"down left 1", "up left 1", "down left 2", "up left 2", "down left 3", "up left 3",
        "sleep 180"}},
      {with("left_mouse_down", none), {"down left 1", "sleep 200"}},
      {with("left_mouse_up",
            [](auto& p) {
              p.coordinate = ScreenshotPoint{0, 0};
            }),
       {"move (0, 0) by (-720, -450)", "up left 1", "sleep 200"}},
      {with("scroll", [](auto& p) { p.scroll_y = 3; }), {"scroll vertical 3", "sleep 120"}},
      {with("scroll",
            [](auto& p) {
              p.coordinate = ScreenshotPoint{0, 0};
            }),
       {"sleep 120"}},
      {with("key", [](auto& p) { p.key = "ctrl+c"; }),
       {"key_down control", "key_down c", "key_up c", "key_up control", "sleep 90"}},
      {with("type", [](auto& p) { p.text = "héllo"; }), {"type \"héllo\"", "sleep 90"}},
      {with("type", [](auto& p) { p.text = ""; }), {"type \"\"", "sleep 90"}},
      {action("cursor_position"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.action);
    Fixture f;
    auto r = f.run(c.payload);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(f.desk.state.log, c.log);
    EXPECT_EQ(r->action, std::string(trim_space(c.payload.action)));
    EXPECT_FALSE(r->screenshot);
    EXPECT_EQ(r->screen.display_id, "primary:1");
    EXPECT_TRUE(r->cursor_position);
  }
}

TEST(ComputerAction, FailuresEndTheActionBeforeAnyInput) {
  struct Case {
    ComputerActionPayload payload;
    std::string error;
  };
  auto with = [](std::string name, auto&& set) {
    ComputerActionPayload p = action(std::move(name));
    set(p);
    return p;
  };
  Case cases[] = {
      {action("  "), "action is required"},
      {action("Left_Click"), "unsupported computer action: Left_Click"},
      {action(" zoom\t"), "unsupported computer action: zoom"},
      {action("mouse_move"), "coordinate is required for this action"},
      {with("left_click",
            [](auto& p) {
              p.coordinate = ScreenshotPoint{1356, 0};
            }),
       "coordinate [1356, 0] is outside the current screenshot bounds 1356x848"},
      {with("drag",
            [](auto& p) {
              p.coordinate = ScreenshotPoint{0, 0};
            }),
       "coordinate is required for this action"},
      {action("type"), "text is required for type"},
      {action("key"), "key is required for key action"},
      // every part of a chord is checked before the first key goes down
      {with("key", [](auto& p) { p.key = "ctrl+foo"; }), "unsupported key: foo"},
      // a bound on the wheel clicks one action posts
      {with("scroll", [](auto& p) { p.scroll_y = 2147483647; }),
       "scroll_y must be between -10000 and 10000 lines"},
      {with("scroll", [](auto& p) { p.scroll_x = -10001; }),
       "scroll_x must be between -10000 and 10000 lines"},
      {with("screenshot", [](auto& p) { p.display_id = "display:2"; }),
       "display `display:2` is not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.action);
    Fixture f;
    auto r = f.run(c.payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(f.desk.state.log, Log{});
  }
}

TEST(ComputerAction, DragMovesInTwentyFourStepsAndLetsGoOnFailure) {
  Fixture f;
  ComputerActionPayload p = action("drag");
  p.coordinate = ScreenshotPoint{0, 0};
  p.coordinate2 = ScreenshotPoint{1355, 847};
  auto r = f.run(p);
  ASSERT_TRUE(r) << r.error();
  const Log& log = f.desk.state.log;
  ASSERT_EQ(log.size(), 2u + 24 * 2 + 2);
  EXPECT_EQ(log[0], "move (0, 0) by (-720, -450)");
  EXPECT_EQ(log[1], "down left 1");
  EXPECT_EQ(log[2], "move (60, 37) by (60, 37)");
  EXPECT_EQ(log[3], "sleep 8");
  EXPECT_EQ(log[48], "move (1439, 899) by (60, 37)");
  EXPECT_EQ(log[50], "up left 1");
  EXPECT_EQ(log[51], "sleep 200");

  // A move that fails midway does not leave the button held down.
  Fixture g;
  g.desk.state.pointer = {0, 0};
  g.desk.state.fail_ops["move"] = "pointer grabbed";
  EXPECT_EQ(g.run(p).error(), "pointer grabbed");
  EXPECT_EQ(g.desk.state.log, (Log{"down left 1", "move (60, 37) by (60, 37)", "up left 1"}));
}

TEST(ComputerAction, LongTextIsTypedInParts) {
  Fixture f;
  ComputerActionPayload p = action("type");
  std::string text;
  for (int i = 0; i < 250; ++i) text += "ж";
  text += "abc";
  p.text = text;
  ASSERT_TRUE(f.run(p));
  const Log& log = f.desk.state.log;
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].size(), std::string("type \"\"").size() + 200 * 2);
  EXPECT_EQ(log[1], "type \"" + text.substr(400) + "\"");
  EXPECT_EQ(log[2], "sleep 90");

  // A backend that types a little at a time: the rest follows after the
  // pause it asks for, and nothing is typed twice or skipped.
  Fixture g;
  g.desk.state.type_limit = 4;
  g.desk.state.type_resume = std::chrono::milliseconds(7);
  p.text = "abcdefghij";
  ASSERT_TRUE(g.run(p));
  EXPECT_EQ(g.desk.state.log, (Log{"type \"abcd\"", "sleep 7", "type \"efgh\"", "sleep 7",
                                   "type \"ij\"", "sleep 90"}));
}

TEST(ComputerAction, BackendAndPointerFailures) {
  {
    Fixture f;
    f.desk.state.fail_ops["type"] = "type: refused";
    ComputerActionPayload p = action("type");
    p.text = "x";
    EXPECT_EQ(f.run(p).error(), "type: refused");
  }
  {
    Fixture f;  // the pointer cannot be read after the action
    f.desk.state.fail_ops["pointer"] = "pointer: gone";
    EXPECT_EQ(f.run(action("wait")).error(), "pointer: gone");
  }
  {
    Fixture f;
    f.desk.state.fail_ops["displays"] = "display list: refused";
    EXPECT_EQ(f.run(action("wait")).error(), "display list: refused");
  }
}

TEST(ComputerAction, WithoutInputOnlyScreenshotAndWaitRun) {
  for (std::string name : {"cursor_position", "mouse_move", "left_click", "drag", "scroll", "key",
                           "type", "left_mouse_up"}) {
    SCOPED_TRACE(name);
    Fixture f;
    f.desk.state.fail_ops["input"] = "no event source";
    // The missing backend is reported before the missing arguments.
    EXPECT_EQ(f.run(action(name)).error(), "failed to initialize desktop input backend");
    EXPECT_EQ(f.desk.state.log, Log{});
  }
  for (std::string name : {"screenshot", "wait"}) {
    SCOPED_TRACE(name);
    Fixture f;
    f.desk.state.fail_ops["input"] = "no event source";
    auto r = f.run(action(name));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->cursor_position);
  }
}

TEST(ComputerAction, ScreenshotResultOnTheChosenDisplay) {
  Fixture f;
  f.desk.displays.push_back({9, 1440, 0, 1000, 500, 1.0f, false});
  f.desk.state.pointer = {1500, 10};  // on display 9
  auto r = f.run(action("screenshot"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(f.desk.state.log, (Log{"capture 9", "encode 1000x500 into 1000x500"}));
  ASSERT_TRUE(r->screenshot);
  EXPECT_EQ(r->screenshot->base64, "png 1000x500");
  EXPECT_EQ(r->cursor_position, (ScreenshotPoint{60, 10}));

  // The same pointer is off the primary display: no cursor position.
  ComputerActionPayload p = action("wait");
  p.duration_ms = 1;
  p.display_id = "primary:1";
  r = f.run(p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->cursor_position);

  std::string text = json::write(record::encode(*r));
  EXPECT_EQ(
      text,
      R"({"action":"wait","desktop_context":{"capabilities":{"focused_element":"unsupported",)"
      R"("frontmost_app":"full","frontmost_window":"unsupported"},)"
      R"("frontmost_app":{"bundle_id":"com.apple.finder","name":"Finder","pid":77},)"
      R"("is_desktop_state":true},)"
      R"("screen":{"capture_height_px":1800,"capture_width_px":2880,"display_height_px":900,)"
      R"("display_id":"primary:1","display_origin_x_px":0,"display_origin_y_px":0,)"
      R"("display_scale_factor":2.0,"display_width_px":1440},"success":true})");
}

TEST(ComputerAction, SettleTimes) {
  EXPECT_EQ(settle_ms("drag"), 200);
  EXPECT_EQ(settle_ms("screenshot"), 0);
  EXPECT_EQ(settle_ms("cursor_position"), std::nullopt);
  EXPECT_EQ(settle_ms("nope"), std::nullopt);
}

TEST(ComputerStatus, FirstFailingCheckGivesTheReason) {
  struct Case {
    std::string name;
    std::function<void(testing::FakeDesktop&)> set;
    std::string json;
  } cases[] = {
      {"all granted", [](auto&) {},
       R"({"accessibility_permission":"granted","platform":"macos","reason":null,)"
       R"("screen_capture_permission":"granted","supported":true})"},
      {"no display", [](auto& d) { d.displays.clear(); },
       R"({"accessibility_permission":"granted","platform":"macos",)"
       R"("reason":"failed to enumerate desktop displays","screen_capture_permission":"granted","supported":false})"},
      {"display list fails, both denied",
       [](auto& d) {
         d.state.fail_ops["displays"] = "cannot open display";
         d.capture_allowed = d.trusted = false;
       },
       R"({"accessibility_permission":"denied","platform":"macos",)"
       R"("reason":"failed to enumerate desktop displays","screen_capture_permission":"denied","supported":false})"},
      {"no input", [](auto& d) { d.state.fail_ops["input"] = "no event source"; },
       R"({"accessibility_permission":"granted","platform":"macos",)"
       R"("reason":"failed to initialize desktop input backend: no event source",)"
       R"("screen_capture_permission":"granted","supported":false})"},
      {"accessibility denied", [](auto& d) { d.trusted = false; },
       R"({"accessibility_permission":"denied","platform":"macos",)"
       R"("reason":"accessibility permission is required","screen_capture_permission":"granted","supported":false})"},
      {"capture denied", [](auto& d) { d.capture_allowed = false; },
       R"({"accessibility_permission":"granted","platform":"macos",)"
       R"("reason":"screen capture permission is required","screen_capture_permission":"denied","supported":false})"},
      {"both denied", [](auto& d) { d.capture_allowed = d.trusted = false; },
       R"({"accessibility_permission":"denied","platform":"macos",)"
       R"("reason":"screen capture and accessibility permissions are required","screen_capture_permission":"denied","supported":false})"},
      {"wayland",
       [](auto& d) {
         d.platform = "linux";
         d.refusal = "Wayland session: only X11 desktops are supported";
         d.displays.clear();
       },
       R"({"accessibility_permission":"granted","platform":"linux",)"
       R"("reason":"Wayland session: only X11 desktops are supported","screen_capture_permission":"granted","supported":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeDesktop desk;
    c.set(desk);
    EXPECT_EQ(json::write(record::encode(computer_status_payload(desk))), c.json);
  }
}

TEST(ComputerStatus, RefusalText) {
  ComputerUseStatus s;
  s.reason = "accessibility permission is required";
  EXPECT_EQ(refusal(s), "accessibility permission is required");
  s.reason.reset();
  EXPECT_EQ(refusal(s), "computer use is not available on this host");
  s.supported = true;
  EXPECT_EQ(refusal(s), std::nullopt);
}

}  // namespace
}  // namespace tovra
