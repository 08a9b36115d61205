// In-process timings of the small file operations, where finding the file
// beneath the work directory is most of the cost: read, write and list of
// small files a few levels down, by relative and absolute path, through a
// link with an absolute target, and a write that creates its parent. The
// tree lives under $TMPDIR and is removed at exit. Compare a build against
// a baseline build of the same file.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "handlers/executor.h"

namespace {

namespace fs = std::filesystem;

class Tree {
 public:
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "tovra-files-bench-XXXXXX").string();
    root_ = fs::canonical(::mkdtemp(tmpl.data())).string();
    fs::create_directories(root_ + "/src/lib/core");
    for (int i = 0; i < 100; ++i) {
      std::ofstream(root_ + "/src/lib/core/f" + std::to_string(i) + ".txt")
          << std::string(4096, 'x');
    }
    fs::create_symlink(root_ + "/src/lib", root_ + "/abs-link");
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

const Tree& tree() {
  static Tree t;
  return t;
}

void BM_ReadRelative(benchmark::State& state) {
  tovra::Executor ex(tree().root());
  for (auto _ : state) benchmark::DoNotOptimize(ex.read_file("src/lib/core/f7.txt"));
}
BENCHMARK(BM_ReadRelative);

void BM_ReadAbsolute(benchmark::State& state) {
  tovra::Executor ex(tree().root());
  const std::string path = tree().root() + "/src/lib/core/f7.txt";
  for (auto _ : state) benchmark::DoNotOptimize(ex.read_file_bytes(path));
}
BENCHMARK(BM_ReadAbsolute);

void BM_ReadThroughAbsoluteLink(benchmark::State& state) {
  tovra::Executor ex(tree().root());
  for (auto _ : state) benchmark::DoNotOptimize(ex.read_file("abs-link/core/f7.txt"));
}
BENCHMARK(BM_ReadThroughAbsoluteLink);

void BM_WriteExisting(benchmark::State& state) {
  tovra::Executor ex(tree().root());
  for (auto _ : state) benchmark::DoNotOptimize(ex.write_file("src/lib/core/out.txt", "text"));
}
BENCHMARK(BM_WriteExisting);

void BM_WriteCreatingParent(benchmark::State& state) {
  tovra::Executor ex(tree().root());
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(tree().root() + "/src/lib/new", ec);
    state.ResumeTiming();
    benchmark::DoNotOptimize(ex.write_file("src/lib/new/dir/out.txt", "text"));
  }
}
BENCHMARK(BM_WriteCreatingParent);

void BM_List(benchmark::State& state) {
  tovra::Executor ex(tree().root());
  for (auto _ : state) benchmark::DoNotOptimize(ex.list_files("src/lib/core"));
}
BENCHMARK(BM_List);

}  // namespace

BENCHMARK_MAIN();
