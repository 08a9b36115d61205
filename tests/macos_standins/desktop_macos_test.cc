// The macOS desktop code, compiled from src/platform/macos/ and run against
// the stand-ins of standins.cc, through the same neutral code the runner
// uses.

#include "platform/macos/desktop_macos.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/record.h"
#include "computer/computer.h"
#include "computer/computer_status.h"
#include "standins.h"

namespace tovra {
namespace {

using standins::world;
using Lines = std::vector<std::string>;

class MacDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    standins::reset_world();
    // Main display 5: 1440 × 900 points at scale 2; display 2 to its right.
    world().displays = {{2, {{1440, -100}, {1920, 1080}}, 0, 0},
                        {5, {{0, 0}, {1440, 900}}, 1440, 2880}};
    world().main_display = 5;
    world().mouse = {100.7, 100.2};
    desktop = macos::make_macos_desktop();
  }
  void TearDown() override {
    desktop.reset();
    EXPECT_EQ(world().live_objects, 0) << "an object was not released";
    EXPECT_EQ(world().open_pools, 0);
  }

  Result<ComputerActionResultPayload> act(ComputerActionPayload p) {
    ComputerEnv env{
        *desktop, [this](std::chrono::milliseconds d) { sleeps.push_back(d.count()); },
        [this](const RgbaImage& img, uint32_t w, uint32_t h) -> Result<EncodedScreenshot> {
          captured = img;
          return EncodedScreenshot{"png", w, h};
        }};
    return perform_action_blocking(env, p);
  }
  Result<ComputerActionResultPayload> act(std::string name) {
    ComputerActionPayload p;
    p.action = std::move(name);
    return act(p);
  }

  std::unique_ptr<DesktopPlatform> desktop;
  std::vector<long> sleeps;
  RgbaImage captured;
};

TEST_F(MacDesktop, ListsDisplaysWithScaleAndMainFlag) {
  auto displays = desktop->list_displays();
  ASSERT_TRUE(displays) << displays.error();
  ASSERT_EQ(displays->size(), 2u);
  const DisplayInfo& side = (*displays)[0];
  EXPECT_EQ(side.id, 2u);
  EXPECT_EQ(side.origin_x, 1440);
  EXPECT_EQ(side.origin_y, -100);
  EXPECT_EQ(side.width, 1920u);
  EXPECT_FLOAT_EQ(side.scale, 1.0f);  // no display mode: 1.0
  EXPECT_FALSE(side.primary);
  EXPECT_FLOAT_EQ((*displays)[1].scale, 2.0f);
  EXPECT_TRUE((*displays)[1].primary);

  world().list_error = 1001;
  EXPECT_EQ(desktop->list_displays().error(), "list active displays: CoreGraphics error 1001");
}

TEST_F(MacDesktop, ScreenshotCapturesRgbaOfTheTarget) {
  world().image_width = 2880;
  world().image_height = 1800;
  world().image_rgb[0] = 10, world().image_rgb[1] = 20, world().image_rgb[2] = 30;
  auto r = act("screenshot");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->screen.display_id, "primary:5");
  ASSERT_EQ(captured.width, 2880u);
  ASSERT_EQ(captured.pixels.size(), 2880u * 1800 * 4);
  EXPECT_EQ(std::vector<uint8_t>(captured.pixels.end() - 4, captured.pixels.end()),
            (std::vector<uint8_t>{10, 20, 30, 255}));
  EXPECT_EQ(r->screenshot->scaled_width_px, 1356u);
  EXPECT_EQ(r->cursor_position, (std::array<uint32_t, 2>{94, 94}));  // (100, 100) of 1440 × 900

  world().image_width = 0;
  EXPECT_EQ(act("screenshot").error(),
            "capture display 5: no image (is screen recording allowed?)");
}

