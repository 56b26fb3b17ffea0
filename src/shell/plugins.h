// The shell's own facilities that the page calls as commands: desktop notifications, opening
// external links with the default application, and the clipboard. They are answered by the
// shell before the application's commands are looked up.
//
//   "shell:show_window"                                  -> null (the page may bring the
//                                                           window forward, never hide it)
//   "shell:notify" {title, body, extra?}                 -> null; a click on the notification
//                                                           raises "actionPerformed" with extra
//   "shell:open_url" {url}                               -> null (http, https, mailto, tel only)
//   "shell:clipboard_write_text" {text}                  -> null
//   "shell:clipboard_read_text"                          -> the clipboard's text ("" for none)
//   "shell:dialog_open" {title}                          -> path, or null when cancelled
//   "shell:dialog_save" {title, suggestedName?}          -> path, or null when cancelled
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace halvo::shell {

// True for the link kinds that may leave the app: http, https, mailto and tel, with something
// after the scheme and no control characters or blanks.
[[nodiscard]] bool is_openable_url(std::string_view url) noexcept;

// Opens the link with the desktop's default application through GIO, never through a shell.
[[nodiscard]] core::Result<void> open_external_url(const std::string& url);

// Opens a local file with the desktop's default application for its type through GIO, never
// through a shell; a file whose type could run code (a program, a script, a .desktop launcher)
// is not opened: its folder is shown in the file manager instead.
[[nodiscard]] core::Result<void> open_local_file(const std::filesystem::path& path);
// Whether a file of this name and detected content type (none: unknown) could run code when
// opened: a .desktop launcher, a program or library, a script.
[[nodiscard]] bool file_type_may_run_code(const std::filesystem::path& path,
                                          const char* content_type);

// The page event a click on a notification raises, with the notification's extra data.
inline constexpr std::string_view kNotificationActionEvent = "actionPerformed";

// Shows a desktop notification through libnotify. With `on_click`, a click on the notification
// (its default action, where the notification server offers actions) calls it on the thread
// that runs the default GLib main context (the UI thread).
[[nodiscard]] core::Result<void> show_notification(const std::string& title,
                                                   const std::string& body,
                                                   std::function<void()> on_click = {});

}  // namespace halvo::shell
