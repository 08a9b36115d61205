#include "computer/lanczos.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <numbers>

namespace tovra {
namespace {

constexpr double kLobes = 3.0;

double lanczos3(double x) {
  if (x == 0.0) return 1.0;
  if (x <= -kLobes || x >= kLobes) return 0.0;
  const double px = std::numbers::pi * x;
  return kLobes * std::sin(px) * std::sin(px / kLobes) / (px * px);
}

// Four floats, one pixel's channels, filtered together: the compiler turns
// each operation into one vector instruction (SSE on x86-64, NEON on arm64).
using Pixel = float __attribute__((vector_size(16)));

inline Pixel load_pixel(const float* p) {
  Pixel v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

LanczosResizer::Taps LanczosResizer::taps(std::uint32_t in_size, std::uint32_t out_size) {
  assert(in_size > 0 && out_size > 0);
  Taps t;
  t.start.reserve(out_size);
  t.count.reserve(out_size);
  t.offset.reserve(out_size);
  const double scale = static_cast<double>(in_size) / out_size;
  const double stretch = std::max(scale, 1.0);  // shrinking widens the filter
  const double support = kLobes * stretch;
  const auto last = static_cast<double>(in_size);
  std::vector<double> w;
  for (std::uint32_t i = 0; i < out_size; ++i) {
    const double center = (i + 0.5) * scale;
    const double lo = std::clamp(std::floor(center - support + 0.5), 0.0, last - 1);
    const double hi = std::clamp(std::floor(center + support + 0.5), lo + 1, last);
    auto first = static_cast<std::uint32_t>(lo);
    auto end = static_cast<std::uint32_t>(hi);
    w.clear();
    double total = 0;
    for (std::uint32_t j = first; j < end; ++j) {
      w.push_back(lanczos3((j + 0.5 - center) / stretch));
      total += w.back();
    }
    // Taps of weight zero at either end cost time and add nothing.
    while (w.size() > 1 && w.back() == 0.0) w.pop_back(), --end;
    std::size_t skip = 0;
    while (skip + 1 < w.size() && w[skip] == 0.0) ++skip;
    if (total == 0.0) {  // cannot happen for a sensible size; be safe anyway
      std::fill(w.begin(), w.end(), 0.0);
      w[skip] = total = 1.0;
    }
    t.start.push_back(first + static_cast<std::uint32_t>(skip));
    t.count.push_back(end - first - static_cast<std::uint32_t>(skip));
    t.offset.push_back(static_cast<std::uint32_t>(t.weights.size()));
    for (std::size_t k = skip; k < w.size(); ++k) {
      t.weights.push_back(static_cast<float>(w[k] / total));
    }
    t.max_count = std::max(t.max_count, t.count.back());
  }
  return t;
}

LanczosResizer::LanczosResizer(RgbaView src, std::uint32_t out_width, std::uint32_t out_height)
    : src_(src),
      out_width_(out_width),
      out_height_(out_height),
      horizontal_(taps(src.width, out_width)),
      vertical_(taps(src.height, out_height)),
      row_floats_(static_cast<std::size_t>(out_width) * 4),
      ring_rows_(vertical_.max_count),
      ring_(ring_rows_ * row_floats_),
      source_row_(static_cast<std::size_t>(src.width) * 4),
      sum_(row_floats_) {}

void LanczosResizer::filter_row(std::uint32_t y) {
  const std::uint8_t* in = src_.pixels + static_cast<std::size_t>(y) * src_.stride;
  float* row = source_row_.data();
  const std::size_t n = source_row_.size();
  for (std::size_t i = 0; i < n; ++i) row[i] = in[i];

  float* out = ring_row(y);
  const float* weights = horizontal_.weights.data();
  for (std::uint32_t x = 0; x < out_width_; ++x) {
    const float* w = weights + horizontal_.offset[x];
    const float* p = row + static_cast<std::size_t>(horizontal_.start[x]) * 4;
    const std::uint32_t count = horizontal_.count[x];
    // Four partial sums: one chain of dependent additions would leave the
    // processor waiting for each addition before it starts the next.
    Pixel s0{}, s1{}, s2{}, s3{};
    std::uint32_t k = 0;
    for (; k + 4 <= count; k += 4) {
      s0 += w[k] * load_pixel(p + 4 * k);
      s1 += w[k + 1] * load_pixel(p + 4 * k + 4);
      s2 += w[k + 2] * load_pixel(p + 4 * k + 8);
      s3 += w[k + 3] * load_pixel(p + 4 * k + 12);
    }
    for (; k < count; ++k) s0 += w[k] * load_pixel(p + 4 * k);
    const Pixel sum = (s0 + s1) + (s2 + s3);
    std::memcpy(out + 4 * static_cast<std::size_t>(x), &sum, sizeof sum);
  }
}

void LanczosResizer::next_row(std::uint8_t* out) {
  assert(next_out_ < out_height_);
  const std::uint32_t y = next_out_++;
  const std::uint32_t first = vertical_.start[y];
  const std::uint32_t count = vertical_.count[y];
  while (next_source_ < first + count) filter_row(next_source_++);

  const float* w = vertical_.weights.data() + vertical_.offset[y];
  float* sum = sum_.data();
  const std::size_t n = row_floats_;
  {
    const float* r = ring_row(first);
    const float w0 = w[0];
    for (std::size_t i = 0; i < n; ++i) sum[i] = w0 * r[i];
  }
  for (std::uint32_t k = 1; k < count; ++k) {
    const float* r = ring_row(first + k);
    const float wk = w[k];
    for (std::size_t i = 0; i < n; ++i) sum[i] += wk * r[i];
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float v = std::min(std::max(sum[i] + 0.5f, 0.0f), 255.0f);
    out[i] = static_cast<std::uint8_t>(static_cast<int>(v));
  }
}

std::vector<std::uint8_t> resize_lanczos3(RgbaView src, std::uint32_t out_width,
                                          std::uint32_t out_height) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(out_width) * out_height * 4);
  LanczosResizer resizer(src, out_width, out_height);
  for (std::uint32_t y = 0; y < out_height; ++y) {
    resizer.next_row(out.data() + static_cast<std::size_t>(y) * out_width * 4);
  }
  return out;
}

}  // namespace tovra
