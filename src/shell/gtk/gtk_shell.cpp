/*
 * Runs one GTK window with a WebKit view, serves the page through custom URI schemes and answers
 * the calls its script sends. Commands run on a thread pool, while GTK and WebKit work returns to
 * the main context through run_on_ui. Queued UI tasks that need the shell hold Impl weakly and do
 * nothing to a window that is gone; pool tasks hold it strongly. GtkShell::create must build the
 * view before run enters the event loop, and the destructor waits for running commands before it
 * clears the owner they use.
 */
#include "shell/gtk/gtk_shell.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/base64.h"
#include "shell/call_args.h"
#include "shell/gtk/calls/call_engine.h"
#include "shell/gtk/calls/call_shim_script.h"
#include "shell/json_text.h"
#include "shell/media_cors.h"
#include "shell/page_numbers.h"
#include "shell/plugins.h"

namespace halvo::shell {

namespace {

// GLib calls this from C code, which a C++ exception must not unwind through, so a std::exception
// is logged and ends here.
void invoke_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  try {
    (*task)();
  } catch (const std::exception& e) {
    spdlog::error("ui task failed: {}", e.what());
  }
}

// Removing the source after its one run is also what makes GLib call delete_task.
gboolean run_task_once(gpointer data) {
  invoke_task(data);
  return G_SOURCE_REMOVE;
}

// As the source's destroy notify this frees the task and its captures, also when the source is
// removed without having run.
void delete_task(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

// Queues a task on the default main context (the UI thread).
void run_on_ui(std::function<void()> task) {
  // The task is only queued, even when the caller is already on the UI thread, so it does not run
  // inside the caller. Tasks share one priority and run in the order they were queued, which keeps
  // emitted events in order.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task_once, new std::function<void()>(std::move(task)),
                  delete_task);
}

bool is_app_uri(std::string_view uri) {
  std::string prefix = std::string(kAppOrigin) + "/";
  return uri == kAppOrigin || uri.starts_with(prefix);
}

// A scheme response's body as WebKit reads it: the bytes in hand, then the rest read piece by
// piece. WebKit reads it asynchronously; GIO runs these blocking reads on its worker threads,
// never on the UI thread, one at a time.
struct BodyStream {
  // The parent must stay the first member, because GObject casts the same pointer between the two
  // types.
  GInputStream parent;
  // GObject allocates this struct as zeroed memory and runs no C++ constructors, so the C++
  // members are pointers, made in body_stream_init and deleted in body_stream_finalize.
  std::string* held;  // the bytes in hand, then each piece read
  // Index of the first byte of held not yet handed out; equal to held's size when a new piece is
  // needed.
  std::size_t held_pos;
  std::shared_ptr<const SchemeBodyRest>* rest;  // null without a rest
  std::uint64_t next;                           // the rest's next offset
};
struct BodyStreamClass {
  GInputStreamClass parent_class;
};

// Generates body_stream_get_type and body_stream_parent_class, and expects the class_init and init
// functions below under these exact names.
G_DEFINE_TYPE(BodyStream, body_stream, G_TYPE_INPUT_STREAM)

gssize body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                        GError** error) {
  auto* self = reinterpret_cast<BodyStream*>(stream);
  // A new piece is fetched only once the held one is used up, so a body with a rest needs about
  // one piece of memory at a time after its first bytes.
  if (self->held_pos == self->held->size()) {
    // Zero tells GIO that the stream has ended: there is no rest, or it has been read up to its
    // end.
    if (self->rest == nullptr || self->next >= (*self->rest)->end) {
      return 0;
    }
    const SchemeBodyRest& rest = **self->rest;
    // Never asks past the end: with next at 90 and end at 100, want is at most 10.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(rest.end - self->next, kSchemeBodyPiece));
    core::Result<std::string> piece = rest.read(self->next, want);
    // An empty piece before the end must be an error, since returning 0 would pass a cut-off body
    // as complete. A piece larger than asked for would carry the body past its announced length.
    if (!piece || piece->empty() || piece->size() > want) {
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the body could not be read");
      return -1;
    }
    *self->held = std::move(*piece);
    self->held_pos = 0;
    // Advances by what arrived, not by what was asked, so after a short piece the next read
    // continues right behind it.
    self->next += self->held->size();
  }
  // A read may return less than count. With 10 bytes held and a count of 4, three calls return 4,
  // 4 and 2.
  const std::size_t n = std::min<std::size_t>(count, self->held->size() - self->held_pos);
  std::memcpy(buffer, self->held->data() + self->held_pos, n);
  self->held_pos += n;
  return static_cast<gssize>(n);
}

