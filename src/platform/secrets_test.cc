#include "platform/secrets.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace tovra {
namespace {

TEST(Secrets, EnvironmentValueIsOverwrittenWhereItLived) {
  ::setenv("TOVRA_SECRETS_TEST", "hunter2-hunter2-hunter2", 1);
  char* entry = nullptr;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TOVRA_SECRETS_TEST=", 19) == 0) entry = *e;
  }
  ASSERT_NE(entry, nullptr);
  const std::size_t value_len = std::strlen(entry) - 19;
  // The entry's bytes stay where they are (a process's first environment
  // lives in a block other programs can read): keep the memory to look.
  std::string before(entry, 19);
  scrub_environment("TOVRA_SECRETS_TEST");
  EXPECT_EQ(::getenv("TOVRA_SECRETS_TEST"), nullptr);
  EXPECT_EQ(std::string(entry, 19), before);
  EXPECT_EQ(std::string(entry + 19, value_len), std::string(value_len, '\0'));
}

TEST(Secrets, ArgumentsLoseTheSecretOnly) {
  std::vector<std::string> storage = {"tovra",          "connect",         "--token",
                                      "s3cret",         "--url",           "ws://h/",
                                      "--token=s3cret", "--tokenx=s3cret", "s3cretx"};
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  scrub_arguments(static_cast<int>(argv.size()), argv.data(), "--token", "s3cret");
  std::vector<std::string> after;
  for (std::size_t i = 0; i < storage.size(); ++i) after.emplace_back(argv[i], storage[i].size());
  const std::string six(6, '\0');
  EXPECT_EQ(after, (std::vector<std::string>{"tovra", "connect", "--token", six, "--url", "ws://h/",
                                             "--token=" + six, "--tokenx=s3cret", "s3cretx"}));
  scrub_arguments(static_cast<int>(argv.size()), argv.data(), "--token", "");  // nothing to do
  EXPECT_EQ(std::string(argv[1]), "connect");
}

TEST(Secrets, WipeOverwritesTheWholeBuffer) {
  std::string token(64, 'k');
  const char* data = token.data();
  token.resize(10);
  wipe(token);
  EXPECT_TRUE(token.empty());
  EXPECT_EQ(std::string(data, 64), std::string(64, '\0'));
}

}  // namespace
}  // namespace tovra
