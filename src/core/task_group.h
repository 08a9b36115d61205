#pragma once

// The tasks of one owner (a connection's writer, pinger, forwarder and
// watchdogs): started on one executor, cancelled together, and waited for,
// so that none of them outlives what it works with.
//
// cancel() cancels every task of the group (terminal cancellation: the
// operation a task waits on ends, and Wake::until answers false); wait()
// completes once every task has ended. A task that ends with an exception
// other than its own cancellation has it logged, and the group goes on.
// I/O thread only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <list>
#include <memory>

#include "core/wake.h"

namespace tovra {

class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor ex)
      : ex_(ex), state_(std::make_shared<State>(ex)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(boost::asio::awaitable<void> task) {
    auto& signals = state_->signals;
    auto it = signals.emplace(signals.end());
    boost::asio::co_spawn(ex_, std::move(task),
                          boost::asio::bind_cancellation_slot(
                              it->slot(), [state = state_, it, ex = ex_](std::exception_ptr e) {
                                if (e) log_failure(e);
                                // Let go of the signal once the task's frame has let go of
                                // its slot.
                                boost::asio::post(ex, [state, it] {
                                  state->signals.erase(it);
                                  state->ended.notify();
                                });
                              }));
  }

  void cancel() {
    for (auto& signal : state_->signals) signal.emit(boost::asio::cancellation_type::terminal);
  }

  // Completes once no task of the group runs (at once when none does).
  boost::asio::awaitable<void> wait() {
    auto state = state_;
    co_await state->ended.until([&state] { return state->signals.empty(); });
  }

  std::size_t size() const { return state_->signals.size(); }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor ex) : ended(std::move(ex)) {}
    std::list<boost::asio::cancellation_signal> signals;
    Wake ended;
  };
  static void log_failure(std::exception_ptr e);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

}  // namespace tovra