// Runs when the last reference goes, which may be long after finish_with returned. The parent's
// finalize comes last because it releases the instance's own base state.
void body_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<BodyStream*>(object);
  delete self->held;
  delete self->rest;
  G_OBJECT_CLASS(body_stream_parent_class)->finalize(object);
}

void body_stream_class_init(BodyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = body_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = body_stream_read;
}

// Leaves an empty body with no rest, which reads as an immediate end until finish_with fills it
// in.
void body_stream_init(BodyStream* self) {
  self->held = new std::string();
  self->held_pos = 0;
  self->rest = nullptr;
  self->next = 0;
}

// Answers a request with status, headers and a body that may continue in rest. An empty
// content_type sets no type, and then a Content-Type found in headers is passed on as it is.
void finish_with(WebKitURISchemeRequest* request, unsigned status, const HeaderList& headers,
                 std::string body, std::string_view content_type,
                 std::shared_ptr<const SchemeBodyRest> rest = nullptr) {
  auto* body_stream = static_cast<BodyStream*>(g_object_new(body_stream_get_type(), nullptr));
  // Taken before body is moved away. Offsets in a rest count from the start of the whole body:
  // with 100 bytes in hand, offset 100 and end 250, the length is 250 and the stream later fetches
  // the last 150.
  const std::uint64_t length = rest ? rest->end : body.size();
  *body_stream->held = std::move(body);
  if (rest) {
    body_stream->next = rest->offset;
    body_stream->rest = new std::shared_ptr<const SchemeBodyRest>(std::move(rest));
  }
  GInputStream* stream = G_INPUT_STREAM(body_stream);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!content_type.empty()) {
    // WebKit takes this as the bare MIME type and compares it whole: "text/css; charset=utf-8"
    // is not "text/css", and a style sheet of another type is dropped in standards mode. The
    // parameters go in the Content-Type header, where WebKit reads the charset.
    std::string_view mime = content_type.substr(0, content_type.find(';'));
    // Handles "text/css ; charset=utf-8", where cutting at the semicolon leaves "text/css " with a
    // space. Without a semicolon the whole text is used.
    while (!mime.empty() && mime.back() == ' ') {
      mime.remove_suffix(1);
    }
    webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
    soup_message_headers_append(soup, "Content-Type", std::string(content_type).c_str());
  }
  for (const auto& [name, value] : headers) {
    // The Content-Type is set once above; a second one would read as a list of two types.
    if (!content_type.empty() && g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      continue;
    }
    // Appending keeps headers that occur more than once, where replacing would leave just the last
    // one.
    soup_message_headers_append(soup, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, soup);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop the references made here; WebKit holds its own for as long as it reads the body.
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

// Holds the window, the view and the thread pool. It must be owned by a shared_ptr before build is
// called, because start_call_engine and the message handlers take weak or shared pointers to it.
struct GtkShell::Impl : std::enable_shared_from_this<GtkShell::Impl> {
  explicit Impl(ShellConfig c)
      : config(std::move(c)),
        commands(static_cast<std::size_t>(std::max(1, config.command_threads))) {}

  // Commands finish first, as they may still use the members below. Destroying the window fires
  // its "destroy" handler, which clears window and view, and the context is released after the
  // view that uses it.
  ~Impl() {
    commands.join();
    call_engine.reset();  // closes every call pipeline, and the microphone with it
    if (window != nullptr) {
      gtk_widget_destroy(window);
    }
    if (context != nullptr) {
      g_object_unref(context);
    }
  }

  // Sets up context, content manager, view and window in that order, since each is passed to a
  // later one. Called once, on the UI thread, before the event loop runs.
  void build() {
    // An empty state_dir means the current directory, here and in save_state, so the window state
    // is read from where it was written.
    std::filesystem::path state = config.state_dir.empty() ? "." : config.state_dir;
    std::string data_dir = (state / "webview" / "data").string();
    std::string cache_dir = (state / "webview" / "cache").string();
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    std::vector<std::string> schemes = {std::string(kAppScheme)};
    for (const auto& [name, handler] : config.schemes) {
      schemes.push_back(name);
    }
    for (const std::string& scheme : schemes) {
      // Registering a scheme as secure keeps WebKit from treating its content as insecure in the
      // page; registering it for CORS lets the page make cross-origin requests to it, subject to
      // the response headers.
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
      auto* name = new std::string(scheme);
      webkit_web_context_register_uri_scheme(
          context, scheme.c_str(),
          [](WebKitURISchemeRequest* request, gpointer data) {
            // The shell is looked up through the view that made the request, as the callback's own
            // data is the scheme name.
            auto* self = static_cast<Impl*>(g_object_get_data(
                G_OBJECT(webkit_uri_scheme_request_get_web_view(request)), "halvo-shell"));
            if (self != nullptr) {
              self->on_scheme_request(request);
            }
            (void)data;
          },
          name, [](gpointer p) { delete static_cast<std::string*>(p); });
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // With this kind of handler the page's postMessage gives a promise, which the reply object
    // settles later.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "halvo",
                                                                           nullptr);
    // The part after "::" must match the name registered above, or the handler does not run.
    g_signal_connect(content, "script-message-with-reply-received::halvo",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                       static_cast<Impl*>(data)->on_script_message(value, reply);
                       // TRUE tells WebKit that the reply is taken care of, even though it is
                       // usually sent after this handler has returned.
                       return TRUE;
                     }),
                     this);
    // Comes before the view exists, so the call script is already in the content manager when the
    // first page loads.
    start_call_engine(content);
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, "website-policies",
                                        policies, nullptr));
    g_object_unref(content);
    g_object_unref(policies);
    // Must be set before the first load, because the scheme callback finds the shell through it.
    g_object_set_data(G_OBJECT(view), "halvo-shell", this);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       // Earlier load events can still end in failure with the old page in place;
                       // from the commit on, the new document has replaced it.
                       if (event != WEBKIT_LOAD_COMMITTED) {
                         return;
                       }
                       // A new document holds no peer connection: the old page's calls end.
                       if (self->call_engine) {
                         self->call_engine->close_all();
                       }
                       self->turn_page(PageEvent::Committed);
                     }),
                     this);
    // When the web process ends, its page ends without any new commit, so the page's number has to
    // be turned here.
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
          static_cast<Impl*>(data)->turn_page(PageEvent::ProcessEnded);
        }),
        this);
    g_signal_connect(
        view, "permission-request",
        G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
          // Microphone and camera requests are granted without a prompt, and every other kind of
          // permission is denied.
          if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
            webkit_permission_request_allow(request);
          } else {
            webkit_permission_request_deny(request);
          }
          return TRUE;
        }),
        nullptr);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const WindowConfig& w = config.main_window;
    gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    // Saved geometry overrides the configured defaults but not the minimum: a saved width of 300
    // with a minimum of 400 opens at 400.
    if (auto saved = load_window_state(state, w.label)) {
      gtk_window_set_default_size(GTK_WINDOW(window), std::max(saved->width, w.min_width),
                                  std::max(saved->height, w.min_height));
      // Centring is switched off so that it does not compete with the move to the saved place.
      gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_NONE);
      gtk_window_move(GTK_WINDOW(window), saved->x, saved->y);
      // The normal size is set before maximizing, so leaving the maximized state has a size to
      // return to.
      if (saved->maximized) {
        gtk_window_maximize(GTK_WINDOW(window));
      }
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // The view is shown at once but the window only if configured visible, so a shell that starts
    // hidden still loads its page.
    gtk_widget_show(GTK_WIDGET(view));
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       // The senses are opposite: on_delete returns true to close, while GTK takes
                       // FALSE as leave to go on and destroy the window.
                       return static_cast<Impl*>(data)->on_delete() ? FALSE : TRUE;
                     }),
                     this);
    // GTK frees both widgets here. Tasks queued earlier test these pointers, so clearing them
    // turns such tasks into no-ops.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       static_cast<Impl*>(data)->window = nullptr;
                       static_cast<Impl*>(data)->view = nullptr;
                     }),
                     this);
    g_signal_connect(window, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) {
                       static_cast<Impl*>(data)->maximized =
                           (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                       return FALSE;
                     }),
                     this);
    // Fires on moves and resizes, which keeps the remembered geometry current before the window is
    // hidden or maximized.
    g_signal_connect(window, "configure-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                       static_cast<Impl*>(data)->remember_geometry();
                       return FALSE;
                     }),
                     this);
    std::string start = std::string(kAppOrigin) + "/index.html";
    // Loading starts last, after the signal handlers are connected, so that no load event or
    // policy decision is missed.
    webkit_web_view_load_uri(view, start.c_str());
    if (w.visible) {
      gtk_widget_show(window);
    }
  }

  // The native call engine and the page script that reaches it; without GStreamer's WebRTC
  // elements the window simply has no calls.
  void start_call_engine(WebKitUserContentManager* content) {
    // Impl owns the engine, so a strong pointer in the engine's callback would form a cycle and
    // neither would be freed.
    std::weak_ptr<Impl> weak = weak_from_this();
    auto created = CallEngine::create(call_engine_options_from_env(), [weak](std::string json) {
      // The function is tested before it is called, so an event is dropped quietly if the page has
      // not defined it. The json is placed in the script as it stands and must be a valid
      // JavaScript expression.
      std::string script = "window." + std::string(kCallMediaEventFunction) + " && window." +
                           std::string(kCallMediaEventFunction) + "(" + json + ");";
      run_on_ui([weak, script = std::move(script)] {
        if (auto self = weak.lock(); self && self->view != nullptr) {
          webkit_web_view_evaluate_javascript(self->view, script.c_str(), -1, nullptr, nullptr,
                                              nullptr, nullptr, nullptr);
        }
      });
    });
    // call_engine stays null in this case; on_script_message checks for that and rejects call
    // requests.
    if (!created) {
      spdlog::warn("voice calls are not available: {}", created.error().detail());
      return;
    }
    call_engine = std::move(*created);
    std::string source(call_shim_script());
    std::string origin = std::string(kAppOrigin) + "/*";
    // The null-ended list limits the script to pages of the application's origin.
    const char* allow[] = {origin.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  // Geometry of the restored (not maximized) window, kept while it is on screen so that a
  // window hidden or maximized at exit still saves its normal size and place.
  void remember_geometry() {
    if (window == nullptr || !gtk_widget_get_visible(window) || maximized) {
      return;
    }
    gtk_window_get_size(GTK_WINDOW(window), &normal.width, &normal.height);
    gtk_window_get_position(GTK_WINDOW(window), &normal.x, &normal.y);
    have_normal = true;
  }

  // Refreshes the geometry first; for a hidden or maximized window that changes nothing, and the
  // last normal values are used. A window at 800 by 600 that was then maximized is saved as 800 by
  // 600 with the maximized flag.
  void save_state() {
    remember_geometry();
    // No normal geometry was ever seen, so an earlier saved state is left untouched instead of
    // being overwritten with defaults.
    if (!have_normal) {
      return;
    }
    WindowGeometry g = normal;
    g.maximized = maximized;
    std::filesystem::path state = config.state_dir.empty() ? "." : config.state_dir;
    if (!save_window_state(state, config.main_window.label, g)) {
      spdlog::warn("failed to save the window state");
    }
  }

  // Returns whether the window may be destroyed. Without a close handler closing is allowed; a
  // handler that returns false turns the close into a hide.
  bool on_delete() {
    if (window == nullptr) {
      return true;
    }
    bool allow = !config.on_close_requested || config.on_close_requested();
    if (!allow) {
      // Has to come before the hide, because remember_geometry ignores a window that is not
      // visible.
      remember_geometry();
      gtk_widget_hide(window);
      return false;
    }
    // The geometry must be read while the window still exists; GTK destroys it once this returns
    // true.
    save_state();
    gtk_main_quit();
    return true;
  }

  // Keeps the view on the application's own pages. Other navigations, and every request for a new
  // window, are cancelled, and an openable address goes to the desktop instead.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Leaves other decisions, such as those about responses, to WebKit's default handling.
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // A user gesture is required, so a script cannot open external programs by navigating on its
    // own.
    if (is_openable_url(uri) && webkit_navigation_action_is_user_gesture(action)) {
      // GIO hands the address to the desktop's default handler; no shell is involved.
      if (auto opened = open_external_url(uri); !opened) {
        spdlog::warn("failed to open an external link: {}", opened.error().detail());
      }
    }
    return TRUE;
  }

  // Numbers the page shown after `event` and tells the application, on a command thread, of
  // the page that ended with it (what that page began and did not finish is the
  // application's to settle). UI thread only.
  void turn_page(PageEvent event) {
    const PageTurn turn = pages.on(event);
    // Zero stands for no page having ended, so there is nothing to report.
    if (turn.closed == 0 || !config.page_closed) {
      return;
    }
    // The number is copied on the UI thread, where pages may be read, and the shared pointer keeps
    // Impl alive until the handler has run.
    boost::asio::post(commands, [self = shared_from_this(), page = turn.closed] {
      try {
        self->config.page_closed(page);
      } catch (const std::exception& e) {
        spdlog::warn("the page-closed handler failed: {}", e.what());
      }
    });
  }

  // Routes by scheme: the application's own goes to serve_app, a configured one to its handler,
  // and an unknown one gets a 404. A handler may answer later through the responder.
  void on_scheme_request(WebKitURISchemeRequest* request) {
    std::string scheme = webkit_uri_scheme_request_get_scheme(request);
    if (scheme == kAppScheme) {
      serve_app(request);
      return;
    }
    auto it = config.schemes.find(scheme);
    if (it == config.schemes.end()) {
      finish_with(request, 404, {{"Cache-Control", "no-store"}}, {}, "text/plain");
      return;
    }
    SchemeRequest req;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method != nullptr ? method : "GET";
    req.uri = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      SoupMessageHeadersIter iter;
      soup_message_headers_iter_init(&iter, headers);
      const char* name = nullptr;
      const char* value = nullptr;
      while (soup_message_headers_iter_next(&iter, &name, &value)) {
        std::string lower = name;
        // Header names are case-insensitive in HTTP; lower case gives handlers a single spelling
        // to look for.
        for (char& c : lower) {
          c = static_cast<char>(g_ascii_tolower(c));
        }
        // A list of pairs rather than a map, so a header sent twice reaches the handler twice.
        req.headers.emplace_back(std::move(lower), value);
      }
    }
    // The page's origin differs from the scheme's: it may read these responses only when they
    // name its origin (media_cors.h).
    const std::vector<std::string> page_origins = {std::string(kAppOrigin)};
    // Preflight requests are answered here and do not reach the scheme's handler.
    if (req.method == "OPTIONS") {
      SchemeResponse answer = media_preflight_answer(req.headers, page_origins);
      finish_with(request, answer.status, answer.headers, {}, {});
      return;
    }
    // The answer may come after this method has returned, so the request is kept alive until the
    // UI task has finished it and drops this reference.
    g_object_ref(request);
    SchemeResponder responder(
        [request, request_headers = req.headers, page_origins](SchemeResponse response) {
          add_media_cors_headers(response.headers, request_headers, page_origins);
          // The responder may be used on another thread, but WebKit objects belong to the UI
          // thread. The task is mutable so that body and rest can be moved out rather than copied.
          run_on_ui([request, response = std::move(response)]() mutable {
            std::string type;
            for (const auto& [name, value] : response.headers) {
              // If several such headers are present the last one wins, and finish_with then skips
              // them all in favour of this value.
              if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
                type = value;
              }
            }
            finish_with(request, response.status, response.headers, std::move(response.body), type,
                        std::move(response.rest));
            g_object_unref(request);
          });
        });
    try {
      it->second(std::move(req), std::move(responder));
    } catch (const std::exception& e) {
      spdlog::error("scheme handler failed: {}", e.what());
    }
  }

  // Serves the page's own files from memory on the UI thread. A null path is treated as "/", and
  // no-store keeps WebKit from showing a stored copy after the assets have changed.
  void serve_app(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (config.assets == nullptr) {
      finish_with(request, 404, {{"Cache-Control", "no-store"}}, {}, "text/plain");
      return;
    }
    core::Result<ServedAsset> served = serve_asset(*config.assets, path != nullptr ? path : "/");
    if (!served) {
      finish_with(request, 500, {{"Cache-Control", "no-store"}}, {}, "text/plain");
      return;
    }
    HeaderList headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    if (served->csp) {
      headers.emplace_back("Content-Security-Policy", *served->csp);
    }
    finish_with(request, 200, headers, std::move(served->body), served->content_type);
  }

  // Answers one call from the page, either through the call engine or by posting a command to the
  // pool. Each path ends in sink or in a Responder that wraps it, and these settle the page's
  // promise.
  void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // The reply and the context are used after this handler returns, so each gets a reference
    // here, released in the sink's UI task. Sink must therefore run just once per message: a
    // second run would release them twice.
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    std::weak_ptr<Impl> weak = weak_from_this();
    // The json must already be valid JSON text. sink(false, json_quote("no")) sends
    // {"ok":false,"error":"no"}, and a success carries "value" in place of "error".
    auto sink = [weak, reply, js](bool ok, std::string json) {
      std::string envelope = std::string(R"({"ok":)") + (ok ? "true" : "false") + "," +
                             (ok ? R"("value":)" : R"("error":)") + json + "}";
      run_on_ui([reply, js, envelope = std::move(envelope)] {
        JSCValue* text = jsc_value_new_string(js, envelope.c_str());
        webkit_script_message_reply_return_value(reply, text);
        g_object_unref(text);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    };
    // A message that is not a string becomes empty text, which fails to parse and is then rejected
    // as malformed.
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    std::string message = text != nullptr ? text : "";
    g_free(text);
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(message, ec);
    // object, cmd and name all point into parsed, so what outlives this method has to be copied
    // from them.
    const boost::json::object* object = !ec && parsed.is_object() ? &parsed.as_object() : nullptr;
    const boost::json::value* cmd = object != nullptr ? object->if_contains("cmd") : nullptr;
    if (cmd == nullptr || !cmd->is_string()) {
      sink(false, json_quote("malformed call: no command name"));
      return;
    }
    std::string_view name = cmd->as_string();
    if (name.starts_with(kCallMediaPrefix)) {
      // The page's peer connections go to the call engine, never to the command table; the
      // engine answers only for the handles it gave this page.
      if (!call_engine) {
        sink(false, json_quote("voice calls are not available"));
        return;
      }
      const boost::json::value* args = object->if_contains("args");
      call_engine->handle(std::string(name.substr(kCallMediaPrefix.size())),
                          args != nullptr ? boost::json::serialize(*args) : "{}",
                          [sink](bool ok, std::string json) { sink(ok, std::move(json)); });
      return;
    }
    InvokeRequest request;
    request.command = std::string(cmd->as_string());
    request.window_label = config.main_window.label;
    // Read now, on the UI thread: the command may run after the page has been replaced and must
    // still carry the number of the page that sent it.
    request.page = pages.current();
    // A binary payload takes precedence over "args". A "bytes" member that is not a string leaves
    // decoded empty and is rejected just like bad base64.
    if (const boost::json::value* bytes = object->if_contains("bytes")) {
      std::optional<core::Bytes> decoded;
      if (bytes->is_string()) {
        decoded = core::base64_decode(std::string_view(bytes->as_string()));
      }
      if (!decoded) {
        sink(false, json_quote("malformed call: bytes payload is not base64"));
        return;
      }
      request.body = std::move(*decoded);
    } else if (const boost::json::value* args = object->if_contains("args")) {
      request.body = call_args_body(request.command, *args);
    }
    Responder responder(request.command, std::move(sink));
    boost::asio::post(commands, [self = shared_from_this(), request = std::move(request),
                                 responder = std::move(responder)]() mutable {
      try {
        if (self->owner == nullptr) {
          return;  // the shell is going; the responder rejects the call
        }
        // The shell's own commands are tried first, so an application command of the same name is
        // not reached.
        if (handle_shell_command(*self->owner, request, responder)) {
          return;
        }
        // A false result means the application does not know the command, which is different from
        // a command that failed: a failure is answered through the responder.
        if (!self->config.commands || !self->config.commands(request, responder)) {
          responder.reject(command_not_found_rejection(request.command));
        }
      } catch (const std::exception& e) {
        // Turns an exception into a rejection, so the page's promise settles and the pool's thread
        // does not see the exception.
        responder.reject(json_quote(std::string("command failed: ") + e.what()));
      }
    });
  }

  // A plain pointer back to the shell, set in create before build and cleared in the destructor
  // once the pool has been joined.
  Shell* owner = nullptr;
  // Must stay declared before commands, whose thread count is read from it; members are
  // initialized in declaration order. A count of zero or less becomes one thread.
  ShellConfig config;
  WebKitWebContext* context = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
  // Last size and place seen while the window was visible and not maximized; meaningful only once
  // have_normal is true.
  WindowGeometry normal;
  bool have_normal = false;
  bool maximized = false;
  // Atomic because exit stores it on the caller's thread while run reads it on the UI thread.
  std::atomic<int> exit_code{0};
  boost::asio::thread_pool commands;
  // Null when the engine could not be created.
  std::unique_ptr<CallEngine> call_engine;
  PageNumbers pages;  // UI thread only
};

