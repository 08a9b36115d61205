#pragma once

// The server URL: parsing the configured text, adding the runner token,
// and what the dialler needs from it. Pure code.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tovra {

struct ServerUrl {
  std::string scheme;    // lower case
  std::string userinfo;  // without "@"
  std::string host;      // lower case; an IPv6 literal keeps its brackets
  std::string port;      // digits as written, or empty
  std::string path;      // "/" at least for hierarchical URLs
  std::string query;     // without "?"; has_query tells an empty one from none
  bool has_query = false;
  std::string fragment;  // without "#"
  bool has_fragment = false;
  bool hierarchical = true;  // false for "scheme:opaque" forms

  // Port to dial: the URL's, else 80 for ws and 443 for wss.
  std::uint16_t effective_port() const;
  // Host without IPv6 brackets, for resolving and certificate checks.
  std::string bare_host() const;
  bool host_is_ip() const;
  // "path?query" for the request line.
  std::string request_target() const;
  // "host[:port]" for the Host header.
  std::string host_header() const;
  std::string to_string() const;
};

// Parses an absolute URL. Failures carry the parser's description:
// "relative URL without a base", "empty host", "invalid port number",
// "invalid domain character", "invalid IPv6 address".
Result<ServerUrl> parse_server_url(std::string_view text);

// application/x-www-form-urlencoded: letters, digits and "*-._" kept, the
// space as "+", every other byte as "%XX".
std::string form_urlencode(std::string_view value);

// Appends "token=<encoded>" to the query ("&" after an existing query,
// else "?"); the fragment stays at the end.
void add_token(ServerUrl& url, std::string_view token);

}  // namespace tovra
