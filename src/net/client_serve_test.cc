// One connection served over a scripted transport: what the runner writes,
// in which order, and that nothing of the connection touches the socket
// once serve() has returned.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "net/client.h"
#include "net/websocket.h"
#include "testing/temp_dir.h"
#include "testing/ws_frames.h"

namespace tovra {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using testing::server_frame;

// Serves one scripted server frame per read, letting other tasks run
// before each; once the script is done, reads wait until the socket is
// closed or the read cancelled.
class ScriptedServer final : public Transport {
 public:
  ScriptedServer(asio::any_io_executor ex, std::vector<std::string> frames,
                 std::function<void(const std::string&)> on_write)
      : ex_(ex), frames_(std::move(frames)), on_write_(std::move(on_write)), idle_(ex) {}

  asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer b) override {
    for (int i = 0; i < 8; ++i) co_await asio::post(ex_, asio::use_awaitable);
    if (next_ == frames_.size() && !closed_ && !cancelled_) {
      idle_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await idle_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (closed_ || cancelled_) co_return std::tuple{error_code(asio::error::operation_aborted), 0};
    const std::string& f = frames_[next_++];
    EXPECT_LE(f.size(), b.size());
    std::memcpy(b.data(), f.data(), f.size());
    co_return std::tuple{error_code{}, f.size()};
  }
  asio::awaitable<std::tuple<error_code, std::size_t>> write(
      std::vector<asio::const_buffer> bufs) override {
    if (closed_) {
      ADD_FAILURE() << "written after the socket was closed";
      co_return std::tuple{error_code(asio::error::bad_descriptor), 0};
    }
    std::size_t n = 0;
    for (auto& b : bufs) {
      written_.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    on_write_(written_);
    co_return std::tuple{error_code{}, n};
  }
  void close() override {
    closed_ = true;
    idle_.cancel();
  }
  void arm_read_cancel() override {}
  void cancel_read() override {
    cancelled_ = true;
    idle_.cancel();
  }

 private:
  asio::any_io_executor ex_;
  std::vector<std::string> frames_;
  std::size_t next_ = 0;
  std::function<void(const std::string&)> on_write_;
  std::string written_;
  asio::steady_timer idle_;
  bool closed_ = false, cancelled_ = false;
};

struct QuietReport : ClientReport {
  void connected(std::string_view) override {}
  void connection_lost(std::string_view) override {}
  void reconnecting() override {}
  void replaced() override {}
  void server_closed(std::string_view) override {}
  void hint(std::string_view) override {}
};

struct Served {
  AttemptEnd end;
  std::vector<std::pair<int, std::string>> frames;  // what the runner wrote
};

const std::string kConnected = server_frame(0x81, R"({"type":"connected","runner_id":"r1"})");

// Serves `script` after the server's handshake message; `on_write` sees
// the frames written so far and the client.
Served serve(
    std::vector<std::string> script,
    std::function<void(const std::vector<std::pair<int, std::string>>&, Client&)> on_write = {},
    const std::string& handshake = kConnected) {
  testing::TempDir tmp;
  asio::io_context io;
  asio::thread_pool pool(1);
  QuietReport report;
  Client client(ClientSettings{"token", "ws://127.0.0.1:1/", tmp.path()}, report, io.get_executor(),
                pool);
  script.insert(script.begin(), handshake);
  Served served;
  auto transport = std::make_unique<ScriptedServer>(io.get_executor(), std::move(script),
                                                    [&](const std::string& wire) {
                                                      served.frames = testing::client_frames(wire);
                                                      if (on_write) on_write(served.frames, client);
                                                    });
  auto ws = WebSocket::over(std::move(transport));
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        served.end = co_await client.serve(ws);
        done = true;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(done);
  pool.join();
  return served;
}

constexpr int kText = 1, kClose = 8, kPong = 10;

bool is_info(const std::pair<int, std::string>& f) {
  return f.first == kText && f.second.find(R"("type":"info")") != std::string::npos;
}

// Without the runner's own pings (a frame and a "ping" each interval).
std::vector<std::pair<int, std::string>> answers(std::vector<std::pair<int, std::string>> frames) {
  std::erase_if(frames, [](const auto& f) {
    return f.first == 9 || (f.first == kText && f.second == keepalive_text("ping"));
  });
  return frames;
}

TEST(ClientServe, AnswersGoAheadAndTheCloseGoesLast) {
  auto served = serve({server_frame(0x89, "p1"), server_frame(0x81, R"({"type":"ping"})"),
                       server_frame(0x88, std::string("\x03\xe8"
                                                      "bye",
                                                      5))});
  ASSERT_TRUE(served.end.outcome);
  EXPECT_EQ(served.end.server_close, describe_server_close(1000, "bye"));
  auto frames = answers(served.frames);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(is_info(frames[0]));
  EXPECT_EQ(frames[1], (std::pair<int, std::string>{kPong, "p1"}));
  EXPECT_EQ(frames[2].first, kText);
  EXPECT_EQ(frames[2].second, keepalive_text("pong"));
  // The server's close echoed, and nothing after it.
  EXPECT_EQ(served.frames.back(),
            (std::pair<int, std::string>{kClose, std::string("\x03\xe8", 2)}));
}

TEST(ClientServe, ReplacedEchoesTheCode) {
  auto served = serve({server_frame(0x88, std::string("\x0f\xa2", 2))});
  ASSERT_FALSE(served.end.outcome);
  EXPECT_EQ(served.end.outcome.error().kind, ClientError::Kind::kReplaced);
  ASSERT_FALSE(served.frames.empty());
  EXPECT_EQ(served.frames.back(),
            (std::pair<int, std::string>{kClose, std::string("\x0f\xa2", 2)}));
}

TEST(ClientServe, ShutdownSaysGoodbyeWithoutACode) {
  auto served = serve({}, [](const auto& frames, Client& client) {
    if (std::any_of(frames.begin(), frames.end(), is_info)) client.shutdown()->set();
  });
  ASSERT_TRUE(served.end.outcome);
  EXPECT_FALSE(served.end.server_close);
  auto frames = answers(served.frames);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(is_info(frames[0]));
  EXPECT_EQ(served.frames.back(), (std::pair<int, std::string>{kClose, ""}));
}

TEST(ClientServe, AHandshakeOfAnotherKindIsRefusedWithoutAClose) {
  auto served = serve({}, {}, server_frame(0x81, R"({"type":"error"})"));
  ASSERT_FALSE(served.end.outcome);
  EXPECT_EQ(served.end.outcome.error().display(),
            "connection error: unexpected first message: \"error\"");
  EXPECT_TRUE(served.frames.empty());
}

}  // namespace
}  // namespace tovra
