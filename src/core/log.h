// Structured logging: per-target loggers, events made of a message and named fields.
//
// Targets name the source module in namespace style, "halvo::<library>::<file>" (for example
// "halvo::storage::contacts"), plus the separate target "connection_manager" for route
// decisions. A logger is cheap to copy; a file usually keeps one:
//
//   const core::Logger kLog{"halvo::p2p::outbox_worker"};
//   log_info(kLog, "outbox drained", {{"peer_id", peer_id}, {"count", sent}});
//   log_warn(kLog, "dial failed", {{"peer_id", peer_id}, {"err", error}});
//
// Each event becomes one line: UTC time stamp, level, target, message, then the fields as
// key=value in the order given. A value is written bare when it is a number or a simple word, and
// otherwise quoted with C-style escapes; control characters in the message are escaped too, so an
// event is always exactly one line whatever text a peer put into it. Never pass secrets as fields.
//
// install_logging() sets the process-wide filter and layers once, at start-up, before other
// threads log. Loggers made before it (for example static ones) follow it. Until then events go
// nowhere. Logging is thread-safe after installation and never fails.
#pragma once

#include <concepts>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "core/app_error.h"
#include "core/log_filter.h"

namespace spdlog {
class logger;
}

namespace halvo::core {

class FileLog;

inline constexpr std::string_view kConnectionManagerTarget = "connection_manager";

namespace detail {
std::string log_number_text(long long value);
std::string log_number_text(unsigned long long value);
std::string log_number_text(double value);  // shortest text that reads back exactly
}  // namespace detail

// One named field of an event. The value is rendered when the field is made.
struct LogField {
  std::string_view key;
  std::string value;
  bool quote_if_needed = true;  // false for numbers and booleans

  LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogField(std::string_view k, const char* v) : key(k), value(v != nullptr ? v : "") {}
  LogField(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogField(std::string_view k, char v) : key(k), value(1, v) {}
  LogField(std::string_view k, bool v)
      : key(k), value(v ? "true" : "false"), quote_if_needed(false) {}
  template <class Number>
  requires(std::is_arithmetic_v<Number> && !std::same_as<Number, bool> &&
           !std::same_as<Number, char>) LogField(std::string_view k, Number v)
      : key(k), value(number_text(v)), quote_if_needed(false) {}
  LogField(std::string_view k, const AppError& v) : key(k), value(v.message()) {}
  LogField(std::string_view k, const std::error_code& v) : key(k), value(v.message()) {}
  LogField(std::string_view k, const std::filesystem::path& v) : key(k), value(v.string()) {}

 private:
  template <class Number>
  static std::string number_text(Number v) {
    if constexpr (std::is_floating_point_v<Number>) {
      return detail::log_number_text(static_cast<double>(v));
    } else if constexpr (std::is_signed_v<Number>) {
      return detail::log_number_text(static_cast<long long>(v));
    } else {
      return detail::log_number_text(static_cast<unsigned long long>(v));
    }
  }
};

class Logger {
 public:
  // Looks up or makes the logger of `target`.
  explicit Logger(std::string_view target);

  [[nodiscard]] const std::string& target() const noexcept;
  // Whether an event of `level` on this target passes the installed filter.
  [[nodiscard]] bool enabled(LogLevel level) const noexcept;
  void log(LogLevel level, std::string_view message,
           std::initializer_list<LogField> fields = {}) const noexcept;

 private:
  // The only member: a copy (every spawned coroutine root keeps one for its failure's log line)
  // costs a reference count, no allocation. The target is the spdlog logger's name.
  std::shared_ptr<spdlog::logger> impl_;
};

inline void log_error(const Logger& logger, std::string_view message,
                      std::initializer_list<LogField> fields = {}) {
  logger.log(LogLevel::Error, message, fields);
}
inline void log_warn(const Logger& logger, std::string_view message,
                     std::initializer_list<LogField> fields = {}) {
  logger.log(LogLevel::Warn, message, fields);
}
inline void log_info(const Logger& logger, std::string_view message,
                     std::initializer_list<LogField> fields = {}) {
  logger.log(LogLevel::Info, message, fields);
}
inline void log_debug(const Logger& logger, std::string_view message,
                      std::initializer_list<LogField> fields = {}) {
  logger.log(LogLevel::Debug, message, fields);
}
inline void log_trace(const Logger& logger, std::string_view message,
                      std::initializer_list<LogField> fields = {}) {
  logger.log(LogLevel::Trace, message, fields);
}

// The event text after the target: message and fields (no time stamp, level or newline).
[[nodiscard]] std::string format_log_event(std::string_view message,
                                           std::initializer_list<LogField> fields);

struct LogSettings {
  LogFilter filter;             // "info" unless set
  bool console_colour = true;   // ANSI colour on the console layer
  std::FILE* console = stdout;  // the console layer's stream; null for none
  FileLog* file_log = nullptr;  // the file layer's writer (never coloured); null for none
  // The console layer keeps its lines until release_console_log() (the file layer writes at once).
  bool hold_console = false;
};

// Writes what a held console layer kept and lets the rest through; nothing when none is held or
// it was released before. Any thread.
void release_console_log();

// Whether the console is coloured, given the value of NO_COLOR (null when unset) and whether the
// console is a terminal: colour only on a terminal, and never while the variable is set to a
// non-empty value. A console sent to a file or a pipe gets no escape codes.
[[nodiscard]] bool console_colour_on(const char* no_color, bool is_terminal) noexcept;

// The start-up settings: filter from HALVO_LOG ("info" when unset or unreadable), colour from
// NO_COLOR and whether standard output is a terminal, console on standard output, file layer on
// FileLog::process().
[[nodiscard]] LogSettings log_settings_from_env();

// Installs the process-wide logger. Returns false, changing nothing, when one is already
// installed; the caller then stops with "failed to set global default subscriber".
[[nodiscard]] bool install_logging(const LogSettings& settings);

}  // namespace halvo::core
