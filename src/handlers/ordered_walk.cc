#include "handlers/ordered_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "core/threads.h"
#include "handlers/stop.h"

namespace tovra {

// One piece of a task's output: a result, or the place of a task handed on.
struct WalkItem {
  SearchMatchResult result;
  std::unique_ptr<WalkTask> child;
};

struct WalkTask {
  int fd = -1;  // the directory or file to work on, until the task runs
  bool is_file = false;
  std::uint64_t size = 0;
  std::string rel;
  // Guarded by the walk's mutex. What the cursor has passed is gone from
  // the front; a task handed on stays there until the cursor is through it.
  std::deque<WalkItem> items;
  std::size_t own = 0;  // results this task emitted
  bool done = false;

  ~WalkTask() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// Tasks not yet passed by the cursor, per worker.
constexpr std::size_t kLiveTasksPerWorker = 32;
constexpr unsigned kMostWorkers = 8;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;

// Helper threads of all walks together.
std::atomic<unsigned> helpers_running{0};

unsigned take_helpers(unsigned wanted) {
  const unsigned most = 2 * walk_workers();
  unsigned now = helpers_running.load();
  while (true) {
    unsigned n = std::min(wanted, most > now ? most - now : 0);
    if (n == 0 || helpers_running.compare_exchange_weak(now, now + n)) return n;
  }
}

}  // namespace

unsigned walk_workers() {
  static const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, kMostWorkers);
  return n;
}

class OrderedWalk {
 public:
  OrderedWalk(std::size_t cap, unsigned workers, const OrderedWalkJob& job)
      : cap_(cap), job_(job), max_live_(kLiveTasksPerWorker * workers),
        backlog_(workers > 1 ? workers : 0) {}

  // Tasks left behind by a stop are freed one by one: a chain of them can
  // be as deep as the tree.
  ~OrderedWalk() {
    std::vector<std::unique_ptr<WalkTask>> left;
    auto take_children = [&](WalkTask& t) {
      for (WalkItem& item : t.items) {
        if (item.child) left.push_back(std::move(item.child));
      }
    };
    take_children(root_);
    while (!left.empty()) {
      std::unique_ptr<WalkTask> t = std::move(left.back());
      left.pop_back();
      take_children(*t);
    }
  }

  tl::expected<std::vector<SearchMatchResult>, int> run(int start_dir, const WalkAlone& alone,
                                                        unsigned workers) {
    root_.fd = start_dir;
    if (start_dir < 0) {
      TaskSink sink(*this, root_, 0);
      if (int err = alone([&](const WalkEntry& e) { return job_.entry(sink, e); })) fail(err);
      root_.done = true;
      cursor_.push_back(&root_);
      advance();
      if (blocking_work_stopped()) runner_stopped_ = true;
      return outcome();
    }
    cursor_.push_back(&root_);
    queue_.push_back(&root_);
    live_ = 1;
    unsigned helpers = workers > 1 ? take_helpers(workers - 1) : 0;
    std::vector<std::thread> threads;
    for (unsigned i = 1; i <= helpers; ++i) {
      try {
        threads.push_back(start_thread([this, i] { work_or_fail(i); }));
      } catch (const std::system_error& e) {
        // Those that started stop at once; the request fails.
        fail(e.code().value());
        break;
      }
    }
    work_or_fail(0);
    for (auto& t : threads) t.join();
    helpers_running.fetch_sub(helpers);
    return outcome();
  }

  // A worker that runs out of memory ends the walk with ENOMEM instead of
  // the process (a helper's exception would end it), and the calling
  // thread's, which could not join its helpers then.
  void work_or_fail(unsigned worker) {
    try {
      work(worker);
    } catch (const std::bad_alloc&) {
      fail(ENOMEM);
    }
  }

  // Stops every worker; under the mutex, so that none misses the wake-up
  // between its check and its wait.
  void fail(int err) {
    std::lock_guard lock(mu_);
    if (error_ == 0) error_ = err;
    stop_all();
  }

  bool emit(WalkTask& t, SearchMatchResult&& r) {
    if (stop_.load(std::memory_order_relaxed)) return false;
    std::lock_guard lock(mu_);
    t.items.push_back(WalkItem{std::move(r), nullptr});
    ++t.own;
    advance();
    return t.own < cap_ && !stop_.load(std::memory_order_relaxed);
  }

  bool stopped() const { return stop_.load(std::memory_order_relaxed); }
  bool hungry() const { return hungry_.load(std::memory_order_relaxed); }

  void hand_on(WalkTask& parent, int fd, bool is_file, std::uint64_t size, std::string rel) {
    auto child = std::make_unique<WalkTask>();
    child->fd = fd;
    child->is_file = is_file;
    child->size = size;
    child->rel = std::move(rel);
    std::lock_guard lock(mu_);
    queue_.push_back(child.get());
    parent.items.push_back(WalkItem{{}, std::move(child)});
    ++live_;
    update_hungry();
    cv_.notify_one();
  }

