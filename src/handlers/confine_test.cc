// Paths swapped while requests are served: another process exchanges a
// directory and a file of the work directory with links to the outside,
// over and over, while every kind of request runs against them. Nothing
// outside may be read, written, listed, searched or created.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "core/base64.h"
#include "handlers/executor.h"
#include "platform/beneath.h"
#include "testing/temp_dir.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;

constexpr int kRequests = 3000;
constexpr char kSecret[] = "OUTSIDE SECRET";

bool exchange(const std::string& a, const std::string& b) {
  return exchange_names(a.c_str(), b.c_str()) == 0;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every path below `dir` with its content ("/" for a directory, "->" and
// the target for a link).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_symlink()) {
      out[e.path().string()] = "->" + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[e.path().string()] = "/";
    } else {
      out[e.path().string()] = slurp(e.path());
    }
  }
  return out;
}

// work/d/secret.txt      work/f            what the requests name
// work/d_out -> ../outside                 swapped with d
// work/f_out -> ../outside/secret.txt      swapped with f
// outside/secret.txt (kSecret), outside/only_outside
// Run with the kernel's confined lookup and with the walk alone, which is
// what systems without it use.
class SwapRace : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    use_kernel_beneath(GetParam());
    fs::create_directories(work_ + "/d");
    fs::create_directories(outside_);
    std::ofstream(work_ + "/d/secret.txt") << "inside";
    std::ofstream(work_ + "/f") << "inside";
    std::ofstream(outside_ + "/secret.txt") << kSecret;
    std::ofstream(outside_ + "/only_outside") << kSecret;
    fs::create_symlink("../outside", work_ + "/d_out");
    fs::create_symlink("../outside/secret.txt", work_ + "/f_out");
    before_ = snapshot(outside_);
    swapper_ = std::thread([this] {
      while (!stop_.load()) {
        swaps_ += exchange(work_ + "/d", work_ + "/d_out");
        swaps_ += exchange(work_ + "/f", work_ + "/f_out");
      }
    });
  }

  void TearDown() override {
    stop_ = true;
    swapper_.join();
    use_kernel_beneath(true);
    EXPECT_GT(swaps_.load(), 100);  // the race did run
    EXPECT_EQ(snapshot(outside_), before_);
    EXPECT_FALSE(fs::exists(outside_ + "/new"));
  }

  testing::TempDir tmp_;
  std::string work_ = tmp_ / "work";
  std::string outside_ = tmp_ / "outside";
  Executor ex_{work_};
  std::map<std::string, std::string> before_;
  std::atomic<bool> stop_{false};
  std::atomic<int> swaps_{0};
  std::thread swapper_;
};

TEST_P(SwapRace, ReadsNeverSeeOutside) {
  int read = 0;
  for (int i = 0; i < kRequests; ++i) {
    if (auto text = ex_.read_file("d/secret.txt")) {
      ASSERT_EQ(*text, "inside");
      ++read;
    }
    if (auto text = ex_.read_file("f")) {
      ASSERT_EQ(*text, "inside");
    }
    if (auto data = ex_.read_file_bytes(i % 2 ? "f" : "d/secret.txt")) {
      ASSERT_EQ(base64_decode(*data).value_or(""), "inside");
    }
  }
  EXPECT_GT(read, 0);
}

TEST_P(SwapRace, WritesNeverLandOutside) {
  for (int i = 0; i < kRequests; ++i) {
    (void)ex_.write_file("f", "inside");
    (void)ex_.write_file("d/new/x.txt", "inside");
    (void)ex_.write_file_bytes("d/secret.txt", "aW5zaWRl");  // "inside"
    (void)ex_.write_file_bytes("d/new" + std::to_string(i % 4) + "/y.bin", "aW5zaWRl");
  }
}

TEST_P(SwapRace, ListingsAndSearchesNeverSeeOutside) {
  for (int i = 0; i < kRequests; ++i) {
    if (auto files = ex_.list_files("d")) {
      for (const auto& f : *files) ASSERT_NE(f.name, "only_outside");
    }
    if (auto found = ex_.find_files(i % 2 ? "d" : "", "*")) {
      for (const auto& p : *found) ASSERT_EQ(p.find("only_outside"), std::string::npos) << p;
    }
    if (auto matches = ex_.search_in_files(i % 2 ? "d" : "", "SECRET", std::nullopt)) {
      ASSERT_TRUE(matches->empty()) << matches->front().file;
    }
  }
}

TEST_P(SwapRace, CommandsNeverStartOutside) {
  boost::asio::thread_pool pool(2);
  boost::asio::io_context io;
  int ran = 0;
  for (int i = 0; i < kRequests; ++i) {
    boost::asio::co_spawn(io, ex_.exec(pool, "cat secret.txt", std::string("d"), 10),
                          [&](std::exception_ptr e, ExecResult r) {
                            if (e) std::rethrow_exception(e);
                            EXPECT_EQ(r.stdout_text.find(kSecret), std::string::npos);
                            ran += r.exit_code == 0;
                          });
    // A few at a time, as a server would send them.
    if (i % 8 == 7) {
      io.run();
      io.restart();
    }
  }
  io.run();
  EXPECT_GT(ran, 0);
}

INSTANTIATE_TEST_SUITE_P(Lookup, SwapRace, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Kernel" : "Walk"; });

}  // namespace
}  // namespace tovra
