// The call-media log: "call-media.log" in the log folder, one line per diagnostic of the call
// media (the page's engine and the native one), for finding out afterwards why a call had no
// sound.
//
// Each line is the UTC time, a blank, the level in square brackets, a blank and the message cut
// to its first 800 characters. The messages come from the page, so control characters are
// escaped (\n, \r, \t, \xNN) and a message is always exactly one line. The file is bounded: when
// it holds the rotation size or more it becomes "call-media.log.1" (replacing the older copy)
// and a new file starts, so the two files together stay near twice that size. Write failures are
// ignored: diagnostics never fail a call. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace halvo::shell {

inline constexpr std::string_view kCallMediaLogName = "call-media.log";
inline constexpr std::size_t kCallMediaMessageChars = 800;
inline constexpr std::uint64_t kCallMediaLogRotateBytes = 1024 * 1024;

// The line written for one diagnostic, without the time stamp: "[level] message\n" with the
// message cut and escaped. Only the exact text "warn" is the warning level; anything else is info.
[[nodiscard]] std::string call_media_log_line(std::string_view level, std::string_view message);

class CallMediaLog {
 public:
  // `clock` must outlive the log.
  CallMediaLog(std::filesystem::path folder, const core::Clock& clock,
               std::uint64_t rotate_bytes = kCallMediaLogRotateBytes);

  void append(std::string_view level, std::string_view message);

  [[nodiscard]] std::filesystem::path path() const { return folder_ / kCallMediaLogName; }

 private:
  std::filesystem::path folder_;
  const core::Clock& clock_;
  std::uint64_t rotate_bytes_;
  std::mutex mutex_;  // guards the file: one append (with its rotation) at a time
};

}  // namespace halvo::shell
