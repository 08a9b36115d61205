#include "computer/computer_display.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "testing/fake_desktop.h"

namespace tovra {
namespace {

DisplayTarget target_of(uint32_t w, uint32_t h, float scale, int32_t x = 0, int32_t y = 0) {
  return DisplayTarget::from(DisplayInfo{7, x, y, w, h, scale, true});
}

TEST(ScreenshotSize, KeepsBothBoundsAndNeverEnlarges) {
  struct Case {
    uint32_t w, h;
    float scale;
    uint32_t cw, ch, sw, sh;
    double s;
  } cases[] = {
      {1440, 900, 2.0f, 2880, 1800, 1356, 848, 0.47099514},   // the area bound decides
      {3440, 1440, 1.0f, 3440, 1440, 1568, 656, 0.45581395},  // the side bound decides
      {1280, 800, 1.0f, 1280, 800, 1280, 800, 1.0},           // small enough as it is
      {1280, 800, 0.5f, 1280, 800, 1280, 800, 1.0},           // scale below 1 counts as 1
      {1, 1, 1.0f, 1, 1, 1, 1, 1.0},
      {100000, 1, 1.0f, 100000, 1, 1568, 1, 0.01568},  // a height of 0 would round up to 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << "@" << c.scale);
    DisplayTarget t = target_of(c.w, c.h, c.scale);
    EXPECT_EQ(t.capture_width, c.cw);
    EXPECT_EQ(t.capture_height, c.ch);
    ScreenshotSize s = t.screenshot();
    EXPECT_EQ(s.width, c.sw);
    EXPECT_EQ(s.height, c.sh);
    EXPECT_NEAR(s.factor, c.s, 1e-7);
    EXPECT_LE(double(s.width) * s.height, kMaxScreenshotArea + 2 * kMaxScreenshotSide);
  }
}

TEST(CoordinateMapping, CornersMapToCornersAndBackBothWays) {
  // 1356 × 848 screenshot of a 1440 × 900 display at (100, -50).
  DisplayTarget t = target_of(1440, 900, 2.0f, 100, -50);
  struct Case {
    uint32_t x, y;
    int32_t gx, gy;
  } cases[] = {
      {0, 0, 100, -50}, {1355, 847, 1539, 849}, {678, 424, 820, 400}, {1355, 0, 1539, -50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    auto g = scaled_point_to_global(ScreenshotPoint{c.x, c.y}, t);
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(*g, (GlobalPoint{c.gx, c.gy}));
    EXPECT_EQ(global_to_screenshot(*g, t), (ScreenshotPoint{c.x, c.y}));
  }
}

TEST(CoordinateMapping, RefusesMissingAndOutOfBoundsPoints) {
  DisplayTarget t = target_of(1440, 900, 2.0f);
  EXPECT_EQ(scaled_point_to_global(std::nullopt, t).error(),
            "coordinate is required for this action");
  EXPECT_EQ(scaled_point_to_global(ScreenshotPoint{1356, 0}, t).error(),
            "coordinate [1356, 0] is outside the current screenshot bounds 1356x848");
  EXPECT_EQ(scaled_point_to_global(ScreenshotPoint{0, 848}, t).error(),
            "coordinate [0, 848] is outside the current screenshot bounds 1356x848");
}

TEST(CoordinateMapping, SinglePixelAxesAndPointsOffTheDisplay) {
  DisplayTarget thin = target_of(1, 500, 1.0f);
  EXPECT_EQ(*scaled_point_to_global(ScreenshotPoint{0, 499}, thin), (GlobalPoint{0, 499}));
  EXPECT_EQ(global_to_screenshot(GlobalPoint{0, 250}, thin), (ScreenshotPoint{0, 250}));

  DisplayTarget t = target_of(100, 100, 1.0f, -100, 0);
  EXPECT_EQ(global_to_screenshot(GlobalPoint{0, 0}, t), std::nullopt);  // right edge is outside
  EXPECT_EQ(global_to_screenshot(GlobalPoint{-101, 0}, t), std::nullopt);
  EXPECT_EQ(global_to_screenshot(GlobalPoint{-1, 99}, t), (ScreenshotPoint{99, 99}));
}

TEST(TargetSelection, ByIdByPointerAndByDefault) {
  testing::FakeDesktop desk;
  desk.displays = {{5, 1440, 0, 1920, 1080, 1.0f, false},
                   {1, 0, 0, 1440, 900, 2.0f, true},
                   {3, -800, 0, 800, 600, 1.0f, false}};
  auto screens = list_screens(desk);
  ASSERT_TRUE(screens);
  ASSERT_EQ(screens->size(), 3u);
  EXPECT_EQ((*screens)[0].id, 1u);  // primary first, then by id
  EXPECT_EQ((*screens)[1].id, 3u);
  EXPECT_EQ((*screens)[2].id, 5u);

  testing::FakeInput input(desk.state);
  struct Case {
    std::optional<std::string> id;
    GlobalPoint pointer;
    bool with_input;
    std::string expected;  // display string, or the error
  } cases[] = {
      {"primary:1", {0, 0}, true, "primary:1"},
      {"1", {2000, 5}, true, "primary:1"},
      {" display:1 ", {2000, 5}, true, "primary:1"},
      {"display:5", {0, 0}, true, "display:5"},
      {"5", {0, 0}, true, "display:5"},
      {"primary:5", {0, 0}, true, "display `primary:5` is not available"},
      {"display:9", {0, 0}, true, "display `display:9` is not available"},
      {"Display:5", {0, 0}, true, "display `Display:5` is not available"},
      {std::nullopt, {2000, 5}, true, "display:5"},  // the pointer's display
      {std::nullopt, {-1, 599}, true, "display:3"},
      {std::nullopt, {3360, 5}, true, "primary:1"},   // off every display
      {std::nullopt, {2000, 5}, false, "primary:1"},  // no backend
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("(none)") + " " + c.expected);
    desk.state.pointer = c.pointer;
    auto t = select_target(*screens, c.id, c.with_input ? &input : nullptr);
    EXPECT_EQ(t ? t->display_string() : t.error(), c.expected);
  }
  desk.state.fail_ops["pointer"] = "unreadable";  // dropped: the primary is chosen
  EXPECT_EQ(select_target(*screens, std::nullopt, &input)->display_string(), "primary:1");
}

TEST(TargetSelection, ListFailures) {
  testing::FakeDesktop desk;
  desk.displays.clear();
  EXPECT_EQ(list_screens(desk).error(), "no display detected");
  desk.state.fail_ops["displays"] = "cannot open display";
  EXPECT_EQ(list_screens(desk).error(), "cannot open display");
}

TEST(ScreenPayload, WritesTheTargetWithAFloatScale) {
  auto payload =
      DisplayTarget::from({42, -1920, 10, 1920, 1080, 0.75f, false}).into_screen_payload();
  EXPECT_EQ(json::write(record::encode(payload)),
            R"({"capture_height_px":1080,"capture_width_px":1920,"display_height_px":1080,)"
            R"("display_id":"display:42","display_origin_x_px":-1920,"display_origin_y_px":10,)"
            R"("display_scale_factor":1.0,"display_width_px":1920})");
}

// A system's float scale is written with at most four decimals.
TEST(ScreenPayload, ScalesKeepAtMostFourDecimals) {
  for (auto [given, want] : {std::pair{1.333f, 1.333}, std::pair{1.5f, 1.5},
                             std::pair{1.33333337f, 1.3333}, std::pair{2.0f, 2.0}}) {
    EXPECT_EQ(DisplayTarget::from({1, 0, 0, 1440, 810, given, true})
                  .into_screen_payload()
                  .display_scale_factor,
              want);
  }
}

TEST(Screenshot, EncodesIntoTheScaledSizeAndReportsFailures) {
  testing::FakeDesktop desk;
  DisplayTarget t = target_of(1440, 900, 2.0f);
  auto shot = take_screenshot(desk, t, desk.env().encode);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(desk.state.log,
            (std::vector<std::string>{"capture 7", "encode 2880x1800 into 1356x848"}));
  EXPECT_EQ(shot->media_type, "image/png");
  EXPECT_EQ(shot->base64, "png 1356x848");
  EXPECT_EQ(shot->data_url, "data:image/png;base64,png 1356x848");
  EXPECT_EQ(shot->scaled_width_px, 1356u);
  EXPECT_EQ(shot->scaled_height_px, 848u);
  EXPECT_NEAR(shot->scale_factor, 0.470995, 1e-6);

  desk.state.fail_ops["encode"] = "png: out of memory";
  EXPECT_EQ(take_screenshot(desk, t, desk.env().encode).error(), "png: out of memory");
  desk.state.fail_ops["capture"] = "capture: denied";
  EXPECT_EQ(take_screenshot(desk, t, desk.env().encode).error(), "capture: denied");
}

}  // namespace
}  // namespace tovra
