#pragma once

// The walk of the search requests on several threads, with exactly the
// answer of the one-thread walk (walk.h): the same results in the same
// order, cut at the same cap.
//
// The work is a tree of tasks. A task walks one subtree, or searches one
// file; while the queue holds less work than the other workers are about to
// take, a running task hands a subdirectory (or a file) to them instead of
// doing it itself, and leaves in its own output, at that place, a reference
// to the new task. The answer is that output read depth first. A cursor reads it as it grows,
// moving finished results into the answer and freeing finished tasks; once the answer holds `cap`
// results, everything still running stops. Results found ahead of the
// cursor wait in their tasks: there are at most kMaxLiveTasks tasks not yet
// passed by the cursor, each holding at most `cap` results, so memory stays
// bounded whatever the tree.
//
// Workers: the calling thread and up to workers - 1 threads of the walk's
// own (never the shared request pool's), fewer while other walks hold many;
// the runner-wide stop (stop.h) ends them all within one entry or one file.
//
// A walk that cannot do what it must fails as a whole with the system's
// error number: a helper thread that cannot start, a directory that
// cannot be opened or read for want of descriptors or memory (walk.h), or
// a callback's TaskSink::fail. Only an answer that already holds its cap
// is complete whatever went wrong after.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "core/protocol.h"
#include "handlers/walk.h"

namespace tovra {

class OrderedWalk;
struct WalkTask;

// What a task's callbacks see: where results go, and whether to hand work on.
class TaskSink {
 public:
  // Appends a result in walk order; false once this task should stop.
  bool emit(SearchMatchResult result);
  // True while the walk is ending (cap reached, or the runner stopping).
  bool stopped() const;
  // True when an idle worker would take a file handed on now.
  bool hungry() const;
  // Hands the open file `fd` (taken over) on, in walk order at this place.
  void hand_on_file(int fd, std::uint64_t size, std::string rel);
  // Ends the walk with the system error `err` (is_exhaustion(err) cases).
  void fail(int err);
  // 0 for the calling thread, 1... for the helpers: an index for per-thread
  // state.
  unsigned worker() const { return worker_; }

 private:
  friend class OrderedWalk;
  TaskSink(OrderedWalk& walk, WalkTask& task, unsigned worker)
      : walk_(walk), task_(task), worker_(worker) {}
  OrderedWalk& walk_;
  WalkTask& task_;
  unsigned worker_;
};

struct OrderedWalkJob {
  // Each entry that is not a directory; false ends the task.
  std::function<bool(TaskSink&, const WalkEntry&)> entry;
  // A file handed on by hand_on_file; the callee closes `fd`.
  std::function<void(TaskSink&, int fd, std::uint64_t size, std::string_view rel)> file;
};

// The number of workers a walk uses on this machine.
unsigned walk_workers();

// Walks below the directory `start_dir` (taken over) with up to `workers`
// workers and returns the first `cap` results in walk order. Fails with
// EINTR when the runner-wide stop cut the walk short, else as above.
// Without a directory (-1), `alone` hands the start to its visitor by
// itself, on the calling thread, and yields 0 or a system error number.
using WalkAlone = std::function<int(const Walker::Visit&)>;
tl::expected<std::vector<SearchMatchResult>, int> ordered_walk(int start_dir,
                                                               const WalkAlone& alone,
                                                               std::size_t cap, unsigned workers,
                                                               const OrderedWalkJob& job);

}  // namespace tovra
