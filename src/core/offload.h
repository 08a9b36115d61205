#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovra {

// Runs the blocking function `fn` on `pool`; co_await the result to resume
// the calling coroutine on its own executor with fn's result. Exceptions
// thrown by fn are rethrown in the caller. Use for file system walks, large
// reads and anything else that may block the I/O thread.
//
// g++ 12 destroys a closure twice when it is created as a call argument
// inside a coroutine body: name the lambda first and pass it with std::move.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> offload(boost::asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  return boost::asio::co_spawn(
      pool.get_executor(),
      [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return fn(); },
      boost::asio::use_awaitable);
}

}  // namespace tovra
