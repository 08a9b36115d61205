#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/base64.h"
#include "core/error.h"
#include "handlers/executor.h"
#include "handlers/stop.h"
#include "testing/temp_dir.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class FileOps : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "work/sub");
    fs::create_directories(tmp_ / "outside");
    spit(work_ + "/sub/a.txt", "alpha");
  }
  testing::TempDir tmp_;
  std::string work_ = tmp_ / "work";
  Executor ex_{work_};
};

TEST_F(FileOps, WritesReadsAndTruncates) {
  ASSERT_TRUE(ex_.write_file("x/y/new.txt", "caf\xc3\xa9 long text"));
  EXPECT_TRUE(fs::is_directory(work_ + "/x/y"));
  EXPECT_EQ(ex_.read_file("x/y/new.txt"), "caf\xc3\xa9 long text");
  ASSERT_TRUE(ex_.write_file(work_ + "/x/y/new.txt", "short"));  // absolute, truncates
  EXPECT_EQ(ex_.read_file("x/y/new.txt"), "short");
  EXPECT_EQ(ex_.read_file_bytes("x/y/new.txt"), "c2hvcnQ=");
  ASSERT_TRUE(ex_.write_file("x/y/new.txt", ""));
  EXPECT_EQ(ex_.read_file("x/y/new.txt"), "");

  ASSERT_TRUE(ex_.write_file_bytes("b/one.bin", "/w=="));
  EXPECT_EQ(slurp(work_ + "/b/one.bin"), "\xff");
  ASSERT_TRUE(ex_.write_file_bytes("b/one.bin", ""));  // no data: empty file
  EXPECT_EQ(slurp(work_ + "/b/one.bin"), "");
}

TEST_F(FileOps, ReadsLargeFilesAndFilesWithoutASize) {
  std::string big(1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 24);
  ASSERT_TRUE(ex_.write_file_bytes("big.bin", base64_encode(big)));
  EXPECT_EQ(slurp(work_ + "/big.bin"), big);
  EXPECT_EQ(ex_.read_file_bytes("big.bin"), base64_encode(big));

  // /proc files report size 0 but have content.
  Executor proc("/proc/self");
  auto status = proc.read_file("status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_NE(status->find("Pid:"), std::string::npos);
}

TEST_F(FileOps, NewFilesAndDirectoriesFollowTheUmask) {
  mode_t old = ::umask(027);
  auto written = ex_.write_file("m/n/f.txt", "x");
  ::umask(old);
  ASSERT_TRUE(written);
  EXPECT_EQ(fs::status(work_ + "/m").permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(work_ + "/m/n").permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(work_ + "/m/n/f.txt").permissions(), fs::perms(0640));
}

TEST_F(FileOps, FailureTexts) {
  spit(work_ + "/bad.txt", "ok \xff\xfe");
  ASSERT_EQ(::mkfifo((work_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((tmp_ / "outside").c_str(), (work_ + "/out").c_str()), 0);
  const std::string outside = "path \"../x\" is outside the working directory";
  struct Case {
    const char* what;
    Result<std::string> got;
    std::string error;
  } cases[] = {
      {"read missing", ex_.read_file("nope.txt"), os_error("read file", ENOENT)},
      {"read directory", ex_.read_file("sub"), os_error("read file", EISDIR)},
      {"read invalid UTF-8", ex_.read_file("bad.txt"),
       "read file: stream did not contain valid UTF-8"},
      // A FIFO without a writer must not block the thread.
      {"read FIFO", ex_.read_file("fifo"), "read file: not a regular file"},
      {"read bytes FIFO", ex_.read_file_bytes("fifo"), "read file: not a regular file"},
      {"read bytes missing", ex_.read_file_bytes("nope"), os_error("read file", ENOENT)},
      {"read outside", ex_.read_file("../x"), outside},
      {"read bytes outside", ex_.read_file_bytes("../x"), outside},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got.has_value()) << *c.got;
    EXPECT_EQ(c.got.error(), c.error);
  }
  EXPECT_EQ(ex_.read_file_bytes("bad.txt"), "b2sg//4=");

  struct WriteCase {
    const char* what;
    Result<void> got;
    std::string error;
  } writes[] = {
      {"parent is a file", ex_.write_file("sub/a.txt/new", "x"),
       os_error("create directory", EEXIST)},
      {"target is a directory", ex_.write_file("sub", "x"), os_error("write file", EISDIR)},
      // Opening a FIFO for writing without a reader fails at once.
      {"FIFO without reader", ex_.write_file("fifo", "x"), os_error("write file", ENXIO)},
      {"outside", ex_.write_file("../x", "x"), outside},
      {"beneath an outward link", ex_.write_file("out/new/f.txt", "x"),
       "path \"out/new/f.txt\" is outside the working directory"},
      {"bytes outside", ex_.write_file_bytes("../x", "QQ=="), outside},
      {"missing padding", ex_.write_file_bytes("d1/f.bin", "QQ"), "base64 decode: Invalid padding"},
      {"line break", ex_.write_file_bytes("d2/f.bin", "QUJD\nQUJD"),
       "base64 decode: Invalid symbol 10, offset 4."},
  };
  for (auto& c : writes) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error(), c.error);
  }
  // Refused requests left nothing behind.
  EXPECT_FALSE(fs::exists(tmp_ / "x"));
  EXPECT_TRUE(fs::is_empty(tmp_ / "outside"));
  EXPECT_FALSE(fs::exists(work_ + "/d1"));
  EXPECT_FALSE(fs::exists(work_ + "/d2"));
}

