#include "net/pty_forwarder.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <functional>

#include "core/logging.h"

namespace tovra {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<void> forward_pty_events(std::shared_ptr<PtyManager> pty,
                                                std::shared_ptr<Outbound> out,
                                                std::shared_ptr<Latch> stop,
                                                std::shared_ptr<Latch> writer_done,
                                                std::shared_ptr<Latch> previous,
                                                std::shared_ptr<Latch> done) {
  struct SetOnExit {
    Latch& latch;
    ~SetOnExit() { latch.set(); }
  } set_done{*done};
  // The one before has taken back what it did not send: only then does
  // the queue's order hold for this one.
  if (previous) co_await previous->wait();
  while (!stop->is_set() && !out->closed()) {
    const PtyEvent* event = pty->next_event();
    if (!event) {
      co_await (pty->event_ready() || stop->wait());
      continue;
    }
    std::string text = pty_event_text(*event);
    std::uint64_t ticket = pty->hand_on();
    // Built first: g++ 12 frees a temporary built inside a co_await twice.
    std::function<void()> on_written = [pty, ticket] { pty->written(ticket); };
    if (!co_await out->send(std::move(text), std::move(on_written))) break;
  }
  co_await writer_done->wait();
  auto back = pty->take_back();
  if (back.events > 0) {
    logger("tovra_runner::executor::pty")
        ->info("{} terminal events ({} bytes of output) not written: they go out over the next "
               "connection",
               back.events, back.bytes);
  }
}

}  // namespace tovra
