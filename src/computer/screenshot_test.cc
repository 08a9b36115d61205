#include "computer/screenshot.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "core/base64.h"
#include "computer/lanczos.h"

namespace tovra {
namespace {

struct Image {
  std::uint32_t width, height;
  std::size_t stride;
  std::vector<std::uint8_t> pixels;

  Image(std::uint32_t w, std::uint32_t h, std::size_t padding = 0)
      : width(w), height(h), stride(w * 4 + padding), pixels(stride * h, 0xee) {}
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return &pixels[y * stride + x * 4]; }
  void set(std::uint32_t x, std::uint32_t y, std::array<std::uint8_t, 4> rgba) {
    std::copy(rgba.begin(), rgba.end(), at(x, y));
  }
  RgbaView view() const { return {pixels.data(), width, height, stride}; }
};

Image random_image(std::uint32_t w, std::uint32_t h, bool opaque, unsigned seed) {
  Image img(w, h, 12);  // rows padded, as captures often are
  std::mt19937 rng(seed);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto v = rng();
      img.set(x, y,
              {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
               opaque ? std::uint8_t(255) : std::uint8_t(v >> 24)});
    }
  }
  return img;
}

// A plain two-pass Lanczos-3 in double precision, whole image at a time,
// to hold the streaming single-precision resizer against.
std::vector<double> reference_resize(const Image& in, std::uint32_t ow, std::uint32_t oh) {
  auto kernel = [](double x) {
    if (x == 0) return 1.0;
    if (std::abs(x) >= 3) return 0.0;
    double px = std::numbers::pi * x;
    return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
  };
  // weights[o][i] of one axis
  auto axis = [&](std::uint32_t n, std::uint32_t m) {
    std::vector<std::vector<double>> w(m, std::vector<double>(n, 0.0));
    double scale = double(n) / m, stretch = std::max(scale, 1.0);
    for (std::uint32_t o = 0; o < m; ++o) {
      double center = (o + 0.5) * scale, total = 0;
      for (std::uint32_t i = 0; i < n; ++i) {
        if (std::abs(i + 0.5 - center) < 3 * stretch) {
          w[o][i] = kernel((i + 0.5 - center) / stretch);
          total += w[o][i];
        }
      }
      for (auto& v : w[o]) v /= total;
    }
    return w;
  };
  auto wx = axis(in.width, ow), wy = axis(in.height, oh);
  std::vector<double> out(std::size_t(ow) * oh * 4, 0.0);
  for (std::uint32_t oy = 0; oy < oh; ++oy)
    for (std::uint32_t ox = 0; ox < ow; ++ox)
      for (std::uint32_t y = 0; y < in.height; ++y) {
        if (wy[oy][y] == 0) continue;
        for (std::uint32_t x = 0; x < in.width; ++x) {
          if (wx[ox][x] == 0) continue;
          const std::uint8_t* p = &in.pixels[y * in.stride + x * 4];
          for (int c = 0; c < 4; ++c) out[(oy * ow + ox) * 4 + c] += wy[oy][y] * wx[ox][x] * p[c];
        }
      }
  return out;
}

struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::uint8_t color_type = 0;
  std::vector<std::uint8_t> rgba;
};

Decoded decode_png(const std::string& png) {
  Decoded d;
  spng_ctx* ctx = spng_ctx_new(0);
  EXPECT_EQ(spng_set_png_buffer(ctx, png.data(), png.size()), 0);
  spng_ihdr ihdr{};
  EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  d.width = ihdr.width;
  d.height = ihdr.height;
  d.color_type = ihdr.color_type;
  std::size_t len = 0;
  EXPECT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &len), 0);
  d.rgba.resize(len);
  EXPECT_EQ(spng_decode_image(ctx, d.rgba.data(), len, SPNG_FMT_RGBA8, 0), 0);
  spng_ctx_free(ctx);
  return d;
}

std::vector<std::uint8_t> packed(const Image& img) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = 0; y < img.height; ++y) {
    const std::uint8_t* row = &img.pixels[y * img.stride];
    out.insert(out.end(), row, row + img.width * 4);
  }
  return out;
}

TEST(Lanczos, MatchesDoublePrecisionReference) {
  struct {
    std::uint32_t w, h, ow, oh;
  } cases[] = {
      {53, 41, 20, 17},  // shrink both ways by odd factors
      {64, 48, 64, 20},  // one axis only
      {7, 5, 16, 11},    // enlarge
      {9, 30, 1, 1},     // to a single pixel
      {1, 1, 3, 2},      // from a single pixel
      {300, 7, 141, 7},  // many taps per output pixel
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " -> " << c.ow << "x" << c.oh);
    Image in = random_image(c.w, c.h, false, c.w * 31 + c.h);
    auto got = resize_lanczos3(in.view(), c.ow, c.oh);
    auto want = reference_resize(in, c.ow, c.oh);
    ASSERT_EQ(got.size(), want.size());
    int worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      int expected = int(std::lround(std::clamp(want[i], 0.0, 255.0)));
      worst = std::max(worst, std::abs(int(got[i]) - expected));
    }
    EXPECT_LE(worst, 1);
  }
}

