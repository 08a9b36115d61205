#pragma once

// What a wss server's certificate must name, from the URL's host.

#include <string>

#include "core/url.h"

namespace tovra {

struct TlsIdentity {
  std::string name;  // a host name, or an IP address in text form
  bool is_address = false;
};

// An IPv6 literal loses its brackets and its zone index ("[fe80::1%eth0]"
// is checked as "fe80::1": a zone names an interface of this machine, not
// the server); an IPv4 literal is an address; anything else is a name.
TlsIdentity tls_identity(const ServerUrl& url);

}  // namespace tovra
