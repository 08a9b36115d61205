#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tovra {

// The optional libraries the runner opens at run time, named by what they
// are rather than by file: each system calls them differently and keeps
// them in different places.
enum class SystemLibrary { x11, xext, xtst, xrandr, xres, atspi, spng, curl, systemd, wayland_client,
                           pipewire, xkbcommon };

// The kinds of loader the file names are for.
enum class LoaderSystem { gnu_linux, macos };

// The system this build runs on. Defined once per platform.
LoaderSystem this_loader_system();

// What to hand the loader for `library` on `system`, most likely first:
// Linux, the soname (the loader searches its own paths); macOS, the file in
// Homebrew's library directories (`homebrew_prefix` first when given, then
// /opt/homebrew and /usr/local), then the bare name for dyld's own search
// (the system's libraries live there). Empty when the system has no such
// library (X11 and the login manager on macOS).
std::vector<std::string> library_candidates(SystemLibrary library, LoaderSystem system,
                                            std::string_view homebrew_prefix = {});

// A shared library opened at run time, for optional system libraries that
// only some commands need: loading them at start-up would make every
// command pay for them and for everything they link in turn.
//
// Owns the loader's handle and closes it when destroyed, so a caller that
// keeps function pointers from bind() must keep the object alive as long as
// it uses them. Opening and binding may be done from any thread; the object
// itself is immutable once opened.
class SharedLibrary {
 public:
  // Opens `name` the way the dynamic loader looks for a dependency (e.g.
  // "libcurl.so.4"), resolving all of its symbols at once. Error:
  // "cannot load {name}: {the loader's text}".
  static Result<SharedLibrary> open(std::string name);

  // Opens `library` by this system's names (library_candidates, with
  // $HOMEBREW_PREFIX on macOS), the first that loads. Error: the last
  // candidate's "cannot load ..." text, or "cannot load {library}: not
  // available on this system".
  static Result<SharedLibrary> open(SystemLibrary library);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // Points `fn` at the library's function `symbol`, which the caller
  // declares with the function's own type (decltype(&the_function)). On
  // error `fn` is left as it was. Error:
  // "cannot find {symbol} in {name}: {the loader's text}".
  template <class F>
  requires std::is_function_v<F> Result<void> bind(F*& fn, const char* symbol)
  const {
    auto address = find(symbol);
    if (!address) return fail(std::move(address.error()));
    fn = reinterpret_cast<F*>(*address);
    return {};
  }

  const std::string& name() const { return name_; }

 private:
  SharedLibrary(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
  Result<void*> find(const char* symbol) const;

  std::string name_;
  void* handle_ = nullptr;
};

// Binds a table of functions from one library, stopping at the first
// symbol that is missing:
//   SymbolBinder bind(lib);
//   bind(api.ctx_new, "spng_ctx_new")(api.ctx_free, "spng_ctx_free");
//   if (!bind.ok()) return fail(bind.error());
class SymbolBinder {
 public:
  explicit SymbolBinder(const SharedLibrary& library) : library_(library) {}

  template <class F>
  SymbolBinder& operator()(F*& fn, const char* symbol) {
    if (!error_.empty()) return *this;
    if (auto bound = library_.bind(fn, symbol); !bound) error_ = std::move(bound.error());
    return *this;
  }

  bool ok() const { return error_.empty(); }
  // The first failure's text ("cannot find ... in ..."), empty when none.
  const std::string& error() const { return error_; }

 private:
  const SharedLibrary& library_;
  std::string error_;
};

}  // namespace tovra
