#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "handlers/executor.h"
#include "handlers/regex.h"
#include "testing/temp_dir.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;

void spit(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class Search : public ::testing::Test {
 protected:
  std::string at(const std::string& rel) const { return tmp_ / rel; }

  std::vector<std::string> find(const std::string& root, const std::string& pattern) {
    auto r = ex_.find_files(root, pattern);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<std::string>{};
  }

  std::vector<SearchMatchResult> grep(const std::string& root, const std::string& pattern,
                                      std::optional<std::string_view> include = std::nullopt) {
    auto r = ex_.search_in_files(root, pattern, include);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<SearchMatchResult>{};
  }

  // "file:line:content" for each match.
  std::vector<std::string> grep_lines(const std::string& root, const std::string& pattern,
                                      std::optional<std::string_view> include = std::nullopt) {
    std::vector<std::string> out;
    for (const auto& m : grep(root, pattern, include)) {
      out.push_back(m.file + ":" + std::to_string(m.line) + ":" + m.content);
    }
    return out;
  }

  testing::TempDir tmp_;
  Executor ex_{tmp_.path()};
};

// The walk's order is the file system's: compare with the library's own
// depth-first walk, which reads directories the same way.
std::vector<std::string> reference_walk(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    if (!it->is_directory() || it->is_symlink()) {
      out.push_back(prefix + fs::relative(it->path(), dir).string());
    }
  }
  return out;
}

TEST_F(Search, FindsByNameAtAnyDepthInWalkOrder) {
  spit(at("a.rs"), "");
  spit(at("src/.hidden.rs"), "");
  spit(at("src/deep/er/main.rs"), "");
  spit(at("src/notes.txt"), "");
  spit(at("dir.rs/inner.rs"), "");  // a directory named like a match is walked, not returned
  auto expected = reference_walk(tmp_.path(), "./");
  std::erase_if(expected, [](const std::string& p) { return !p.ends_with(".rs"); });
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(find(".", "*.rs"), expected);
  EXPECT_EQ(find(".", "**/*.rs"), expected);
  EXPECT_EQ(find(".", "src/*.rs"), std::vector<std::string>{});
  EXPECT_EQ(find(".", "dir.rs"), std::vector<std::string>{});
}

TEST_F(Search, ResultPathsFollowTheRootText) {
  spit(at("sub/x.txt"), "needle\n");
  const struct {
    std::string root;
    std::string path;
  } cases[] = {
      {"", "sub/x.txt"},
      {".", "./sub/x.txt"},
      {"sub", "sub/x.txt"},
      {"sub/", "sub/x.txt"},
      {"./sub/../sub", "./sub/../sub/x.txt"},
      {tmp_.path(), tmp_.path() + "/sub/x.txt"},
      {"sub/x.txt", "sub/x.txt"},  // a root naming a file is reported as given
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(find(c.root, "x.txt"), std::vector<std::string>{c.path});
    EXPECT_EQ(grep_lines(c.root, "needle"), std::vector<std::string>{c.path + ":1:needle"});
  }
}

TEST_F(Search, MissingRootIsEmptyAndOutsideRootFails) {
  EXPECT_EQ(find("nope", "*"), std::vector<std::string>{});
  EXPECT_EQ(grep("nope", "x").size(), 0u);
  EXPECT_EQ(ex_.find_files("../x", "*").error(), "path \"../x\" is outside the working directory");
  EXPECT_EQ(ex_.search_in_files("../x", "(", std::nullopt).error(),
            "path \"../x\" is outside the working directory");
}

TEST_F(Search, ErrorTexts) {
  EXPECT_EQ(ex_.find_files(".", "[").error(),
            "invalid glob: error parsing glob '[': unclosed character class; missing ']'");
  EXPECT_EQ(ex_.search_in_files(".", "x", "[").error(),
            "invalid include glob: error parsing glob '[': unclosed character class; missing ']'");
  EXPECT_EQ(ex_.search_in_files(".", "(ab", "[").error(), "invalid regex: missing ): (ab");
  // Faults are reported in the request's own text, not in its rewriting.
  EXPECT_EQ(ex_.search_in_files(".", "[\\d", std::nullopt).error(),
            "invalid regex: missing ]: [\\d");
  // A Unicode class the engine does not know is a pattern error, never a literal.
  EXPECT_EQ(ex_.search_in_files(".", "\\p{Letter}\\b", std::nullopt).error(),
            "invalid regex: invalid character class range: \\p{Letter}");
  EXPECT_EQ(ex_.search_in_files(".", "\\pXz", std::nullopt).error(),
            "invalid regex: invalid character class range: \\pX");
}

