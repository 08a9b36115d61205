#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "core/error.h"

namespace tovra {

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

}  // namespace tovra