core::Result<std::unique_ptr<GtkShell>> GtkShell::create(ShellConfig config) {
  // The checking form reports a missing display as a failure, where gtk_init would end the
  // process.
  if (!gtk_init_check(nullptr, nullptr)) {
    return core::fail(core::AppError::internal("cannot open a display"));
  }
  auto impl = std::make_shared<Impl>(std::move(config));
  std::unique_ptr<GtkShell> shell(new GtkShell(impl));
  // Set before build, so owner is in place before the event loop can deliver the page's first
  // command.
  impl->owner = shell.get();
  impl->build();
  return shell;
}

GtkShell::GtkShell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Must not run on one of the pool's own threads, since it waits for them. Impl's destructor joins
// again, which returns at once on a pool that is already joined.
GtkShell::~GtkShell() {
  // Commands still running may use the shell; they finish before it goes.
  impl_->commands.join();
  impl_->owner = nullptr;
  impl_.reset();
}

// A setup that fails gives -1 without entering the event loop. Otherwise this blocks until exit or
// an allowed close ends the loop; a close by the user leaves the code at its initial 0.
int GtkShell::run() {
  if (impl_->config.setup && !impl_->config.setup()) {
    return -1;
  }
  gtk_main();
  // The event loop is over: the page's calls are no longer read, so the page has ended.
  impl_->turn_page(PageEvent::ViewGone);
  return impl_->exit_code.load();
}

