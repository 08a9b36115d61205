#pragma once

// How the message loop and the request tasks share the process's memory
// budget (core/budget.h). A request holds the bytes of its message from
// the moment the loop reads it, then those of its answer, as encoded, as
// the answer grows; the answer keeps holding them in the outbound queue
// until the writer has handed its frame to the socket. The loop reads the
// next message only while the budget is not full. There is no bound on how
// many requests are in flight: a thousand waiting commands hold a few
// hundred kilobytes, and the loop keeps reading.
//
// Requests whose answers grow with the data (file reads, listings,
// searches) do not know their answer's size before they make it: they
// reserve kLargeAnswerReserve first, and at most kLargeAnswerSlots of
// them produce an answer at a time, so what they may hold beyond their
// reservation is bounded too. Screenshots reserve kComputerAnswerReserve.
//
// I/O thread only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string_view>

#include "core/budget.h"
#include "core/wake.h"

namespace tovra {

inline constexpr std::size_t kLargeAnswerSlots = 4;
inline constexpr std::size_t kLargeAnswerReserve = 16u << 20;
inline constexpr std::size_t kComputerAnswerReserve = 8u << 20;

// What a request of `type` reserves before its handler runs (0: nothing;
// its answer is small, or, for commands, counted as its output arrives).
std::size_t answer_reserve(std::string_view type, bool large_answer);

// The slots of the large answers being produced.
class LargeAnswers : public std::enable_shared_from_this<LargeAnswers> {
 public:
  explicit LargeAnswers(boost::asio::any_io_executor ex) : wake_(std::move(ex)) {}

  // A slot, kept until the returned object goes; null when the caller was
  // cancelled while it waited.
  boost::asio::awaitable<std::shared_ptr<void>> take();
  std::size_t taken() const { return taken_; }

 private:
  std::size_t taken_ = 0;
  Wake wake_;
};

}  // namespace tovra
