#include "computer/screenshot.h"

#include <spng.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/base64.h"
#include "platform/posix/shared_library.h"

namespace tovra {
namespace {

// libspng, opened on the first screenshot rather than linked: most runs
// take none, and every linked library costs every command at start-up.
struct Spng {
  decltype(&::spng_ctx_new) ctx_new = nullptr;
  decltype(&::spng_ctx_free) ctx_free = nullptr;
  decltype(&::spng_set_png_stream) set_png_stream = nullptr;
  decltype(&::spng_set_option) set_option = nullptr;
  decltype(&::spng_set_ihdr) set_ihdr = nullptr;
  decltype(&::spng_encode_image) encode_image = nullptr;
  decltype(&::spng_encode_row) encode_row = nullptr;
  decltype(&::spng_strerror) strerror = nullptr;
};

Result<const Spng*> spng() {
  // Never unloaded: a screenshot still being encoded on a worker thread
  // while the process exits keeps calling into it.
  static const auto& loaded =
      *new Result<std::pair<Spng, SharedLibrary>>([]() -> Result<std::pair<Spng, SharedLibrary>> {
        auto lib = SharedLibrary::open(SystemLibrary::spng);
        if (!lib) return fail(std::move(lib.error()));
        Spng s;
        SymbolBinder bind(*lib);
        bind(s.ctx_new, "spng_ctx_new")(s.ctx_free, "spng_ctx_free")(
            s.set_png_stream, "spng_set_png_stream")(s.set_option, "spng_set_option")(
            s.set_ihdr, "spng_set_ihdr")(s.encode_image, "spng_encode_image")(
            s.encode_row, "spng_encode_row")(s.strerror, "spng_strerror");
        if (!bind.ok()) return fail(bind.error());
        return std::pair<Spng, SharedLibrary>(s, std::move(*lib));
      }());
  if (!loaded) return fail("encode png: " + loaded.error());
  return &loaded->first;
}

// True when every pixel's alpha is 255. Whole rows are AND-ed as words
// (which vectorises) before the one test per row.
bool opaque(RgbaView image) {
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.pixels + static_cast<std::size_t>(y) * image.stride;
    std::uint8_t all = 0xff;
    for (std::uint32_t x = 0; x < image.width; ++x) all &= row[4 * static_cast<std::size_t>(x) + 3];
    if (all != 0xff) return false;
  }
  return true;
}

void drop_alpha(const std::uint8_t* rgba, std::uint32_t width, std::uint8_t* rgb) {
  for (std::uint32_t x = 0; x < width; ++x) {
    rgb[3 * x] = rgba[4 * x];
    rgb[3 * x + 1] = rgba[4 * x + 1];
    rgb[3 * x + 2] = rgba[4 * x + 2];
  }
}

int append_to_string(spng_ctx*, void* user, void* data, std::size_t length) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), length);
  return 0;
}

}  // namespace

ImageSize resized_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                       std::uint32_t max_height) {
  const std::uint64_t w = std::max<std::uint32_t>(width, 1);
  const std::uint64_t h = std::max<std::uint32_t>(height, 1);
  const std::uint64_t mw = std::max<std::uint32_t>(max_width, 1);
  const std::uint64_t mh = std::max<std::uint32_t>(max_height, 1);
  // Some factor f rounds w to mw and h to mh when the intervals
  // [(mw - 1/2) / w, (mw + 1/2) / w) and [(mh - 1/2) / h, (mh + 1/2) / h)
  // meet; compared here with the denominators multiplied out.
  if ((2 * mw - 1) * h < (2 * mh + 1) * w && (2 * mh - 1) * w < (2 * mw + 1) * h) {
    return {static_cast<std::uint32_t>(mw), static_cast<std::uint32_t>(mh)};
  }
  const std::uint64_t fill_width_h = (2 * h * mw + w) / (2 * w);   // height at full width
  const std::uint64_t fill_height_w = (2 * w * mh + h) / (2 * h);  // width at full height
  ImageSize best{1, 1};
  auto consider = [&](std::uint64_t cw, std::uint64_t ch) {
    cw = std::max<std::uint64_t>(cw, 1);
    ch = std::max<std::uint64_t>(ch, 1);
    if (cw > mw || ch > mh) return;
    if (cw * ch > std::uint64_t{best.width} * best.height) {
      best = {static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch)};
    }
  };
  consider(mw, fill_width_h);
  consider(fill_height_w, mh);
  return best;
}

