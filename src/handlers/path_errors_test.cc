// The system's own answers for paths it would refuse: paths longer than it
// takes, a work directory that is a file, a trailing "/" after something
// that is not a directory. On every route, for the kernel's confined
// lookup and for the walk that stands in where there is none.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/error.h"
#include "handlers/executor.h"
#include "platform/beneath.h"
#include "testing/temp_dir.h"

namespace tovra {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The failure text of a Result, or "ok".
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("ok") : r.error();
}

// exec's stderr when the command could not start, or "ran".
std::string exec_outcome(const Executor& ex, std::optional<std::string> cwd) {
  static asio::thread_pool pool(1);
  asio::io_context io;
  std::optional<ExecResult> got;
  asio::co_spawn(io, ex.exec(pool, "true", std::move(cwd), 10),
                 [&](std::exception_ptr, ExecResult r) { got = std::move(r); });
  io.run();
  if (!got) return "no answer";
  return got->exit_code == 0 ? std::string("ran") : got->stderr_text;
}

// Every route's answer for one path.
struct Answers {
  std::string read, read_bytes, write, write_bytes, list, find, search, exec;
};

Answers answers(const Executor& ex, const std::string& path) {
  return {outcome(ex.read_file(path)),
          outcome(ex.read_file_bytes(path)),
          outcome(ex.write_file(path, "x")),
          outcome(ex.write_file_bytes(path, "eA==")),
          outcome(ex.list_files(path)),
          outcome(ex.find_files(path, "*")),
          outcome(ex.search_in_files(path, "x", std::nullopt)),
          exec_outcome(ex, path)};
}

void expect_answers(const Answers& got, const Answers& want) {
  EXPECT_EQ(got.read, want.read);
  EXPECT_EQ(got.read_bytes, want.read_bytes);
  EXPECT_EQ(got.write, want.write);
  EXPECT_EQ(got.write_bytes, want.write_bytes);
  EXPECT_EQ(got.list, want.list);
  EXPECT_EQ(got.find, want.find);
  EXPECT_EQ(got.search, want.search);
  EXPECT_EQ(got.exec, want.exec);
}

// Every route's answer when the system gives `err` for the path itself.
Answers all_fail(int err) {
  return {os_error("read file", err),
          os_error("read file", err),
          os_error("write file", err),
          os_error("write file", err),
          os_error("list directory", err),
          os_error_text(err),
          os_error_text(err),
          os_error_text(err)};
}

class PathErrors : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    use_kernel_beneath(GetParam());
    fs::create_directories(work_ + "/sub");
    spit(work_ + "/sub/a.txt", "alpha");
  }
  void TearDown() override { use_kernel_beneath(true); }

  testing::TempDir tmp_;
  std::string work_ = tmp_ / "work";
  Executor ex_{work_};
};

TEST_P(PathErrors, PathsLongerThanTheSystemTakesAreRefusedUnwalked) {
  // The longest path the system takes, joined with the work directory:
  // PATH_MAX (4096) bytes with the terminating NUL.
  const std::size_t joined_max = 4095;
  const std::size_t slashes = joined_max - (work_.size() + 1) - std::string("sub/a.txt").size() + 1;
  const std::string longest = "sub" + std::string(slashes, '/') + "a.txt";
  ASSERT_EQ(work_.size() + 1 + longest.size(), joined_max);
  EXPECT_EQ(outcome(ex_.read_file(longest)), "ok");
  EXPECT_EQ(outcome(ex_.read_file(work_ + "/" + longest)), "ok");

  const std::string one_more = "sub/" + longest.substr(3);
  expect_answers(answers(ex_, one_more), all_fail(ENAMETOOLONG));
  // What the walk would spend a long time on, and repeat in every answer.
  std::string amplifier = "m/";
  for (int i = 0; i < 100000; ++i) amplifier += "./";
  expect_answers(answers(ex_, amplifier), all_fail(ENAMETOOLONG));
  EXPECT_EQ(outcome(ex_.resolve_path(amplifier)), os_error_text(ENAMETOOLONG));
  EXPECT_FALSE(fs::exists(work_ + "/m"));
}

TEST_P(PathErrors, AWorkDirectoryThatIsAFileIsNotADirectory) {
  spit(tmp_ / "file", "not a directory");
  Executor ex(tmp_ / "file");
  for (std::string path : {"", ".", "a.txt"}) {
    SCOPED_TRACE(path);
    expect_answers(answers(ex, path), all_fail(ENOTDIR));
  }
  EXPECT_EQ(outcome(ex.write_file("new/x.txt", "x")), os_error("create directory", ENOTDIR));
  EXPECT_EQ(exec_outcome(ex, std::nullopt), os_error_text(ENOTDIR));
  std::ifstream in(tmp_ / "file");
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "not a directory");
}

TEST_P(PathErrors, ATrailingSlashNeedsADirectory) {
  ASSERT_EQ(::symlink("sub/a.txt", (work_ + "/to_file").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (work_ + "/to_dir").c_str()), 0);
  ASSERT_EQ(::symlink("sub/a.txt/", (work_ + "/to_file_slash").c_str()), 0);
  struct Case {
    std::string path;
    std::string read, write;
  } cases[] = {
      {"sub/a.txt/", os_error("read file", ENOTDIR), os_error("write file", EISDIR)},
      {"sub/a.txt//", os_error("read file", ENOTDIR), os_error("write file", EISDIR)},
      {"to_file/", os_error("read file", ENOTDIR), os_error("write file", EISDIR)},
      {"to_file_slash", os_error("read file", ENOTDIR), os_error("write file", EISDIR)},
      {"sub/", os_error("read file", EISDIR), os_error("write file", EISDIR)},
      {"to_dir/", os_error("read file", EISDIR), os_error("write file", EISDIR)},
      {"new.txt/", os_error("read file", ENOENT), os_error("write file", EISDIR)},
      {"newdir/x/", os_error("read file", ENOENT), os_error("write file", EISDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(ex_.read_file(c.path)), c.read);
    EXPECT_EQ(outcome(ex_.read_file_bytes(c.path)), c.read);
    EXPECT_EQ(outcome(ex_.write_file(c.path, "x")), c.write);
    EXPECT_EQ(outcome(ex_.write_file_bytes(c.path, "eA==")), c.write);
  }
  // Nothing was created or changed by the refused writes.
  EXPECT_FALSE(fs::exists(work_ + "/new.txt"));
  EXPECT_FALSE(fs::exists(work_ + "/newdir"));
  std::ifstream in(work_ + "/sub/a.txt");
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "alpha");

  EXPECT_EQ(outcome(ex_.list_files("sub/a.txt/")), os_error("list directory", ENOTDIR));
  EXPECT_EQ(outcome(ex_.list_files("to_dir/")), "ok");
  EXPECT_EQ(exec_outcome(ex_, "to_file/"), os_error_text(ENOTDIR));
  EXPECT_EQ(exec_outcome(ex_, "to_dir/"), "ran");
  // A start that is not there, as the system sees it: nothing to walk.
  EXPECT_EQ(ex_.find_files("sub/a.txt/", "*").value(), std::vector<std::string>{});
  EXPECT_EQ(ex_.find_files("sub/a.txt", "*").value(), std::vector<std::string>{"sub/a.txt"});
  EXPECT_EQ(ex_.find_files("to_dir/", "*").value(), std::vector<std::string>{"to_dir/a.txt"});
}

INSTANTIATE_TEST_SUITE_P(Lookup, PathErrors, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Kernel" : "Walk"; });

}  // namespace
}  // namespace tovra
