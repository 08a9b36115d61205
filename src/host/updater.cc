#include "host/updater.h"

#include <curl/curl.h>

#include <memory>

#include "core/json.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/descriptors.h"
#include "platform/posix/shared_library.h"

namespace tovra {
namespace {

constexpr std::string_view kCheckPath = "/tovra/api/v1/runners/cli/latest";
constexpr long kTimeoutMs = 5000;
constexpr std::size_t kMaxBody = 1 << 20;

// The value of a port text: digits only (leading zeros allowed), at most
// 65535. An empty text is not a port.
std::optional<uint16_t> port_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

std::optional<uint32_t> parse_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

bool is_shell_safe(std::string_view text) {
  if (text.front() == '~' || text.front() == '=') return false;  // tilde and zsh `=` expansion
  for (char c : text) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("/:._~%+=,@-").find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// The libcurl calls the check makes. libcurl (and the TLS, HTTP/2 and
// authentication libraries it links) is loaded on the first check rather
// than at start-up, which would slow every command down by milliseconds.
struct Curl {
  SharedLibrary library;
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
};

// Loads libcurl and initialises it, or returns nothing.
std::unique_ptr<Curl> load_curl() {
  auto library = SharedLibrary::open(SystemLibrary::curl);
  if (!library) return nullptr;
  auto curl = std::make_unique<Curl>(Curl{std::move(*library)});
  SymbolBinder bind(curl->library);
  bind(curl->global_init, "curl_global_init")(curl->easy_init, "curl_easy_init")(
      curl->easy_setopt, "curl_easy_setopt")(curl->easy_perform, "curl_easy_perform")(
      curl->easy_getinfo, "curl_easy_getinfo")(curl->easy_cleanup, "curl_easy_cleanup");
  if (!bind.ok()) return nullptr;
  if (curl->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  return curl;
}

// libcurl, ready for use from any thread, or null when it cannot be loaded.
// The first caller loads it, once; it is never unloaded, since a worker
// thread may still be inside a transfer when the process exits.
const Curl* curl_library() {
  static const Curl* const curl = load_curl().release();
  return curl;
}

class CurlDeleter {
 public:
  explicit CurlDeleter(const Curl& api) : api_(&api) {}
  void operator()(CURL* handle) const { api_->easy_cleanup(handle); }

 private:
  const Curl* api_;
};

struct BodySink {
  std::string body;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  if (sink->body.size() + n > kMaxBody) return 0;  // makes curl stop with a write error
  sink->body.append(data, n);
  return n;
}

// libcurl's sockets, close-on-exec like every descriptor of the runner.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  int fd = cloexec_socket(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// The body of a 2xx reply to a GET of `url`, or nothing.
std::optional<std::string> http_get(const std::string& url) {
  const Curl* api = curl_library();
  if (api == nullptr) return std::nullopt;
  std::unique_ptr<CURL, CurlDeleter> curl(api->easy_init(), CurlDeleter(*api));
  if (!curl) return std::nullopt;

  // Called through pointers, these variadic calls get no type checks from
  // curl.h: every long option takes a long, every callback its exact type.
  BodySink sink;
  CURL* c = curl.get();
  auto setopt = api->easy_setopt;
  curl_write_callback on_data = collect_body;
  curl_opensocket_callback on_open = open_socket;
  bool set = setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
             setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
             setopt(c, CURLOPT_MAXREDIRS, 5L) == CURLE_OK &&
             setopt(c, CURLOPT_TIMEOUT_MS, kTimeoutMs) == CURLE_OK &&
             setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             setopt(c, CURLOPT_WRITEFUNCTION, on_data) == CURLE_OK &&
             setopt(c, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
             setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open) == CURLE_OK;
  if (!set || api->easy_perform(c) != CURLE_OK) return std::nullopt;

  long status = 0;
  if (api->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return std::nullopt;
  if (status < 200 || status > 299) return std::nullopt;
  return std::move(sink.body);
}

}  // namespace

std::optional<VersionResponse> parse_version_response(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  // Of repeated members, the last counts.
  const json::Value* version = nullptr;
  const json::Value* download = nullptr;
  for (const json::Member& m : doc->as_object()) {
    if (m.key == "version") version = &m.value;
    if (m.key == "download") download = &m.value;
  }
  if (version == nullptr || !version->is_string() || download == nullptr ||
      !download->is_object()) {
    return std::nullopt;
  }
  VersionResponse out;
  out.version = version->as_string();
  for (const json::Member& entry : download->as_object()) {
    if (!entry.value.is_string()) return std::nullopt;
    out.download[entry.key] = entry.value.as_string();
  }
  return out;
}

std::optional<std::string> build_check_url(std::string_view server_url) {
  // Read exactly as the connection reads it.
  auto url = parse_server_url(server_url);
  if (!url || !url->hierarchical || url->host.empty()) return std::nullopt;

  uint16_t default_port = 0;
  if (url->scheme == "ws" || url->scheme == "http") {
    url->scheme = "http";
    default_port = 80;
  } else if (url->scheme == "wss" || url->scheme == "https") {
    url->scheme = "https";
    default_port = 443;
  }
  if (!url->port.empty()) {
    auto port = port_value(url->port);
    if (!port) return std::nullopt;
    url->port = *port == default_port ? std::string() : std::to_string(*port);
  }
  url->path = kCheckPath;
  url->query.clear();
  url->has_query = false;
  url->fragment.clear();
  url->has_fragment = false;
  return url->to_string();
}

std::optional<std::tuple<uint32_t, uint32_t, uint32_t>> parse_semver(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::optional<uint32_t> parts[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    parts[i] = parse_part(text.substr(0, dot));
    if (!parts[i]) return std::nullopt;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return std::tuple(*parts[0], *parts[1], *parts[2]);
}

bool is_newer(std::string_view latest, std::string_view current) {
  auto l = parse_semver(latest);
  auto c = parse_semver(current);
  if (l && c) return *l > *c;
  return latest != current;
}

std::string_view platform_key() {
  // One of the few places where the build target decides a value.
#if defined(__APPLE__) && (defined(__aarch64__) || defined(__arm64__))
  return "darwin-arm64";
#elif defined(__APPLE__) && defined(__x86_64__)
  return "darwin-amd64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-arm64";
#elif defined(__linux__) && defined(__x86_64__)
  return "linux-amd64";
#else
  return "unknown";
#endif
}

std::optional<UpdateInfo> check_for_update(std::string_view current, std::string_view server_url) {
  auto url = build_check_url(server_url);
  // Only the web schemes reach the network; anything else kept its scheme
  // above and has no check endpoint.
  if (!url || !(url->starts_with("http://") || url->starts_with("https://"))) return std::nullopt;
  auto body = http_get(*url);
  if (!body) return std::nullopt;
  auto reply = parse_version_response(*body);
  if (!reply || !is_newer(reply->version, current)) return std::nullopt;
  UpdateInfo info;
  info.latest_version = reply->version;
  // A "URL" starting with '-' would reach curl as an option of the install
  // command (quoting cannot stop that): it is treated as no URL at all.
  if (auto it = reply->download.find(std::string(platform_key()));
      it != reply->download.end() && !it->second.starts_with('-')) {
    info.download_url = it->second;
  }
  return info;
}

std::string build_install_command(std::string_view download_url) {
  std::string url = download_url.empty() || is_shell_safe(download_url) ? std::string(download_url)
                                                                        : shell_quote(download_url);
  return "sudo curl -fsSL " + url +
         " -o /usr/local/bin/tovra && sudo chmod +x /usr/local/bin/tovra";
}

PrintableUpdate printable_update(const UpdateInfo& info, bool packaged) {
  std::string command;
  if (packaged) {
    command = "update with the package manager: sudo apt update && sudo apt install --only-upgrade tovra";
  } else if (info.download_url.rfind("https://", 0) != 0) {
    command = "no https download is offered for this platform";
  } else {
    command = build_install_command(escape_control(info.download_url));
  }
  return {escape_control(info.latest_version), std::move(command)};
}

}  // namespace tovra
