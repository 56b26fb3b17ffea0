/*
 * Answers the page's "shell:" calls: handle_shell_command matches the name, takes the arguments
 * out of the call's JSON body, does the work through GIO, libnotify or the Shell's virtual
 * methods, and answers the Responder. Link opening and notifications report failure as a
 * core::Result, which answer() turns into a JSON null or a quoted error text. Clipboard reads and
 * file dialogs take the Responder along, so their answer may come later. Paths chosen in a dialog
 * land in two sets on Shell, guarded by one mutex, for later commands to check against.
 */
#include "shell/plugins.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <boost/json.hpp>
#include <mutex>

#include "shell/json_text.h"

namespace halvo::shell {

bool is_openable_url(std::string_view url) noexcept {
  auto lower_prefix = [url](std::string_view prefix) {
    // Something must follow the scheme: "tel:" is as long as its prefix and is refused, while
    // "tel:1" goes on. The check also keeps url[i] in the loop within bounds.
    if (url.size() <= prefix.size()) {
      return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
      if (c != prefix[i]) {
        return false;
      }
    }
    return true;
  };
  if (!lower_prefix("http://") && !lower_prefix("https://") && !lower_prefix("mailto:") &&
      !lower_prefix("tel:")) {
    return false;
  }
  for (char c : url) {
    // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed, count as
    // below 0x20 and refuse the link.
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) {
      return false;
    }
  }
  return true;
}

core::Result<void> open_external_url(const std::string& url) {
  // Checked here and not left to the caller, so a "file:" address or a custom scheme never reaches
  // GIO through this function.
  if (!is_openable_url(url)) {
    return core::fail(core::AppError::internal("refusing to open this address"));
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    // The message is copied before g_clear_error frees the GError that owns it.
    std::string text = error != nullptr ? error->message : "cannot open the address";
    g_clear_error(&error);
    return core::fail(core::AppError::internal(text));
  }
  return {};
}

// Leans towards true: the name is judged first, then a missing type counts as runnable, and only a
// known type that matches nothing in the list gives false.
bool file_type_may_run_code(const std::filesystem::path& path, const char* content_type) {
  std::string name = path.filename().string();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  // The name decides here whatever type was detected; "Setup.DESKTOP" was lowered above and
  // matches too.
  if (name.ends_with(".desktop")) {
    return true;
  }
  if (content_type == nullptr) {
    return true;  // unknown: not opened
  }
  static constexpr const char* kRunnable[] = {"application/x-desktop",
                                              "application/x-executable",
                                              "application/x-sharedlib",
                                              "application/x-pie-executable",
                                              "application/x-shellscript",
                                              "application/x-ms-dos-executable",
                                              "application/x-msdownload",
                                              "application/vnd.appimage",
                                              "application/x-java-archive",
                                              "application/x-perl",
                                              "text/x-python",
                                              "application/x-python-code",
                                              "application/x-ruby",
                                              "application/x-csh",
                                              "application/x-desktop-shortcut"};
  for (const char* runnable : kRunnable) {
    // g_content_type_is_a also accepts subtypes, so a type derived from a listed one counts as
    // runnable without an entry of its own.
    if (g_content_type_is_a(content_type, runnable)) {
      return true;
    }
  }
  return false;
}

namespace {

core::Result<void> launch_default_for(GFile* file) {
  // The URI is a fresh allocation, released right after the launch so that both outcomes below are
  // covered.
  char* uri = g_file_get_uri(file);
  GError* error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!launched) {
    std::string text = error != nullptr ? error->message : "cannot open the file";
    g_clear_error(&error);
    return core::fail(core::AppError::internal(text));
  }
  return {};
}

}  // namespace

core::Result<void> open_local_file(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  // With these flags GIO follows symbolic links, so the type is that of the link's target. A file
  // that does not exist ends here with GIO's error text.
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                      G_FILE_QUERY_INFO_NONE, nullptr, &error);
  if (info == nullptr) {
    std::string text = error != nullptr ? error->message : "cannot read the file";
    g_clear_error(&error);
    g_object_unref(file);
    return core::fail(core::AppError::internal(text));
  }
  // The content type string belongs to info, so the verdict is taken before info is released.
  const bool runnable = file_type_may_run_code(path, g_file_info_get_content_type(info));
  g_object_unref(info);
  core::Result<void> opened;
  if (runnable) {
    // The parent is null for the file system root, which becomes an error and not a launch.
    GFile* folder = g_file_get_parent(file);
    opened = folder != nullptr
                 ? launch_default_for(folder)
                 : core::Result<void>(core::fail(core::AppError::internal("no folder")));
    if (folder != nullptr) {
      g_object_unref(folder);
    }
  } else {
    opened = launch_default_for(file);
  }
  g_object_unref(file);
  return opened;
}

