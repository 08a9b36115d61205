#pragma once

// Random bytes for the WebSocket layer (frame masks, the handshake key),
// behind a plain function pointer so that tests can make them fail.

#include <span>
#include <string>

namespace tovra {

// Fills `out` and answers true, or answers false when no random bytes can
// be had. Must be callable from any thread.
using RandomBytes = bool (*)(std::span<unsigned char> out);

// The system's generator (OpenSSL's RAND_bytes).
bool system_random(std::span<unsigned char> out);

// The failure text when the generator fails: "IO error: no random bytes: ...",
// with the generator's own reason when it gave one. Call right after the
// failure, from the same thread.
std::string random_failure_text();

}  // namespace tovra
