// The file log: formatted log lines appended to "halvo.log" in a log folder by one writer thread,
// with rotation into "halvo.log.1" (newest) to "halvo.log.3" (oldest).
//
// Contract:
// - write() is what the file layer of the logger calls for every formatted event. It never
//   touches the disk and never waits for the writer: it copies the bytes into a bounded queue
//   (8192 entries by default) and drops them when file logging is off, the writer is not running
//   or the queue is full.
// - One thread, "halvo-file-log", takes the entries in order and appends them. Before each entry
//   it rotates when the current file holds the rotation size (12 MiB by default) or more, so a
//   file can exceed that size by its last entry. A failure to create the folder, open or write the
//   file switches file logging off; rotation failures are ignored.
// - File logging is switched at run time: configure_target() points it at a folder and sets the
//   switch (logging "file log enabled" with the version when switched on); apply_enabled() changes
//   only the switch (logging it only on a change from off to on). status() reports the switch, the
//   folder and the bytes held by the four files.
// - All members are thread-safe. Destroying a FileLog closes the queue, lets the writer finish
//   the queued entries and joins it. The process-wide instance is never destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace halvo::core {

inline constexpr std::string_view kLogFolderName = "logs";
inline constexpr std::string_view kLogFileName = "halvo.log";
inline constexpr std::string_view kFileLogThreadName = "halvo-file-log";
inline constexpr std::size_t kFileLogQueueCapacity = 8192;
inline constexpr std::uint64_t kFileLogRotateBytes = 12 * 1024 * 1024;
inline constexpr int kFileLogKeptCopies = 3;

struct FileLoggingStatus {
  bool enabled = false;
  std::optional<std::filesystem::path> path;  // the log folder, once configured
  std::uint64_t total_bytes = 0;              // "halvo.log" and its three copies

  friend bool operator==(const FileLoggingStatus&, const FileLoggingStatus&) = default;
};

class FileLog {
 public:
  struct Options {
    std::size_t queue_capacity = kFileLogQueueCapacity;
    std::uint64_t rotate_bytes = kFileLogRotateBytes;
  };

  FileLog();
  explicit FileLog(Options options);
  ~FileLog();
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  // The writer's entry point: queues one formatted event (usually a line with its newline).
  void write(std::string_view event) noexcept;

  // Points the file log at `folder` (closing the file of the previous folder), starts the writer
  // thread on first use and stores `enabled`.
  void configure_target(const std::filesystem::path& folder, bool enabled);
  // Switches file logging without changing the folder.
  void apply_enabled(bool enabled);
  [[nodiscard]] FileLoggingStatus status() const;
  // Starts the queue's writer thread; later calls do nothing. Called by configure_target().
  void start_writer();

  // The process-wide file log that the installed logger writes to.
  static FileLog& process();

 private:
  friend struct FileLogTestAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide operations, on FileLog::process().
void configure_file_log_target(const std::filesystem::path& folder, bool enabled);
void apply_file_logging_enabled(bool enabled);
[[nodiscard]] FileLoggingStatus file_logging_status();
void start_file_log_writer();

}  // namespace halvo::core
