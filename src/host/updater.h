#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace tovra {

// The start-up question "is there a newer runner?". Every function here is
// a plain function of its arguments except check_for_update, which does one
// blocking HTTP request. None reports errors: a check that cannot be made or
// gets an unusable answer simply finds no update.

// A newer release than the running one.
struct UpdateInfo {
  std::string latest_version;
  std::string download_url;  // empty when the reply has no usable entry for this platform
};

// The endpoint's reply: {"version": "...", "download": {"<os>-<arch>": "<url>", ...}}.
struct VersionResponse {
  std::string version;
  std::map<std::string, std::string> download;
};

// Both members are required, every value in "download" must be a string,
// other members are ignored. Nothing when the body does not fit.
std::optional<VersionResponse> parse_version_response(std::string_view body);

// The check URL on the runner endpoint's host: ws becomes http, wss becomes
// https (other schemes stay), the path becomes the check path, query and
// fragment go; user information, host and port stay (a port that is the
// scheme's default is dropped). Nothing for an empty or unparsable URL, one
// without a host, or one with a port that is not a number up to 65535.
std::optional<std::string> build_check_url(std::string_view server_url);

// "1.2.3" or "v1.2.3" (lower-case v only): exactly three dot-separated
// unsigned 32-bit decimals, each optionally preceded by "+".
std::optional<std::tuple<uint32_t, uint32_t, uint32_t>> parse_semver(std::string_view text);

// Numeric comparison when both texts are versions; otherwise "they differ".
bool is_newer(std::string_view latest, std::string_view current);

// The download key of this build: "linux-amd64", "darwin-arm64", ...
std::string_view platform_key();

// Asks the endpoint behind `server_url` (the runner's WebSocket URL, maybe
// empty) for the latest version and returns it when it is newer than
// `current`. Blocks for at most about 5 seconds; talks only http or https;
// any failure gives nothing.
std::optional<UpdateInfo> check_for_update(std::string_view current, std::string_view server_url);

// "sudo curl -fsSL {url} -o /usr/local/bin/tovra && sudo chmod +x /usr/local/bin/tovra".
// The URL goes in single-quoted whenever it holds anything but letters,
// digits and /:._~%+=,@- (or starts with ~ or =), so no character of it can
// change what the shell does with the command. An empty URL stays empty.
std::string build_install_command(std::string_view download_url);

// What the update notice shows, safe to print: the version and the command
// with control characters written as escapes. A packaged install is updated
// through the package manager (a copy in /usr/local/bin would shadow the
// package's, while the service kept running the old one); a download that
// is not https is never offered.
struct PrintableUpdate {
  std::string latest_version;
  std::string install_command;
};
PrintableUpdate printable_update(const UpdateInfo& info, bool packaged);

}  // namespace tovra