 private:
  // Hungry while the queue holds less than a task for each idle worker and
  // one for each worker about to finish: a worker that is done then finds
  // its next task waiting instead of sleeping until one is handed on.
  void update_hungry() {
    hungry_.store(queue_.size() < idle_ + backlog_ && live_ < max_live_, std::memory_order_relaxed);
  }

  void stop_all() {
    stop_.store(true, std::memory_order_relaxed);
    cv_.notify_all();
  }

  // Worker loop: takes tasks until there are none left and none running,
  // or the walk stops.
  void work(unsigned worker) {
    std::unique_lock lock(mu_);
    while (true) {
      if (blocking_work_stopped()) {
        runner_stopped_ = true;
        stop_all();
      }
      if (stop_.load(std::memory_order_relaxed)) break;
      if (!queue_.empty()) {
        WalkTask* t = queue_.front();
        queue_.pop_front();
        ++running_;
        update_hungry();
        lock.unlock();
        run_task(*t, worker);
        lock.lock();
        --running_;
        t->done = true;
        advance();
        continue;
      }
      if (running_ == 0) break;  // nothing queued and nobody to queue more
      ++idle_;
      update_hungry();
      cv_.wait(lock);
      --idle_;
      update_hungry();
    }
    cv_.notify_all();
  }

  void run_task(WalkTask& t, unsigned worker) {
    TaskSink sink(*this, t, worker);
    int fd = std::exchange(t.fd, -1);
    if (stop_.load(std::memory_order_relaxed)) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (t.is_file) {
      job_.file(sink, fd, t.size, t.rel);
      return;
    }
    auto visit = [&](const WalkEntry& e) { return !stopped() && job_.entry(sink, e); };
    Walker walker;
    struct FailOnError {
      OrderedWalk& walk;
      Walker& walker;
      ~FailOnError() {
        if (int err = walker.error()) walk.fail(err);
      }
    } fail_on_error{*this, walker};
    walker.walk_dir(
        fd, t.rel, visit,
        [&](int dir_fd, const char* name, std::string_view rel) {
          if (stopped()) return Walker::Dir::kStop;
          if (!hungry()) return Walker::Dir::kEnter;
          int sub = ::openat(dir_fd, name, kDirFlags);
          if (sub < 0) return Walker::Dir::kEnter;  // the walk meets the same fault
          hand_on(t, sub, false, 0, std::string(rel));
          return Walker::Dir::kSkip;
        });
  }

  // The answer, once every worker has ended: a full answer stands whatever
  // happened after; otherwise a stop or an error fails the walk.
  tl::expected<std::vector<SearchMatchResult>, int> outcome() {
    if (answer_.size() < cap_) {
      if (runner_stopped_ || blocking_work_stopped()) return tl::unexpected(EINTR);
      if (error_ != 0) return tl::unexpected(error_);
    }
    return std::move(answer_);
  }

  // Moves the cursor over whatever output is final: results go to the
  // answer, finished tasks are freed. Called with the mutex held.
  void advance() {
    if (answer_.size() >= cap_) return;
    while (!cursor_.empty()) {
      WalkTask* t = cursor_.back();
      if (!t->items.empty()) {
        WalkItem& item = t->items.front();
        if (item.child) {
          cursor_.push_back(item.child.get());
          continue;
        }
        answer_.push_back(std::move(item.result));
        t->items.pop_front();
        if (answer_.size() >= cap_) {
          stop_all();
          return;
        }
        continue;
      }
      if (!t->done) break;
      cursor_.pop_back();
      --live_;
      if (cursor_.empty()) break;
      cursor_.back()->items.pop_front();  // frees the finished task
    }
    update_hungry();
  }

  const std::size_t cap_;
  const OrderedWalkJob& job_;
  const std::size_t max_live_;
  const std::size_t backlog_;  // tasks kept queued beyond the idle workers

  std::mutex mu_;
  std::condition_variable cv_;
  WalkTask root_;
  std::deque<WalkTask*> queue_;
  std::vector<WalkTask*> cursor_;  // the task read now, and those it is inside
  std::vector<SearchMatchResult> answer_;
  std::size_t live_ = 0;
  unsigned idle_ = 0;
  unsigned running_ = 0;
  bool runner_stopped_ = false;
  int error_ = 0;  // the first system error that ended the walk
  std::atomic<bool> stop_{false};
  std::atomic<bool> hungry_{false};
};

bool TaskSink::emit(SearchMatchResult result) { return walk_.emit(task_, std::move(result)); }
bool TaskSink::stopped() const { return walk_.stopped(); }
bool TaskSink::hungry() const { return walk_.hungry(); }
void TaskSink::hand_on_file(int fd, std::uint64_t size, std::string rel) {
  walk_.hand_on(task_, fd, true, size, std::move(rel));
}
void TaskSink::fail(int err) { walk_.fail(err); }

tl::expected<std::vector<SearchMatchResult>, int> ordered_walk(int start_dir,
                                                               const WalkAlone& alone,
                                                               std::size_t cap, unsigned workers,
                                                               const OrderedWalkJob& job) {
  OrderedWalk walk(cap, std::max(workers, 1u), job);
  return walk.run(start_dir, alone, workers);
}

}  // namespace tovra
