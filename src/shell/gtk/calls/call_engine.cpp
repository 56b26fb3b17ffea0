/*
 * Runs the media side of calls on one thread with its own GLib main loop. Requests are queued
 * there as closures, where their JSON arguments are parsed and the operation is dispatched to a
 * session found by its handle. Sessions reach back through the same queue, naming themselves by
 * handle instead of by pointer, so work that arrives after a close finds no session rather than a
 * destroyed one. The session map needs no lock because only that thread touches it. Shutdown
 * queues a quit and joins the thread.
 */
#include "shell/gtk/calls/call_engine.h"

#include <openssl/rand.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <map>
#include <thread>

#include "core/hex.h"
#include "core/log.h"
#include "shell/gtk/calls/call_media_log.h"
#include "shell/gtk/calls/call_session.h"

namespace halvo::shell {

namespace {

const core::Logger kLog{"halvo::shell::calls::call_engine"};

// A page holds one call at a time; a few more cover a microphone check and a call being torn
// down while the next is set up.
constexpr std::size_t kMaxSessions = 4;

// Looked up once in create, so a missing GStreamer plugin is reported when the engine is built and
// not in the middle of a call.
constexpr const char* kRequiredElements[] = {"webrtcbin",    "nicesrc",      "nicesink",
                                             "opusenc",      "opusdec",      "rtpopuspay",
                                             "rtpopusdepay", "audioconvert", "audioresample"};

// Replies carry JSON text, so even a plain error message has to become a quoted and escaped JSON
// string.
std::string quote(std::string_view text) {
  return boost::json::serialize(boost::json::value(boost::json::string(text)));
}

// A missing member and one of another type look the same to the caller: both give none.
std::optional<std::string> string_member(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) {
    return std::nullopt;
  }
  return std::string(v->as_string());
}

std::vector<IceServerEntry> ice_servers_of(const boost::json::object& args) {
  std::vector<IceServerEntry> out;
  const boost::json::value* list = args.if_contains("iceServers");
  if (list == nullptr || !list->is_array()) {
    return out;
  }
  for (const boost::json::value& v : list->as_array()) {
    if (!v.is_object()) {
      continue;
    }
    const boost::json::object& o = v.as_object();
    IceServerEntry entry;
    if (const boost::json::value* urls = o.if_contains("urls")) {
      // Both forms are accepted, a single string or an array of them. Array elements that are not
      // strings are skipped, and an entry left without URLs is still kept.
      if (urls->is_string()) {
        entry.urls.emplace_back(urls->as_string());
      } else if (urls->is_array()) {
        for (const boost::json::value& u : urls->as_array()) {
          if (u.is_string()) {
            entry.urls.emplace_back(u.as_string());
          }
        }
      }
    }
    entry.username = string_member(o, "username");
    entry.credential = string_member(o, "credential");
    out.push_back(std::move(entry));
  }
  return out;
}

// Sixteen random bytes become 32 hex digits. An empty string means the random source failed, and
// "open" then refuses the request.
std::string new_handle() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return {};
  }
  return core::hex_encode(core::ByteView(bytes, sizeof bytes));
}

}  // namespace

CallEngineOptions call_engine_options_from_env() {
  CallEngineOptions options;
  // A variable set to the empty string counts as unset.
  if (const char* in = std::getenv("HALVO_CALL_AUDIO_IN"); in != nullptr && *in != '\0') {
    options.audio_in = in;
  }
  if (const char* out = std::getenv("HALVO_CALL_AUDIO_OUT"); out != nullptr && *out != '\0') {
    options.audio_out = out;
  }
  return options;
}

// State shared between the engine object and its thread. CallEngine holds the owning pointer,
// while queued closures and sessions get weak ones, so a leftover closure cannot keep this alive.
struct CallEngine::Core final : SessionHost, std::enable_shared_from_this<CallEngine::Core> {
  Core(CallEngineOptions o, EventSink e) : options(std::move(o)), events(std::move(e)) {
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
  }

