/*
 * Parses comma-separated directives into a list kept in text order, then answers level queries by
 * scanning it for the longest matching prefix. The default is stored as a directive with an empty
 * target, so the same scan serves it. Parsing is all or nothing: one unreadable directive discards
 * the whole text, and from_text_or_default then falls back to info.
 */
#include "core/log_filter.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace halvo::core {
namespace {

// The casts matter: std::tolower is undefined for negative values other than EOF, which a plain
// char may hold for non-ASCII bytes.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Reads a level name into `level` (std::nullopt for "off"); false when the word is no level.
bool read_level(std::string_view word, std::optional<LogLevel>& level) {
  static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
      {"error", LogLevel::Error}, {"warn", LogLevel::Warn},   {"info", LogLevel::Info},
      {"debug", LogLevel::Debug}, {"trace", LogLevel::Trace},
  };
  if (equals_ignoring_case(word, "off")) {
    level.reset();
    return true;
  }
  for (const auto& [name, value] : kNames) {
    if (equals_ignoring_case(word, name)) {
      level = value;
      return true;
    }
  }
  return false;
}

// Targets are module paths: letters, digits, "_", "-", "." and "::".
bool is_target(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ':' ||
           c == '.';
  });
}

}  // namespace

std::string_view log_level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Trace:
      return "TRACE";
  }
  return "?";
}

LogFilter::LogFilter() : directives_{{"", LogLevel::Info}} {}

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  // The constructor put in an info default; without this clear, "halvo::p2p=debug" alone would
  // leave other targets at info instead of off.
  filter.directives_.clear();
  if (trim_ascii(text).empty())
    return std::nullopt;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view directive = trim_ascii(text.substr(0, comma));
    // Empty pieces are skipped, so "info,,halvo::p2p=debug," reads as two directives.
    if (!directive.empty()) {
      const std::size_t equals = directive.find('=');
      if (equals == std::string_view::npos) {
        std::optional<LogLevel> level;
        // Level names are tried before targets, so a bare "debug" sets the default.
        if (read_level(directive, level)) {
          filter.directives_.push_back({"", level});
        } else if (is_target(directive)) {
          filter.directives_.push_back({std::string(directive), LogLevel::Trace});
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view target = trim_ascii(directive.substr(0, equals));
        std::optional<LogLevel> level;
        if (!read_level(trim_ascii(directive.substr(equals + 1)), level) || !is_target(target)) {
          return std::nullopt;
        }
        filter.directives_.push_back({std::string(target), level});
      }
    }
    if (comma == std::string_view::npos)
      break;
    text.remove_prefix(comma + 1);
  }
  // Reached with text such as ",", which is not blank yet holds no directive.
  if (filter.directives_.empty())
    return std::nullopt;
  return filter;
}

LogFilter LogFilter::from_text_or_default(const char* text) {
  if (text == nullptr)
    return LogFilter();
  return parse(text).value_or(LogFilter());
}

std::optional<LogLevel> LogFilter::max_level_for(std::string_view target) const {
  // Later directives of equal length override earlier ones, as when a variable is extended.
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!target.starts_with(d.target))
      continue;
    // With "warn,halvo::p2p=debug", target "halvo::p2p::dial" matches lengths 0 and 10 and gets
    // debug, while "connection_manager" matches only the empty target and gets warn.
    if (best == nullptr || d.target.size() >= best->target.size())
      best = &d;
  }
  if (best == nullptr)
    return std::nullopt;
  return best->level;
}

bool LogFilter::enabled(std::string_view target, LogLevel level) const {
  const auto max = max_level_for(target);
  // Enum values rise with verbosity: under a maximum of Warn (1), Error (0) passes and Info (2)
  // does not.
  return max.has_value() && level <= *max;
}

}  // namespace halvo::core