TEST_F(Search, CapsStopExactly) {
  for (int i = 0; i < 1100; ++i) spit(at("many/f" + std::to_string(i)), "");
  auto all = reference_walk(at("many"), "many/");
  auto got = find("many", "f*");
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got, std::vector<std::string>(all.begin(), all.begin() + 1000));

  std::string lines;
  for (int i = 0; i < 300; ++i) lines += "hit\n";
  spit(at("hits/a"), lines);
  spit(at("hits/b"), lines);
  auto matches = grep("hits", "hit");
  ASSERT_EQ(matches.size(), 200u);
  EXPECT_EQ(matches.back().line, 200u);
  EXPECT_EQ(matches.front().file, matches.back().file);
}

TEST_F(Search, SizeLimitUsesTheEntrysOwnSize) {
  constexpr std::size_t kLimit = 10 * 1024 * 1024;
  std::string body(kLimit, 'a');
  body.replace(kLimit - 7, 7, "\nneedle");
  spit(at("exact"), body);
  spit(at("over"), body + "\n");
  // A link's own size is tiny, so the target is searched whatever its size.
  ASSERT_EQ(::symlink("over", at("link").c_str()), 0);
  auto lines = grep_lines(".", "needle", "{exact,over,link}");
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"./exact:2:needle", "./link:2:needle"}));
}

TEST_F(Search, LongFilesAreReadInWindowsThroughLinks) {
  // Through a link a file over the limit is read in windows of whole
  // lines; numbering must carry across them, also for a long line.
  std::string body;
  std::size_t n = 0;
  while (body.size() < 12 * 1024 * 1024) {
    body += "line " + std::to_string(++n) + "\n";
  }
  body += std::string(3 * 1024 * 1024, 'x') + "needle\n";
  body += "needle at end";
  spit(at("big/file"), body);
  fs::create_directory(at("w"));
  ASSERT_EQ(::symlink("../big/file", at("w/link").c_str()), 0);
  auto m = grep("w", "needle");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].line, n + 1);
  EXPECT_EQ(m[0].content, std::string(500, 'x') + "...");
  EXPECT_EQ(m[1].line, n + 2);
  EXPECT_EQ(m[1].file, "w/link");

  // A file within the limit is read in pieces too: every line of one
  // across several piece boundaries is found once, with its number.
  std::string lines;
  std::size_t count = 0;
  while (lines.size() < 700 * 1024) {
    std::string line = "needle " + std::to_string(++count) + " ";
    lines += line + std::string(4000 - line.size(), 'p') + "\n";
  }
  spit(at("w/plain"), lines);
  auto all = grep("w", "needle \\d+ p+$");
  std::erase_if(all, [](const auto& r) { return r.file != "w/plain"; });
  ASSERT_EQ(all.size(), count);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].line, i + 1);
    EXPECT_TRUE(all[i].content.starts_with("needle " + std::to_string(i + 1) + " p"));
  }

  // A line longer than the size limit would take memory beyond it: the
  // file is given up there.
  spit(at("big/one-line"), "needle first\n" + std::string(11 * 1024 * 1024, 'y') + "needle\n");
  ASSERT_EQ(::symlink("../big/one-line", at("w/long").c_str()), 0);
  EXPECT_EQ(grep_lines("w", "needle", "long"), std::vector<std::string>{"w/long:1:needle first"});
}

