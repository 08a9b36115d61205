#include "handlers/answers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.h"
#include "core/record.h"
#include "testing/temp_dir.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using json::Value;

// The text answers are what the records of the same listing encode to, names that
// need escapes and bytes that are not UTF-8 included.
TEST(Answers, WriteTheSameJsonAsTheRecords) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "d/sub");
  fs::create_directories(tmp / "empty");
  for (const char* name : {"plain.txt", "quote\"and\\back.txt", "tab\there.txt", "bad\xff.txt"}) {
    std::ofstream(tmp / ("d/" + std::string(name))) << "needle\n";
  }
  Executor ex(tmp.path());

  auto listed = list_files_answer(ex, "d");
  ASSERT_TRUE(listed) << listed.error();
  json::Array files;
  auto entries = ex.list_files("d");
  ASSERT_TRUE(entries);
  for (auto& f : *entries) files.push_back(record::encode(f));
  EXPECT_EQ(*listed, json::write(Value(json::Object{{"files", Value(files)}})));

  auto found = find_files_answer(ex, "d", "*.txt");
  ASSERT_TRUE(found) << found.error();
  json::Array paths;
  auto found_paths = ex.find_files("d", "*.txt");
  ASSERT_TRUE(found_paths);
  for (auto& p : *found_paths) paths.emplace_back(p);
  EXPECT_EQ(paths.size(), 4u);
  EXPECT_EQ(*found, json::write(Value(json::Object{{"files", Value(paths)}})));

  auto matched = search_in_files_answer(ex, "d", "needle", std::nullopt);
  ASSERT_TRUE(matched) << matched.error();
  json::Array matches;
  auto found_matches = ex.search_in_files("d", "needle", std::nullopt);
  ASSERT_TRUE(found_matches);
  for (auto& m : *found_matches) matches.push_back(record::encode(m));
  EXPECT_EQ(*matched, json::write(Value(json::Object{{"matches", Value(matches)}})));

  EXPECT_EQ(list_files_answer(ex, "empty").value(), R"({"files":[]})");
  EXPECT_EQ(find_files_answer(ex, "empty", "*").value(), R"({"files":[]})");
  EXPECT_EQ(search_in_files_answer(ex, "empty", "x", std::nullopt).value(), R"({"matches":[]})");
}

TEST(Answers, PassFailuresOn) {
  testing::TempDir tmp;
  Executor ex(tmp.path());
  EXPECT_EQ(list_files_answer(ex, "../x").error(), ex.list_files("../x").error());
  EXPECT_EQ(find_files_answer(ex, ".", "[").error(), ex.find_files(".", "[").error());
  EXPECT_EQ(search_in_files_answer(ex, ".", "(", std::nullopt).error(),
            ex.search_in_files(".", "(", std::nullopt).error());
}

}  // namespace
}  // namespace tovra