TEST_F(MacDesktop, PostsMouseEvents) {
  auto at = [](std::string name, uint32_t x, uint32_t y) {
    ComputerActionPayload p;
    p.action = std::move(name);
    p.coordinate = {x, y};
    return p;
  };
  ASSERT_TRUE(act(at("double_click", 1355, 847)));
  EXPECT_EQ(world().posted, (Lines{"moved (1439, 899)", "left_down (1439, 899) clicks 1",
                                   "left_up (1439, 899) clicks 1", "left_down (1439, 899) clicks 2",
                                   "left_up (1439, 899) clicks 2"}));

  world().posted.clear();
  ASSERT_TRUE(act(at("right_click", 0, 0)));
  EXPECT_EQ(world().posted,
            (Lines{"moved (0, 0)", "right_down (0, 0) clicks 1", "right_up (0, 0) clicks 1"}));

  // Moves while the left button is down are drags. The pointer is at the
  // start already: no first move.
  world().posted.clear();
  ComputerActionPayload drag = at("drag", 0, 0);
  drag.coordinate2 = std::array<uint32_t, 2>{1355, 0};
  ASSERT_TRUE(act(drag));
  ASSERT_EQ(world().posted.size(), 26u);
  EXPECT_EQ(world().posted[0], "left_down (0, 0) clicks 1");
  EXPECT_EQ(world().posted[1], "left_dragged (60, 0)");
  EXPECT_EQ(world().posted[24], "left_dragged (1439, 0)");
  EXPECT_EQ(world().posted[25], "left_up (1439, 0) clicks 1");

  world().posted.clear();
  ComputerActionPayload scroll;
  scroll.action = "scroll";
  scroll.scroll_x = -2;
  scroll.scroll_y = 3;
  ASSERT_TRUE(act(scroll));
  EXPECT_EQ(world().posted, (Lines{"scroll unit 1 wheel1 0 wheel2 2", "scroll unit 1 wheel1 -3"}));
}

TEST_F(MacDesktop, PostsKeysWithModifierFlagsAndText) {
  ComputerActionPayload p;
  p.action = "key";
  p.key = "cmd+shift+T";
  ASSERT_TRUE(act(p));
  EXPECT_EQ(world().posted, (Lines{"key_down 0x37 flags 0x100000", "key_down 0x38 flags 0x120000",
                                   "key_down 0x11 flags 0x120000", "key_up 0x11 flags 0x120000",
                                   "key_up 0x38 flags 0x100000", "key_up 0x37 flags 0x0"}));

  world().posted.clear();
  p.key = "ctrl+nope";  // nothing goes down unless every part is a key
  EXPECT_EQ(act(p).error(), "unsupported key: nope");
  EXPECT_EQ(world().posted, Lines{});

  world().posted.clear();
  p.action = "type";
  // 19 units, then a surrogate pair that must not be split, then the rest.
  p.text = std::string(19, 'a') + "\xF0\x9F\x98\x80" + "é";
  ASSERT_TRUE(act(p));
  std::string first = "\"" + std::string(19, 'a') + "\"";
  EXPECT_EQ(world().posted, (Lines{"key_down 0x00 text " + first + " flags 0x0",
                                   "key_up 0x00 text " + first + " flags 0x0",
                                   "key_down 0x00 text \"\xF0\x9F\x98\x80\xC3\xA9\" flags 0x0",
                                   "key_up 0x00 text \"\xF0\x9F\x98\x80\xC3\xA9\" flags 0x0"}));
}

TEST_F(MacDesktop, KeyCodesOfTheAnsiLayout) {
  EXPECT_EQ(macos::key_code(Key::of('a')), 0x00);
  EXPECT_EQ(macos::key_code(Key::of('!')), 0x12);  // the 1 key
  EXPECT_EQ(macos::key_code(Key::of('`')), 0x32);
  EXPECT_EQ(macos::key_code(Key::of(NamedKey::forward_delete)), 0x75);
  EXPECT_EQ(macos::key_code(Key::of(NamedKey::f5)), 0x60);
  EXPECT_EQ(macos::key_code(Key::of(NamedKey::f12)), 0x6F);
  EXPECT_EQ(macos::key_code(Key::of('\x01')), std::nullopt);
}