TEST_F(Search, LinesAreSplitNumberedTrimmedAndCut) {
  std::string long_ascii = "needle" + std::string(594, 'a');
  std::string straddle = "needle" + std::string(493, 'b') + "\xc3\xa9" + "tail";  // é at 499
  spit(at("f"),
       "\tneedle with tabs\t\r\n"
       "bad \xff needle\n"
       "\xe3\x80\x80needle in wide space\xe3\x80\x80\n" +
           long_ascii + "\n" + straddle + "\n" +
           "cr inside\rneedle\n"
           "needle\r");
  auto m = grep("f", "needle");
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[0].line, 1u);
  EXPECT_EQ(m[0].content, "needle with tabs");
  EXPECT_EQ(m[1].line, 3u);  // line 2 is not UTF-8: skipped but counted
  EXPECT_EQ(m[1].content, "needle in wide space");
  EXPECT_EQ(m[2].content, long_ascii.substr(0, 500) + "...");
  EXPECT_EQ(m[3].content, straddle.substr(0, 499) + "...");
  EXPECT_EQ(m[4].content, "cr inside\rneedle");
  EXPECT_EQ(m[5].line, 7u);
  EXPECT_EQ(m[5].content, "needle");  // a CR without LF is White_Space, trimmed
}

TEST_F(Search, IncludeFiltersByName) {
  spit(at("a.txt"), "x\n");
  spit(at("b.md"), "x\n");
  EXPECT_EQ(grep_lines(".", "x", "*.txt"), std::vector<std::string>{"./a.txt:1:x"});
  EXPECT_EQ(grep(".", "x", "").size(), 2u);
  EXPECT_EQ(grep(".", "x").size(), 2u);
}

TEST_F(Search, LinksAndSpecialFiles) {
  spit(at("real/t.txt"), "needle\n");
  ASSERT_EQ(::symlink("real/t.txt", at("file-link").c_str()), 0);
  ASSERT_EQ(::symlink("real", at("dir-link").c_str()), 0);
  ASSERT_EQ(::symlink("missing", at("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  auto found = find(".", "*");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"./dangling", "./dir-link", "./fifo", "./file-link",
                                             "./real/t.txt"}));
  // The FIFO has no writer: opening it for reading would wait for ever.
  auto lines = grep_lines(".", "needle");
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"./file-link:1:needle", "./real/t.txt:1:needle"}));
}

// A link is searched through only when its target lies inside the work
// directory; links to the outside stay entries of their own for find_files.
TEST(SearchConfinement, LinksAreFollowedOnlyInside) {
  testing::TempDir tmp;
  const std::string work = tmp / "work";
  spit(work + "/in.txt", "needle in\n");
  spit(tmp / "outside/secret.txt", "needle secret\n");
  ::setenv("TOVRA_SEARCH_TEST_MARKER", "needle environment", 1);
  fs::create_directories(work + "/sub");
  struct Link {
    std::string target, name;
  } links[] = {
      {"in.txt", "link-in"},
      {"../in.txt", "sub/up"},
      {work + "/in.txt", "abs-in"},
      {"../work/in.txt", "out-and-back"},
      {"../outside/secret.txt", "out-rel"},
      {tmp / "outside/secret.txt", "out-abs"},
      {"../../outside/secret.txt", "sub/deep-out"},
      {"/proc/self/environ", "environ"},
      {"../outside", "dir-out"},
  };
  for (const auto& l : links) {
    ASSERT_EQ(::symlink(l.target.c_str(), (work + "/" + l.name).c_str()), 0) << l.name;
  }
  Executor ex(work);
  auto matches = ex.search_in_files("", "needle", std::nullopt);
  ASSERT_TRUE(matches) << matches.error();
  std::vector<std::string> files;
  for (const auto& m : *matches) {
    EXPECT_EQ(m.content, "needle in") << m.file;
    files.push_back(m.file);
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"abs-in", "in.txt", "link-in", "out-and-back",
                                             "sub/up"}));

  auto found = ex.find_files("", "*");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 10u);  // every entry by name, none entered
  EXPECT_EQ(ex.find_files("dir-out", "*").error(),
            "path \"dir-out\" is outside the working directory");
  EXPECT_EQ(ex.search_in_files("environ", "needle", std::nullopt).error(),
            "path \"environ\" is outside the working directory");
  ::unsetenv("TOVRA_SEARCH_TEST_MARKER");
}

TEST_F(Search, UnreadableDirectoriesAreSkipped) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  spit(at("locked/x.txt"), "needle\n");
  spit(at("open/x.txt"), "needle\n");
  fs::permissions(at("locked"), fs::perms::none);
  EXPECT_EQ(find(".", "x.txt"), std::vector<std::string>{"./open/x.txt"});
  EXPECT_EQ(grep(".", "needle").size(), 1u);
  fs::permissions(at("locked"), fs::perms::owner_all);
}

