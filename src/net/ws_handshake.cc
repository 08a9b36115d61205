#include "net/connection_notes.h"
#include "net/ws_handshake.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "core/base64.h"
#include "net/ws_frame.h"

namespace tovra::ws {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (iequals(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The status of "HTTP/1.x NNN ...", or nothing when the line is not one.
std::optional<unsigned> status_of(std::string_view line) {
  if (line.substr(0, 7) != "HTTP/1." || line.size() < 12 || line[8] != ' ') return std::nullopt;
  unsigned status = 0;
  for (char c : line.substr(9, 3)) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  return status;
}

}  // namespace

Result<std::string> make_key(RandomBytes random) {
  std::array<unsigned char, 16> nonce{};
  if (!random(nonce)) return fail(random_failure_text());
  return base64_encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
}

std::string upgrade_request(std::string_view target, std::string_view host, std::string_view key) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n\r\n",
      target, host, key);
}

std::optional<std::string> accept_key(std::string_view key) {
  std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr) != 1 || len == 0) {
    return std::nullopt;
  }
  return base64_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

Result<std::optional<std::size_t>> response_head_size(std::string_view received) {
  auto end = received.substr(0, kMaxResponseHead).find("\r\n\r\n");
  if (end != std::string_view::npos) return end + 4;
  if (received.size() >= kMaxResponseHead) {
    return fail(protocol_error("httparse error: too many headers"));
  }
  return std::nullopt;
}

Result<void> check_response(std::string_view head, std::string_view key) {
  if (head.ends_with("\r\n\r\n")) head.remove_suffix(4);
  auto line_end = head.find("\r\n");
  auto status = status_of(head.substr(0, line_end));
  if (!status) return fail(protocol_error("httparse error: invalid HTTP status line"));
  if (*status != 101) return fail(http_error_text(*status, http_reason(*status), head));

  std::string_view upgrade, connection, accept;
  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = trim(line.substr(0, colon));
    auto value = trim(line.substr(colon + 1));
    if (iequals(name, "upgrade")) upgrade = value;
    if (iequals(name, "connection")) connection = value;
    if (iequals(name, "sec-websocket-accept")) accept = value;
  }
  if (!iequals(upgrade, "websocket")) {
    return fail(protocol_error("No \"Upgrade: websocket\" header"));
  }
  if (!has_token(connection, "upgrade")) {
    return fail(protocol_error("No \"Connection: upgrade\" header"));
  }
  auto expected = accept_key(key);
  if (!expected || accept != *expected) {
    return fail(protocol_error("Key mismatched in \"Sec-WebSocket-Accept\" header"));
  }
  return {};
}

const char* http_reason(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "<unknown status code>";
  }
}

}  // namespace tovra::ws