namespace {

void run_click(NotifyNotification* /*note*/, char* /*action*/, gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
}

// libnotify calls this when it lets go of the action, so the heap copy made in show_notification
// is freed whether or not a click ever came.
void drop_click(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

// Gives back the reference that show_notification kept for a clickable notification.
void release_closed(NotifyNotification* note, gpointer /*data*/) {
  g_object_unref(note);
}

}  // namespace

core::Result<void> show_notification(const std::string& title, const std::string& body,
                                     std::function<void()> on_click) {
  // libnotify keeps process-wide state; one caller at a time.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // A failed notify_init leaves the library uninitialised, so the next call tries again.
  if (!notify_is_initted() && !notify_init("Halvo")) {
    return core::fail(core::AppError::internal("notifications are not available"));
  }
  NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  // Read before on_click is moved into the action; it also decides below who releases the
  // notification.
  const bool clickable = static_cast<bool>(on_click);
  if (clickable) {
    // The default action is what a click on the notification itself runs. The notification is
    // kept until the server reports it closed, so that a later click still reaches it.
    notify_notification_add_action(note, "default", "Open", &run_click,
                                   new std::function<void()>(std::move(on_click)), &drop_click);
    g_signal_connect(note, "closed", G_CALLBACK(&release_closed), nullptr);
  }
  GError* error = nullptr;
  bool shown = notify_notification_show(note, &error);
  // A clickable notification that was shown keeps its reference until release_closed. In the other
  // cases nothing more is expected from it, so the reference goes now; after a failed show that
  // also frees the click handler through drop_click.
  if (!shown || !clickable) {
    g_object_unref(note);
  }
  if (!shown) {
    std::string text = error != nullptr ? error->message : "notification failed";
    g_clear_error(&error);
    return core::fail(core::AppError::internal(text));
  }
  return {};
}

namespace {

// The member `key` of the call's JSON object, or null when the arguments are no JSON object or
// lack it.
boost::json::value arg_member(const InvokeRequest& request, std::string_view key) {
  // A text body is parsed as it is, a codec::Value is first written out as JSON so that both take
  // the same parser, and raw bytes leave body null, which ends as a null value.
  const std::string* body = std::get_if<std::string>(&request.body);
  // Declared outside the block because body may point at it until the parse is done.
  std::string written;
  if (const auto* parsed = std::get_if<codec::Value>(&request.body); parsed != nullptr) {
    // A value a back end parsed: its members in the order they came.
    if (auto text =
            codec::to_json_string(*parsed, codec::JsonStyle::Compact, codec::MapOrder::AsStored)) {
      written = std::move(*text);
      body = &written;
    }
  }
  boost::system::error_code ec;
  boost::json::value value = body != nullptr ? boost::json::parse(*body, ec) : boost::json::value();
  // A parse error, a body such as [1] and a missing key all end as null. The member found lives
  // inside value, so it is copied out on return.
  const boost::json::value* member =
      !ec && value.is_object() ? value.as_object().if_contains(key) : nullptr;
  return member != nullptr ? *member : boost::json::value();
}

// The text member `key` of the call's JSON object, or the rejection to send.
std::optional<std::string> text_arg(const InvokeRequest& request, std::string_view key,
                                    std::string& rejection) {
  boost::json::value member = arg_member(request, key);
  // A missing member and one of another type are treated alike: {} and {"title": 5} are both
  // rejected. The rejection is written on failure only, already quoted as JSON for
  // Responder::reject.
  if (!member.is_string()) {
    rejection = json_quote("invalid args `" + std::string(key) + "` for command `" +
                           request.command + "`: expected a text");
    return std::nullopt;
  }
  return std::string(member.as_string());
}

// The member `key` of the call's JSON object as a JSON text written afresh, when it is an object.
std::optional<std::string> object_arg(const InvokeRequest& request, std::string_view key) {
  boost::json::value member = arg_member(request, key);
  // Absent data and data of another kind, such as a text or an array, both give no value; for
  // "extra" this means a notification without a click handler.
  if (!member.is_object()) {
    return std::nullopt;
  }
  return boost::json::serialize(member);
}

void answer(Responder& responder, const core::Result<void>& result) {
  if (result) {
    responder.resolve("null");
  } else {
    responder.reject(json_quote(result.error().detail()));
  }
}

}  // namespace

void Shell::remember_dialog_path(FileDialog dialog, std::string path) {
  // Save and open paths are kept apart, so a path picked for reading does not count as one picked
  // for writing. Picking the same path twice changes nothing.
  const std::lock_guard lock(dialog_paths_mutex_);
  (dialog == FileDialog::Save ? save_paths_ : open_paths_).insert(std::move(path));
}

bool Shell::is_remembered_dialog_path(FileDialog dialog, const std::string& path) const {
  const std::lock_guard lock(dialog_paths_mutex_);
  return (dialog == FileDialog::Save ? save_paths_ : open_paths_).contains(path);
}

bool handle_shell_command(Shell& shell, InvokeRequest& request, Responder& responder) {
  const std::string& name = request.command;
  // Other names go on to the caller with the request and responder untouched.
  if (!name.starts_with("shell:")) {
    return false;
  }
  std::string rejection;
  if (name == "shell:show_window") {
    shell.show_window();
    responder.resolve("null");
  } else if (name == "shell:notify") {
    auto title = text_arg(request, "title", rejection);
    // The body is looked up only once the title was found, so the rejection names the first
    // argument that failed.
    auto body = title ? text_arg(request, "body", rejection) : std::nullopt;
    if (!title || !body) {
      responder.reject(rejection);
    } else {
      // A click hands the page's extra data back to it. The event's payload is that object
      // written again from its parsed form, never the page's text, since it goes into a script.
      std::function<void()> on_click;
      if (auto extra = object_arg(request, "extra")) {
        on_click = [&shell, payload = std::move(*extra)] {
          shell.emit(kNotificationActionEvent, payload);
        };
      }
      answer(responder, show_notification(*title, *body, std::move(on_click)));
    }
  } else if (name == "shell:open_url") {
    auto url = text_arg(request, "url", rejection);
    if (!url) {
      responder.reject(rejection);
    } else {
      answer(responder, open_external_url(*url));
    }
  } else if (name == "shell:dialog_open" || name == "shell:dialog_save") {
    auto title = text_arg(request, "title", rejection);
    if (!title) {
      responder.reject(rejection);
    } else {
      std::string suggested;
      if (name == "shell:dialog_save") {
        // The suggested name is optional: when it is missing or no text, its rejection goes into
        // this throwaway string and the dialog still opens.
        std::string ignored;
        suggested = text_arg(request, "suggestedName", ignored).value_or("");
      }
      // The chosen path is remembered on its way to the page, so that reading or writing a
      // user's file later can be held to paths the user picked here.
      const FileDialog dialog = name == "shell:dialog_save" ? FileDialog::Save : FileDialog::Open;
      // std::function needs a callable it can copy, and a Responder can only be moved, so it goes
      // behind a shared_ptr. From here on the answer travels through page.
      auto page = std::make_shared<Responder>(std::move(responder));
      // Stands between the dialog and the page. If the dialog side drops it unanswered, its
      // destructor rejects, and this callback passes that rejection on to the page.
      Responder recording(std::string(name), [&shell, page, dialog](bool ok, std::string json) {
        if (ok) {
          boost::system::error_code error;
          auto value = boost::json::parse(json, error);
          // A picked path comes as a JSON string and is stored without quotes and escapes. A
          // cancelled dialog answers null, which is no string, so nothing is remembered.
          if (!error && value.is_string()) {
            // Done before the page is answered, since the page may send a command with this path
            // as soon as it has it.
            shell.remember_dialog_path(dialog, std::string(value.as_string()));
          }
          page->resolve(std::move(json));
        } else {
          page->reject(std::move(json));
        }
      });
      shell.choose_file(dialog == FileDialog::Save, *title, suggested, std::move(recording));
    }
  } else if (name == "shell:clipboard_write_text") {
    auto text = text_arg(request, "text", rejection);
    if (!text) {
      responder.reject(rejection);
    } else {
      answer(responder, shell.write_clipboard_text(*text));
    }
  } else if (name == "shell:clipboard_read_text") {
    shell.read_clipboard_text(std::move(responder));
  } else {
    // An unknown "shell:" name is left unanswered here, so the responder stays usable for the
    // caller.
    return false;
  }
  return true;
}

}  // namespace halvo::shell
