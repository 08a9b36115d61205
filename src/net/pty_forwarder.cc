#include "net/pty_forwarder.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tovra {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<void> forward_pty_events(std::shared_ptr<PtyManager> pty,
                                                std::shared_ptr<Outbound> out,
                                                std::shared_ptr<Latch> stop,
                                                std::shared_ptr<Latch> previous,
                                                std::shared_ptr<Latch> done) {
  struct SetOnExit {
    Latch& latch;
    ~SetOnExit() { latch.set(); }
  } set_done{*done};
  if (previous) co_await (previous->wait() || stop->wait());
  while (!stop->is_set() && !out->closed()) {
    if (!pty->has_event()) {
      co_await (pty->event_ready() || stop->wait());
      continue;
    }
    if (!co_await out->send(pty_event_text(pty->front_event()))) co_return;
    pty->pop_event();
  }
}

}  // namespace tovra