TEST_F(Search, DeepTreesKeepWalkOrder) {
  // Deeper than the walker keeps directories open, with entries left in
  // each level after the way down.
  std::string dir = "t";
  for (int depth = 0; depth < 80; ++depth) {
    spit(at(dir + "/a" + std::to_string(depth)), "needle\n");
    spit(at(dir + "/z" + std::to_string(depth)), "needle\n");
    dir += "/d";
  }
  auto expected = reference_walk(at("t"), "t/");
  ASSERT_EQ(expected.size(), 160u);
  EXPECT_EQ(find("t", "*"), expected);
  auto matches = grep("t", "needle");
  ASSERT_EQ(matches.size(), 160u);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(matches[i].file, expected[i]);
}

TEST_F(Search, ConcurrentCallsShareTheExecutor) {
  // The dispatcher runs requests on a pool: one Executor, many threads.
  for (int i = 0; i < 50; ++i)
    spit(at("d" + std::to_string(i % 5) + "/f" + std::to_string(i)), "a1\n");
  std::vector<std::size_t> counts(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < counts.size(); ++t) {
    threads.emplace_back([&, t] {
      counts[t] = t % 2 ? ex_.find_files(".", "f*")->size()
                        : ex_.search_in_files(".", "\\w\\d", "f*")->size();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counts, (std::vector<std::size_t>{50, 50, 50, 50}));
}

// Generated trees of every shape: each search gives the one-thread walk's
// answer whatever the number of workers, so the answer of the parallel walk
// is checked against that of the plain depth-first walk.
class ParallelSearch : public Search {
 protected:
  std::mt19937 rng_{20};

  std::string text(std::size_t lines, int needle_every) {
    std::string out;
    for (std::size_t i = 0; i < lines; ++i) {
      out += needle_every > 0 && i % needle_every == 0 ? "  has needle " : "just words ";
      out += std::to_string(i) + "\n";
    }
    return out;
  }

  // A tree mixing deep chains, wide directories, many small files, a few
  // large ones, links and entries nobody may read.
  void make_tree(const std::string& root, int shape) {
    std::uniform_int_distribution<int> pick(0, 99);
    switch (shape) {
      case 0:  // deep
        for (int d = 0, i = 0; d < 60; ++d) {
          std::string dir = root;
          for (int k = 0; k <= d % 40; ++k) dir += "/d" + std::to_string(k % 3);
          spit(at(dir + "/f" + std::to_string(i++) + ".c"), text(3, pick(rng_) < 50 ? 2 : 0));
        }
        break;
      case 1:  // wide and flat
        for (int i = 0; i < 1500; ++i) {
          spit(at(root + "/w/f" + std::to_string(i) + (i % 3 ? ".c" : ".h")),
               text(2, pick(rng_) < 20 ? 1 : 0));
        }
        break;
      case 2:  // many small files in many directories
        for (int i = 0; i < 2000; ++i) {
          spit(at(root + "/s" + std::to_string(i % 37) + "/t" + std::to_string(i % 5) + "/f" +
                  std::to_string(i) + ".c"),
               text(4, pick(rng_) < 10 ? 3 : 0));
        }
        break;
      case 3:  // a few large files among small ones
        for (int i = 0; i < 6; ++i) {
          spit(at(root + "/big/b" + std::to_string(i)), text(60000, i % 2 ? 997 : 0));
          spit(at(root + "/big/s" + std::to_string(i)), text(3, 1));
        }
        break;
    }
    // Links to a file and to a directory, and unreadable entries.
    fs::create_directories(at(root + "/links"));
    spit(at(root + "/links/target.c"), "needle in target\n");
    fs::create_symlink("target.c", at(root + "/links/to_file.c"));
    fs::create_symlink("..", at(root + "/links/to_dir"));
    spit(at(root + "/locked/inside.c"), "needle\n");
    spit(at(root + "/closed.c"), "needle\n");
    fs::permissions(at(root + "/locked"), fs::perms::none);
    fs::permissions(at(root + "/closed.c"), fs::perms::none);
  }

  void unlock(const std::string& root) {
    fs::permissions(at(root + "/locked"), fs::perms::owner_all);
    fs::permissions(at(root + "/closed.c"), fs::perms::owner_all);
  }
};

TEST_F(ParallelSearch, AnswersMatchTheOneThreadWalk) {
  const std::vector<std::string> globs = {"*.c", "*", "f1*", "nothing", "b?"};
  const std::vector<std::string> patterns = {"needle", "has needle \\d+", "\\bneedle 1\\d*$",
                                             "words 5", "nothing at all"};
  for (int shape = 0; shape < 4; ++shape) {
    std::string root = "tree" + std::to_string(shape);
    make_tree(root, shape);
    for (const auto& g : globs) {
      SCOPED_TRACE(root + " find " + g);
      auto one = ex_.find_files(root, g, 1);
      ASSERT_TRUE(one) << one.error();
      for (unsigned workers : {2u, 3u, 8u}) {
        auto many = ex_.find_files(root, g, workers);
        ASSERT_TRUE(many);
        EXPECT_EQ(*many, *one) << workers << " workers";
      }
    }
    for (const auto& p : patterns) {
      for (const char* include : {"", "*.c"}) {
        SCOPED_TRACE(root + " search " + p + " in " + include);
        auto one = ex_.search_in_files(root, p, include, 1);
        ASSERT_TRUE(one) << one.error();
        for (unsigned workers : {2u, 3u, 8u}) {
          auto many = ex_.search_in_files(root, p, include, workers);
          ASSERT_TRUE(many);
          ASSERT_EQ(many->size(), one->size()) << workers << " workers";
          for (std::size_t i = 0; i < one->size(); ++i) {
            EXPECT_EQ((*many)[i].file, (*one)[i].file);
            EXPECT_EQ((*many)[i].line, (*one)[i].line);
            EXPECT_EQ((*many)[i].content, (*one)[i].content);
          }
        }
      }
    }
    unlock(root);
  }
}

// The caps cut the same place whether they are reached in the first files
// or the last, and when the cap falls inside a file or right at its end.
TEST_F(ParallelSearch, CapsCutAtTheSamePlace) {
  // 2,000 files; "early" in the first, "late" in the last few hundred only.
  for (int i = 0; i < 2000; ++i) {
    std::string body = i < 5 ? text(100, 1) : "";
    if (i >= 1800) body += "late " + std::to_string(i) + "\n";
    if (i % 10 == 0) body += "tenth\n";
    spit(at("c/d" + std::to_string(i % 40) + "/f" + std::to_string(i)), body);
  }
  // 199, 200 and 201 matches in one file each, in a directory of its own.
  for (int n : {199, 200, 201}) {
    spit(at("edge" + std::to_string(n) + "/a"), text(n, 1));
    spit(at("edge" + std::to_string(n) + "/b"), "needle\n");
  }
  for (const char* root : {"c", "edge199", "edge200", "edge201", "."}) {
    for (const char* p : {"needle", "late", "tenth", "e"}) {
      SCOPED_TRACE(std::string(root) + " " + p);
      auto one = ex_.search_in_files(root, p, std::nullopt, 1);
      ASSERT_TRUE(one);
      for (unsigned workers : {2u, 8u}) {
        auto many = ex_.search_in_files(root, p, std::nullopt, workers);
        ASSERT_TRUE(many);
        ASSERT_EQ(many->size(), one->size());
        for (std::size_t i = 0; i < one->size(); ++i) {
          EXPECT_EQ((*many)[i].file + ":" + std::to_string((*many)[i].line),
                    (*one)[i].file + ":" + std::to_string((*one)[i].line));
        }
      }
    }
    for (const char* g : {"f*", "f19??", "a"}) {
      SCOPED_TRACE(std::string(root) + " find " + g);
      auto one = ex_.find_files(root, g, 1);
      for (unsigned workers : {2u, 8u}) EXPECT_EQ(*ex_.find_files(root, g, workers), *one);
    }
  }
}

// A line matches in a file exactly when the line pattern matches it alone:
// the whole-buffer pass may find extra candidates but must miss none.
TEST_F(Search, BufferSearchAgreesWithLineByLine) {
  const std::vector<std::string> lines = {
      "",         "abc",  "abc\r",      " abc ",     "x abc",  "ABC",  "a1b2",
      "٣ digits", "café", "naïve word", "tab\there", "\u3000", "end.", "a.b",
      "foo_bar",  "é",    "line\rmid",  "(x)",       "x\\y",   "αβγ",  "2024-01-02"};
  const std::vector<std::string> patterns = {"abc",
                                             "^abc$",
                                             "abc$",
                                             "^$",
                                             "\\Aabc\\z",
                                             "(?i)abc",
                                             "\\d",
                                             "^\\d",
                                             "\\w+",
                                             "^\\w+$",
                                             "\\s",
                                             "^\\S+$",
                                             "[\\d]",
                                             "[^\\d\\s]",
                                             "\\W",
                                             "[\\W]",
                                             "[^\\W_]+$",
                                             "\\bword\\b",
                                             "é\\b",
                                             "\\Bï",
                                             "\\b\\w+$",
                                             "\\pL+",
                                             "\\x61\\pLc",
                                             "(?i)\\bABC\\b",
                                             "é$",
                                             "\\Qa.b\\E",
                                             "[\\Q.\\E]",
                                             "(?<n>a)b",
                                             "^.{4}$",
                                             "\\p{Greek}+",
                                             "c$|^x",
                                             "[$]",
                                             "\\.$",
                                             ".*",
                                             "(?m)^abc$",
                                             "(?-m)abc$",
                                             "\\d{4}-\\d\\d-\\d\\d"};
  // Every third line ends in CR LF; a CR of the line's own before a bare
  // LF goes with the terminator.
  std::string body;
  std::vector<std::string> read_as;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    bool crlf = i % 3 == 0;
    body += lines[i] + (crlf ? "\r\n" : "\n");
    std::string line = lines[i];
    if (!crlf && line.ends_with('\r')) line.pop_back();
    read_as.push_back(line);
  }
  spit(at("f"), body);
  for (const auto& p : patterns) {
    SCOPED_TRACE(p);
    auto re = LineRegex::compile(p);
    ASSERT_TRUE(re) << re.error();
    std::vector<std::uint64_t> expected;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if ((*re)->matches_line(read_as[i])) expected.push_back(i + 1);
    }
    std::vector<std::uint64_t> got;
    for (const auto& m : grep("f", p)) got.push_back(m.line);
    EXPECT_EQ(got, expected);
  }
}

