// The GTK back end: one GtkWindow with a WebKitGTK webview. The page is served from the embedded
// assets on the secure custom scheme "halvo" (origin "halvo://localhost"), commands arrive as
// script messages with a reply, events are pushed by evaluating a call of window.__halvoEvent,
// and the configured schemes (e.g. "halvo-media") are registered as secure and CORS-enabled.
// Navigation away from the app origin is refused; http, https, mailto and tel links open with
// the default application through GIO.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/app_error.h"
#include "shell/shell.h"
#include "shell/window_state.h"

namespace halvo::shell {

inline constexpr std::string_view kAppScheme = "halvo";
inline constexpr std::string_view kAppOrigin = "halvo://localhost";

class GtkShell final : public Shell {
 public:
  // Must be constructed on the thread that will call run(). Fails when no display can be opened.
  [[nodiscard]] static core::Result<std::unique_ptr<GtkShell>> create(ShellConfig config);
  ~GtkShell() override;

  int run() override;
  void exit(int code) override;
  void emit(std::string_view event, std::string payload_json) override;
  void show_window() override;
  void hide_window() override;
  [[nodiscard]] core::Result<void> write_clipboard_text(const std::string& text) override;
  void read_clipboard_text(Responder responder) override;
  void choose_file(bool save, std::string title, std::string suggested_name,
                   Responder responder) override;

  // Runs a script in the page and hands its result, as text, to `done` on the UI thread
  // (empty on failure). Thread-safe.
  void evaluate_script(std::string script, std::function<void(std::string)> done);
  // Asks the window to close as the close button does. Thread-safe.
  void request_close();
  // Runs `task` on the UI thread. Thread-safe.
  void post_to_ui(std::function<void()> task);
  // The window's current geometry and visibility; UI thread only.
  [[nodiscard]] WindowGeometry geometry() const;
  [[nodiscard]] bool window_visible() const;
  // Moves and resizes the window; UI thread only.
  void set_geometry(const WindowGeometry& geometry);

  struct Impl;

 private:
  explicit GtkShell(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvo::shell
