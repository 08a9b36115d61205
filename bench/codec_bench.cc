// Base64 and UTF-8 over 64 MiB, next to plain copies of the same bytes as
// the baseline: memcpy into a ready buffer, and a std::string copy, which
// like the codecs allocates its result. Throughput is per input byte.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "core/base64.h"
#include "core/utf8.h"

namespace {

constexpr std::size_t kSize = 64 << 20;

const std::string& random_bytes() {
  static const std::string bytes = [] {
    std::string s(kSize, '\0');
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < s.size(); i += 8) {
      std::uint64_t v = rng();
      std::memcpy(s.data() + i, &v, 8);
    }
    return s;
  }();
  return bytes;
}

// 64 MiB of base64 text.
const std::string& base64_text() {
  static const std::string text =
      tovra::base64_encode(std::string_view(random_bytes()).substr(0, kSize / 4 * 3));
  return text;
}

// Source-code-like text: ASCII lines with a two-, three- or four-byte
// character every so often; `bad_every` > 0 puts a stray 0xFF in as well.
std::string text(std::size_t bad_every) {
  const char* pieces[] = {"    return value; // ", "caf\xC3\xA9 ",     "\xE2\x82\xAC\xE2\x9C\x94 ",
                          "let x = 42;\n",         "\xF0\x9F\x98\x80", "path/to/file.txt "};
  std::string s;
  s.reserve(kSize + 64);
  std::mt19937 rng(7);
  while (s.size() < kSize) {
    s += pieces[rng() % 6 < 3 ? 0 : rng() % 6];
    if (bad_every && rng() % bad_every == 0) s += '\xFF';
  }
  s.resize(kSize - 8);
  s.append(8, ' ');  // no sequence cut at the end
  return s;
}

const std::string& ascii_text() {
  static const std::string s = [] {
    std::string t = text(0);
    for (char& c : t) c &= 0x7f;
    return t;
  }();
  return s;
}
const std::string& mixed_text() {
  static const std::string s = text(0);
  return s;
}
const std::string& invalid_text() {
  static const std::string s = text(200);
  return s;
}

void set_bytes(benchmark::State& state, std::size_t n) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& src = random_bytes();
  std::string dst(src.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, src.size());
}

void BM_StringCopy(benchmark::State& state) {
  const std::string& src = random_bytes();
  for (auto _ : state) {
    std::string copy(src);
    benchmark::DoNotOptimize(copy.data());
  }
  set_bytes(state, src.size());
}

void BM_Base64Encode(benchmark::State& state) {
  const std::string& src = random_bytes();
  for (auto _ : state) {
    std::string out = tovra::base64_encode(src);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, src.size());
}

void BM_Base64Decode(benchmark::State& state) {
  const std::string& src = base64_text();
  for (auto _ : state) {
    auto out = tovra::base64_decode(src);
    if (!out) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out->data());
  }
  set_bytes(state, src.size());
}

void BM_Utf8Validate(benchmark::State& state, const std::string& (*src)()) {
  const std::string& s = src();
  for (auto _ : state) benchmark::DoNotOptimize(tovra::is_valid_utf8(s));
  set_bytes(state, s.size());
}

void BM_Utf8Lossy(benchmark::State& state, const std::string& (*src)()) {
  const std::string& s = src();
  for (auto _ : state) {
    std::string out = tovra::utf8_lossy(s);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, s.size());
}

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Utf8Validate, ascii, ascii_text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Utf8Validate, mixed, mixed_text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Utf8Lossy, mixed, mixed_text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Utf8Lossy, invalid, invalid_text)->Unit(benchmark::kMillisecond);

// Freed 64 MiB blocks are kept for reuse instead of going back to the
// kernel, so that each iteration does not pay page faults for a fresh
// result buffer; the figures then show the codecs. (In some sandboxes
// those faults cost more than the codec itself.)
int main(int argc, char** argv) {
  ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