TEST_F(MacDesktop, StatusFromThePermissionProbesAndTheEventSource) {
  auto status = [&] { return json::write(record::encode(computer_status_payload(*desktop))); };
  EXPECT_EQ(status(), R"({"accessibility_permission":"granted","platform":"macos","reason":null,)"
                      R"("screen_capture_permission":"granted","supported":true})");
  world().trusted = false;
  world().screen_capture_access = false;
  EXPECT_EQ(status(), R"({"accessibility_permission":"denied","platform":"macos",)"
                      R"("reason":"screen capture and accessibility permissions are required",)"
                      R"("screen_capture_permission":"denied","supported":false})");
  world().event_source_fails = true;
  EXPECT_EQ(status(),
            R"({"accessibility_permission":"denied","platform":"macos",)"
            R"("reason":"failed to initialize desktop input backend: no connection could be )"
            R"x(established: (failed creating event source)","screen_capture_permission":"denied",)x"
            R"("supported":false})");
  world().displays.clear();
  EXPECT_EQ(computer_status_payload(*desktop).reason, "failed to enumerate desktop displays");
}

TEST_F(MacDesktop, DesktopContextFromTheAccessibilityTree) {
  auto node = [](std::map<std::string, standins::AxValue> attrs, std::optional<int32_t> pid = {}) {
    auto n = std::make_shared<standins::AxNode>();
    n->attributes = std::move(attrs);
    n->pid = pid;
    return n;
  };
  auto window = node({{"AXTitle", std::string("Untitled")},
                      {"AXRole", std::string("AXWindow")},
                      {"AXPosition", macsdk::CGPoint{10.5, -20.5}},
                      {"AXSize", macsdk::CGSize{800.4, 600.6}}});
  auto app = node({{"AXTitle", std::string("TextEdit")}, {"AXFocusedWindow", window}}, 42);
  auto field = node({{"AXRole", std::string("AXTextArea")},
                     {"AXValue", 3.0},  // a number: no preview
                     {"AXEditable", true},
                     {"AXEnabled", std::string("yes")},      // not a boolean: left out
                     {"AXPosition", macsdk::CGSize{1, 1}}},  // of the wrong kind: no bounds
                    42);
  world().system_wide->attributes = {{"AXFocusedApplication", app}, {"AXFocusedUIElement", field}};
  world().frontmost = standins::RunningApp{std::nullopt, "com.apple.TextEdit", 42};
  world().process_names[42] = "TextEdit";

  auto r = act("cursor_position");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      json::write(record::encode(r->desktop_context)),
      R"({"capabilities":{"focused_element":"full","frontmost_app":"full","frontmost_window":"full"},)"
      R"("focused_element":{"editable":true,"role":"AXTextArea"},)"
      R"("frontmost_app":{"bundle_id":"com.apple.TextEdit","name":"TextEdit","pid":42},)"
      R"("frontmost_window":{"bounds":{"height":601,"width":800,"x":11,"y":-21},)"
      R"("role":"AXWindow","title":"Untitled"},"is_desktop_state":false})");
  EXPECT_TRUE(sleeps.empty());
  // A hung application holds each read for well under a second.
  EXPECT_GT(world().messaging_timeout, 0.0f);
  EXPECT_LE(world().messaging_timeout, 0.5f);
}

TEST_F(MacDesktop, DesktopContextFallbacks) {
  world().frontmost = standins::RunningApp{"Finder", "com.apple.finder", 300};
  auto r = act("cursor_position");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->desktop_context.collection_error,
            "accessibility frontmost application unavailable; recovered via NSWorkspace fallback");
  EXPECT_EQ(r->desktop_context.is_desktop_state, true);
  EXPECT_EQ(sleeps, (std::vector<long>{75, 75}));

  world().system_wide_fails = true;
  r = act("cursor_position");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->desktop_context.collection_error, "failed to create macOS accessibility root");
  EXPECT_FALSE(r->desktop_context.frontmost_app);
}

}  // namespace
}  // namespace tovra
