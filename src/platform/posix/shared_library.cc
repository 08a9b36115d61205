#include "platform/posix/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace tovra {
namespace {

// The loader's description of its last failure on this thread.
std::string loader_error() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(std::string name) {
  // RTLD_NOW: a library that cannot be fully linked fails here, not with an
  // abort at its first call. RTLD_LOCAL: its symbols do not leak into the
  // lookups of anything loaded later.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail("cannot load " + name + ": " + loader_error());
  return SharedLibrary(std::move(name), handle);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : name_(std::move(other.name_)), handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    name_ = std::move(other.name_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

Result<void*> SharedLibrary::find(const char* symbol) const {
  ::dlerror();  // forget older failures, so the text below is about this lookup
  void* address = ::dlsym(handle_, symbol);
  if (address != nullptr) return address;  // a function is never at address zero
  return fail("cannot find " + std::string(symbol) + " in " + name_ + ": " + loader_error());
}

}  // namespace tovra
