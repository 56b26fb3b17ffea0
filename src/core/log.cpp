#include "core/log.h"

#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/details/console_globals.h>
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "core/debug_quote.h"
#include "core/file_log.h"
#include "core/log_internal.h"
#include "core/log_repeat.h"

namespace halvo::core {
namespace {

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return spdlog::level::err;
    case LogLevel::Warn:
      return spdlog::level::warn;
    case LogLevel::Info:
      return spdlog::level::info;
    case LogLevel::Debug:
      return spdlog::level::debug;
    case LogLevel::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::off;
}

std::optional<LogLevel> from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return LogLevel::Trace;
    case spdlog::level::debug:
      return LogLevel::Debug;
    case spdlog::level::info:
      return LogLevel::Info;
    case spdlog::level::warn:
      return LogLevel::Warn;
    case spdlog::level::err:
    case spdlog::level::critical:
      return LogLevel::Error;
    default:
      return std::nullopt;
  }
}

// The level column: upper-case name padded to five characters, as in " INFO".
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const auto level = from_spdlog(msg.level);
    const std::string_view name = level ? log_level_name(*level) : "OFF";
    for (std::size_t i = name.size(); i < 5; ++i)
      dest.push_back(' ');
    dest.append(name.data(), name.data() + name.size());
  }
  [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  // %^ ... %$ is the range the console colours; the file layer has no colour at all.
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  return formatter;
}

// The file layer: each formatted event is one write to the file log, which never blocks.
class FileLogWriter final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileLogWriter(FileLog& file_log) : file_log_(file_log) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    file_log_.write(std::string_view(line.data(), line.size()));
  }
  void flush_() override {}

 private:
  FileLog& file_log_;
};

// A console layer that keeps what it is given until release(), then writes that and everything
// after it: a program that prints one line of its own first (the served page's address) keeps
// its start-up log lines after that line. Holds at most kMaxHeld lines; beyond that the oldest go
// (the file layer still has them).
class HeldConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit HeldConsoleSink(spdlog::sink_ptr inner) : inner_(std::move(inner)) {}

  void release() {
    std::lock_guard lock(mutex_);
    if (released_) {
      return;
    }
    released_ = true;
    for (const auto& line : held_) {
      inner_->log(line);
    }
    held_.clear();
    inner_->flush();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (released_) {
      inner_->log(msg);
      return;
    }
    if (held_.size() == kMaxHeld) {
      held_.erase(held_.begin());
    }
    held_.emplace_back(msg);
  }
  void flush_() override {
    if (released_) {
      inner_->flush();
    }
  }

 private:
  static constexpr std::size_t kMaxHeld = 1000;
  spdlog::sink_ptr inner_;
  bool released_ = false;                              // guarded by the base's mutex_
  std::vector<spdlog::details::log_msg_buffer> held_;  // guarded by the base's mutex_
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<HeldConsoleSink> held_console;  // guarded by mutex; set while holding
  bool installed = false;                         // guarded by mutex
  LogFilter filter;                               // guarded by mutex
  std::vector<spdlog::sink_ptr> sinks;            // guarded by mutex
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;  // by mutex
  std::unique_ptr<LogRepeatGate> repeat_gate;                                   // by mutex
  // The gate as loggers read it without the mutex: set once by hold_back_repeated_log_events,
  // cleared before the gate goes (only a test uninstalls).
  std::atomic<LogRepeatGate*> gate{nullptr};
};

Registry& registry() {
  // Never destroyed, so that loggers used from static destructors and late threads stay valid.
  static Registry* instance = new Registry();
  return *instance;
}

spdlog::level::level_enum level_for(const LogFilter& filter, std::string_view target) {
  const auto max = filter.max_level_for(target);
  return max ? to_spdlog(*max) : spdlog::level::off;
}

// A word that reads back unambiguously without quotes.
bool is_plain(std::string_view value) {
  if (value.empty())
    return false;
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '"' || c == '=' || c == '\\')
      return false;
  }
  return true;
}

}  // namespace

std::string detail::log_number_text(long long value) {
  return std::to_string(value);
}
std::string detail::log_number_text(unsigned long long value) {
  return std::to_string(value);
}
std::string detail::log_number_text(double value) {
  return fmt::format("{}", value);
}

