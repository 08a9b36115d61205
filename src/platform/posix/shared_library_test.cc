#include "platform/posix/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tovra {
namespace {

#if defined(__APPLE__)
constexpr char kLibc[] = "libSystem.B.dylib";
#else
constexpr char kLibc[] = "libc.so.6";
#endif

TEST(SharedLibrary, BindsFunctionsByName) {
  auto libc = SharedLibrary::open(kLibc);
  ASSERT_TRUE(libc) << libc.error();
  decltype(&std::strlen) length = nullptr;
  ASSERT_TRUE(libc->bind(length, "strlen"));
  EXPECT_EQ(length("hello"), 5u);

  // Moving the handle keeps the library loaded for the new owner.
  SharedLibrary moved = std::move(*libc);
  decltype(&std::strcmp) compare = nullptr;
  ASSERT_TRUE(moved.bind(compare, "strcmp"));
  EXPECT_EQ(compare("tovra", "tovra"), 0);
}

TEST(SharedLibrary, FailuresNameTheLibraryOrSymbol) {
  auto missing = SharedLibrary::open("libtovra-no-such-library.so.0");
  ASSERT_FALSE(missing);
  const std::string load_prefix = "cannot load libtovra-no-such-library.so.0: ";
  EXPECT_EQ(missing.error().substr(0, load_prefix.size()), load_prefix);
  EXPECT_GT(missing.error().size(), load_prefix.size()) << "the loader's reason is missing";

  auto libc = SharedLibrary::open(kLibc);
  ASSERT_TRUE(libc) << libc.error();
  decltype(&std::strlen) length = nullptr;
  auto bound = libc->bind(length, "tovra_no_such_function");
  ASSERT_FALSE(bound);
  const std::string find_prefix =
      std::string("cannot find tovra_no_such_function in ") + kLibc + ": ";
  EXPECT_EQ(bound.error().substr(0, find_prefix.size()), find_prefix);
  EXPECT_GT(bound.error().size(), find_prefix.size()) << "the loader's reason is missing";
  EXPECT_EQ(length, nullptr);
}

}  // namespace
}  // namespace tovra