void GtkShell::exit(int code) {
  // Stored before the quit task is queued, so run finds the code when the loop ends.
  impl_->exit_code.store(code);
  std::weak_ptr<Impl> weak = impl_;
  run_on_ui([weak] {
    if (auto self = weak.lock()) {
      self->save_state();
      gtk_main_quit();
    }
  });
}

// The event name is quoted here, but payload_json goes in as it stands and must be valid JSON:
// emit("x", "1") runs __halvoEvent("x", 1). Events sent before the page defines the function are
// dropped.
void GtkShell::emit(std::string_view event, std::string payload_json) {
  std::string script = "window.__halvoEvent && window.__halvoEvent(" + json_quote(event) + ", " +
                       payload_json + ");";
  std::weak_ptr<Impl> weak = impl_;
  run_on_ui([weak, script = std::move(script)] {
    if (auto self = weak.lock(); self && self->view != nullptr) {
      webkit_web_view_evaluate_javascript(self->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  });
}

void GtkShell::show_window() {
  std::weak_ptr<Impl> weak = impl_;
  run_on_ui([weak] {
    if (auto self = weak.lock(); self && self->window != nullptr) {
      gtk_widget_show(self->window);
      // Showing alone does not bring back a minimized window, and present then raises it and asks
      // for focus.
      gtk_window_deiconify(GTK_WINDOW(self->window));
      gtk_window_present(GTK_WINDOW(self->window));
    }
  });
}

void GtkShell::hide_window() {
  std::weak_ptr<Impl> weak = impl_;
  run_on_ui([weak] {
    if (auto self = weak.lock(); self && self->window != nullptr) {
      // Once hidden, the window no longer counts for remember_geometry, so its place is recorded
      // first.
      self->remember_geometry();
      gtk_widget_hide(self->window);
    }
  });
}

// Success means that the write was queued, not that the clipboard already holds the text.
core::Result<void> GtkShell::write_clipboard_text(const std::string& text) {
  run_on_ui([text] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    // Asks the desktop's clipboard manager to keep the text after this program exits.
    gtk_clipboard_store(clipboard);
  });
  return {};
}

void GtkShell::read_clipboard_text(Responder responder) {
  // The clipboard answers on the UI thread once its owner has handed the text over, which for
  // another program's selection takes a round trip through the display server.
  auto* pending = new Responder(std::move(responder));
  run_on_ui([pending] {
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<Responder> r(static_cast<Responder*>(data));
          // A clipboard without text resolves to an empty string, not to a rejection.
          r->resolve(json_quote(text != nullptr ? text : ""));
        },
        pending);
  });
}

