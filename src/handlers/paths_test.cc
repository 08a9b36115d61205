#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "handlers/executor.h"
#include "testing/temp_dir.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;

// root/
//   work/            the work directory
//     file.txt  sub/file.txt  and the links below
//   work2/           a sibling whose name begins with "work"
//   outside/secret
class PathConfinement : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_ + "/sub");
    fs::create_directories(tmp_ / "work2");
    fs::create_directories(tmp_ / "outside");
    std::ofstream(work_ + "/file.txt") << "x";
    std::ofstream(work_ + "/sub/file.txt") << "x";
    std::ofstream(tmp_ / "outside/secret") << "x";
    link("sub", "in_link");
    link(work_ + "/sub", "abs_in_link");
    link("sub/newdir/new.txt", "dangling_in");
    link(tmp_ / "outside", "out_link");
    link(tmp_ / "outside/secret", "out_file_link");
    link(tmp_ / "outside/missing/new", "dangling_out");
    link("../outside_missing", "dangling_out_rel");
    link("chain2", "chain1");
    link("chain3", "chain2");
    link("../outside", "chain3");
    link("chain_in2", "chain_in1");
    link("sub", "chain_in2");
    link("loop_b", "loop_a");
    link("loop_a", "loop_b");
    link("..", "up_link");
    link(".", "dot_link");
    link("gone/../../outside", "dangling_dotdot");
  }

  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (work_ + "/" + name).c_str()), 0) << name;
  }

  testing::TempDir tmp_;
  std::string work_ = tmp_ / "work";
  Executor ex_{work_};
};

TEST_F(PathConfinement, AcceptsInsideAndRefusesEverythingElse) {
  const std::string root = tmp_.path();
  struct Case {
    std::string input;
    bool inside;
  } cases[] = {
      // Plain paths, existing or not.
      {"", true},
      {".", true},
      {"file.txt", true},
      {"sub/file.txt", true},
      {"new.txt", true},
      {"a/b/c/new.txt", true},
      {"sub/", true},
      {"sub//file.txt", true},
      {"./sub/./file.txt", true},
      // "..": through existing and missing directories.
      {"sub/..", true},
      {"sub/../file.txt", true},
      {"sub/../..", false},
      {"..", false},
      {"../", false},
      {"../outside/secret", false},
      {"../work/file.txt", true},  // out and back in
      {"missing/../x", true},
      {"a/../..", false},
      {"missing/../../x", false},
      {"m1/m2/../../../outside/x", false},
      // Absolute paths and the sibling that shares the name's prefix.
      {root + "/work", true},
      {root + "/work/", true},
      {root + "/work/sub/file.txt", true},
      {root + "/work/new/deeper.txt", true},
      {root + "/work/../work2/x", false},
      {root + "/work2", false},
      {root + "/work2/x", false},
      {root + "/workx", false},
      {root, false},
      {"/", false},
      {"/etc/passwd", false},
      // Links inside pointing inside.
      {"in_link", true},
      {"in_link/file.txt", true},
      {"abs_in_link/new.txt", true},
      {"chain_in1/file.txt", true},
      {"dangling_in", true},
      {"dot_link/file.txt", true},
      {"up_link/work/file.txt", true},
      // Links pointing outside: existing or dangling targets, new files
      // beneath them, chains, and ".." applied after the link.
      {"out_link", false},
      {"out_link/secret", false},
      {"out_link/new/deeper.txt", false},
      {"out_file_link", false},
      {"dangling_out", false},
      {"dangling_out/below", false},
      {"dangling_out_rel", false},
      {"dangling_dotdot", false},
      {"chain1", false},
      {"chain1/x", false},
      {"up_link", false},
      {"up_link/outside/secret", false},
      {"dot_link/../x", false},
      {"in_link/../../outside", false},
      // A missing directory, then ".." back to a link: once write_file has
      // created "missing", the kernel goes through the link.
      {"missing/../out_link/x", false},
      {"missing/../../work/out_link/x", false},
      // Loops can't be followed to an end.
      {"loop_a", false},
      {"loop_a/x", false},
      // The kernel would stop at a NUL and open another path than checked.
      {std::string("sub\0/../../outside", 19), false},
      {std::string("file.txt\0", 9), false},
      // Too long for the kernel to look up, so links in it can't be seen.
      {[] {
         std::string deep;
         for (int i = 0; i < 2100; ++i) deep += "d/";
         return deep;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = ex_.resolve_path(c.input);
    if (c.inside) {
      std::string want = c.input.empty()          ? work_
                         : c.input.front() == '/' ? c.input
                                                  : work_ + "/" + c.input;
      EXPECT_EQ(got, want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST_F(PathConfinement, RefusalQuotesTheInputAsALiteral) {
  struct Case {
    std::string input, shown;
  } cases[] = {
      {"../x", R"("../x")"},
      {"../a\"b\\c", R"("../a\"b\\c")"},
      {std::string("../\t\r\n\0", 7), R"("../\t\r\n\0")"},
      {"../\x1b[31m\x7f", R"("../\u{1b}[31m\u{7f}")"},
      {"../\xc2\x9b", R"("../\u{9b}")"},
      {"../\xe2\x80\xae"
       "exe.txt",
       R"("../\u{202e}exe.txt")"},
      {"../caf\xc3\xa9 \xf0\x9f\x98\x80 it's", "\"../caf\xc3\xa9 \xf0\x9f\x98\x80 it's\""},
      {"../\xff", "\"../\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ex_.resolve_path(c.input).error(),
              "path " + c.shown + " is outside the working directory");
  }
}

TEST(PathConfinementMissingWorkDir, ComparesAgainstTheTextAsGiven) {
  testing::TempDir tmp;
  Executor ex(tmp / "not/yet");
  EXPECT_EQ(ex.resolve_path("a/b"), tmp / "not/yet/a/b");
  EXPECT_EQ(ex.resolve_path(""), tmp / "not/yet");
  EXPECT_FALSE(ex.resolve_path("../x").has_value());
  EXPECT_FALSE(ex.resolve_path(tmp / "not/yetx").has_value());
}

}  // namespace
}  // namespace tovra
