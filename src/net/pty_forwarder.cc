#include "net/pty_forwarder.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>

namespace tovra {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<void> forward_pty_events(std::shared_ptr<PtyManager> pty,
                                                std::shared_ptr<Outbound> out,
                                                std::shared_ptr<Latch> stop) {
  while (!stop->is_set() && !out->closed()) {
    const PtyEvent* event = pty->next_event();
    if (!event) {
      co_await (pty->event_ready() || stop->wait());
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
      continue;
    }
    std::string text = pty_event_text(*event);
    std::uint64_t ticket = pty->hand_on();
    // Built first: g++ 12 frees a temporary built inside a co_await twice.
    std::function<void()> on_written = [pty, ticket] { pty->written(ticket); };
    if (!co_await out->send(std::move(text), std::move(on_written))) break;
  }
}

}  // namespace tovra