TEST(LineRegex, ShorthandsAreUnicode) {
  const struct {
    const char* pattern;
    std::string line;
    bool expected;
  } cases[] = {
      {"^\\d$", "٣", true},
      {"^\\D$", "٣", false},
      {"^\\w+$", "naïve", true},
      {"^\\W$", "é", false},
      {"^\\W$", "-", true},
      {"^\\s$", "\u3000", true},
      {"^\\s$", "\u0085", true},
      {"^\\S$", "\u3000", false},
      {"^\\S$", "x", true},
      {"^[\\d]$", "٣", true},
      {"^[^\\d]$", "٣", false},
      {"^[\\w-]+$", "é-x", true},
      {"^[\\W]$", "é", false},
      {"^[\\W]$", "!", true},
      {"^[^\\W_]+$", "é1", true},
      {"^[^\\W_]+$", "_", false},
      {"^[\\s]$", "\u2003", true},
      {"^[^\\S]$", "\u2003", true},
      {"^[\\S]$", "\u2003", false},
      {"^\\Q\\d.\\E$", "\\d.", true},
      {"^\\Q\\d.\\E$", "\\dx", false},
      {"^[\\Q]\\E]$", "]", true},
      {"^(?<n>x)$", "x", true},
      {"^[[:alpha:]]$", "é", false},  // POSIX classes stay ASCII
      // Word boundaries agree with \w.
      {"é\\b", "café", true},
      {"é\\b", "cafés", false},
      {"\\bna\\b", "naïve", false},
      {"\\bna\\b", "na ïve", true},
      {"\\bcafe\u0301\\b", "cafe\u0301!", true},  // a combining mark is a word character
      {"\\bcafe\\b", "cafe\u0301", false},
      {"\\Bï", "naïve", true},
      {"\\Bn", "naïve", false},
      {"^\\B$", "", true},
      {"x\\b", "x", true},
      {"\\bΑθήνα\\b", "στην Αθήνα.", true},
      {"(?i)\\bαθήνα\\b", "ΣΤΗΝ ΑΘΉΝΑ", true},
      {"\\b\\d+\\b", "x٣٤ y", false},
      {"\\b\\d+\\b", "٣٤ y", true},
      {"(a|a)*\\bb", std::string(40, 'a') + "c", false},  // no backtracking blow-up
      // A line that is not UTF-8 keeps ASCII boundaries, and is read safely.
      {"\\bna\\b", "na \xff", true},
      {"(?i)\\bab\\B\\w", "x AB\xc3\xff\xff", false},
      // Unicode classes, one letter or named.
      {"^\\pL+$", "Łódź", true},
      {"^\\pL$", "1", false},
      {"\\PL", "abc", false},
      {"^[\\pL\\pN]+$", "a٣", true},
      {"^\\p{Greek}+$", "αβγ", true},
      {"^\\p{Greek}+$", "abc", false},
      {"\\x41\\pLC", "AxC", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.line);
    auto re = LineRegex::compile(c.pattern);
    ASSERT_TRUE(re) << re.error();
    EXPECT_EQ((*re)->matches_line(c.line), c.expected);
  }
}

