// The desktop portal backend's plain parts: what a started session means,
// where its streams lie and how points map onto them, the restore token's
// file, the layout check of typed text, and frames turned into RGBA.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/linux/desktop_portal.h"
#include "platform/linux/portal_model.h"
#include "platform/linux/wayland_keymap.h"
#include "platform/linux/xkb_layout.h"

namespace tovra {
namespace {

// A session whose thread cannot start fails the request at once, and the
// next request tries again instead of waiting on a start that never runs.
TEST(Portal, ASessionThreadThatCannotStartFailsTheRequestAndTheNextTriesAgain) {
  static int spawns = 0;
  portal::spawn_thread = [](std::function<void()>) {
    ++spawns;
    throw std::system_error(EAGAIN, std::generic_category());
  };
  auto desktop = make_portal_desktop();
  const std::string why = os_error("start the desktop portal's session", EAGAIN);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(desktop->session_refusal(), why);
  EXPECT_EQ(desktop->session_refusal(), why);
  EXPECT_FALSE(desktop->create_input());
  EXPECT_EQ(spawns, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1000));
  portal::spawn_thread = portal::spawn_detached;
}

using portal::FrameSize;
using portal::Started;
using portal::Stream;
using portal::StreamPoint;

TEST(Portal, RequestPathIsTheSendersNameWithItsDotsAsUnderscores) {
  EXPECT_EQ(portal::request_path(":1.42", "tovra7_1"),
            "/org/freedesktop/portal/desktop/request/1_42/tovra7_1");
  EXPECT_EQ(portal::request_path(":12.3.4", "t"), "/org/freedesktop/portal/desktop/request/12_3_4/t");
}

TEST(Portal, AStartedSessionServesOnlyWithPointerKeyboardAndAStream) {
  const std::vector<Stream> one{{42, 0, 0, 1280, 720, 1}};
  struct Case {
    uint32_t devices;
    std::vector<Stream> streams;
    const char* says;  // nullptr: serves
  } cases[] = {
      {3, one, nullptr},
      {7, one, nullptr},  // a touchscreen too
      {0, one, "remote control of the pointer and keyboard"},
      {1, one, "remote control of the pointer:"},
      {2, one, "remote control of the keyboard:"},
      {3, {}, "without sharing a screen"},
  };
  for (const auto& c : cases) {
    auto why = portal::shortfall(Started{c.devices, c.streams, std::nullopt});
    if (c.says == nullptr) {
      EXPECT_FALSE(why) << c.devices << ": " << why.value_or("");
      continue;
    }
    ASSERT_TRUE(why) << c.devices;
    EXPECT_NE(why->find(c.says), std::string::npos) << *why;
    if (c.devices != 3) {
      EXPECT_NE(why->find("Allow Remote Interaction"), std::string::npos) << *why;
    }
  }
}

TEST(Portal, StreamsBecomeDisplaysWithTheFrameOverTheLogicalSizeAsScale) {
  const std::vector<Stream> streams{
      {40, 0, 0, 1280, 720, 1},                                 // scale 1
      {41, 1280, 0, 640, 400, 1},                               // frames of 1280x800: scale 2
      {42, std::nullopt, std::nullopt, 800, 600, 1},            // no position: to the right
      {43, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1},  // frame size only
      {44, 5000, 0, std::nullopt, std::nullopt, 1},             // nothing known: left out
  };
  const std::vector<FrameSize> frames{{40, 1280, 720}, {41, 1280, 800}, {43, 300, 200}};
  const auto got = portal::displays_of(streams, frames);
  const std::vector<DisplayInfo> want{
      {40, 0, 0, 1280, 720, 1.0f, true},
      {41, 1280, 0, 640, 400, 2.0f, false},
      {42, 1920, 0, 800, 600, 1.0f, false},
      {43, 2720, 0, 300, 200, 1.0f, false},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].origin_x, want[i].origin_x) << want[i].id;
    EXPECT_EQ(got[i].origin_y, want[i].origin_y) << want[i].id;
    EXPECT_EQ(got[i].width, want[i].width) << want[i].id;
    EXPECT_EQ(got[i].height, want[i].height) << want[i].id;
    EXPECT_FLOAT_EQ(got[i].scale, want[i].scale) << want[i].id;
    EXPECT_EQ(got[i].primary, want[i].primary) << want[i].id;
  }
  // With none at the origin the first is primary.
  auto left = portal::displays_of({{7, -800, 0, 800, 600, 1}, {8, 0, 100, 800, 600, 1}}, {});
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].primary);
  EXPECT_FALSE(left[1].primary);
}

