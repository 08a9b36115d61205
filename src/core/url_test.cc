#include "core/url.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

TEST(ServerUrl, ParsesAndAddsToken) {
  struct Case {
    std::string in, token, want_url, want_target, want_host_header;
    std::uint16_t port;
  } cases[] = {
      {"wss://Api.Example.com/tovra/ws/v1/runner", "abc",
       "wss://api.example.com/tovra/ws/v1/runner?token=abc", "/tovra/ws/v1/runner?token=abc",
       "api.example.com", 443},
      {"ws://h:8080/p?x=1#frag", "a b&c", "ws://h:8080/p?x=1&token=a+b%26c#frag",
       "/p?x=1&token=a+b%26c", "h:8080", 8080},
      {"ws://127.0.0.1", "t*-._~", "ws://127.0.0.1/?token=t*-._%7E", "/?token=t*-._%7E",
       "127.0.0.1", 80},
      {"ws://[::1]:9/x?", "t", "ws://[::1]:9/x?&token=t", "/x?&token=t", "[::1]:9", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = parse_server_url(c.in);
    ASSERT_TRUE(url) << url.error();
    add_token(*url, c.token);
    EXPECT_EQ(url->to_string(), c.want_url);
    EXPECT_EQ(url->request_target(), c.want_target);
    EXPECT_EQ(url->host_header(), c.want_host_header);
    EXPECT_EQ(url->effective_port(), c.port);
  }
}

TEST(ServerUrl, Errors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"not a url", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"/tovra/ws", "relative URL without a base"},
      {"ws://", "empty host"},
      {"ws://:80/", "empty host"},
      {"ws://h:abc/", "invalid port number"},
      {"ws://h:99999/", "invalid port number"},
      {"ws://ho st/", "invalid domain character"},
      {"ws://[::zz]/", "invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = parse_server_url(c.in);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), c.want);
  }
}

TEST(ServerUrl, OtherSchemesParse) {
  // Whether the scheme can be dialled is decided when dialling.
  auto http = parse_server_url("http://h/x");
  ASSERT_TRUE(http);
  EXPECT_EQ(http->scheme, "http");
  auto mail = parse_server_url("mailto:someone");
  ASSERT_TRUE(mail);
  EXPECT_FALSE(mail->hierarchical);
}

}  // namespace
}  // namespace tovra