TEST(LineRegex, PlainTextIsSearchedAsALiteral) {
  EXPECT_EQ(plan_regex("foo_bar").literal, "foo_bar");
  EXPECT_EQ(plan_regex("a\\.b\\Q*\\E").literal, "a.b*");
  EXPECT_FALSE(plan_regex("a.b").literal);
  EXPECT_FALSE(plan_regex("(?i)ab").literal);
  EXPECT_FALSE(plan_regex("ab\\d").literal);
  EXPECT_FALSE(plan_regex("a{2}").literal);
}

TEST(LineRegex, RequiredTextIsNeverMoreThanEveryMatchHolds) {
  const struct {
    const char* pattern;
    const char* required;
  } cases[] = {
      {"[a-z]+_rare_[0-9]+", "_rare_"},
      {"abc*def", "def"},  // the quantifier takes the "c" only
      {"abcd?e", "abc"},
      {"abcd{0,1}", "abc"},
      {"abcd{0,1}xy", "abc"},
      {"abcd+", "abcd"},
      {"x(abc)yz", "yz"},
      {"x(?:abc|d)yz", "yz"},
      {"\\Qa.bc\\E*", "a.b"},
      {"foo\\.bar\\d", "foo.bar"},
      {"h\u00e9llo\u00e9*", "h\u00e9llo"},
      {"abc|def", ""},
      {"(?i)abcdef", ""},
      {"abc(?i:def)", ""},
      {"[abc]", ""},
      {"\\x{41}\\p{Greek}", ""},
      {"\\pLabc", "abc"},  // the class's letter is no text
      {"\\x41BCD", "BCD"},
      {"\\101BC", "BC"},
      {"ab\\bcde", "cde"},
      {"A&{||}%", ""},  // a literal brace: the alternation inside still counts
      {"abc{x}yz", "x}yz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(plan_regex(c.pattern).required, c.required);
  }
}

TEST(TextFinder, AgreesWithPlainFind) {
  // Small alphabets make many near misses, which also drives the finder
  // to its fallback; needles reach past the ends of haystacks.
  std::mt19937 rng(1);
  for (int round = 0; round < 2000; ++round) {
    const char* alphabet = round % 2 ? "ab" : "abcdefgh_";
    std::size_t k = std::strlen(alphabet);
    std::string hay(rng() % 300, ' ');
    for (char& c : hay) c = alphabet[rng() % k];
    std::string needle(1 + rng() % 6, ' ');
    for (char& c : needle) c = alphabet[rng() % k];
    TextFinder finder(needle);
    for (std::size_t from : {std::size_t{0}, hay.size() / 3}) {
      const char* hit = finder.find(hay.data() + from, hay.data() + hay.size());
      std::size_t got = hit ? static_cast<std::size_t>(hit - hay.data()) : std::string::npos;
      ASSERT_EQ(got, hay.find(needle, from)) << needle << " in " << hay;
    }
  }
}

}  // namespace
}  // namespace tovra