  ~Core() override {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  void run() {
    // Makes this context the thread's default, so GLib sources that attach to the default context
    // from this thread are served by this loop.
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    sessions.clear();  // closes every pipeline on the thread that owns them
    // Answers that were already queued for the closed sessions still run.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }

  // Queues `task` on the engine thread. Thread-safe.
  void post(std::function<void()> task) {
    // Queued tasks share one priority, so they run in the order they were posted.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          // An exception must not unwind through GLib's C frames, so it ends here and the loop
          // goes on.
          try {
            (*static_cast<std::function<void()>*>(data))();
          } catch (const std::exception& e) {
            log_error(kLog, "call engine task failed", {{"err", e.what()}});
          }
          // Each task runs once. Removing the source also triggers the destroy callback that
          // deletes the function object.
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context);
    // The context holds its own reference after attaching, so the one from creation is given up.
    g_source_unref(source);
  }

  void post_to_session(const std::string& handle, std::function<void(CallSession*)> task) override {
    std::weak_ptr<Core> weak = weak_from_this();
    post([weak, handle, task = std::move(task)] {
      auto self = weak.lock();
      if (!self) {
        return;
      }
      // The lookup happens when the task runs, not when it is posted. A session closed in between
      // is passed as null, which each task has to handle.
      auto it = self->sessions.find(handle);
      task(it != self->sessions.end() ? it->second.get() : nullptr);
    });
  }

  void post_to_session_later(const std::string& handle, unsigned delay_ms,
                             std::function<void(CallSession*)> task) override {
    GSource* source = g_timeout_source_new(delay_ms);
    std::weak_ptr<Core> weak = weak_from_this();
    auto* run = new std::function<void()>([weak, handle, task = std::move(task)] {
      // If the engine is gone when the timer fires, the task is skipped altogether; if only the
      // session is gone, it still runs with null.
      if (auto self = weak.lock()) {
        auto it = self->sessions.find(handle);
        task(it != self->sessions.end() ? it->second.get() : nullptr);
      }
    });
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        run, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
  }

  void emit(std::string json) override {
    if (events) {
      events(std::move(json));
    }
  }

  void diagnostic(std::string_view level, std::string message) override {
    // Any level other than "warn" is logged here as information, while the media log receives the
    // level as given.
    if (level == "warn") {
      log_warn(kLog, "native call media diagnostic", {{"message", message}});
    } else {
      log_info(kLog, "native call media diagnostic", {{"message", message}});
    }
    if (options.media_log != nullptr) {
      options.media_log->append(level, "[halvo-native-call] " + message);
    }
  }

  // Runs on the engine thread. Probing and opening come first because they need no handle;
  // everything after the lookup works on an existing session. An unknown operation without a valid
  // handle is therefore answered as an unknown peer connection.
  void dispatch(const std::string& op, const boost::json::object& args, const Reply& reply) {
    if (op == "probe_source") {
      bool available = false;
      // A configured input file stands in for the microphone, so it is the file that is probed.
      // The error-code overload turns a failed check into "not available" instead of an exception.
      if (options.audio_in) {
        std::error_code ec;
        available = std::filesystem::is_regular_file(*options.audio_in, ec);
      } else if (GstElementFactory* f = gst_element_factory_find("autoaudiosrc")) {
        available = true;
        gst_object_unref(f);
      }
      reply(available, available ? "null" : quote("no microphone"));
      return;
    }
    if (op == "open") {
      if (sessions.size() >= kMaxSessions) {
        reply(false, quote("too many peer connections"));
        return;
      }
      std::string handle = new_handle();
      if (handle.empty()) {
        reply(false, quote("no random bytes for a handle"));
        return;
      }
      std::string policy = string_member(args, "iceTransportPolicy").value_or("all");
      // The session enters the map only after start succeeds. On failure the local pointer
      // destroys it, so it does not count towards the limit; until then a task run for its handle
      // would get null.
      auto session = std::make_unique<CallSession>(handle, options, weak_from_this());
      auto started = session->start(native_ice_config(ice_servers_of(args), policy));
      if (!started) {
        reply(false, quote(started.error().detail()));
        return;
      }
      sessions.emplace(handle, std::move(session));
      log_info(kLog, "native call pipeline opened", {{"pc", handle}});
      reply(true, R"({"pc":)" + quote(handle) + "}");
      return;
    }
    std::optional<std::string> handle = string_member(args, "pc");
    // A missing or non-string "pc" takes the same path as a handle that is not in the map.
    auto it = handle ? sessions.find(*handle) : sessions.end();
    if (it == sessions.end()) {
      reply(false, quote("unknown peer connection"));
      return;
    }
    CallSession& s = *it->second;
    if (op == "close") {
      // Erasing destroys the session, so s must not be used from here on. The reply goes out after
      // that destruction; the log line uses the local copy of the handle.
      sessions.erase(it);
      log_info(kLog, "native call pipeline closed", {{"pc", *handle}});
      reply(true, "null");
    } else if (op == "add_track") {
      s.add_track();
      reply(true, "null");
    } else if (op == "set_muted") {
      const boost::json::value* muted = args.if_contains("muted");
      // Anything but a literal true, including a missing member, unmutes.
      s.set_muted(muted != nullptr && muted->is_bool() && muted->as_bool());
      reply(true, "null");
    } else if (op == "create_offer") {
      // The reply is handed to the session, which answers it; dispatch itself sends nothing for
      // this operation.
      s.create_offer(reply);
    } else if (op == "create_answer") {
      s.create_answer(reply);
    } else if (op == "set_local" || op == "set_remote") {
      auto type = string_member(args, "type");
      auto sdp = string_member(args, "sdp");
      if (!type || !sdp) {
        reply(false, quote("a description needs a type and an SDP"));
        return;
      }
      s.set_description(op == "set_local", *type, *sdp, reply);
    } else if (op == "add_candidate") {
      RemoteCandidate c;
      // A missing candidate is passed on as an empty string and not refused here.
      c.candidate = string_member(args, "candidate").value_or("");
      c.sdp_mid = string_member(args, "sdpMid");
      const boost::json::value* index = args.if_contains("sdpMLineIndex");
      // Only 0 to 63 is taken over. For -1, 64 or a non-integer the index stays unset and the
      // candidate is still passed on with its sdpMid, if any.
      if (index != nullptr && index->is_int64() && index->as_int64() >= 0 &&
          index->as_int64() < 64) {
        c.sdp_m_line_index = static_cast<unsigned>(index->as_int64());
      }
      s.add_candidate(std::move(c), reply);
    } else if (op == "get_stats") {
      s.get_stats(reply);
    } else {
      reply(false, quote("unknown call media operation"));
    }
  }

  CallEngineOptions options;
  EventSink events;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::map<std::string, std::unique_ptr<CallSession>> sessions;  // engine thread only
  std::thread thread;
};

core::Result<std::unique_ptr<CallEngine>> CallEngine::create(CallEngineOptions options,
                                                             EventSink events) {
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    // GStreamer may fail without filling in the error, so a fallback text is needed.
    std::string text = error != nullptr ? error->message : "gst_init failed";
    if (error != nullptr) {
      g_error_free(error);
    }
    return core::fail(core::AppError::internal("GStreamer: " + text));
  }
  for (const char* name : kRequiredElements) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (factory == nullptr) {
      return core::fail(
          core::AppError::internal(std::string("GStreamer element missing: ") + name));
    }
    gst_object_unref(factory);
  }
  auto core = std::make_shared<Core>(std::move(options), std::move(events));
  // The thread starts only once Core is fully built. Its raw pointer stays valid because the
  // destructor of CallEngine joins before core_ is released.
  core->thread = std::thread([raw = core.get()] { raw->run(); });
  return std::unique_ptr<CallEngine>(new CallEngine(std::move(core)));
}

