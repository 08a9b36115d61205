// The Wayland desktop's pure parts: output geometry, pointer motion, the
// turning of captured frames and the keymap, the last compiled by libxkbcommon as a compositor and its
// clients compile it.

#include <xkbcommon/xkbcommon.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <wayland-client-core.h>

#include "wayland-client.h"

#include "platform/display_ids.h"
#include "platform/linux/wayland_frame.h"
#include "platform/linux/wayland_geometry.h"
#include "platform/linux/wayland_keymap.h"

namespace tovra {
namespace {

using wayland_geometry::AbsoluteMotion;
using wayland_geometry::Output;

TEST(WaylandGeometry, DisplaysAreLogicalWithTheModeOverTheLogicalWidthAsScale) {
  struct Case {
    const char* what;
    Output o;
    DisplayInfo want;
  } cases[] = {
      {"scale 1", {7, true, 0, 0, 1280, 800, 0, 0, 1280, 800, 0, 1},
       {7, 0, 0, 1280, 800, 1.0f, false}},
      {"scale 2 to the right", {8, true, 1280, 0, 640, 400, 0, 0, 1280, 800, 0, 2},
       {8, 1280, 0, 640, 400, 2.0f, false}},
      {"fractional 1.5 (wl_output says 2)", {9, true, -1280, 0, 1280, 720, 0, 0, 1920, 1080, 0, 2},
       {9, -1280, 0, 1280, 720, 1.5f, false}},
      {"fractional 1.25", {9, true, 0, 0, 1536, 864, 0, 0, 1920, 1080, 0, 2},
       {9, 0, 0, 1536, 864, 1.25f, false}},
      // The logical size is rounded: 1280 / 1.5 is 853.3, and 1280 / 853
      // is not the scale that was set.
      {"fractional 1.5, rounded size", {9, true, 0, 0, 853, 533, 0, 0, 1280, 800, 0, 2},
       {9, 0, 0, 853, 533, 1.5f, false}},
      {"fractional 4/3", {9, true, 0, 0, 1440, 810, 0, 0, 1920, 1080, 0, 2},
       {9, 0, 0, 1440, 810, 1.333f, false}},
      {"turned a quarter at scale 2", {3, true, 0, 0, 540, 960, 0, 0, 1920, 1080, 1, 2},
       {3, 0, 0, 540, 960, 2.0f, false}},
      {"no xdg-output", {4, false, 0, 0, 0, 0, 100, 50, 2560, 1600, 0, 2},
       {4, 100, 50, 1280, 800, 2.0f, false}},
      {"not yet described", {5, false, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {5, 0, 0, 0, 0, 1.0f, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DisplayInfo d = wayland_geometry::display_of(c.o);
    EXPECT_EQ(d.id, c.want.id);
    EXPECT_EQ(d.origin_x, c.want.origin_x);
    EXPECT_EQ(d.origin_y, c.want.origin_y);
    EXPECT_EQ(d.width, c.want.width);
    EXPECT_EQ(d.height, c.want.height);
    EXPECT_EQ(d.scale, c.want.scale);
  }
}

// Ids by output name, small and in the order first seen, whatever the
// registry's names (new ones after a compositor's restart).
TEST(WaylandGeometry, DisplayIdsAreSmallAndStableByOutputName) {
  const uint32_t a = display_id_for("test-A");
  const uint32_t b = display_id_for("test-B");
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(display_id_for("test-A"), a);
  EXPECT_EQ(display_id_for("test-B"), b);
  Output o{38, true, 0, 0, 1280, 800, 0, 0, 1280, 800, 0, 1};
  o.id = b;
  EXPECT_EQ(wayland_geometry::display_of(o).id, b);
}

TEST(WaylandGeometry, ThePrimaryIsTheDisplayAtTheOriginElseTheFirst) {
  std::vector<DisplayInfo> ds{{1, -1280, 0, 1280, 800}, {2, 0, 0, 640, 400}};
  wayland_geometry::mark_primary(ds);
  EXPECT_FALSE(ds[0].primary);
  EXPECT_TRUE(ds[1].primary);
  ds[1].origin_x = 10;
  wayland_geometry::mark_primary(ds);
  EXPECT_TRUE(ds[0].primary);
  EXPECT_FALSE(ds[1].primary);
}

TEST(WaylandGeometry, AbsoluteMotionAimsAtThePixelsMiddleInTheBoxAroundAllDisplays) {
  // 1280 × 800 at the origin, 640 × 400 to its right, one 800 high to the left.
  const std::vector<DisplayInfo> ds{
      {1, 0, 0, 1280, 800}, {2, 1280, 0, 640, 400}, {3, -500, -100, 500, 800}};
  // The box: x from -500 to 1920 (2420 wide), y from -100 to 800 (900 high).
  struct {
    GlobalPoint p;
    AbsoluteMotion want;
  } cases[] = {
      {{0, 0}, {1001, 201, 4840, 1800}},
      {{-500, -100}, {1, 1, 4840, 1800}},
      {{1919, 799}, {4839, 1799, 4840, 1800}},
      {{5000, -5000}, {4839, 1, 4840, 1800}},  // outside: held to the box
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p.x << "," << c.p.y);
    auto m = wayland_geometry::absolute_motion(c.p, ds);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, c.want);
    // Where the compositor puts it: the fraction of the box, floored.
    const double lx = -500 + 2420.0 * m->x / m->x_extent;
    EXPECT_EQ(static_cast<int>(std::floor(lx)), std::clamp(c.p.x, -500, 1919));
  }
  EXPECT_FALSE(wayland_geometry::absolute_motion({0, 0}, {}));
}

// ---- captured frames ---------------------------------------------------------

// A buffer of `w` × `h` pixels, each named by a letter ('a', 'b', ...,
// row by row), stored in `format` with four bytes of padding per row and
// its rows bottom up when `y_invert`.
std::vector<uint8_t> buffer_of(uint32_t w, uint32_t h, uint32_t format, bool y_invert) {
  const uint32_t stride = w * 4 + 4;
  std::vector<uint8_t> out(size_t{stride} * h, 0x5a);
  for (uint32_t v = 0; v < h; ++v) {
    for (uint32_t u = 0; u < w; ++u) {
      const auto letter = static_cast<uint8_t>('a' + v * w + u);
      uint8_t* p = out.data() + size_t{y_invert ? h - 1 - v : v} * stride + size_t{u} * 4;
      // Red the letter, green and blue fixed apart from it: a swap shows.
      const uint8_t r = letter, g = 0x11, b = static_cast<uint8_t>(letter + 0x80);
      if (format == WL_SHM_FORMAT_XRGB8888) {  // little-endian 0xXXRRGGBB
        p[0] = b, p[1] = g, p[2] = r, p[3] = 0x33;
      } else {  // XBGR8888: 0xXXBBGGRR
        p[0] = r, p[1] = g, p[2] = b, p[3] = 0x33;
      }
    }
  }
  return out;
}

// The picture as rows of letters, checking every pixel's other channels.
std::vector<std::string> letters_of(const RgbaImage& image) {
  std::vector<std::string> rows(image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      const uint8_t* p = image.pixels.data() + (size_t{y} * image.width + x) * 4;
      EXPECT_EQ(p[1], 0x11);
      EXPECT_EQ(p[2], static_cast<uint8_t>(p[0] + 0x80));
      EXPECT_EQ(p[3], 0xff);
      rows[y] += static_cast<char>(p[0]);
    }
  }
  return rows;
}

TEST(WaylandFrame, TheBufferIsTurnedBackByTheOutputsTransform) {
  // The buffer, 3 × 2:  abc
  //                     def
  // and what the user sees of it for each wl_output.transform, as sway's
  // outputs turned each way showed a window of four coloured quadrants.
  const std::vector<std::string> want[8] = {
      {"abc", "def"},        // normal
      {"da", "eb", "fc"},    // 90 (sway's "270")
      {"fed", "cba"},        // 180
      {"cf", "be", "ad"},    // 270 (sway's "90")
      {"cba", "fed"},        // flipped
      {"ad", "be", "cf"},    // flipped-90 (sway's "flipped-270")
      {"def", "abc"},        // flipped-180
      {"fc", "eb", "da"},    // flipped-270 (sway's "flipped-90")
  };
  for (uint32_t format : {WL_SHM_FORMAT_XRGB8888, WL_SHM_FORMAT_XBGR8888}) {
    for (bool y_invert : {false, true}) {
      const auto data = buffer_of(3, 2, format, y_invert);
      for (int32_t t = 0; t < 8; ++t) {
        SCOPED_TRACE(testing::Message() << "format " << format << ", y-invert " << y_invert
                                        << ", transform " << t);
        RgbaImage image;
        ASSERT_TRUE(wayland_frame::to_rgba({data.data(), 3, 2, 16, format, y_invert, t}, image));
        EXPECT_EQ(image.width, want[t][0].size());
        EXPECT_EQ(image.height, want[t].size());
        EXPECT_EQ(image.pixels.size(), size_t{3} * 2 * 4);
        EXPECT_EQ(letters_of(image), want[t]);
      }
    }
  }
}

TEST(WaylandFrame, LargeFramesTurnLikeSmallOnes) {
  // Wider and taller than the tiles a quarter turn is copied in, with
  // partial tiles at the edges. Where each pixel of the picture comes
  // from, per transform (the table above, as formulas).
  constexpr uint32_t w = 75, h = 41;
  struct {
    uint32_t u(uint32_t x, uint32_t y, int32_t t) const {
      switch (t) {
        case 0: case 6: return x;
        case 2: case 4: return w - 1 - x;
        case 1: case 5: return y;
        default: return w - 1 - y;
      }
    }
    uint32_t v(uint32_t x, uint32_t y, int32_t t) const {
      switch (t) {
        case 0: case 4: return y;
        case 2: case 6: return h - 1 - y;
        case 3: case 5: return x;
        default: return h - 1 - x;
      }
    }
  } from;
  std::vector<uint8_t> data(size_t{w} * 4 * h);
  for (size_t i = 0; i < data.size(); i += 4) {
    const auto n = static_cast<uint32_t>(i / 4);
    data[i] = static_cast<uint8_t>(n), data[i + 1] = static_cast<uint8_t>(n >> 8);
    data[i + 2] = 0, data[i + 3] = 0;
  }
  for (int32_t t = 0; t < 8; ++t) {
    SCOPED_TRACE(t);
    RgbaImage image;
    ASSERT_TRUE(wayland_frame::to_rgba({data.data(), w, h, w * 4, WL_SHM_FORMAT_XBGR8888, false, t},
                                       image));
    size_t wrong = 0;
    for (uint32_t y = 0; y < image.height; ++y) {
      for (uint32_t x = 0; x < image.width; ++x) {
        const uint8_t* p = image.pixels.data() + (size_t{y} * image.width + x) * 4;
        wrong += uint32_t{p[0]} + (uint32_t{p[1]} << 8) != from.v(x, y, t) * w + from.u(x, y, t);
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(WaylandFrame, UnknownFormatsAndTransformsAreRefused) {
  const auto data = buffer_of(3, 2, WL_SHM_FORMAT_XRGB8888, false);
  RgbaImage image;
  EXPECT_EQ(wayland_frame::to_rgba({data.data(), 3, 2, 16, WL_SHM_FORMAT_RGB565, false, 0}, image)
                .error(),
            "capture display: the compositor offers pixel format 0x36314752, which is not read");
  EXPECT_EQ(wayland_frame::to_rgba({data.data(), 3, 2, 16, WL_SHM_FORMAT_XRGB8888, false, 8}, image)
                .error(),
            "capture display: the output has an unknown transform 8");
}

// ---- keymap ---------------------------------------------------------------

struct Xkb {
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context{
      xkb_context_new(XKB_CONTEXT_NO_FLAGS), xkb_context_unref};
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap{nullptr, xkb_keymap_unref};

  explicit Xkb(const std::string& text) {
    keymap.reset(xkb_keymap_new_from_string(context.get(), text.c_str(),
                                            XKB_KEYMAP_FORMAT_TEXT_V1,
                                            XKB_KEYMAP_COMPILE_NO_FLAGS));
  }

  // The text a key types, with Shift held or not.
  std::string type(uint32_t code, bool shift = false) const {
    std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state{xkb_state_new(keymap.get()),
                                                                 xkb_state_unref};
    if (shift) xkb_state_update_mask(state.get(), 1, 0, 0, 0, 0, 0);
    char buf[16] = {};
    xkb_state_key_get_utf8(state.get(), code + 8, buf, sizeof buf);
    return buf;
  }
  std::string keysym(uint32_t code) const {
    std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state{xkb_state_new(keymap.get()),
                                                                 xkb_state_unref};
    char name[64] = {};
    xkb_keysym_get_name(xkb_state_key_get_one_sym(state.get(), code + 8), name, sizeof name);
    return name;
  }
};

TEST(WaylandKeymap, EveryNamedKeyAndAsciiCharacterIsOnAKeyOfItsOwn) {
  Xkb xkb(wayland_keys::keymap_text({}));
  ASSERT_TRUE(xkb.keymap) << wayland_keys::keymap_text({});
  for (int c = 0x20; c < 0x7f; ++c) {
    if (c >= 'A' && c <= 'Z') continue;  // capitals are Shift and the letter
    SCOPED_TRACE(static_cast<char>(c));
    auto code = wayland_keys::code_of(Key::of(static_cast<char>(c)));
    ASSERT_TRUE(code);
    EXPECT_EQ(xkb.type(*code), std::string(1, static_cast<char>(c)));
  }
  EXPECT_EQ(xkb.type(*wayland_keys::code_of(Key::of('a')), true), "A");
  EXPECT_EQ(xkb.type(*wayland_keys::code_of(Key::of('1')), true), "!");
  EXPECT_FALSE(wayland_keys::code_of(Key::of('\x01')));
  struct {
    NamedKey key;
    const char* keysym;
  } named[] = {
      {NamedKey::return_key, "Return"}, {NamedKey::tab, "Tab"},
      {NamedKey::backspace, "BackSpace"}, {NamedKey::forward_delete, "Delete"},
      {NamedKey::escape, "Escape"},      {NamedKey::page_up, "Prior"},
      {NamedKey::left_arrow, "Left"},    {NamedKey::caps_lock, "Caps_Lock"},
      {NamedKey::control, "Control_L"},  {NamedKey::option, "Alt_L"},
      {NamedKey::command, "Super_L"},    {NamedKey::f1, "F1"},
      {NamedKey::f11, "F11"},            {NamedKey::f12, "F12"},
  };
  for (const auto& n : named) {
    EXPECT_EQ(xkb.keysym(*wayland_keys::code_of(Key::of(n.key))), n.keysym);
  }
  // The modifiers are the keymap's real ones, as the masks we report say.
  struct {
    NamedKey key;
    const char* modifier;
  } mods[] = {{NamedKey::shift, XKB_MOD_NAME_SHIFT}, {NamedKey::caps_lock, XKB_MOD_NAME_CAPS},
              {NamedKey::control, XKB_MOD_NAME_CTRL}, {NamedKey::option, XKB_MOD_NAME_ALT},
              {NamedKey::command, XKB_MOD_NAME_LOGO}};
  for (const auto& m : mods) {
    SCOPED_TRACE(m.modifier);
    auto mask = wayland_keys::modifier_mask(*wayland_keys::code_of(Key::of(m.key)));
    ASSERT_TRUE(mask);
    EXPECT_EQ(*mask, 1u << xkb_keymap_mod_get_index(xkb.keymap.get(), m.modifier));
  }
}

TEST(WaylandKeymap, SpareKeysTypeAnyCharacter) {
  const std::vector<char32_t> spare{U'é', U'✓', U'日', U'😀', U'A'};
  Xkb xkb(wayland_keys::keymap_text(spare));
  ASSERT_TRUE(xkb.keymap);
  const char* want[] = {"é", "✓", "日", "😀", "A"};
  for (size_t i = 0; i < spare.size(); ++i) {
    EXPECT_EQ(xkb.type(wayland_keys::kFirstSpare + static_cast<uint32_t>(i)), want[i]);
  }
  std::vector<char32_t> full;
  for (char32_t c = 0x4e00; full.size() < wayland_keys::kSpareKeys; ++c) full.push_back(c);
  Xkb largest(wayland_keys::keymap_text(full));
  ASSERT_TRUE(largest.keymap);
  EXPECT_EQ(wayland_keys::kFirstSpare + wayland_keys::kSpareKeys - 1 + 8, 255u);
  EXPECT_EQ(largest.type(wayland_keys::kFirstSpare + wayland_keys::kSpareKeys - 1),
            "\xe4\xb9\x9f");  // U+4E5F
}

TEST(WaylandKeymap, TextIsPlannedInChunksOfSpareKeys) {
  using wayland_keys::Stroke;
  const uint32_t a = *wayland_keys::code_of(Key::of('a'));
  const uint32_t ret = *wayland_keys::code_of(Key::of(NamedKey::return_key));
  const uint32_t tab = *wayland_keys::code_of(Key::of(NamedKey::tab));
  const uint32_t spare = wayland_keys::kFirstSpare;

  // ASCII needs no spare key; capitals are Shift and the letter; line ends
  // of any kind are Return.
  auto plan = wayland_keys::plan_text("aA\r\n\r\n\t", {});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_TRUE((*plan)[0].spare.empty());
  EXPECT_EQ((*plan)[0].strokes, (std::vector<Stroke>{{a, false}, {a, true}, {ret}, {ret}, {tab}}));

  // Repeated characters share a key; the uploaded keymap is reused while it
  // holds everything.
  plan = wayland_keys::plan_text("é✓é", {});
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan)[0].spare, (std::vector<char32_t>{U'é', U'✓'}));
  EXPECT_EQ((*plan)[0].strokes, (std::vector<Stroke>{{spare}, {spare + 1}, {spare}}));
  plan = wayland_keys::plan_text("✓", {U'é', U'✓'});
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan)[0].spare, (std::vector<char32_t>{U'é', U'✓'}));
  EXPECT_EQ((*plan)[0].strokes, (std::vector<Stroke>{{spare + 1}}));
  // One it lacks gives a keymap of what this text types.
  plan = wayland_keys::plan_text("✓ü", {U'é', U'✓'});
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan)[0].spare, (std::vector<char32_t>{U'✓', U'ü'}));
  EXPECT_EQ((*plan)[0].strokes, (std::vector<Stroke>{{spare}, {spare + 1}}));

  // More distinct characters than spare keys: chunks, in order.
  std::u32string many;
  std::string utf8;
  for (char32_t c = 0x4e00; c < 0x4e00 + 2 * wayland_keys::kSpareKeys + 5; ++c) {
    utf8 += "\xe4";
    utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    utf8 += static_cast<char>(0x80 | (c & 0x3f));
    many += c;
  }
  plan = wayland_keys::plan_text(utf8, {});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 3u);
  std::u32string typed;
  for (const auto& chunk : *plan) {
    EXPECT_LE(chunk.spare.size(), wayland_keys::kSpareKeys);
    for (const auto& s : chunk.strokes) typed += chunk.spare[s.code - spare];
  }
  EXPECT_EQ(typed, many);

  EXPECT_TRUE(wayland_keys::plan_text("", {})->empty());
  EXPECT_EQ(wayland_keys::plan_text("a\x07", {}).error(),
            "cannot type U+0007: no key types a control character");
  EXPECT_EQ(wayland_keys::plan_text("a\xff", {}).error(),
            "cannot type the text: it is not valid UTF-8");
}

}  // namespace
}  // namespace tovra
