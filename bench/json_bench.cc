// Reading and writing wire messages: a write_file_bytes request carrying a
// 64 MiB base64 member, and a small exec request. Baselines over the same
// bytes: memchr (a scan that finds nothing), memcpy into a fresh and into a
// reused buffer, and Boost.JSON.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstring>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <random>
#include <string>

#include "core/json.h"
#include "core/protocol.h"

namespace {

using namespace tovra;

const std::string& large_message() {
  static const std::string text = [] {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string data(64u << 20, 'A');
    std::mt19937_64 rng(1);
    for (std::size_t i = 0; i < data.size(); i += 8) {
      std::uint64_t r = rng();
      for (std::size_t k = 0; k < 8 && i + k < data.size(); ++k)
        data[i + k] = kAlphabet[(r >> (6 * k)) & 63];
    }
    return R"({"id":"1","type":"write_file_bytes","payload":{"path":"big.bin","data":")" + data +
           "\"}}";
  }();
  return text;
}

const std::string kSmall =
    R"({"id":"42","type":"exec","payload":{"command":"ls -la src","cwd":"sub","timeout":10}})";

void bytes(benchmark::State& state, std::size_t n) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_ParseLarge(benchmark::State& state) {
  const std::string& text = large_message();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  bytes(state, text.size());
}

void BM_DecodeRequestLarge(benchmark::State& state) {
  const std::string& text = large_message();
  for (auto _ : state) benchmark::DoNotOptimize(decode_request(text));
  bytes(state, text.size());
}

void BM_BoostJsonParseLarge(benchmark::State& state) {
  const std::string& text = large_message();
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(text));
  bytes(state, text.size());
}

void BM_MemchrLarge(benchmark::State& state) {
  const std::string& text = large_message();
  for (auto _ : state) benchmark::DoNotOptimize(std::memchr(text.data(), '\\', text.size()));
  bytes(state, text.size());
}

void BM_MemcpyLarge(benchmark::State& state) {
  const std::string& text = large_message();
  for (auto _ : state) {
    std::string copy(text.data(), text.size());
    benchmark::DoNotOptimize(copy.data());
  }
  bytes(state, text.size());
}

void BM_WriteLarge(benchmark::State& state) {
  auto request = decode_request(large_message());
  Response response{request->id, "write_file_bytes_result", true, std::move(request->payload)};
  std::size_t n = 0;
  for (auto _ : state) {
    std::string out = encode_response(response);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  bytes(state, n);
}

// The same without the first-touch cost of a fresh 64 MiB buffer, which
// dominates the two above: the output buffer is kept between iterations.
void BM_WriteLargeReusedBuffer(benchmark::State& state) {
  auto request = decode_request(large_message());
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::write_to(out, request->payload);
    benchmark::DoNotOptimize(out.data());
  }
  bytes(state, out.size());
}

void BM_MemcpyLargeReusedBuffer(benchmark::State& state) {
  const std::string& text = large_message();
  std::string copy(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::DoNotOptimize(copy.data());
  }
  bytes(state, text.size());
}

void BM_BoostJsonSerializeLarge(benchmark::State& state) {
  boost::json::value v = boost::json::parse(large_message());
  std::size_t n = 0;
  for (auto _ : state) {
    std::string out = boost::json::serialize(v);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  bytes(state, n);
}

void BM_DecodeRequestSmall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(decode_request(kSmall));
  bytes(state, kSmall.size());
}

void BM_BoostJsonParseSmall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(kSmall));
  bytes(state, kSmall.size());
}

void BM_DecodeExecPayloadSmall(benchmark::State& state) {
  auto request = decode_request(kSmall);
  for (auto _ : state) benchmark::DoNotOptimize(record::decode<ExecPayload>(request->payload));
}

void BM_EncodeResponseSmall(benchmark::State& state) {
  Response response{"42", "exec_result", true, record::encode(ExecResult{0, "a\nb\n", ""})};
  std::size_t n = 0;
  for (auto _ : state) {
    std::string out = encode_response(response);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  bytes(state, n);
}

// Run last: from here on the allocator keeps large freed blocks, so a new
// 64 MiB string reuses memory that is already mapped. This isolates the
// parser's and writer's own cost from the kernel's first-touch cost.
void warm_heap() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

void BM_WarmHeapParseLarge(benchmark::State& state) {
  warm_heap();
  BM_ParseLarge(state);
}

void BM_WarmHeapBoostJsonParseLarge(benchmark::State& state) {
  warm_heap();
  BM_BoostJsonParseLarge(state);
}

void BM_WarmHeapMemcpyLarge(benchmark::State& state) {
  warm_heap();
  BM_MemcpyLarge(state);
}

void BM_WarmHeapWriteLarge(benchmark::State& state) {
  warm_heap();
  BM_WriteLarge(state);
}

BENCHMARK(BM_ParseLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRequestLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostJsonParseLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemchrLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteLargeReusedBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyLargeReusedBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostJsonSerializeLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRequestSmall);
BENCHMARK(BM_BoostJsonParseSmall);
BENCHMARK(BM_DecodeExecPayloadSmall);
BENCHMARK(BM_EncodeResponseSmall);
BENCHMARK(BM_WarmHeapParseLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmHeapBoostJsonParseLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmHeapMemcpyLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmHeapWriteLarge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