// Resolves with the chosen path as a JSON string, or with null when the user cancels or closes the
// dialog. It rejects only if the window no longer exists.
void GtkShell::choose_file(bool save, std::string title, std::string suggested_name,
                           Responder responder) {
  std::weak_ptr<Impl> weak = impl_;
  auto* pending = new Responder(std::move(responder));
  run_on_ui(
      [weak, save, title = std::move(title), suggested_name = std::move(suggested_name), pending] {
        auto self = weak.lock();
        if (!self || self->window == nullptr) {
          pending->reject(json_quote("the window is gone"));
          delete pending;
          return;
        }
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            title.c_str(), GTK_WINDOW(self->window),
            save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
            GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        if (save) {
          // GTK then asks the user before an existing file is accepted as the save target.
          gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
          if (!suggested_name.empty()) {
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested_name.c_str());
          }
        }
        g_signal_connect(dialog, "response",
                         G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                           auto* r = static_cast<Responder*>(data);
                           char* path = response == GTK_RESPONSE_ACCEPT
                                            ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))
                                            : nullptr;
                           r->resolve(path != nullptr ? json_quote(path) : "null");
                           g_free(path);
                           // The response handler owns the responder, so it is freed here after
                           // its one answer; destroying the dialog then removes the handler too.
                           delete r;
                           gtk_widget_destroy(GTK_WIDGET(d));
                         }),
                         pending);
        // Showing the dialog returns at once and the answer comes by signal, so the event loop is
        // not blocked or nested.
        gtk_widget_show(dialog);
      });
}

