#include "platform/posix/shared_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <utility>

namespace tovra {
namespace {

// The loader's description of its last failure on this thread.
std::string loader_error() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

struct Names {
  const char* what;   // for an error on a system that has none
  const char* so;     // the soname
  const char* dylib;  // the install name's file; nullptr: none on macOS
};

Names names_of(SystemLibrary library) {
  switch (library) {
    case SystemLibrary::x11:
      return {"libX11", "libX11.so.6", nullptr};
    case SystemLibrary::xext:
      return {"libXext", "libXext.so.6", nullptr};
    case SystemLibrary::xtst:
      return {"libXtst", "libXtst.so.6", nullptr};
    case SystemLibrary::xrandr:
      return {"libXrandr", "libXrandr.so.2", nullptr};
    case SystemLibrary::xres:
      return {"libXRes", "libXRes.so.1", nullptr};
    case SystemLibrary::atspi:
      return {"libatspi", "libatspi.so.0", nullptr};
    case SystemLibrary::spng:
      return {"libspng", "libspng.so.0", "libspng.0.dylib"};
    case SystemLibrary::curl:
      return {"libcurl", "libcurl.so.4", "libcurl.4.dylib"};
    case SystemLibrary::systemd:
      return {"libsystemd", "libsystemd.so.0", nullptr};
    case SystemLibrary::wayland_client:
      return {"libwayland-client", "libwayland-client.so.0", nullptr};
    case SystemLibrary::pipewire:
      return {"libpipewire-0.3", "libpipewire-0.3.so.0", nullptr};
    case SystemLibrary::xkbcommon:
      return {"libxkbcommon", "libxkbcommon.so.0", nullptr};
  }
  return {"?", nullptr, nullptr};
}

}  // namespace

std::vector<std::string> library_candidates(SystemLibrary library, LoaderSystem system,
                                            std::string_view homebrew_prefix) {
  const Names n = names_of(library);
  std::vector<std::string> out;
  if (system == LoaderSystem::gnu_linux) {
    if (n.so != nullptr) out.emplace_back(n.so);
    return out;
  }
  if (n.dylib == nullptr) return out;
  // dyld's default fallback paths hold neither Homebrew prefix of Apple
  // silicon nor a custom one, so those are named in full.
  auto add = [&](std::string path) {
    for (const auto& seen : out) {
      if (seen == path) return;
    }
    out.push_back(std::move(path));
  };
  if (!homebrew_prefix.empty()) add(std::string(homebrew_prefix) + "/lib/" + n.dylib);
  add(std::string("/opt/homebrew/lib/") + n.dylib);
  add(std::string("/usr/local/lib/") + n.dylib);
  add(n.dylib);
  return out;
}

Result<SharedLibrary> SharedLibrary::open(SystemLibrary library) {
  const char* prefix = std::getenv("HOMEBREW_PREFIX");
  const auto candidates =
      library_candidates(library, this_loader_system(), prefix != nullptr ? prefix : "");
  if (candidates.empty()) {
    return fail(std::string("cannot load ") + names_of(library).what +
                ": not available on this system");
  }
  // The last try is the plainest name, whose failure says the most.
  std::string error;
  for (const auto& name : candidates) {
    auto opened = open(name);
    if (opened) return opened;
    error = std::move(opened.error());
  }
  return fail(std::move(error));
}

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
