// What the routes answer when the process runs out of descriptors, or a
// search cannot start its helper threads: the system's own text, never a
// missing file or a success with what happened to be found.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/threads.h"
#include "handlers/executor.h"
#include "handlers/ordered_walk.h"
#include "testing/temp_dir.h"

namespace tovra {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

template <class T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("ok") : r.error();
}

// Lowers the process's descriptor limit so that only `spare` more can be
// opened, for its lifetime.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit lim = saved_;
    lim.rlim_cur = static_cast<rlim_t>(lowest_free + spare);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

class Exhaustion : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_ + "/sub/deeper");
    std::ofstream(work_ + "/top.txt") << "needle\n";
    std::ofstream(work_ + "/sub/deeper/low.txt") << "needle\n";
  }
  testing::TempDir tmp_;
  std::string work_ = tmp_ / "work";
  Executor ex_{work_};
};

TEST_F(Exhaustion, NoDescriptorLeftIsSaidOnEveryRoute) {
  asio::thread_pool pool(1);
  asio::io_context io;
  std::optional<ExecResult> with_cwd, without_cwd;
  const std::string emfile = os_error_text(EMFILE);
  {
    DescriptorLimit limit(0);
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(outcome(ex_.read_file("top.txt")), "read file: " + emfile);
    EXPECT_EQ(outcome(ex_.read_file_bytes("top.txt")), "read file: " + emfile);
    EXPECT_EQ(outcome(ex_.write_file("new.txt", "x")), "write file: " + emfile);
    EXPECT_EQ(outcome(ex_.write_file_bytes("new.txt", "eA==")), "write file: " + emfile);
    EXPECT_EQ(outcome(ex_.list_files("sub")), "list directory: " + emfile);
    EXPECT_EQ(outcome(ex_.find_files(".", "*.txt", 1)), emfile);
    EXPECT_EQ(outcome(ex_.search_in_files(".", "needle", std::nullopt, 1)), emfile);
    asio::co_spawn(io, ex_.exec(pool, "true", "sub", 10),
                   [&](std::exception_ptr, ExecResult r) { with_cwd = std::move(r); });
    asio::co_spawn(io, ex_.exec(pool, "true", std::nullopt, 10),
                   [&](std::exception_ptr, ExecResult r) { without_cwd = std::move(r); });
    io.run();
  }
  ASSERT_TRUE(with_cwd && without_cwd);
  EXPECT_EQ(with_cwd->stderr_text, emfile);
  EXPECT_EQ(without_cwd->stderr_text, emfile);
  EXPECT_FALSE(fs::exists(work_ + "/new.txt"));
  // With descriptors back, everything works again.
  EXPECT_EQ(outcome(ex_.read_file("top.txt")), "ok");
}

// The start opens, the directories below it cannot: the walk must not
// answer with the part it saw.
TEST_F(Exhaustion, AWalkThatCannotOpenADirectoryFails) {
  const std::string emfile = os_error_text(EMFILE);
  {
    // The work directory and the start; nothing more.
    DescriptorLimit limit(2);
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(outcome(ex_.find_files(".", "*.txt", 1)), emfile);
    EXPECT_EQ(outcome(ex_.search_in_files("sub", "needle", std::nullopt, 1)), emfile);
  }
  {
    // One more: the walk goes down, but no file can be opened to search.
    DescriptorLimit limit(3);
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(outcome(ex_.search_in_files(".", "needle", std::nullopt, 1)), emfile);
  }
  EXPECT_EQ(ex_.find_files(".", "low.txt", 1).value(),
            std::vector<std::string>{"./sub/deeper/low.txt"});
}

TEST_F(Exhaustion, AHelperThreadThatCannotStartFailsTheSearch) {
  for (int i = 0; i < 50; ++i)
    std::ofstream(work_ + "/f" + std::to_string(i) + ".txt") << "needle\n";
  const std::string eagain = os_error_text(EAGAIN);
  fail_thread_starts(1);
  EXPECT_EQ(outcome(ex_.find_files(".", "*.txt", 4)), eagain);
  fail_thread_starts(2);
  EXPECT_EQ(outcome(ex_.search_in_files(".", "needle", std::nullopt, 4)), eagain);
  fail_thread_starts(0);
  // The helpers that did start were ended and counted back: searches run
  // as before.
  auto found = ex_.find_files(".", "*.txt", 4);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->size(), 52u);
  auto matched = ex_.search_in_files(".", "needle", std::nullopt, 4);
  ASSERT_TRUE(matched) << matched.error();
  EXPECT_EQ(matched->size(), 52u);
}

// Out of memory in any worker, helper or not, ends the walk with ENOMEM:
// an exception in a helper thread would end the process.
TEST_F(Exhaustion, AWorkerOutOfMemoryFailsTheWalk) {
  for (int d = 0; d < 8; ++d) {
    fs::create_directories(work_ + "/d" + std::to_string(d));
    for (int f = 0; f < 20; ++f) {
      std::ofstream(work_ + "/d" + std::to_string(d) + "/f" + std::to_string(f));
    }
  }
  for (int at : {1, 25, 90}) {
    SCOPED_TRACE(at);
    std::atomic<int> seen{0};
    OrderedWalkJob job;
    job.entry = [&](TaskSink& sink, const WalkEntry& e) {
      if (++seen == at) throw std::bad_alloc();
      return sink.emit(SearchMatchResult{std::string(e.rel_path), 0, {}});
    };
    job.file = [](TaskSink&, int fd, std::uint64_t, std::string_view) { ::close(fd); };
    int start = ::open(work_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(start, 0);
    auto walked = ordered_walk(start, {}, 1000, 4, job);
    ASSERT_FALSE(walked.has_value());
    EXPECT_EQ(walked.error(), ENOMEM);
  }
}

}  // namespace
}  // namespace tovra
