// One search over a tree, in process, for timing against other tools:
//
//   search_cli_bench search ROOT REGEX [INCLUDE]   prints the match count
//   search_cli_bench find ROOT GLOB                prints the path count
//   search_cli_bench ... -v                        prints the results too
//   search_cli_bench -jN ...                       uses N workers (1: the
//                                                  one-thread walk)
//
// ROOT must be absolute; the work directory is "/". The caps of the
// requests apply (200 matches, 1000 paths).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "handlers/executor.h"

int main(int argc, char** argv) {
  unsigned workers = 0;
  if (argc > 1 && std::strncmp(argv[1], "-j", 2) == 0) {
    workers = static_cast<unsigned>(std::atoi(argv[1] + 2));
    ++argv;
    --argc;
  }
  bool verbose = argc > 1 && std::strcmp(argv[argc - 1], "-v") == 0;
  if (verbose) --argc;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s search ROOT REGEX [INCLUDE] | find ROOT GLOB [-v]\n", argv[0]);
    return 2;
  }
  tovra::Executor ex("/");
  std::string_view mode = argv[1];
  if (mode == "find") {
    auto r = ex.find_files(argv[2], argv[3], workers);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    if (verbose) {
      for (const auto& p : *r) std::printf("%s\n", p.c_str());
    }
    std::printf("%zu\n", r->size());
    return 0;
  }
  std::optional<std::string_view> include;
  if (argc > 4) include = argv[4];
  auto r = ex.search_in_files(argv[2], argv[3], include, workers);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  if (verbose) {
    for (const auto& m : *r) {
      std::printf("%s:%llu:%s\n", m.file.c_str(), static_cast<unsigned long long>(m.line),
                  m.content.c_str());
    }
  }
  std::printf("%zu\n", r->size());
  return 0;
}
