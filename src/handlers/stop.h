#pragma once

// The runner-wide stop of blocking work. Once the runner is shutting down,
// nobody waits for the answers of the work still running on the pool:
// walks, file loops and directory listings check the flag between files
// (or between chunks of one file) and give up with EINTR's text, so that a
// cut-short result is never reported as a whole one. Writes do not check
// it: a write that has begun is better finished than cut short.
//
// Raised once, never lowered (tests excepted); any thread may read it.

#include <atomic>

namespace tovra {

inline std::atomic<bool> blocking_work_stop{false};

inline void stop_blocking_work() { blocking_work_stop.store(true, std::memory_order_relaxed); }
inline bool blocking_work_stopped() { return blocking_work_stop.load(std::memory_order_relaxed); }

}  // namespace tovra
