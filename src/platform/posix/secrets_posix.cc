#include <string.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/secrets.h"

extern char** environ;

namespace tovra {
namespace {

void overwrite(char* bytes, std::size_t size) {
  // Through a volatile pointer: the stores are not dead to the compiler.
  volatile char* p = bytes;
  for (std::size_t i = 0; i < size; ++i) p[i] = '\0';
}

}  // namespace

void scrub_environment(const char* name) {
  const std::size_t len = ::strlen(name);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (::strncmp(*e, name, len) == 0 && (*e)[len] == '=') {
      char* value = *e + len + 1;
      overwrite(value, ::strlen(value));
    }
  }
  ::unsetenv(name);
}

void scrub_arguments(int argc, char** argv, std::string_view option, std::string_view secret) {
  if (secret.empty()) return;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == secret) {
      overwrite(argv[i], arg.size());
    } else if (!option.empty() && arg.size() > option.size() &&
               arg.substr(0, option.size()) == option && arg[option.size()] == '=') {
      overwrite(argv[i] + option.size() + 1, arg.size() - option.size() - 1);
    }
  }
}

void wipe(std::string& text) {
  text.resize(text.capacity());
  overwrite(text.data(), text.size());
  text.clear();
}

}  // namespace tovra