CallEngine::CallEngine(std::shared_ptr<Core> core) : core_(std::move(core)) {}

CallEngine::~CallEngine() {
  GMainLoop* loop = core_->loop;
  // Quitting is queued, not called directly: a quit issued before the new thread has entered its
  // loop would be lost and the join would wait forever. Tasks posted earlier run first. This
  // destructor must not run on the engine thread, which cannot join itself.
  core_->post([loop] { g_main_loop_quit(loop); });
  core_->thread.join();
}

void CallEngine::handle(std::string op, std::string args_json, Reply reply) {
  std::weak_ptr<Core> weak = core_;
  // The closure owns its strings and the reply because it runs after this call has returned.
  // Parsing happens on the engine thread too, so even malformed arguments are answered from there.
  core_->post(
      [weak, op = std::move(op), args_json = std::move(args_json), reply = std::move(reply)] {
        auto self = weak.lock();
        if (!self) {
          return;
        }
        boost::system::error_code ec;
        // Empty text stands for no arguments and is read as an empty object.
        boost::json::value parsed = boost::json::parse(args_json.empty() ? "{}" : args_json, ec);
        if (ec || !parsed.is_object()) {
          reply(false, quote("malformed call media arguments"));
          return;
        }
        self->dispatch(op, parsed.as_object(), reply);
      });
}

void CallEngine::close_all() {
  std::weak_ptr<Core> weak = core_;
  // Returns before the sessions are closed. Requests queued earlier still run first, and the
  // engine can open new sessions afterwards.
  core_->post([weak] {
    if (auto self = weak.lock()) {
      self->sessions.clear();
    }
  });
}

}  // namespace halvo::shell
