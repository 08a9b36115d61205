#include "net/ws_handshake.h"

#include <gtest/gtest.h>

#include "net/tls_identity.h"

namespace tovra::ws {
namespace {

// The key and accept value of RFC 6455's example.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(Handshake, RequestAndKey) {
  EXPECT_EQ(upgrade_request("/r?token=a+b", "[::1]:9", kKey),
            "GET /r?token=a+b HTTP/1.1\r\nHost: [::1]:9\r\nConnection: Upgrade\r\n"
            "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_EQ(accept_key(kKey), std::string(kAccept));

  auto counting = [](std::span<unsigned char> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i);
    return true;
  };
  EXPECT_EQ(make_key(counting), "AAECAwQFBgcICQoLDA0ODw==");
  auto broken = [](std::span<unsigned char>) { return false; };
  EXPECT_EQ(make_key(broken).error(), "IO error: no random bytes: the generator failed");
}

TEST(Handshake, ResponseHeadSize) {
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  using Size = std::optional<std::size_t>;
  EXPECT_EQ(response_head_size("").value(), Size());
  EXPECT_EQ(response_head_size(head.substr(0, head.size() - 1)).value(), Size());
  EXPECT_EQ(response_head_size(head + "\x81\x02hi").value(), head.size());
  // The end must lie within the first 16 KiB.
  std::string longer = "HTTP/1.1 101 x\r\nX: " + std::string(kMaxResponseHead, 'a');
  EXPECT_EQ(response_head_size(longer.substr(0, kMaxResponseHead - 1)).value(), Size());
  const std::string too_many = "WebSocket protocol error: httparse error: too many headers";
  EXPECT_EQ(response_head_size(longer.substr(0, kMaxResponseHead)).error(), too_many);
  EXPECT_EQ(response_head_size(longer + "\r\n\r\n").error(), too_many);
}

TEST(Handshake, ResponseChecks) {
  const std::string ok_headers =
      "Upgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      std::string(kAccept) + "\r\n\r\n";
  const std::string kMismatch =
      "WebSocket protocol error: Key mismatched in \"Sec-WebSocket-Accept\" header";
  struct Case {
    std::string name, head, error;  // error "" for success
  } cases[] = {
      {"accepted", "HTTP/1.1 101 Switching Protocols\r\n" + ok_headers, ""},
      {"names in any case, values trimmed, upgrade among other tokens",
       "HTTP/1.0 101 x\r\nUPGRADE:\tWebSocket \r\nconnection: keep-alive, upgrade\r\n"
       "sec-websocket-accept:  " +
           std::string(kAccept) + "  \r\nX-Other: y\r\n\r\n",
       ""},
      {"refused", "HTTP/1.1 401 Unauthorized\r\n\r\n", "HTTP error: 401 Unauthorized"},
      {"refused with a status of no known reason", "HTTP/1.1 418 I'm a teapot\r\n\r\n",
       "HTTP error: 418 <unknown status code>"},
      // where a redirect points is told, for the hint
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n",
       "HTTP error: 302 Found (to \"/x\")"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n",
       "WebSocket protocol error: httparse error: invalid HTTP status line"},
      {"status not three digits", "HTTP/1.1 1x1 Switching\r\n\r\n",
       "WebSocket protocol error: httparse error: invalid HTTP status line"},
      {"status line too short", "HTTP/1.1 10\r\n\r\n",
       "WebSocket protocol error: httparse error: invalid HTTP status line"},
      {"no upgrade header",
       "HTTP/1.1 101 x\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + std::string(kAccept) +
           "\r\n\r\n",
       "WebSocket protocol error: No \"Upgrade: websocket\" header"},
      {"no connection header",
       "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " + std::string(kAccept) +
           "\r\n\r\n",
       "WebSocket protocol error: No \"Connection: upgrade\" header"},
      {"no accept header", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n",
       kMismatch},
      {"empty accept header",
       "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
       "Sec-WebSocket-Accept:\r\n\r\n",
       kMismatch},
      {"accept for another key",
       "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
       "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
       kMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_response(c.head, kKey);
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
}

TEST(TlsIdentity, AddressesLoseBracketsAndZone) {
  struct Case {
    std::string url, name;
    bool is_address;
  } cases[] = {
      {"wss://[::1%1]:9/r", "::1", true},
      {"wss://[fe80::1%1]/", "fe80::1", true},
      {"wss://[::1]:9/r", "::1", true},
      {"wss://127.0.0.1:9/r", "127.0.0.1", true},
      {"wss://Server.Example:9/r", "server.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = parse_server_url(c.url);
    ASSERT_TRUE(url) << url.error();
    TlsIdentity id = tls_identity(*url);
    EXPECT_EQ(id.name, c.name);
    EXPECT_EQ(id.is_address, c.is_address);
  }
}

}  // namespace
}  // namespace tovra::ws
