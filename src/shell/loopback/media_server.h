// The loopback media server: plain HTTP on 127.0.0.1 at a system-chosen port, for the webview's
// video and audio elements, which cannot play from a custom scheme. Every request must carry
// the per-run token as the query parameter "t" (compared in constant time), name our own host,
// and, when it has an Origin, come from one of the allowed origins. The handler receives the
// request as a "halvo-media://localhost/..." URI with the token removed; responses are streamed
// as the handler shapes them (ranges included).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "shell/loopback/connection_caps.h"
#include "shell/shell.h"

namespace halvo::shell {

class MediaServer {
 public:
  // `limits` bounds the connections that have not shown the token (connection_caps.h).
  MediaServer(SchemeHandler handler, std::vector<std::string> allowed_origins,
              ConnectionLimits limits = {});
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // Binds 127.0.0.1 and starts serving on a thread of its own.
  [[nodiscard]] core::Result<void> start();
  // Stops serving and joins the server's thread. The server's I/O objects stay until the
  // destructor, so a responder still held elsewhere (a request queued on another thread) may
  // answer until then; its answer is dropped. The destructor stops the server too.
  void stop();
  [[nodiscard]] std::uint16_t port() const noexcept;
  [[nodiscard]] const std::string& token() const noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvo::shell
