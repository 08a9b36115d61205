#include "net/tls_identity.h"

namespace tovra {

TlsIdentity tls_identity(const ServerUrl& url) {
  if (url.host.size() >= 2 && url.host.front() == '[') {
    std::string address = url.bare_host();
    address = address.substr(0, address.find('%'));
    return {std::move(address), true};
  }
  return {url.bare_host(), url.host_is_ip()};
}

}  // namespace tovra
