#include "app/ui.h"

#include <errno.h>
#include <unistd.h>

#include <cstddef>

namespace tovra::ui {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kBrightWhite = "\x1b[97m";

constexpr std::size_t kKeyWidth = 11;
constexpr int kSeparatorLength = 48;

std::string styled(std::string_view style, std::string_view text, bool color) {
  if (!color) return std::string(text);
  std::string out;
  out.reserve(style.size() + text.size() + kReset.size());
  out.append(style).append(text).append(kReset);
  return out;
}

std::string styled2(std::string_view first, std::string_view second, std::string_view text,
                    bool color) {
  return styled(std::string(first).append(second), text, color);
}

// "  <glyph> <message>\n" with only the glyph styled.
std::string glyph_line(std::string_view style, std::string_view glyph, std::string_view message,
                       bool color) {
  std::string out = "  ";
  out.append(styled(style, glyph, color)).append(" ").append(message).append("\n");
  return out;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void write_stderr(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string format_banner(std::string_view version, bool color) {
  std::string out = "\n  ";
  out.append(styled2(kBold, kCyan, "tovra", color))
      .append(" ")
      .append(styled(kDim, std::string("v").append(version), color))
      .append("\n");
  return out;
}

std::string format_info(std::string_view message, bool color) {
  return glyph_line(kCyan, "\u25CF", message, color);
}

std::string format_warn(std::string_view message, bool color) {
  return glyph_line(kYellow, "\u25B2", message, color);
}

std::string format_error(std::string_view message, bool color) {
  return glyph_line(kRed, "\u2716", message, color);
}

std::string format_success(std::string_view message, bool color) {
  return glyph_line(kGreen, "\u2714", message, color);
}

std::string format_dim(std::string_view text, bool color) { return styled(kDim, text, color); }

std::string format_key_value(std::string_view key, std::string_view value, bool color) {
  // The width counts the styled key, escape sequences included, so with
  // colour on most keys get no fill at all.
  std::string field = styled(kDim, key, color);
  std::size_t width = code_points(field);
  if (width < kKeyWidth) field.append(kKeyWidth - width, ' ');
  std::string out = "  ";
  out.append(styled(kCyan, "\u25B8", color))
      .append(" ")
      .append(field)
      .append(" ")
      .append(styled(kBrightWhite, value, color))
      .append("\n");
  return out;
}

std::string format_separator(bool color) {
  std::string rule;
  for (int i = 0; i < kSeparatorLength; ++i) rule.append("\u2500");
  return std::string("  ").append(styled(kDim, rule, color)).append("\n");
}

std::string format_update_notice(std::string_view current, std::string_view latest,
                                 std::string_view command, bool color) {
  std::string out = "\n  ";
  out.append(styled(kYellow, "\u250C", color))
      .append(" ")
      .append(styled(kDim, "Update available:", color))
      .append(" ")
      .append(styled(kDim, current, color))
      .append(" ")
      .append(styled(kYellow, "\u2192", color))
      .append(" ")
      .append(styled2(kBold, kGreen, latest, color))
      .append("\n  ")
      .append(styled(kYellow, "\u2514", color))
      .append(" ")
      .append(styled(kDim, command, color))
      .append("\n");
  return out;
}

void banner(std::string_view version) {
  write_stderr(format_banner(version, stderr_is_terminal()));
}
void info(std::string_view message) { write_stderr(format_info(message, stderr_is_terminal())); }
void warn(std::string_view message) { write_stderr(format_warn(message, stderr_is_terminal())); }
void error(std::string_view message) { write_stderr(format_error(message, stderr_is_terminal())); }
void success(std::string_view message) {
  write_stderr(format_success(message, stderr_is_terminal()));
}
std::string dim(std::string_view text) { return format_dim(text, stderr_is_terminal()); }
void key_value(std::string_view key, std::string_view value) {
  write_stderr(format_key_value(key, value, stderr_is_terminal()));
}
void separator() { write_stderr(format_separator(stderr_is_terminal())); }
void update_notice(std::string_view current, std::string_view latest, std::string_view command) {
  write_stderr(format_update_notice(current, latest, command, stderr_is_terminal()));
}

}  // namespace tovra::ui
