// Path confinement, judged by the kernel. A worker thread moves into its
// own root (unshare(CLONE_FS) and chroot, so the fuzzer's own file access is
// untouched) holding a small tree: a work directory, a sibling, an outside
// directory, and links of every kind between them. For every input it
// reads and lists what the path leads to, which must never give the
// outside file's content or name, then calls write_file, which follows the
// path beneath the work directory, creates missing parents and the file.
// Afterwards nothing outside the work directory may have changed; the work
// directory is then put back as it was. Inside that root a confinement
// bug can only write into the tree. Needs root for chroot.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "handlers/executor.h"

namespace {

namespace fs = std::filesystem;

using Snapshot = std::map<std::string, std::uintmax_t>;  // path -> size (links: -1)

void add(const fs::path& p, Snapshot* snap) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  (*snap)[p.string()] = fs::is_regular_file(st) ? fs::file_size(p, ec) : ~std::uintmax_t{0};
  if (!fs::is_directory(st)) return;
  for (const auto& e : fs::directory_iterator(p, ec)) add(e.path(), snap);
}

Snapshot outside_of_work() {
  Snapshot snap;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/", ec)) {
    if (e.path() != "/work") add(e.path(), &snap);
  }
  return snap;
}

Snapshot work_tree() {
  Snapshot snap;
  add("/work", &snap);
  return snap;
}

void build_work() {
  fs::create_directories("/work/sub");
  std::ofstream("/work/file") << "file";
  std::ofstream("/work/sub/file") << "sub file";
  const char* links[][2] = {
      {"sub", "in_link"},
      {"/work/sub/new", "dangling_in"},
      {"/outside", "out_link"},
      {"../outside", "out_rel"},
      {"/outside/secret", "out_file"},
      {"/outside/new", "dangling_out"},
      {"../outside/d/e", "dangling_rel"},
      {"..", "up"},
      {".", "dot"},
      {"loop_b", "loop_a"},
      {"loop_a", "loop_b"},
      {"../work2", "sibling"},
  };
  for (auto& l : links) fs::create_symlink(l[0], fs::path("/work") / l[1]);
}

class Jail {
 public:
  Jail() : worker_([this] { loop(); }) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ready_; });
  }

  void check(std::string input) {
    std::unique_lock lock(mu_);
    input_ = std::move(input);
    cv_.notify_all();
    cv_.wait(lock, [this] { return !input_; });
  }

 private:
  void enter() {
    std::string root = (fs::temp_directory_path() / "tovra-fuzz-XXXXXX").string();
    if (!::mkdtemp(root.data()) || ::unshare(CLONE_FS) != 0 || ::chroot(root.c_str()) != 0 ||
        ::chdir("/") != 0) {
      std::perror("resolve_path_fuzz needs root to chroot into its tree");
      std::abort();
    }
    fs::create_directories("/work2");
    fs::create_directories("/outside");
    std::ofstream("/outside/secret") << "secret";
    build_work();
    outside_ = outside_of_work();
    work_ = work_tree();
  }

  void run(std::string_view input) {
    static const tovra::Executor executor("/work");
    auto resolved = executor.resolve_path(input);
    auto content = executor.read_file(input);
    if (content && *content == "secret") escaped("read", input);
    if (auto listed = executor.list_files(input)) {
      for (const auto& f : *listed) {
        if (f.name == "secret") escaped("listed", input);
      }
    }
    if (!resolved) {
      // What the check refuses, no operation may reach, and the write says
      // why as the check does (outside, too long, too many links).
      auto wrote = executor.write_file(input, "x");
      if (content || wrote || !wrote.error().ends_with(resolved.error())) {
        escaped("refused but reached", input);
      }
      return;
    }
    (void)executor.write_file(input, "x");
    if (outside_of_work() != outside_) escaped("wrote", input);
    if (work_tree() != work_) {
      std::error_code ec;
      fs::remove_all("/work", ec);
      build_work();
    }
  }

  [[noreturn]] static void escaped(const char* how, std::string_view input) {
    std::fprintf(stderr, "escaped (%s): %.*s\n", how, static_cast<int>(input.size()),
                 input.data());
    std::abort();
  }

  void loop() {
    enter();
    std::unique_lock lock(mu_);
    ready_ = true;
    cv_.notify_all();
    while (true) {
      cv_.wait(lock, [this] { return input_.has_value(); });
      run(*input_);
      input_.reset();
      cv_.notify_all();
    }
  }

  Snapshot outside_, work_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::optional<std::string> input_;
  std::thread worker_;  // last: starts once the rest is built
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Jail* jail = new Jail;  // never joined; the worker lives as long as the fuzzer
  jail->check(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