TEST_F(FileOps, ListsEntriesWithoutFollowingLinks) {
  spit(work_ + "/.hidden", "12345");
  spit(work_ + "/bad\xff.txt", "");
  ASSERT_EQ(::symlink("sub", (work_ + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("gone", (work_ + "/dangling").c_str()), 0);
  struct stat sub;
  ASSERT_EQ(::lstat((work_ + "/sub").c_str(), &sub), 0);

  struct Case {
    std::string path;    // request path
    std::string prefix;  // expected before each entry's name in `path`
  } cases[] = {{"", ""}, {".", "./"}, {work_ + "/", work_ + "/"}, {"sub/..", "sub/../"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto listed = ex_.list_files(c.path);
    ASSERT_TRUE(listed) << listed.error();
    std::sort(listed->begin(), listed->end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    const std::string bad = "bad\xef\xbf\xbd.txt";
    struct Want {
      std::string name;
      bool is_dir;
      std::uint64_t size;
    } want[] = {{".hidden", false, 5},
                {bad, false, 0},
                {"dangling", false, 4},
                {"link", false, 3},
                {"sub", true, static_cast<std::uint64_t>(sub.st_size)}};
    ASSERT_EQ(listed->size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
      SCOPED_TRACE(want[i].name);
      EXPECT_EQ((*listed)[i].name, want[i].name);
      EXPECT_EQ((*listed)[i].path, c.prefix + want[i].name);
      EXPECT_EQ((*listed)[i].is_dir, want[i].is_dir);
      EXPECT_EQ((*listed)[i].size, want[i].size);
    }
  }
  EXPECT_EQ(ex_.list_files("sub/a.txt").error(), os_error("list directory", ENOTDIR));
  EXPECT_EQ(ex_.list_files("nope").error(), os_error("list directory", ENOENT));
  EXPECT_EQ(ex_.list_files("link/../..").error(),
            "path \"link/../..\" is outside the working directory");
}

// Once the runner is shutting down, reads, listings and walks give up with
// a failure rather than answer with part of what was asked; writes finish.
TEST_F(FileOps, StoppedWorkFailsRatherThanAnswerInPart) {
  blocking_work_stop = true;
  struct Reset {
    ~Reset() { blocking_work_stop = false; }
  } reset;
  const std::string interrupted = os_error_text(EINTR);
  EXPECT_EQ(ex_.read_file("sub/a.txt").error(), "read file: " + interrupted);
  EXPECT_EQ(ex_.read_file_bytes("sub/a.txt").error(), "read file: " + interrupted);
  EXPECT_EQ(ex_.list_files("sub").error(), "list directory: " + interrupted);
  EXPECT_EQ(ex_.find_files(".", "*.txt").error(), interrupted);
  EXPECT_EQ(ex_.search_in_files(".", "alpha", std::nullopt).error(), interrupted);
  EXPECT_TRUE(ex_.write_file("sub/b.txt", "beta"));
  EXPECT_EQ(slurp(work_ + "/sub/b.txt"), "beta");
}

}  // namespace
}  // namespace tovra
