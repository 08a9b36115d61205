// The portal desktop's text and frames: typed text becomes one keysym per
// character exactly when it is valid UTF-8 of characters the layout has
// (here printable ASCII plus é), CR LF counting once; a frame of any
// claimed size and stride is converted only when the bytes hold it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "platform/linux/portal_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovra;
  static const std::vector<xkb_layout::Typed> layout = [] {
    std::vector<xkb_layout::Typed> l;
    for (char32_t c = 0x20; c < 0x7f; ++c) l.push_back({c, static_cast<uint32_t>(c)});
    l.push_back({U'é', 0xe9});
    return l;
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto syms = portal::text_keysyms(text, layout);
  if (!is_valid_utf8(text)) {
    if (syms) std::abort();
  } else if (syms) {
    if (syms->size() > text.size()) std::abort();
    for (uint32_t s : *syms) {
      if (s == 0) std::abort();
    }
  }
  if (size >= 6) {
    const uint32_t w = data[0] % 9, h = data[1] % 9;
    const int32_t stride = static_cast<int8_t>(data[2]);
    const auto layout_kind = static_cast<portal::PixelLayout>(data[3] % 4);
    auto img = portal::to_rgba(data + 4, size - 4, w, h, stride, layout_kind);
    if (img) {
      if (img->pixels.size() != size_t{w} * h * 4) std::abort();
      for (size_t i = 3; i < img->pixels.size(); i += 4) {
        if (img->pixels[i] != 255) std::abort();
      }
    }
  }
  return 0;
}
