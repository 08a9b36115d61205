#pragma once

// Diagnostic logging: spdlog on stderr, one logger per target named after
// the module that writes ("tovra_runner::client",
// "tovra_runner::executor::pty").
//
// TOVRA_LOG is the level filter: a bare level sets the default, name=level
// sets one target ("warn,tovra_runner::client=info"); target names match
// exactly, unknown level names are ignored, and the default is "warn".
// TOVRA_LOG_STYLE is always, never, or otherwise auto (colour when stderr
// is a terminal). Records never contain the runner token: nothing here
// logs settings, and callers must not pass it.
//
// Threading: init_logging() once at start-up before other threads exist;
// logger() from any thread. Errors: none; bad settings fall back to the
// defaults.

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace tovra {

// Reads TOVRA_LOG and TOVRA_LOG_STYLE and installs the stderr sink; also the
// target of spdlog's default logger. Later calls do nothing.
void init_logging();

// The logger for `target`, created with the filtered level on first use
// (initialising logging with the environment's settings if that has not
// happened yet). Never null.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace tovra