std::string format_log_event(std::string_view message, std::initializer_list<LogField> fields) {
  std::string text;
  text.reserve(message.size() + fields.size() * 24);
  for (char c : message) {
    // Keep quotes and backslashes of the message as they are; escape only what breaks a line.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      append_c_escaped(text, std::string_view(&c, 1));
    } else {
      text.push_back(c);
    }
  }
  for (const LogField& field : fields) {
    text.push_back(' ');
    text.append(field.key);
    text.push_back('=');
    if (!field.quote_if_needed || is_plain(field.value)) {
      text.append(field.value);
    } else {
      text.push_back('"');
      append_c_escaped(text, field.value);
      text.push_back('"');
    }
  }
  return text;
}

Logger::Logger(std::string_view target) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto found = reg.loggers.find(target);
  if (found != reg.loggers.end()) {
    impl_ = found->second;
    return;
  }
  const std::string name(target);
  impl_ = std::make_shared<spdlog::logger>(name, reg.sinks.begin(), reg.sinks.end());
  impl_->set_level(reg.installed ? level_for(reg.filter, name) : spdlog::level::off);
  reg.loggers.emplace(name, impl_);
}

const std::string& Logger::target() const noexcept {
  return impl_->name();
}

bool Logger::enabled(LogLevel level) const noexcept {
  return impl_->should_log(to_spdlog(level));
}

void Logger::log(LogLevel level, std::string_view message,
                 std::initializer_list<LogField> fields) const noexcept {
  const auto spd_level = to_spdlog(level);
  if (!impl_->should_log(spd_level))
    return;
  try {
    std::string text = format_log_event(message, fields);
    if (level <= LogLevel::Info) {
      if (LogRepeatGate* gate = registry().gate.load(std::memory_order_acquire)) {
        std::string event = impl_->name();
        event.push_back('\0');
        event.append(log_level_name(level));
        event.push_back('\0');
        event.append(text);
        const std::optional<std::uint64_t> held = gate->admit(event);
        if (!held)
          return;
        if (*held > 0)
          text += " repeated=" + std::to_string(*held);
      }
    }
    impl_->log(spd_level, spdlog::string_view_t(text.data(), text.size()));
  } catch (...) {
    // Logging never fails its caller; an event that cannot be built (out of memory) is lost.
  }
}

bool console_colour_on(const char* no_color, bool is_terminal) noexcept {
  return is_terminal && (no_color == nullptr || no_color[0] == '\0');
}

LogSettings log_settings_from_env() {
  LogSettings settings;
  settings.filter = LogFilter::from_text_or_default(std::getenv("HALVO_LOG"));
  settings.console_colour =
      console_colour_on(std::getenv("NO_COLOR"), ::isatty(STDOUT_FILENO) == 1);
  settings.console = stdout;
  settings.file_log = &FileLog::process();
  return settings;
}

bool install_logging(const LogSettings& settings) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.installed)
    return false;
  std::vector<spdlog::sink_ptr> sinks;
  if (settings.console != nullptr) {
    auto console = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
        settings.console,
        settings.console_colour ? spdlog::color_mode::always : spdlog::color_mode::never);
    console->set_formatter(make_formatter());
    if (settings.hold_console) {
      reg.held_console = std::make_shared<HeldConsoleSink>(std::move(console));
      sinks.push_back(reg.held_console);
    } else {
      sinks.push_back(std::move(console));
    }
  }
  if (settings.file_log != nullptr) {
    auto file = std::make_shared<FileLogWriter>(*settings.file_log);
    file->set_formatter(make_formatter());
    sinks.push_back(std::move(file));
  }
  reg.filter = settings.filter;
  reg.sinks = std::move(sinks);
  reg.installed = true;
  for (auto& [target, logger] : reg.loggers) {
    logger->sinks() = reg.sinks;
    logger->set_level(level_for(reg.filter, target));
  }
  return true;
}

void release_console_log() {
  std::shared_ptr<HeldConsoleSink> held;
  {
    std::lock_guard lock(registry().mutex);
    held = registry().held_console;
  }
  if (held) {
    held->release();
  }
}

bool hold_back_repeated_log_events(const Clock& clock) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (!reg.installed || reg.repeat_gate)
    return false;
  reg.repeat_gate = std::make_unique<LogRepeatGate>(clock);
  reg.gate.store(reg.repeat_gate.get(), std::memory_order_release);
  return true;
}

void uninstall_logging_for_test() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (auto& [target, logger] : reg.loggers) {
    logger->flush();
    logger->sinks().clear();
    logger->set_level(spdlog::level::off);
  }
  reg.sinks.clear();
  reg.held_console.reset();
  reg.filter = LogFilter();
  reg.gate.store(nullptr, std::memory_order_release);
  reg.repeat_gate.reset();
  reg.installed = false;
}

}  // namespace halvo::core
