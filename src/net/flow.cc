#include "net/flow.h"

namespace tovra {

std::size_t answer_reserve(std::string_view type, bool large_answer) {
  if (large_answer) return kLargeAnswerReserve;
  if (type == "computer_action") return kComputerAnswerReserve;
  return 0;
}

boost::asio::awaitable<std::shared_ptr<void>> LargeAnswers::take() {
  if (!co_await wake_.until([this] { return taken_ < kLargeAnswerSlots; })) co_return nullptr;
  ++taken_;
  // The slot goes back when the last copy of the handle goes.
  co_return std::shared_ptr<void>(static_cast<void*>(this), [self = shared_from_this()](void*) {
    --self->taken_;
    self->wake_.notify();
  });
}

}  // namespace tovra
