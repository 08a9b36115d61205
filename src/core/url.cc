#include "core/url.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>

namespace tovra {
namespace {

bool is_special(std::string_view scheme) {
  return scheme == "ws" || scheme == "wss" || scheme == "http" || scheme == "https" ||
         scheme == "ftp" || scheme == "file";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool forbidden_host_char(unsigned char c) {
  return c <= 0x20 || c == 0x7f || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
         c == '|';
}

std::string_view trim_c0_and_space(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<ServerUrl> parse_server_url(std::string_view text) {
  text = trim_c0_and_space(text);
  ServerUrl url;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::size_t colon = text.find(':');
  bool scheme_ok = colon != std::string_view::npos && colon > 0 &&
                   std::isalpha(static_cast<unsigned char>(text[0]));
  for (std::size_t i = 1; scheme_ok && i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    scheme_ok = std::isalnum(c) || c == '+' || c == '-' || c == '.';
  }
  if (!scheme_ok) return fail("relative URL without a base");
  url.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    url.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    url.has_query = true;
    rest = rest.substr(0, q);
  }

  bool special = is_special(url.scheme);
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
  } else {
    url.hierarchical = false;
    url.path = std::string(rest);
    return url;
  }

  std::size_t end = rest.find_first_of(special ? "/\\" : "/");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid port number");
      port = after.substr(1);
    }
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return fail("invalid IPv6 address");
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char ch) {
          return std::isdigit(static_cast<unsigned char>(ch));
        })) {
      return fail("invalid port number");
    }
    if (std::stoul(std::string(port)) > 65535) return fail("invalid port number");
  }
  if (host.empty() && special && url.scheme != "file") return fail("empty host");
  if (host.empty() || host.front() != '[') {
    for (unsigned char ch : host) {
      if (forbidden_host_char(ch)) return fail("invalid domain character");
    }
  }
  url.host = lower(host);
  url.port = std::string(port);
  url.path = path.empty() && special ? "/" : std::string(path);
  return url;
}

std::uint16_t ServerUrl::effective_port() const {
  if (!port.empty()) return static_cast<std::uint16_t>(std::stoul(port));
  return scheme == "wss" ? 443 : 80;
}

std::string ServerUrl::bare_host() const {
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

bool ServerUrl::host_is_ip() const {
  boost::system::error_code ec;
  boost::asio::ip::make_address(bare_host(), ec);
  return !ec;
}

std::string ServerUrl::request_target() const {
  std::string target = path.empty() ? "/" : path;
  if (has_query) target += "?" + query;
  return target;
}

std::string ServerUrl::host_header() const { return port.empty() ? host : host + ":" + port; }

std::string ServerUrl::to_string() const {
  std::string out = scheme + ":";
  if (hierarchical) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host_header();
  }
  out += path;
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

std::string form_urlencode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void add_token(ServerUrl& url, std::string_view token) {
  if (url.has_query) url.query += "&";
  url.query += "token=" + form_urlencode(token);
  url.has_query = true;
}

}  // namespace tovra