TEST(Portal, PointsMapToTheirStreamAndCursorReportsBack) {
  const auto displays = portal::displays_of({{40, 0, 0, 1280, 720, 1}, {41, 1280, 0, 640, 400, 1}},
                                            {{40, 1280, 720}, {41, 1280, 800}});
  struct Case {
    GlobalPoint p;
    StreamPoint want;
  } cases[] = {
      {{0, 0}, {40, 0, 0}},
      {{1279, 719}, {40, 1279, 719}},
      {{1280, 0}, {41, 0, 0}},
      {{1919, 399}, {41, 639, 399}},
      {{1500, 600}, {41, 220, 399}},  // below the smaller display: the nearest point
      {{1300, 719}, {40, 1279, 719}},
      {{-50, -50}, {40, 0, 0}},
      {{5000, 10}, {41, 639, 10}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(portal::to_stream(c.p, displays), c.want) << c.p.x << "," << c.p.y;
  }
  EXPECT_FALSE(portal::to_stream({0, 0}, {}));
  // Metadata gives frame pixels: halved on the scale-2 stream.
  EXPECT_EQ(portal::from_stream(41, 1279, 799, displays), (GlobalPoint{1919, 399}));
  EXPECT_EQ(portal::from_stream(40, 17, 33, displays), (GlobalPoint{17, 33}));
  EXPECT_FALSE(portal::from_stream(99, 0, 0, displays));
}

class TokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tovra-token-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(TokenFile, IsWrittenPrivateAndReadBack) {
  const std::string path = (dir_ / "state" / "tovra" / "desktop-portal-token").string();
  EXPECT_FALSE(portal::read_token(path));
  ASSERT_TRUE(portal::write_token(path, "first"));
  ASSERT_TRUE(portal::write_token(path, "second-token"));  // replaced whole
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "state" / "tovra").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(portal::read_token(path), "second-token");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "state" / "tovra"),
                          std::filesystem::directory_iterator{}),
            1);  // no temporary file left behind
}

TEST_F(TokenFile, OneOthersCanReadIsNotTrusted) {
  std::filesystem::create_directories(dir_);
  const std::string path = (dir_ / "token").string();
  std::ofstream(path) << "leaked\n";
  ::chmod(path.c_str(), 0644);
  EXPECT_FALSE(portal::read_token(path));
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(portal::read_token(path), "leaked");
  std::ofstream(path, std::ios::trunc) << "";
  EXPECT_FALSE(portal::read_token(path));
}

TEST(Portal, TokenLivesUnderTheStateDirectory) {
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  const std::string saved_state = state != nullptr ? state : "", saved_home = home != nullptr ? home : "";
  ::setenv("XDG_STATE_HOME", "/s", 1);
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(portal::token_path(), "/s/tovra/desktop-portal-token");
  ::setenv("XDG_STATE_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(portal::token_path(), "/h/.local/state/tovra/desktop-portal-token");
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(portal::token_path(), "");
  if (state != nullptr) ::setenv("XDG_STATE_HOME", saved_state.c_str(), 1);
  if (home != nullptr) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(Portal, TextIsTypedOnlyWithWhatTheLayoutHas) {
  auto us = xkb_layout::characters_of(wayland_keys::keymap_text({}));
  ASSERT_TRUE(us) << us.error();
  auto with_e = xkb_layout::characters_of(wayland_keys::keymap_text({U'é', U'€'}));
  ASSERT_TRUE(with_e) << with_e.error();

  auto plain = portal::text_keysyms("aZ!\r\n\t~", *us);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, (std::vector<uint32_t>{'a', 'Z', '!', 0xff0d, 0xff09, '~'}));

  auto missing = portal::text_keysyms("café", *us);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("\"é\" (U+00E9)"), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find("keyboard layout has no key"), std::string::npos);

  // The keysym the layout has for the character: this keymap binds é's
  // Latin-1 keysym and € by its Unicode keysym.
  auto accented = portal::text_keysyms("é€", *with_e);
  ASSERT_TRUE(accented) << accented.error();
  EXPECT_EQ(*accented, (std::vector<uint32_t>{0xe9, 0x10020ac}));

  EXPECT_FALSE(portal::text_keysyms("\x07", *us));
  auto broken = portal::text_keysyms("a\xff", *us);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("UTF-8"), std::string::npos);
  EXPECT_TRUE(portal::text_keysyms("", *us));
}

TEST(Portal, FramesBecomeRgbaInEveryLayoutAndPaddedStride) {
  // 2 x 2 pixels, rows 12 bytes apart (4 of padding), bytes B G R X.
  const uint8_t bgrx[] = {1, 2, 3, 0,   4, 5, 6, 0,   9, 9, 9, 9,
                          7, 8, 9, 0,   10, 11, 12, 0};
  auto img = portal::to_rgba(bgrx, sizeof bgrx, 2, 2, 12, portal::PixelLayout::bgrx);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->pixels, (std::vector<uint8_t>{3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}));
  auto rgba = portal::to_rgba(bgrx, sizeof bgrx, 2, 2, 12, portal::PixelLayout::rgba);
  ASSERT_TRUE(rgba);
  EXPECT_EQ(rgba->pixels[0], 1);
  EXPECT_EQ(rgba->pixels[3], 255);
  EXPECT_FALSE(portal::to_rgba(bgrx, sizeof bgrx - 1, 2, 2, 12, portal::PixelLayout::bgrx));
  EXPECT_FALSE(portal::to_rgba(bgrx, sizeof bgrx, 2, 2, 4, portal::PixelLayout::bgrx));
  EXPECT_FALSE(portal::to_rgba(bgrx, sizeof bgrx, 0, 2, 12, portal::PixelLayout::bgrx));
}

}  // namespace
}  // namespace tovra
