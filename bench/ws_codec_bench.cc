// The WebSocket layer without a network: messages read from, and written
// to, an in-memory transport that copies bytes as a socket would. Beside
// them, the baseline in the same run: the transport's copies alone (the
// bytes memcpy'd through a 64 KiB buffer). Throughput is per wire byte.
//
// Only the public WebSocket interface is used, so that the same file
// builds against an older WebSocket for a comparison.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "net/websocket.h"
#include "testing/ws_frames.h"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tovra::testing::server_frame;

// Serves `in` over and over; takes whatever is written.
class MemoryTransport : public tovra::Transport {
 public:
  explicit MemoryTransport(const std::string& in) : in_(in) {}
  asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer b) override {
    if (pos_ == in_.size()) pos_ = 0;
    std::size_t n = std::min(b.size(), in_.size() - pos_);
    std::memcpy(b.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return std::tuple{error_code{}, n};
  }
  asio::awaitable<std::tuple<error_code, std::size_t>> write(
      std::vector<asio::const_buffer> bufs) override {
    std::size_t n = 0;
    for (auto& b : bufs) {
      benchmark::DoNotOptimize(b.data());
      n += b.size();
    }
    co_return std::tuple{error_code{}, n};
  }
  void close() override {}
  void arm_read_cancel() override {}
  void cancel_read() override {}

 private:
  const std::string& in_;
  std::size_t pos_ = 0;
};

// JSON-like ASCII text of `n` bytes.
std::string text_of(std::size_t n) {
  std::string t = R"({"id":"r-000001","type":"read_file","payload":{"path":"src/)";
  while (t.size() < n) t += "abcdefghij/klmnopqrst_uvwxyz.txt ";
  t.resize(n);
  return t;
}

constexpr std::size_t kStream = 32 << 20;

// About 32 MiB of server frames: messages of `size` bytes, each in
// `fragments` frames.
struct Stream {
  std::string bytes;
  std::size_t messages = 0;
};
Stream make_stream(std::size_t size, std::size_t fragments) {
  Stream s;
  std::string text = text_of(size);
  std::size_t part = size / fragments;
  while (s.bytes.size() < kStream) {
    for (std::size_t f = 0; f < fragments; ++f) {
      std::uint8_t b0 = (f == 0 ? 0x01 : 0x00) | (f + 1 == fragments ? 0x80 : 0x00);
      std::size_t len = f + 1 == fragments ? size - part * f : part;
      s.bytes += server_frame(b0, std::string_view(text).substr(part * f, len));
    }
    ++s.messages;
  }
  return s;
}

void BM_Read(benchmark::State& state) {
  const Stream stream = make_stream(static_cast<std::size_t>(state.range(0)),
                                    static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    asio::io_context io;
    auto ws = tovra::WebSocket::over(std::make_unique<MemoryTransport>(stream.bytes));
    bool ok = true;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (std::size_t i = 0; i < stream.messages; ++i) {
            auto m = co_await ws->read();
            if (!m) {
              ok = false;
              co_return;
            }
            benchmark::DoNotOptimize(m->data.data());
          }
        },
        asio::detached);
    io.run();
    if (!ok) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.bytes.size()));
}

void BM_Write(benchmark::State& state) {
  const std::string text = text_of(static_cast<std::size_t>(state.range(0)));
  const std::size_t batch = static_cast<std::size_t>(state.range(1));
  const std::size_t batches = kStream / (text.size() * batch) + 1;
  for (auto _ : state) {
    asio::io_context io;
    std::string none;
    auto ws = tovra::WebSocket::over(std::make_unique<MemoryTransport>(none));
    bool ok = true;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (std::size_t i = 0; i < batches; ++i) {
            // As the writer does: a queue hands over its own texts, each
            // masked into a frame, all in one write.
            std::vector<tovra::ws::WireFrame> frames;
            for (std::size_t j = 0; j < batch; ++j) {
              auto frame = ws->encode_text(text);
              if (!frame) {
                ok = false;
                co_return;
              }
              frames.push_back(std::move(*frame));
            }
            auto w = co_await ws->write_raw(std::move(frames));
            if (!w.status) {
              ok = false;
              co_return;
            }
          }
        },
        asio::detached);
    io.run();
    if (!ok) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * batches * batch * text.size()));
}

// The baseline: the bytes of a stream copied through a 64 KiB buffer into
// messages, as a socket and a codec that did nothing else would.
void BM_Copy(benchmark::State& state) {
  const Stream stream = make_stream(static_cast<std::size_t>(state.range(0)), 1);
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    std::string msg;
    for (std::size_t at = 0; at < stream.bytes.size(); at += buf.size()) {
      std::size_t n = std::min(buf.size(), stream.bytes.size() - at);
      std::memcpy(buf.data(), stream.bytes.data() + at, n);
      msg.assign(buf.data(), n);
      benchmark::DoNotOptimize(msg.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.bytes.size()));
}

// {message size, fragments per message} and {text size, texts per write}
BENCHMARK(BM_Copy)->Args({4 << 20})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)
    ->Args({200, 1})
    ->Args({64 << 10, 1})
    ->Args({4 << 20, 1})
    ->Args({16 << 20, 16})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write)
    ->Args({200, 64})
    ->Args({64 << 10, 1})
    ->Args({4 << 20, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