Result<std::string> encode_png(RgbaView image, std::uint32_t out_width, std::uint32_t out_height,
                               const PngSettings& settings) {
  if (image.pixels == nullptr || image.width == 0 || image.height == 0 || out_width == 0 ||
      out_height == 0) {
    return fail("encode png: empty image");
  }
  auto loaded = spng();
  if (!loaded) return fail(std::move(loaded.error()));
  const Spng& lib = **loaded;
  auto spng_failure = [&](int err) { return std::string("encode png: ") + lib.strerror(err); };
  auto free_ctx = [&](spng_ctx* c) { lib.ctx_free(c); };
  std::unique_ptr<spng_ctx, decltype(free_ctx)> ctx(lib.ctx_new(SPNG_CTX_ENCODER), free_ctx);
  if (!ctx) return fail("encode png: out of memory");
  std::string png;
  const bool rgb = opaque(image);
  spng_ihdr ihdr{};
  ihdr.width = out_width;
  ihdr.height = out_height;
  ihdr.bit_depth = 8;
  ihdr.color_type = rgb ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  for (int err : {lib.set_png_stream(ctx.get(), append_to_string, &png),
                  lib.set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, settings.compression_level),
                  lib.set_option(ctx.get(), SPNG_FILTER_CHOICE, settings.filter),
                  lib.set_option(ctx.get(), SPNG_IMG_COMPRESSION_STRATEGY, settings.strategy),
                  lib.set_ihdr(ctx.get(), &ihdr)}) {
    if (err != 0) return fail(spng_failure(err));
  }
  if (int err = lib.encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG,
                                 SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
      err != 0) {
    return fail(spng_failure(err));
  }
  // A row of the output, before and (for RGB) after dropping alpha.
  const std::size_t rgba_len = static_cast<std::size_t>(out_width) * 4;
  std::vector<std::uint8_t> rgba_row, rgb_row(rgb ? static_cast<std::size_t>(out_width) * 3 : 0);
  std::optional<LanczosResizer> resizer;
  if (out_width != image.width || out_height != image.height) {
    resizer.emplace(image, out_width, out_height);
    rgba_row.resize(rgba_len);
  }
  for (std::uint32_t y = 0; y < out_height; ++y) {
    const std::uint8_t* row;
    if (resizer) {
      resizer->next_row(rgba_row.data());
      row = rgba_row.data();
    } else {
      row = image.pixels + static_cast<std::size_t>(y) * image.stride;
    }
    int err;
    if (rgb) {
      drop_alpha(row, out_width, rgb_row.data());
      err = lib.encode_row(ctx.get(), rgb_row.data(), rgb_row.size());
    } else {
      err = lib.encode_row(ctx.get(), row, rgba_len);
    }
    if (err != 0 && !(err == SPNG_EOI && y + 1 == out_height)) return fail(spng_failure(err));
  }
  return png;
}

Result<EncodedScreenshot> encode_screenshot(const RgbaImage& image, uint32_t max_width,
                                            uint32_t max_height) {
  const RgbaView view{image.pixels.data(), image.width, image.height,
                      static_cast<std::size_t>(image.width) * 4};
  if (image.pixels.size() < view.stride * image.height) return fail("encode png: short image");
  const ImageSize size = image.width == max_width && image.height == max_height
                             ? ImageSize{max_width, max_height}
                             : resized_size(image.width, image.height, max_width, max_height);
  auto png = encode_png(view, size.width, size.height);
  if (!png) return fail(std::move(png.error()));
  return EncodedScreenshot{base64_encode(*png), size.width, size.height};
}

}  // namespace tovra
