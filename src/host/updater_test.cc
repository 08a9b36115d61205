#include "host/updater.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovra {

bool operator==(const UpdateInfo& a, const UpdateInfo& b) {
  return a.latest_version == b.latest_version && a.download_url == b.download_url;
}
void PrintTo(const UpdateInfo& u, std::ostream* os) {
  *os << "{" << u.latest_version << ", " << u.download_url << "}";
}

namespace {

using Triple = std::tuple<uint32_t, uint32_t, uint32_t>;
using namespace std::chrono_literals;

const std::string kCheck = "/tovra/api/v1/runners/cli/latest";

TEST(ParseSemver, AcceptsOnlyThreeUnsignedParts) {
  struct Case {
    const char* text;
    std::optional<Triple> want;
  } cases[] = {
      {"1.2.3", Triple{1, 2, 3}},
      {"v1.2.3", Triple{1, 2, 3}},
      {"V1.2.3", std::nullopt},
      {"vv1.2.3", std::nullopt},
      {"+1.+2.+3", Triple{1, 2, 3}},
      {"01.002.0000000000000000000003", Triple{1, 2, 3}},
      {"4294967295.0.4294967295", Triple{4294967295u, 0, 4294967295u}},
      {"4294967296.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.+", std::nullopt},
      {"-1.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"377c826", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_semver(c.text), c.want);
  }
}

TEST(IsNewer, ComparesNumbersOrElseTexts) {
  struct Case {
    const char* latest;
    const char* current;
    bool want;
  } cases[] = {
      {"v1.10.0", "1.9.9", true},  // numbers, not text
      {"1.2.3", "v1.2.3", false},    {"1.2.4", "1.2.3", true},
      {"1.3.0", "1.2.9", true},      {"2.0.0", "1.99.99", true},
      {"1.2.2", "1.2.3", false},     {"2.0", "1.0", true},  // neither parses: they differ
      {"2.0", "2.0", false},         {"1.2.3", "377c826", true},
      {"377c826", "377c826", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.latest) + " vs " + c.current);
    EXPECT_EQ(is_newer(c.latest, c.current), c.want);
  }
}

TEST(BuildCheckUrl, KeepsHostAndReplacesTheRest) {
  struct Case {
    const char* server;
    std::optional<std::string> want;
  } cases[] = {
      {"wss://host/tovra/ws/v1/runner?x=1", "https://host" + kCheck},
      {"wss://h:8443/x", "https://h:8443" + kCheck},
      {"ws://h/x#f", "http://h" + kCheck},
      {"ws://user:pw@h:9000/a/b?token=t#f", "http://user:pw@h:9000" + kCheck},
      {"ws://[::1]:8080", "http://[::1]:8080" + kCheck},
      {"WSS://H/x", "https://h" + kCheck},
      {"ws://h:80/x", "http://h" + kCheck},  // default ports are not written
      {"wss://h:443/", "https://h" + kCheck},
      {"wss://h:80/", "https://h:80" + kCheck},
      {"ws://h:0080/", "http://h" + kCheck},
      {"ws://h:/x", "http://h" + kCheck},
      {"ws://h:65535", "http://h:65535" + kCheck},
      {"https://h/x", "https://h" + kCheck},
      {"ftp://h/x", "ftp://h" + kCheck},  // other schemes stay as they are
      {"", std::nullopt},
      {"not a url", std::nullopt},
      {"/relative/path", std::nullopt},
      {"h:8080", std::nullopt},
      {"mailto:x@h", std::nullopt},
      {"ws:h/x", "http://h" + kCheck},  // read as the connection reads it
      {"ws:///x", "http://x" + kCheck},
      {"ws://:80/", std::nullopt},
      {"ws://h:abc/", std::nullopt},
      {"ws://h:65536/", std::nullopt},
      {"ws://h:99999/", std::nullopt},
      {"ws://h x/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(build_check_url(c.server), c.want);
  }
}

TEST(ParseVersionResponse, NeedsVersionAndStringDownloads) {
  auto full = parse_version_response(
      R"({"version":"1.2.3","download":{"linux-amd64":"https://d/l","darwin-arm64":"https://d/m"},"notes":[1]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->version, "1.2.3");
  EXPECT_EQ(full->download.size(), 2u);
  EXPECT_EQ(full->download.at("darwin-arm64"), "https://d/m");

  const char* rejected[] = {
      R"({"download":{}})",
      R"({"version":"1.2.3"})",
      R"({"version":123,"download":{}})",
      R"({"version":"1.2.3","download":[]})",
      R"({"version":"1.2.3","download":{"linux-amd64":"u","darwin-arm64":7}})",
      R"(["version","download"])",
      "<html>not json</html>",
      "",
  };
  for (const char* body : rejected) {
    SCOPED_TRACE(body);
    EXPECT_EQ(parse_version_response(body), std::nullopt);
  }
}

// Runs the command line's URL word through sh and returns what sh made of it.
std::string shell_word(const std::string& command) {
  const std::string head = "sudo curl -fsSL ", tail = " -o /usr/local/bin/tovra";
  std::string word = command.substr(head.size(), command.find(tail) - head.size());
  FILE* sh = ::popen(("printf '%s' " + word).c_str(), "r");
  std::string out;
  char buf[256];
  for (size_t n; (n = fread(buf, 1, sizeof buf, sh)) > 0;) out.append(buf, n);
  ::pclose(sh);
  return out;
}

TEST(InstallCommand, QuotesUrlsTheShellWouldReinterpret) {
  const std::string head = "sudo curl -fsSL ";
  const std::string tail = " -o /usr/local/bin/tovra && sudo chmod +x /usr/local/bin/tovra";
  struct Case {
    std::string url, word;
  } cases[] = {
      {"https://dl.example.com/v1.2.3/tovra-linux_amd64%2B~x=1,a@b", ""},  // as it is
      {"", ""},
      {"https://h/x?a=1&b=2", "'https://h/x?a=1&b=2'"},
      {"https://h/x; rm -rf ~", "'https://h/x; rm -rf ~'"},
      {"https://h/$(id)`id`$HOME", "'https://h/$(id)`id`$HOME'"},
      {"https://h/it's", "'https://h/it'\\''s'"},
      {"https://h/\"a\"\\b", "'https://h/\"a\"\\b'"},
      {"https://h/a*b|c>d", "'https://h/a*b|c>d'"},
      {"~root/x", "'~root/x'"},
      {"=ls", "'=ls'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string want = c.word.empty() ? c.url : c.word;
    std::string command = build_install_command(c.url);
    EXPECT_EQ(command, head + want + tail);
    if (!c.url.empty()) {
      EXPECT_EQ(shell_word(command), c.url);
    }
  }
}

TEST(PrintableUpdate, EscapesControlCharacters) {
  auto shown = printable_update({"1.2.3\x1b[2J", "https://h/\x1b]0;x\x07"}, false);
  EXPECT_EQ(shown.latest_version, "1.2.3\\u{1b}[2J");
  EXPECT_EQ(
      shown.install_command,
      "sudo curl -fsSL 'https://h/\\u{1b}]0;x\\u{7}' -o /usr/local/bin/tovra && sudo chmod +x "
      "/usr/local/bin/tovra");
}

TEST(PrintableUpdate, PackageManagerForAPackageAndNeverADownloadWithoutHttps) {
  const char* package =
      "update with the package manager: sudo apt update && sudo apt install "
      "--only-upgrade tovra";
  const char* none = "no https download is offered for this platform";
  struct Case {
    const char* url;
    bool packaged;
    std::string want;
  } cases[] = {
      {"https://h/tovra", true, package},
      {"http://h/tovra", true, package},
      {"http://h/tovra", false, none},
      {"ftp://h/tovra", false, none},
      {"", false, none},
      {"https://h/tovra", false, build_install_command("https://h/tovra")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable_update({"2.0.0", c.url}, c.packaged).install_command, c.want) << c.url;
  }
}

// A loopback HTTP server that answers every request with one canned reply,
// or never answers at all. Records the request lines it saw.
class CannedServer {
 public:
  explicit CannedServer(std::string reply, bool answer = true)
      : reply_(std::move(reply)), answer_(answer) {
    // A client that hangs up early must not end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    stopping_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listen_);
  }

  std::string url(const std::string& scheme, const std::string& rest) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + rest;
  }
  int connections() const { return connections_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept(listen_, nullptr, nullptr);
      if (conn < 0) continue;
      ++connections_;
      if (!answer_) {
        held_.push_back(conn);
        continue;
      }
      std::string head = read_head(conn);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      for (size_t sent = 0; sent < reply_.size();) {
        ssize_t n = ::send(conn, reply_.data() + sent, reply_.size() - sent, 0);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(conn);
    }
  }

  static std::string read_head(int conn) {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    return head;
  }

  std::string reply_;
  bool answer_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::vector<int> held_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

std::string http_reply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Keeps a proxy from the environment out of loopback requests.
class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      if (const char* old = ::getenv(name)) saved_.emplace_back(name, old);
      ::setenv(name, "127.0.0.1", 1);
    }
  }
  void TearDown() override {
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(UpdateCheckTest, ReportsOnlyANewerVersionFromAGoodReply) {
  std::string key(platform_key());
  std::string newer = R"({"version":"1.2.3","download":{")" + key +
                      R"(":"https://d/tovra","other-os":"https://d/x"},"extra":true})";
  std::string empty = R"({"version":"1.2.3","download":{}})";
  std::string option = R"({"version":"1.2.3","download":{")" + key + R"(":"-o/etc/x"}})";
  struct Case {
    const char* name;
    std::string reply;
    const char* current;
    std::optional<UpdateInfo> want;
  } cases[] = {
      {"newer", http_reply("200 OK", newer), "1.2.2", UpdateInfo{"1.2.3", "https://d/tovra"}},
      {"same", http_reply("200 OK", newer), "1.2.3", std::nullopt},
      {"no entry for us", http_reply("200 OK", empty), "1.2.2", UpdateInfo{"1.2.3", ""}},
      {"an option for a URL", http_reply("200 OK", option), "1.2.2", UpdateInfo{"1.2.3", ""}},
      {"not found", http_reply("404 Not Found", newer), "1.2.2", std::nullopt},
      {"not json", http_reply("200 OK", "<html>hi</html>"), "1.2.2", std::nullopt},
      {"no download", http_reply("200 OK", R"({"version":"9.9.9"})"), "1.2.2", std::nullopt},
      {"huge body", http_reply("200 OK", newer + std::string(2 << 20, ' ')), "1.2.2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.reply);
    EXPECT_EQ(check_for_update(c.current, server.url("ws", "/tovra/ws/v1/runner?token=t#f")),
              c.want);
    EXPECT_EQ(server.requests(), std::vector<std::string>{"GET " + kCheck + " HTTP/1.1"});
  }
}

// The download key of the machine the test runs on, as the kernel names it
// (under an emulator, the emulated machine's).
std::string machine_key() {
  utsname u{};
  if (::uname(&u) != 0) return "";
  std::string os = std::string(u.sysname) == "Darwin" ? "darwin" : "linux";
  std::string m = u.machine;
  if (m == "x86_64") return os + "-amd64";
  if (m == "aarch64" || m == "arm64") return os + "-arm64";
  return "unknown";
}

TEST_F(UpdateCheckTest, OffersTheDownloadOfTheRunningMachine) {
  std::string key = machine_key();
  EXPECT_EQ(platform_key(), key);
  std::string reply =
      R"({"version":"2.0.0","download":{)"
      R"("linux-amd64":"https://d/linux-amd64","linux-arm64":"https://d/linux-arm64",)"
      R"("darwin-amd64":"https://d/darwin-amd64","darwin-arm64":"https://d/darwin-arm64"}})";
  CannedServer server(http_reply("200 OK", reply));
  EXPECT_EQ(check_for_update("1.0.0", server.url("ws", "/tovra/ws/v1/runner")),
            (UpdateInfo{"2.0.0", "https://d/" + key}));
}

TEST_F(UpdateCheckTest, MakesNoRequestWithoutAUsableUrl) {
  CannedServer server(http_reply("200 OK", R"({"version":"9.9.9","download":{}})"));
  const std::string urls[] = {"", server.url("ws", ":1/"), server.url("ftp", "/x"),
                              server.url("gopher", "/x")};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    EXPECT_EQ(check_for_update("1.0.0", url), std::nullopt);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(UpdateCheckTest, GivesUpOnASilentServerAfterFiveSeconds) {
  CannedServer server("", /*answer=*/false);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(check_for_update("1.0.0", server.url("ws", "/")), std::nullopt);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(server.connections(), 1);
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace tovra
