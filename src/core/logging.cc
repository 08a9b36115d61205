#include "core/logging.h"

#include <spdlog/cfg/helpers.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <mutex>
#include <string>

namespace tovra {
namespace {

constexpr const char* kDefaultFilter = "warn";
constexpr const char* kPattern = "[%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n] %v";

struct LogState {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::sink> sink;  // set once initialised
};

LogState& state() {
  static LogState s;
  return s;
}

spdlog::color_mode color_mode_from(const char* style) {
  std::string_view s = style ? style : "";
  if (s == "always") return spdlog::color_mode::always;
  if (s == "never") return spdlog::color_mode::never;
  return spdlog::color_mode::automatic;
}

std::shared_ptr<spdlog::logger> make_logger_locked(LogState& st, std::string_view target) {
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto l = std::make_shared<spdlog::logger>(name, st.sink);
  // Applies the filter's level for this name, or the default level, and
  // registers the logger.
  spdlog::initialize_logger(l);
  return l;
}

void init_locked(LogState& st) {
  if (st.sink) return;
  st.sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
      color_mode_from(::getenv("TOVRA_LOG_STYLE")));

  spdlog::set_formatter(
      std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc));
  spdlog::set_level(spdlog::level::warn);
  const char* filter = ::getenv("TOVRA_LOG");
  spdlog::cfg::helpers::load_levels(filter ? filter : kDefaultFilter);

  // Anything logged through spdlog's free functions goes to the same place
  // instead of stdout.
  spdlog::set_default_logger(make_logger_locked(st, "tovra_runner"));
}

}  // namespace

void init_logging() {
  LogState& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  init_locked(st);
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  LogState& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  init_locked(st);
  return make_logger_locked(st, target);
}

}  // namespace tovra
