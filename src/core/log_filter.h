// The level filter of the logger, read from text such as the HALVO_LOG environment variable.
//
// Directives are separated by commas; each is a level name ("off", "error", "warn", "info",
// "debug", "trace", any case), "target=level", or a bare target (meaning trace for it). A target
// directive applies to every event whose target begins with it, the longest matching target wins,
// and the bare level is the default for the rest; with no default, other events are off.
// Examples: "info", "warn,halvo::p2p=debug", "halvo::libp2p::noise=trace,connection_manager=off".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::core {

// Event levels, most severe first.
enum class LogLevel : std::uint8_t { Error, Warn, Info, Debug, Trace };

// The upper-case name used in log lines ("ERROR", "WARN", "INFO", "DEBUG", "TRACE").
[[nodiscard]] std::string_view log_level_name(LogLevel level) noexcept;

class LogFilter {
 public:
  // The filter "info".
  LogFilter();

  // Reads the directives; std::nullopt when any directive does not read.
  [[nodiscard]] static std::optional<LogFilter> parse(std::string_view text);
  // parse(text), or "info" when the text is absent or does not read.
  [[nodiscard]] static LogFilter from_text_or_default(const char* text);

  // The most verbose level that passes for `target`; std::nullopt when the target is off.
  [[nodiscard]] std::optional<LogLevel> max_level_for(std::string_view target) const;
  [[nodiscard]] bool enabled(std::string_view target, LogLevel level) const;

 private:
  struct Directive {
    std::string target;             // empty for the default
    std::optional<LogLevel> level;  // std::nullopt: off
  };
  std::vector<Directive> directives_;
};

}  // namespace halvo::core
