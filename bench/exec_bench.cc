// Costs of Executor::exec: the overhead over a bare posix_spawn + waitpid,
// the memory held while a command floods its output, and many commands at
// once on one io thread against the same burst started bare.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "handlers/executor.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const tovra::Executor& executor() {
  static const tovra::Executor instance("/tmp");
  return instance;
}

// The runner's worker pool, from which children are started.
asio::thread_pool& pool() {
  static asio::thread_pool instance(4);
  return instance;
}

// Runs one exec to its end on `io`; the context is reused across calls.
tovra::ExecResult exec_once(asio::io_context& io, const std::string& command,
                            std::uint64_t timeout = 300) {
  std::optional<tovra::ExecResult> result;
  asio::co_spawn(io, executor().exec(pool(), command, std::nullopt, timeout),
                 [&](std::exception_ptr, tovra::ExecResult r) { result = std::move(r); });
  io.restart();
  io.run();
  return result.value_or(tovra::ExecResult{-2, "", "no result"});
}

// The floor: start `sh -c true` and reap it, nothing else.
void spawn_and_waitpid() {
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("true"),
                  nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) != 0) return;
  int status;
  waitpid(pid, &status, 0);
}

// The number on a "Name:   123 kB" line of /proc/self/status.
long proc_status_value(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::string(name).size()));
  }
  return -1;
}

void BM_SpawnWaitpid(benchmark::State& state) {
  for (auto _ : state) spawn_and_waitpid();
}
BENCHMARK(BM_SpawnWaitpid)->Unit(benchmark::kMicrosecond);

void BM_ExecTrue(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) benchmark::DoNotOptimize(exec_once(io, "true"));
}
BENCHMARK(BM_ExecTrue)->Unit(benchmark::kMicrosecond);

// Both in one loop, alternating, so that machine load hits them alike.
void BM_ExecOverBaseline(benchmark::State& state) {
  asio::io_context io;
  Clock::duration exec_time{}, base_time{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(exec_once(io, "true"));
    auto t1 = Clock::now();
    spawn_and_waitpid();
    auto t2 = Clock::now();
    exec_time += t1 - t0;
    base_time += t2 - t1;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["exec_us"] = std::chrono::duration<double, std::micro>(exec_time).count() / n;
  state.counters["base_us"] = std::chrono::duration<double, std::micro>(base_time).count() / n;
  state.counters["ratio"] =
      std::chrono::duration<double>(exec_time) / std::chrono::duration<double>(base_time);
}
BENCHMARK(BM_ExecOverBaseline)->Unit(benchmark::kMicrosecond);

// 1 GiB to stdout: throughput, and the peak RSS growth while it streams
// (the kept output is capped at 1 MiB per stream).
void BM_ExecOneGiBOutput(benchmark::State& state) {
  asio::io_context io;
  long peak_delta_kb = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // reset VmHWM to VmRSS
    long before = proc_status_value("VmHWM:");
    auto r = exec_once(io, "head -c 1073741824 /dev/zero");
    peak_delta_kb = std::max(peak_delta_kb, proc_status_value("VmHWM:") - before);
    if (r.stdout_text.size() != 1048576) state.SkipWithError("stdout not capped at 1 MiB");
  }
  state.SetBytesProcessed(state.iterations() * (std::int64_t{1} << 30));
  state.counters["peak_rss_delta_MiB"] = peak_delta_kb / 1024.0;
}
BENCHMARK(BM_ExecOneGiBOutput)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The floor for a burst: `commands` times `sh -c "sleep 1"` started with a
// bare posix_spawnp from the pool's threads, then reaped; wall time.
Clock::duration bare_burst(int commands) {
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("sleep 1"),
                  nullptr};
  std::vector<pid_t> pids(static_cast<std::size_t>(commands), -1);
  auto t0 = Clock::now();
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < commands;) {
        posix_spawnp(&pids[static_cast<std::size_t>(i)], "sh", nullptr, nullptr, argv, environ);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (pid_t pid : pids) {
    int status;
    if (pid > 0) waitpid(pid, &status, 0);
  }
  return Clock::now() - t0;
}

// 500 `sleep 1` at once on one io thread: wall time, the threads added, and
// the same burst started bare (ratio = exec / bare).
void BM_Exec500Sleeps(benchmark::State& state) {
  constexpr int kCommands = 500;
  long threads_added = 0;
  Clock::duration exec_time{}, base_time{};
  pool();  // its threads are the runner's from the start
  for (auto _ : state) {
    asio::io_context io;
    long threads_before = proc_status_value("Threads:");
    long threads_peak = threads_before;
    int ok = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < kCommands; ++i) {
      asio::co_spawn(io, executor().exec(pool(), "sleep 1", std::nullopt, 60),
                     [&](std::exception_ptr, tovra::ExecResult r) {
                       ok += r.exit_code == 0;
                       threads_peak = std::max(threads_peak, proc_status_value("Threads:"));
                     });
    }
    io.run();
    exec_time += Clock::now() - t0;
    threads_added = threads_peak - threads_before;
    if (ok != kCommands) state.SkipWithError("a command failed");
    base_time += bare_burst(kCommands);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["threads_added"] = static_cast<double>(threads_added);
  state.counters["exec_ms"] = std::chrono::duration<double, std::milli>(exec_time).count() / n;
  state.counters["bare_ms"] = std::chrono::duration<double, std::milli>(base_time).count() / n;
  state.counters["ratio"] =
      std::chrono::duration<double>(exec_time) / std::chrono::duration<double>(base_time);
}
BENCHMARK(BM_Exec500Sleeps)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
