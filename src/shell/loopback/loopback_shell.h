// The loopback back end: serves the page, its commands and events and the custom schemes to a
// browser over HTTP and WebSocket on 127.0.0.1, guarded by a per-run token and Host and Origin
// checks (access_guard.h).
//
// Wire form on the WebSocket at "/ipc":
//   page -> shell  {"id":N,"cmd":"name","args":{...}}  or  {"id":N,"cmd":"name","bytes":"<b64>"}
//   shell -> page  {"id":N,"ok":true,"value":<json>}  or  {"id":N,"ok":false,"error":<json>}
//                  {"event":"name","payload":<json>}
// A scheme "s" is served at "/s/..." on the same origin.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/app_error.h"
#include "shell/loopback/connection_caps.h"
#include "shell/shell.h"

namespace halvo::shell {

struct LoopbackOptions {
  std::uint16_t port = 0;  // 0: chosen by the system
  std::string token;       // empty: a fresh random token
  // Connections that have not shown the token yet (connection_caps.h).
  ConnectionLimits unauthenticated;
  // A page that sends nothing for this long is pinged, and its connection is closed when it
  // sends nothing (not even the pong) for as long again.
  std::chrono::milliseconds page_idle_ping = std::chrono::seconds(150);
};

class LoopbackShell final : public Shell {
 public:
  LoopbackShell(ShellConfig config, LoopbackOptions options = {});
  ~LoopbackShell() override;
  LoopbackShell(const LoopbackShell&) = delete;
  LoopbackShell& operator=(const LoopbackShell&) = delete;

  // Binds 127.0.0.1; call before run().
  [[nodiscard]] core::Result<void> listen();
  [[nodiscard]] std::uint16_t port() const noexcept;
  [[nodiscard]] const std::string& token() const noexcept;
  // The address to open in a browser, token included.
  [[nodiscard]] std::string url() const;

  int run() override;
  void exit(int code) override;
  void emit(std::string_view event, std::string payload_json) override;
  void show_window() override {}
  void hide_window() override {}
  // The browser has its own clipboard API; this back end has none.
  [[nodiscard]] core::Result<void> write_clipboard_text(const std::string& text) override;
  void read_clipboard_text(Responder responder) override;
  // The browser picks files itself (input elements); this back end has no dialogs.
  void choose_file(bool save, std::string title, std::string suggested_name,
                   Responder responder) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvo::shell
