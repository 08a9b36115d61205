// Linux: the flag is part of the call, so it is never missing.

#include <sys/socket.h>

#include "platform/descriptors.h"

namespace tovra {

int cloexec_socket(int domain, int type, int protocol) {
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

}  // namespace tovra
