// In-process timings of find_files, search_in_files and glob matching on a
// tree generated under $TMPDIR (removed at exit): 2,000 files of about
// 16 KiB of source-like text in 40 directories two levels deep.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/glob.h"
#include "handlers/executor.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDirs = 40;
constexpr int kFilesPerDir = 50;

class Tree {
 public:
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "tovra-search-bench-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    std::mt19937 rng(42);
    const char* words[] = {"int",   "return", "static", "const",  "value", "buffer", "size_t",
                           "while", "struct", "{",      "}",      "(",     ");",     "count",
                           "index", "node",   "=",      "->next", "if",    "else"};
    for (int d = 0; d < kDirs; ++d) {
      fs::path dir =
          fs::path(root_) / ("pkg" + std::to_string(d % 8)) / ("mod" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::string text;
        while (text.size() < 16 * 1024) {
          std::string line = "    ";
          for (int w = 0; w < 10; ++w) {
            line += words[rng() % std::size(words)];
            line += ' ';
          }
          text += line + "\n";
        }
        std::ofstream(dir / ("file" + std::to_string(f) + (f % 2 ? ".h" : ".cc")), std::ios::binary)
            << text;
        bytes_ += text.size();
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  std::size_t bytes() const { return bytes_; }

 private:
  std::string root_;
  std::size_t bytes_ = 0;
};

const Tree& tree() {
  static Tree t;
  return t;
}

void BM_FindNeverMatching(benchmark::State& state) {
  tovra::Executor ex("/");
  for (auto _ : state) benchmark::DoNotOptimize(ex.find_files(tree().root(), "*.zzz"));
  state.SetItemsProcessed(state.iterations() * kDirs * kFilesPerDir);
}
BENCHMARK(BM_FindNeverMatching);

void BM_SearchPattern(benchmark::State& state, const char* pattern) {
  tovra::Executor ex("/");
  for (auto _ : state) {
    auto r = ex.search_in_files(tree().root(), pattern, std::nullopt);
    if (!r || !r->empty()) state.SkipWithError("unexpected result");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree().bytes()));
}
BENCHMARK_CAPTURE(BM_SearchPattern, rare_literal, "xyzzy_rare_token");
BENCHMARK_CAPTURE(BM_SearchPattern, regex, "[a-z]+_rare_[0-9]+");
BENCHMARK_CAPTURE(BM_SearchPattern, unicode_class, "\\w+_rare\\d");
BENCHMARK_CAPTURE(BM_SearchPattern, case_insensitive, "(?i)xyzzy_rare");

void BM_GlobMatch(benchmark::State& state, const char* pattern) {
  auto glob = tovra::Glob::compile(pattern);
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back("some_file_name" + std::to_string(i) + ".cc");
  std::size_t hits = 0;
  for (auto _ : state) {
    for (const auto& n : names) hits += glob->matches(n);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations() * names.size());
}
BENCHMARK_CAPTURE(BM_GlobMatch, suffix, "*.h");
BENCHMARK_CAPTURE(BM_GlobMatch, alternation, "*.{h,hpp,hh}");
BENCHMARK_CAPTURE(BM_GlobMatch, class, "*[0-9].c?");
BENCHMARK_CAPTURE(BM_GlobMatch, general, "{a,b}{c,d}{e,f}{g,h}{i,j}*");

}  // namespace

BENCHMARK_MAIN();