void GtkShell::request_close() {
  std::weak_ptr<Impl> weak = impl_;
  run_on_ui([weak] {
    if (auto self = weak.lock(); self && self->window != nullptr) {
      // A made-up delete event takes the same path as the window's close button, through
      // on_delete, so the close handler can still turn it into a hide.
      GdkEvent* event = gdk_event_new(GDK_DELETE);
      // gdk_event_free drops a reference on the event's window, so one is added here to balance
      // it.
      event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(self->window)));
      event->any.send_event = TRUE;
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
  });
}

void GtkShell::post_to_ui(std::function<void()> task) {
  run_on_ui(std::move(task));
}

// Runs the script in the page and passes its result as text to done on the UI thread. A missing
// view and a failed script both give an empty string, so the caller cannot tell them from an empty
// result.
void GtkShell::evaluate_script(std::string script, std::function<void(std::string)> done) {
  std::weak_ptr<Impl> weak = impl_;
  run_on_ui([weak, script = std::move(script), done = std::move(done)]() mutable {
    auto self = weak.lock();
    if (!self || self->view == nullptr) {
      done(std::string());
      return;
    }
    // Lives on the heap until WebKit calls back; the callback's unique_ptr then frees it.
    auto* callback = new std::function<void(std::string)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        self->view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::string)>> cb(
              static_cast<std::function<void(std::string)>*>(data));
          GError* error = nullptr;
          // Returns null and sets error when the script throws or cannot be run; the value or the
          // error is released here, whichever was given.
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          std::string text;
          if (value != nullptr) {
            char* s = jsc_value_to_string(value);
            text = s != nullptr ? s : "";
            g_free(s);
            g_object_unref(value);
          } else if (error != nullptr) {
            g_error_free(error);
          }
          (*cb)(text);
        },
        callback);
  });
}

// Gives the current size and place, also while maximized, unlike the normal geometry that
// save_state keeps. Without a window it returns a default-constructed value.
WindowGeometry GtkShell::geometry() const {
  WindowGeometry g;
  if (impl_->window == nullptr) {
    return g;
  }
  gtk_window_get_size(GTK_WINDOW(impl_->window), &g.width, &g.height);
  gtk_window_get_position(GTK_WINDOW(impl_->window), &g.x, &g.y);
  g.maximized = impl_->maximized;
  return g;
}

bool GtkShell::window_visible() const {
  return impl_->window != nullptr && gtk_widget_get_visible(impl_->window) != 0;
}

// Applies size and place and leaves the maximized state as it is; without a window it does
// nothing.
void GtkShell::set_geometry(const WindowGeometry& geometry) {
  if (impl_->window == nullptr) {
    return;
  }
  gtk_window_resize(GTK_WINDOW(impl_->window), geometry.width, geometry.height);
  gtk_window_move(GTK_WINDOW(impl_->window), geometry.x, geometry.y);
}

}  // namespace halvo::shell
