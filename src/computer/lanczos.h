#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovra {

// A borrowed RGBA image: 4 bytes per pixel (red, green, blue, alpha), rows
// `stride` bytes apart (at least width × 4). The owner keeps the pixels alive
// while a view of them is used.
struct RgbaView {
  const std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
};

// Resamples an RGBA image to another size with a three-lobe Lanczos filter
// (widened by the reduction factor when shrinking, so every source pixel
// counts), one output row at a time from top to bottom, so that a consumer
// such as a PNG encoder can take the rows as they come. Channels are
// filtered independently; results are rounded and clamped to 0..255.
//
// The resizer borrows `src` for its whole life. Both sizes must be at least
// 1 × 1. Not thread-safe; one resizer per image.
class LanczosResizer {
 public:
  LanczosResizer(RgbaView src, std::uint32_t out_width, std::uint32_t out_height);

  std::uint32_t out_width() const { return out_width_; }
  std::uint32_t out_height() const { return out_height_; }

  // Writes the next output row, out_width × 4 bytes, to `out`. Must be
  // called at most out_height times.
  void next_row(std::uint8_t* out);

  // Filter taps of one axis: output i is the weighted sum of inputs
  // start[i] .. start[i] + count[i] - 1, weights at weights[offset[i]...].
  struct Taps {
    std::vector<std::uint32_t> start, count, offset;
    std::vector<float> weights;
    std::uint32_t max_count = 0;
  };
  static Taps taps(std::uint32_t in_size, std::uint32_t out_size);

 private:
  // Filters source row `y` horizontally into the ring slot it maps to.
  void filter_row(std::uint32_t y);
  float* ring_row(std::uint32_t y) { return ring_.data() + (y % ring_rows_) * row_floats_; }

  RgbaView src_;
  std::uint32_t out_width_, out_height_;
  Taps horizontal_, vertical_;
  std::size_t row_floats_;         // out_width × 4
  std::uint32_t ring_rows_;        // horizontally filtered source rows kept
  std::vector<float> ring_;        // ring_rows_ × row_floats_
  std::vector<float> source_row_;  // one source row as floats
  std::vector<float> sum_;         // one output row before rounding
  std::uint32_t next_source_ = 0;  // first source row not yet filtered
  std::uint32_t next_out_ = 0;
};

// The whole of `src` resized to out_width × out_height, rows packed
// (stride out_width × 4).
std::vector<std::uint8_t> resize_lanczos3(RgbaView src, std::uint32_t out_width,
                                          std::uint32_t out_height);

}  // namespace tovra
