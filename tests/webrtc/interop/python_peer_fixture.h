// Runs tests/webrtc/interop/aiortc_peer.py under /usr/bin/python3 and talks JSON lines with it.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <optional>
#include <string>

namespace halvo::webrtc::testing {

class PythonPeer {
 public:
  // Starts the script with one argument ("offer" or "answer").
  explicit PythonPeer(const std::string& role);
  ~PythonPeer();  // closes stdin and waits for the process (killing it after a grace period)
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  // The next line from the script's stdout; nothing on timeout or end of output.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void write_line(const std::string& line);

  // Whether /usr/bin/python3 can import aiortc.
  static bool available();

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

// The JSON text of a string, quotes included, and a reader for one string member of a flat
// object; enough for the SDP lines the script exchanges.
std::string json_quote(const std::string& text);
std::optional<std::string> json_string_member(const std::string& object, const std::string& key);

}  // namespace halvo::webrtc::testing
