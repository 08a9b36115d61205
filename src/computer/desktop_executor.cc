#include "computer/desktop_executor.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

namespace tovra {

namespace asio = boost::asio;

namespace {

struct Call {
  std::mutex mutex;
  bool abandoned = false;  // the caller stopped waiting; under mutex
  bool finished = false;   // under mutex
  bool always = false;
  std::function<void()> work;
  // The caller's timer, in its coroutine frame; null once the caller has
  // stopped waiting, after which nothing may touch it. Under mutex. The
  // call holds no I/O object of the caller's own: the desktop thread may
  // drop the last reference to it, after the caller's context is gone.
  asio::steady_timer* timer = nullptr;
};

}  // namespace

DesktopExecutor::~DesktopExecutor() {
  thread_.stop();
  thread_.join();
}

std::string DesktopExecutor::late(std::string_view step, Deadline limit) {
  return fmt::format("{}: the desktop did not answer within {} ms", step, limit.count());
}

bool DesktopExecutor::on_desktop_thread() const {
  return thread_.get_executor().running_in_this_thread();
}

asio::awaitable<bool> DesktopExecutor::post_and_wait(std::function<void()> work, Deadline limit,
                                                     bool always) {
  auto caller = co_await asio::this_coro::executor;
  asio::steady_timer timer(caller, limit);
  auto call = std::make_shared<Call>();
  call->always = always;
  call->work = std::move(work);
  call->timer = &timer;
  asio::post(thread_, [call, caller] {
    bool skip;
    {
      std::lock_guard lock(call->mutex);
      skip = call->abandoned && !call->always;
    }
    if (!skip) call->work();
    call->work = nullptr;  // what it captured goes here, on this thread
    std::lock_guard lock(call->mutex);
    call->finished = true;
    // Posted only while the caller still waits, so its context is alive.
    if (!call->abandoned) {
      asio::post(caller, [call] {
        std::lock_guard lock(call->mutex);
        if (call->timer) call->timer->cancel();
      });
    }
  });
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::lock_guard lock(call->mutex);
  call->timer = nullptr;
  if (call->finished) co_return true;
  call->abandoned = true;
  co_return false;
}

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace tovra
