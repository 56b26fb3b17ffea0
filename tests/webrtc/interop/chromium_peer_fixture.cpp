/*
 * Starts a headless browser on a page served from a loopback port and carries session descriptions
 * and event texts between that page and the test. An accept thread gives each connection its own
 * worker thread, which answers one request and closes the socket. Workers and the test's thread
 * meet in the fields under mutex_, and cv_ is notified after each change that a waiter may be
 * looking for. The destructor ends the browser first, then joins the accept thread before the
 * workers, because the accept thread is what adds workers.
 */
#include "webrtc/interop/chromium_peer_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace halvo::webrtc::testing {

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One send() may take only part of the data, so the loop resumes at done. MSG_NOSIGNAL turns a
// connection closed by the browser into an error return instead of a SIGPIPE that would end the
// test process; the rest of the data is then dropped.
void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void respond(int fd, const std::string& type, const std::string& body) {
  write_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                            "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}",
                            type, body.size(), body));
}

}  // namespace

bool ChromiumPeer::available() {
  return access(kChromium, X_OK) == 0;
}

// The server listens before the browser is started, since the port is part of the page's URL.
// Every early return leaves pid_ at -1, so started() is false and the destructor cleans up just
// what was set.
ChromiumPeer::ChromiumPeer(std::string role) : role_(std::move(role)) {
  if (!available()) {
    return;
  }
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0) {
    return;
  }
  // The bind asked for port 0, which lets the kernel pick a free one; the real number has to be
  // read back.
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  server_ = std::thread([this] { serve(); });

  char pattern[] = "/tmp/halvo-chromium-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    return;
  }
  // mkdtemp() has replaced the X's in place. A new profile directory for each instance keeps
  // browser state from passing between runs.
  profile_dir_ = pattern;
  std::vector<std::string> args = {
      kChromium,
      "--headless=new",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-dev-shm-usage",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      // Host candidates with plain addresses, loopback included, instead of mDNS names.
      "--disable-features=WebRtcHideLocalIpsWithMdns",
      "--allow-loopback-in-peer-connection",
      fmt::format("--user-data-dir={}", profile_dir_),
      fmt::format("http://127.0.0.1:{}/", port_),
  };
  pid_ = fork();
  if (pid_ == 0) {
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    // execv() needs a null pointer at the end. The other entries point into args, which stays
    // alive in the child until the exec.
    argv.push_back(nullptr);
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execv(kChromium, argv.data());
    // Reached only if execv() failed. _exit() skips the destructors and exit handlers copied from
    // the parent, which must run only there.
    _exit(127);
  }
}

ChromiumPeer::~ChromiumPeer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Allows about five seconds (50 pauses of 100 ms) for a normal exit. After the last pause, at
    // i = 49, the process is killed and reaped; i < 50 is then tested first and false, so
    // waitpid() is not called again.
    for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) {
      poll(nullptr, 0, 100);
      if (i == 49) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
  }
  {
    // Set under the mutex so that a worker waiting in handle() cannot check the flag, miss the
    // notification and sleep on.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (listener_ >= 0) {
    shutdown(listener_, SHUT_RDWR);
  }
  if (server_.joinable()) {
    server_.join();
  }
  // The threads are moved out and joined without the lock, because a worker may still need mutex_
  // to finish.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    w.join();
  }
  if (listener_ >= 0) {
    close(listener_);
  }
  if (!profile_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(profile_dir_, ignored);
  }
}

void ChromiumPeer::serve() {
  while (true) {
    // The 200 ms limit makes the loop look at stopping_ even when no connection arrives.
    pollfd fd{listener_, POLLIN, 0};
    int ready = poll(&fd, 1, 200);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        return;
      }
    }
    if (ready <= 0) {
      continue;
    }
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, client] {
      handle(client);
      close(client);
    });
  }
}

void ChromiumPeer::handle(int fd) {
  std::string request;
  char chunk[65536];
  std::size_t header_end = std::string::npos;
  std::size_t content_length = 0;
  while (true) {
    if (header_end == std::string::npos) {
      header_end = request.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        auto at = request.find("Content-Length: ");
        if (at == std::string::npos) {
          at = request.find("content-length: ");
        }
        // Both spellings are 16 characters long, hence at + 16. A match beyond header_end belongs
        // to the body and is ignored; without the header the length stays 0.
        if (at != std::string::npos && at < header_end) {
          content_length = std::stoul(request.substr(at + 16));
        }
      }
    }
    // With the blank line found at 80 and a length of 5, the request is complete at 80 + 4 + 5 =
    // 89 bytes.
    if (header_end != std::string::npos && request.size() >= header_end + 4 + content_length) {
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) {
      return;
    }
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return;
    }
    request.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string line = request.substr(0, request.find("\r\n"));
  const std::string body = request.substr(header_end + 4, content_length);
  if (line.starts_with("GET / ")) {
    respond(fd, "text/html",
            read_file(std::string(HALVO_SOURCE_DIR) + "/tests/webrtc/interop/chromium_page.html"));
  } else if (line.starts_with("GET /role ")) {
    respond(fd, "text/plain", role_);
  } else if (line.starts_with("GET /remote ")) {
    std::unique_lock lock(mutex_);
    // Holds the reply until the test has given its description. On timeout or shutdown the page
    // gets an empty body. The lock is dropped before sending, so a slow connection does not block
    // the others.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return our_sdp_ || stopping_; });
    std::string sdp = our_sdp_.value_or("");
    lock.unlock();
    respond(fd, "text/plain", sdp);
  } else if (line.starts_with("POST /local ")) {
    {
      std::lock_guard lock(mutex_);
      page_sdp_ = body;
    }
    cv_.notify_all();
    respond(fd, "text/plain", "");
  } else if (line.starts_with("POST /event ")) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(body);
    }
    cv_.notify_all();
    respond(fd, "text/plain", "");
  } else {
    write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
}

std::optional<std::string> ChromiumPeer::local_description(std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return page_sdp_.has_value(); });
  return page_sdp_;
}

void ChromiumPeer::give_remote_description(std::string sdp) {
  {
    std::lock_guard lock(mutex_);
    our_sdp_ = std::move(sdp);
  }
  cv_.notify_all();
}

// Searches from the oldest event each time and removes nothing, so an event that came before the
// call counts, and asking again for the same prefix returns the same text.
std::optional<std::string> ChromiumPeer::wait_event(const std::string& prefix,
                                                    std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_) {
      if (e.starts_with(prefix)) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> ChromiumPeer::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace halvo::webrtc::testing
