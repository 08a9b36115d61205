#pragma once

// Every line the user sees. Each printing function writes its whole output
// (one or more newline-terminated lines) to stderr with a single write(2),
// so lines from different threads never interleave mid-line. Colour is used
// only when fd 2 is a terminal, tested on every call.
//
// Threading: any thread. Errors: a failed write to stderr is ignored.
// Text is written as given: callers pass outside text (peer data, versions,
// URLs) through tovra::escape_control first.
//
// The format_* functions build the same text without writing it; `color`
// stands for "stderr is a terminal".

#include <string>
#include <string_view>

namespace tovra::ui {

void banner(std::string_view version);
void info(std::string_view message);
void warn(std::string_view message);
void error(std::string_view message);
void success(std::string_view message);
// Returns `text` dimmed when stderr is a terminal; writes nothing.
std::string dim(std::string_view text);
void key_value(std::string_view key, std::string_view value);
void separator();
void update_notice(std::string_view current, std::string_view latest, std::string_view command);

std::string format_banner(std::string_view version, bool color);
std::string format_info(std::string_view message, bool color);
std::string format_warn(std::string_view message, bool color);
std::string format_error(std::string_view message, bool color);
std::string format_success(std::string_view message, bool color);
std::string format_dim(std::string_view text, bool color);
std::string format_key_value(std::string_view key, std::string_view value, bool color);
std::string format_separator(bool color);
std::string format_update_notice(std::string_view current, std::string_view latest,
                                 std::string_view command, bool color);

}  // namespace tovra::ui
