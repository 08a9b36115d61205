#pragma once

// The desktop's own thread. Every call into the window system (displays,
// capture, input, the accessibility reader) runs here, one at a time, and
// nowhere else: the X libraries, libatspi and the keyboard mapping are then
// never used from two threads at once, and a window server that stops
// answering holds this thread only, never the shared worker pool.
//
// Each call has a deadline. A call that has not finished by then fails
// with "{step}: the desktop did not answer within {n} ms"; it goes on
// running here (a blocking call cannot be taken back), and the calls queued
// behind it wait their turn and fail by their own deadlines. A call whose
// caller has already given up is skipped, not run late: an action reported
// failed never clicks afterwards.
//
// Pauses (a wait, the settle time, the steps of a drag) are timers on the
// caller's executor; they hold no thread.
//
// Call run() from a coroutine on any executor; it resumes there. The object
// must outlive every call (the runner keeps one for the process).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tovra {

using Deadline = std::chrono::milliseconds;

class DesktopExecutor {
 public:
  DesktopExecutor() = default;
  // Waits for the call in progress; the runner's own is never destroyed.
  ~DesktopExecutor();
  DesktopExecutor(const DesktopExecutor&) = delete;
  DesktopExecutor& operator=(const DesktopExecutor&) = delete;

  // Runs `job` on the desktop thread and answers its result, or the deadline
  // text when it takes longer than `limit`. With `always`, the job runs even
  // when its caller has given up (for letting go of what an action holds).
  // An exception thrown by the job becomes its failure text. The job and
  // what it captures are destroyed on the desktop thread.
  template <class T>
  boost::asio::awaitable<Result<T>> run(std::string_view step, Deadline limit,
                                        std::function<Result<T>()> job, bool always = false) {
    auto slot = std::make_shared<std::optional<Result<T>>>();
    std::function<void()> work = [slot, job = std::move(job)]() mutable {
      try {
        *slot = job();
      } catch (const std::exception& e) {
        *slot = fail(std::string(e.what()));
      } catch (...) {
        *slot = fail(std::string("unknown exception"));
      }
    };
    std::string name(step);  // the caller's view may not outlive the wait
    const bool finished = co_await post_and_wait(std::move(work), limit, always);
    if (!finished) co_return fail(late(name, limit));
    co_return std::move(**slot);
  }

  // "{step}: the desktop did not answer within {n} ms".
  static std::string late(std::string_view step, Deadline limit);

  // Whether the calling thread is the desktop thread.
  bool on_desktop_thread() const;

 private:
  // Posts `work` to the desktop thread and waits until it has run (true)
  // or `limit` has passed (false; it is then skipped unless `always`).
  boost::asio::awaitable<bool> post_and_wait(std::function<void()> work, Deadline limit,
                                             bool always);

  mutable boost::asio::thread_pool thread_{1};
};

// Pauses the calling coroutine for `d` on its own executor; holds no thread.
boost::asio::awaitable<void> pause_for(std::chrono::milliseconds d);

}  // namespace tovra
