// Headless Chromium as a remote WebRTC peer: a loopback HTTP server hands it
// chromium_page.html, its role and our description, and collects its description and events.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvo::webrtc::testing {

class ChromiumPeer {
 public:
  explicit ChromiumPeer(std::string role);  // "offer" or "answer"
  ~ChromiumPeer();
  ChromiumPeer(const ChromiumPeer&) = delete;
  ChromiumPeer& operator=(const ChromiumPeer&) = delete;

  static bool available();
  [[nodiscard]] bool started() const { return pid_ > 0; }

  // The page's own description (offer or answer), once it has posted it.
  std::optional<std::string> local_description(
      std::chrono::seconds timeout = std::chrono::seconds(30));
  // Our description for the page.
  void give_remote_description(std::string sdp);
  // Waits for an event text that begins with `prefix`; returns the whole text.
  std::optional<std::string> wait_event(const std::string& prefix,
                                        std::chrono::seconds timeout = std::chrono::seconds(30));
  std::vector<std::string> events();

 private:
  void serve();
  void handle(int fd);

  const std::string role_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string profile_dir_;
  std::thread server_;

  std::mutex mutex_;  // guards the fields below
  std::condition_variable cv_;
  bool stopping_ = false;
  std::optional<std::string> page_sdp_;
  std::optional<std::string> our_sdp_;
  std::vector<std::string> events_;
  std::vector<std::thread> workers_;
};

}  // namespace halvo::webrtc::testing
