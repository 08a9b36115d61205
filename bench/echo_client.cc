// The baseline client for the throughput benchmarks: connects like the
// runner does, reads the first message, then sends every text frame back
// unchanged. It measures what the transport alone costs.
//
// Usage: bench_echo_client <ws-url>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>

#include "core/url.h"
#include "net/websocket.h"

namespace asio = boost::asio;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <ws-url>\n", argv[0]);
    return 2;
  }
  auto url = tovra::parse_server_url(argv[1]);
  if (!url) {
    std::fprintf(stderr, "invalid URL: %s\n", url.error().c_str());
    return 2;
  }
  asio::io_context io(1);
  int status = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ws = co_await tovra::WebSocket::connect(*url);
        if (!ws) {
          std::fprintf(stderr, "%s\n", ws.error().c_str());
          status = 1;
          co_return;
        }
        while (true) {
          auto msg = co_await (*ws)->read();
          if (!msg || msg->kind == tovra::WsMessage::Kind::kClose) co_return;
          if (msg->kind != tovra::WsMessage::Kind::kText) continue;
          if (!co_await (*ws)->write_text(std::move(msg->data))) co_return;
        }
      },
      asio::detached);
  io.run();
  return status;
}
