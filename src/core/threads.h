#pragma once

// Starting a thread, with a seam where tests make it fail.
//
// std::thread's constructor throws std::system_error when the system has
// no thread to give (EAGAIN: RLIMIT_NPROC, the kernel's threads-max, or no
// memory for a stack). Callers that start helpers catch it and fail their
// request with the system's text; this seam lets a test provoke that
// without exhausting the machine.

#include <cerrno>
#include <functional>
#include <thread>

namespace tovra {

// std::thread(std::move(fn)), or the injected failure: throws
// std::system_error with the system's error number.
std::thread start_thread(std::function<void()> fn);

// For tests: the next `count` calls of start_thread, from any thread,
// throw as the system would with `err` (EAGAIN by default); 0 ends it.
void fail_thread_starts(int count, int err = EAGAIN);

}  // namespace tovra
