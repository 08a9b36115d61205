#include "platform/posix/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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

TEST(SharedLibrary, KnowsEachSystemsNamesAndPlaces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(library_candidates(SystemLibrary::spng, LoaderSystem::gnu_linux), V{"libspng.so.0"});
  EXPECT_EQ(library_candidates(SystemLibrary::xrandr, LoaderSystem::gnu_linux),
            V{"libXrandr.so.2"});
  // macOS: Homebrew's directories, which dyld does not search by itself,
  // then the bare name (the system's own libraries).
  EXPECT_EQ(library_candidates(SystemLibrary::spng, LoaderSystem::macos),
            (V{"/opt/homebrew/lib/libspng.0.dylib", "/usr/local/lib/libspng.0.dylib",
               "libspng.0.dylib"}));
  EXPECT_EQ(library_candidates(SystemLibrary::curl, LoaderSystem::macos, "/opt/brew"),
            (V{"/opt/brew/lib/libcurl.4.dylib", "/opt/homebrew/lib/libcurl.4.dylib",
               "/usr/local/lib/libcurl.4.dylib", "libcurl.4.dylib"}));
  EXPECT_EQ(library_candidates(SystemLibrary::systemd, LoaderSystem::macos), V{});
  EXPECT_EQ(library_candidates(SystemLibrary::x11, LoaderSystem::macos), V{});
}

TEST(SharedLibrary, OpensTheSystemsLibraryAndBindsATable) {
  // libspng is a dependency of the build on every system.
  auto spng = SharedLibrary::open(SystemLibrary::spng);
  ASSERT_TRUE(spng) << spng.error();
  decltype(&std::strlen) a = nullptr;
  decltype(&std::strlen) b = nullptr;
  SymbolBinder bind(*spng);
  bind(a, "spng_ctx_new")(b, "tovra_no_such_function")(a, "spng_ctx_free");
  EXPECT_FALSE(bind.ok());
  EXPECT_EQ(bind.error().rfind("cannot find tovra_no_such_function in ", 0), 0u) << bind.error();
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
}

}  // namespace
}  // namespace tovra
