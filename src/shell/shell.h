// The desktop shell seen by the application: one window with a webview, commands from the page
// and events to it, custom URI schemes and the embedded assets of the page. Back ends: GTK with
// WebKitGTK (gtk/) and loopback HTTP plus WebSocket for a browser (loopback/).
//
// Threads: run() owns the calling thread (the UI thread). Command handlers never run on it: the
// shell delivers every call on its command executor. Scheme handlers are called on a shell thread
// and must answer through their responder later, from any thread. emit(), exit(), show_window()
// and hide_window() may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec/value.h"
#include "core/app_error.h"
#include "core/bytes.h"
#include "shell/assets.h"
#include "shell/file_dialog.h"
#include "shell/responder.h"

namespace halvo::shell {

// The arguments of a call: a JSON text (normally an object), a raw byte payload, or the JSON
// value a back end has already parsed from the call (call_args.h), which reads as its text would.
using InvokeBody = std::variant<std::string, core::Bytes, codec::Value>;

struct InvokeRequest {
  std::string command;
  InvokeBody body = std::string("{}");
  std::string window_label = "main";
  // The page the call came from, numbered from 1 in this run (loopback: the page's connection;
  // GTK: the document the window showed when the call arrived); 0 when no page is known.
  // ShellConfig::page_closed names it when that page goes.
  std::uint64_t page = 0;
};

// Takes a call. Returns true when the name is an application command: the handler has then moved
// the responder out and answers it exactly once. Returns false otherwise, and the shell rejects
// the call itself with "Command <name> not found".
using CommandHandler = std::function<bool(InvokeRequest& request, Responder& responder)>;

// Whether a command answers at once from memory (fixed values, published snapshots, a cache
// that hands its misses on) and never blocks: a back end may then run it on the thread that read
// the call, before it reads the next one.
using AnswersAtOnce = std::function<bool(std::string_view command)>;

// Answers an application command's call from what the commands keep, when that is current now,
// without waiting: true when it answered (the responder has then been moved out), false leaves
// request and responder untouched for the CommandHandler. A back end may ask it on the thread
// that read the call, before anything else.
using AnswerKept = std::function<bool(const InvokeRequest& request, Responder& responder)>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string method;
  std::string uri;
  HeaderList headers;  // names in lower case
};

// The part of a body too large to hold at once: bytes [offset, end) of the body, read in
// pieces while the response is sent. read(offset, max) gives up to `max` (at least one) bytes
// from `offset`; an error ends the body early, so the reader sees a short response. Called on
// any thread, one call at a time per response.
struct SchemeBodyRest {
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
  std::function<core::Result<std::string>(std::uint64_t offset, std::size_t max)> read;
};

struct SchemeResponse {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  // When set, the body goes on after `body` (whose size is rest->offset) up to rest->end.
  std::shared_ptr<const SchemeBodyRest> rest = nullptr;
};

// The size of the pieces a body's rest is read in.
inline constexpr std::size_t kSchemeBodyPiece = 1048576;

// Answers one scheme request exactly once, from any thread. Dropped unanswered, it answers 500.
class SchemeResponder {
 public:
  using Sink = std::function<void(SchemeResponse)>;
  explicit SchemeResponder(Sink sink) : sink_(std::move(sink)) {}
  SchemeResponder(SchemeResponder&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  SchemeResponder& operator=(SchemeResponder&&) noexcept = delete;
  SchemeResponder(const SchemeResponder&) = delete;
  ~SchemeResponder();

  void respond(SchemeResponse response);

 private:
  Sink sink_;
};

// Called on a shell thread; must return quickly and answer later through the responder.
using SchemeHandler = std::function<void(SchemeRequest request, SchemeResponder responder)>;

struct WindowConfig {
  std::string label = "main";
  std::string title = "Halvo";
  int width = 1180;
  int height = 760;
  int min_width = 920;
  int min_height = 620;
  bool visible = false;  // created hidden; the set-up decides
};

struct ShellConfig {
  std::string app_id = "app.halvo.messenger";
  WindowConfig main_window;
  const AssetSet* assets = nullptr;  // outlives the shell
  CommandHandler commands;
  // The commands of `commands` that answer at once (none when empty). The loopback back end runs
  // them where it read the call; the others, on a thread of their own (loopback/page_threads.h).
  AnswersAtOnce answers_at_once;
  // Answers a call of `commands` from what it kept, where the loopback back end read the call
  // (none: never), before it asks answers_at_once; shell commands never go to it.
  AnswerKept answer_kept;
  std::map<std::string, SchemeHandler> schemes;  // by scheme name, e.g. "halvo-media"
  // Called when a page has ended (closed, reloaded, navigated away, cut off, its web process
  // gone, or the window closed), once per page, with the number its calls carried in
  // InvokeRequest::page; on a shell thread, never the UI thread, and it must return quickly.
  // Calls of that page still queued may run after it.
  std::function<void(std::uint64_t page)> page_closed;
  // Called on the UI thread when the window is asked to close; true lets it close.
  std::function<bool()> on_close_requested;
  // Called once on the UI thread inside run(), before the event loop; a failure ends run().
  std::function<bool()> setup;
  // Where window state and the webview's data live (GTK back end only).
  std::string state_dir;
  // Threads of the GTK back end's command executor. The loopback back end runs its pages and
  // their synchronous commands on threads of its own (loopback/page_threads.h says why).
  int command_threads = 4;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs the event loop on the calling thread until exit(); returns the exit code, or -1 when
  // the set-up hook failed.
  virtual int run() = 0;
  virtual void exit(int code) = 0;
  // Pushes an event with a JSON payload to every page.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  virtual void show_window() = 0;
  virtual void hide_window() = 0;
  // Puts text on the desktop clipboard; fails where the back end has none.
  [[nodiscard]] virtual core::Result<void> write_clipboard_text(const std::string& text) = 0;
  // Answers the responder with the desktop clipboard's text as a JSON text ("" when it holds no
  // text); back ends without a clipboard reject the call.
  virtual void read_clipboard_text(Responder responder) = 0;
  // Asks the user for a file to open (save false) or a file name to save to (save true) and
  // answers the responder with the path as a JSON text, or null when the user cancels. Back
  // ends without dialogs reject the call.
  virtual void choose_file(bool save, std::string title, std::string suggested_name,
                           Responder responder) = 0;

  // The paths the user picked in a file dialog during this run: a command may write a user's
  // file only to a path the save dialog gave, and read one only from a path the open dialog
  // gave. Paths compare as the exact texts the dialog answered. Thread-safe.
  void remember_dialog_path(FileDialog dialog, std::string path);
  [[nodiscard]] bool is_remembered_dialog_path(FileDialog dialog, const std::string& path) const;

 private:
  mutable std::mutex dialog_paths_mutex_;  // guards open_paths_ and save_paths_
  std::set<std::string> open_paths_;
  std::set<std::string> save_paths_;
};

// The shell's own commands (plugins.h), answered before the application's handler sees the
// call. Returns true when the call was one of them.
bool handle_shell_command(Shell& shell, InvokeRequest& request, Responder& responder);

// The rejection text of a call whose command the application does not know, as a JSON text.
[[nodiscard]] std::string command_not_found_rejection(std::string_view command);

}  // namespace halvo::shell