TEST(Lanczos, ConstantImageStaysConstant) {
  for (auto [w, h, ow, oh] :
       {std::array<std::uint32_t, 4>{37, 23, 11, 7}, {5, 4, 13, 9}, {2880, 4, 1356, 2}}) {
    Image in(w, h, 8);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) in.set(x, y, {10, 200, 255, 128});
    auto out = resize_lanczos3(in.view(), ow, oh);
    for (std::size_t i = 0; i < out.size(); i += 4) {
      ASSERT_EQ(out[i], 10);
      ASSERT_EQ(out[i + 1], 200);
      ASSERT_EQ(out[i + 2], 255);
      ASSERT_EQ(out[i + 3], 128);
    }
  }
}

// A black-to-white edge in the middle of the source stays in the middle of
// the result, horizontally and vertically: flat far from it, symmetric
// around it, and the ringing next to it clamped rather than wrapped.
TEST(Lanczos, StepEdgeLandsInTheMiddle) {
  for (bool vertical : {false, true}) {
    SCOPED_TRACE(vertical ? "vertical" : "horizontal");
    const std::uint32_t n = 200, m = 100;
    Image in(vertical ? 3 : n, vertical ? n : 3);
    for (std::uint32_t i = 0; i < n; ++i)
      for (std::uint32_t j = 0; j < 3; ++j) {
        std::uint8_t v = i < n / 2 ? 0 : 255;
        in.set(vertical ? j : i, vertical ? i : j, {v, v, v, 255});
      }
    auto out = resize_lanczos3(in.view(), vertical ? 3 : m, vertical ? m : 3);
    auto value = [&](std::uint32_t i) { return int(out[(vertical ? i * 3 : i) * 4]); };
    for (std::uint32_t i = 0; i < m; ++i) {
      if (i < m / 2 - 3) {
        EXPECT_EQ(value(i), 0) << i;
      } else if (i > m / 2 + 2) {
        EXPECT_EQ(value(i), 255) << i;
      }
      EXPECT_NEAR(value(i) + value(m - 1 - i), 255, 1) << i;
    }
    EXPECT_LT(value(m / 2 - 1), 128);
    EXPECT_GT(value(m / 2), 127);
  }
}

TEST(Screenshot, SizeFitsWithinKeepingAspectRatio) {
  struct {
    std::uint32_t w, h, mw, mh;
    ImageSize want;
  } cases[] = {
      // A capture of the expected size gets the scaled size exactly, even
      // where no single fit would round to it.
      {2880, 1800, 1356, 848, {1356, 848}},
      {3440, 1440, 1568, 656, {1568, 656}},
      {1280, 800, 1280, 800, {1280, 800}},
      {1, 1000, 1, 471, {1, 471}},
      // Other sizes: the larger fit that fills one side.
      {1440, 900, 1356, 1000, {1356, 848}},  // 847.5 rounds up
      {1000, 10, 100, 100, {100, 1}},
      {10, 1000, 100, 100, {1, 100}},
      {1, 1, 5, 3, {3, 3}},          // enlarges to fit
      {100000, 1, 10, 10, {10, 1}},  // never a zero side
      {0, 0, 4, 4, {4, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " in " << c.mw << "x" << c.mh);
    EXPECT_EQ(resized_size(c.w, c.h, c.mw, c.mh), c.want);
  }
}

TEST(Screenshot, PngDecodesToTheSamePixels) {
  struct {
    bool opaque;
    std::uint8_t color_type;
  } cases[] = {{true, SPNG_COLOR_TYPE_TRUECOLOR}, {false, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opaque ? "opaque" : "translucent");
    Image in = random_image(67, 31, c.opaque, 7);
    if (!c.opaque) in.at(66, 30)[3] = 254;  // one pixel is enough to keep alpha
    auto png = encode_png(in.view(), 67, 31);
    ASSERT_TRUE(png) << png.error();
    Decoded d = decode_png(*png);
    EXPECT_EQ(d.width, 67u);
    EXPECT_EQ(d.height, 31u);
    EXPECT_EQ(d.color_type, c.color_type);
    EXPECT_EQ(d.rgba, packed(in));
  }
}

TEST(Screenshot, ScaledScreenshotIsTheResizedImageInBase64) {
  Image in = random_image(960, 600, true, 3);
  RgbaImage capture{960, 600, packed(in)};
  struct {
    std::uint32_t mw, mh;
    ImageSize want;
  } cases[] = {{452, 283, {452, 283}}, {960, 600, {960, 600}}, {300, 300, {300, 188}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mw << "x" << c.mh);
    auto shot = encode_screenshot(capture, c.mw, c.mh);
    ASSERT_TRUE(shot) << shot.error();
    EXPECT_EQ(shot->width, c.want.width);
    EXPECT_EQ(shot->height, c.want.height);
    auto png = base64_decode(shot->base64);
    ASSERT_TRUE(png) << png.error();
    Decoded d = decode_png(*png);
    EXPECT_EQ(d.width, c.want.width);
    EXPECT_EQ(d.height, c.want.height);
    const bool unchanged = c.want == ImageSize{960, 600};
    EXPECT_EQ(d.rgba,
              unchanged ? capture.pixels : resize_lanczos3(in.view(), c.want.width, c.want.height));
  }
}

TEST(Screenshot, EmptyImageIsAnError) {
  Image in(4, 4);
  EXPECT_EQ(encode_png({in.pixels.data(), 0, 4, 16}, 1, 1).error(), "encode png: empty image");
  EXPECT_EQ(encode_png(in.view(), 0, 3).error(), "encode png: empty image");
  EXPECT_EQ(encode_screenshot(RgbaImage{}, 10, 10).error(), "encode png: empty image");
}

}  // namespace
}  // namespace tovra
