/*
 * Turns one diagnostic into one escaped, time-stamped line and appends it to the log file. The
 * line is built before the lock is taken; the size check, rename and write then happen together
 * under it. The file is opened anew for each append, so no descriptor has to follow a rotation.
 */
#include "shell/gtk/calls/call_media_log.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/debug_quote.h"
#include "core/time.h"

namespace halvo::shell {

namespace {

// The first `chars` code points of `text` (a cut never splits a UTF-8 sequence).
std::string_view first_chars(std::string_view text, std::size_t chars) {
  // Continuation bytes (10xxxxxx) are not counted: "é" is 0xC3 0xA9, where only 0xC3 counts, so a
  // cut falls before a lead byte.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool lead = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (lead) {
      if (count == chars) {
        return text.substr(0, i);
      }
      ++count;
    }
  }
  return text;
}

}  // namespace

std::string call_media_log_line(std::string_view level, std::string_view message) {
  std::string line = level == "warn" ? "[warn] " : "[info] ";
  core::append_c_escaped(line, first_chars(message, kCallMediaMessageChars));
  line += '\n';
  return line;
}

CallMediaLog::CallMediaLog(std::filesystem::path folder, const core::Clock& clock,
                           std::uint64_t rotate_bytes)
    : folder_(std::move(folder)), clock_(clock), rotate_bytes_(rotate_bytes) {}

void CallMediaLog::append(std::string_view level, std::string_view message) {
  std::string line =
      core::format_rfc3339(clock_.wall_now()) + " " + call_media_log_line(level, message);
  std::lock_guard lock(mutex_);
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  std::filesystem::path file = path();
  auto size = std::filesystem::file_size(file, ec);
  // A missing file sets ec and so skips the rotation; O_CREAT below then makes the file.
  if (!ec && size >= rotate_bytes_) {
    std::filesystem::path old = file;
    old += ".1";
    std::filesystem::rename(file, old, ec);
  }
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  std::string_view rest = line;
  // write may take only part of the line, so the loop goes on with the rest.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) {
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace halvo::shell
