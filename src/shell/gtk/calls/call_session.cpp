/*
 * Runs one peer connection as a GStreamer pipeline around webrtcbin. start() builds the pipeline
 * and its handlers; the microphone chain is added only when the first description is asked for,
 * because its RTP payload type may come from the peer's offer. The webrtcbin handlers may run on
 * GStreamer threads, so they hold a Callback instead of the session and post tasks to it by
 * handle; such a task gets a null session once that is closed. Two things wait: descriptions until
 * the send chain has its caps, and early remote candidates until the remote description is
 * accepted.
 */
#include "shell/gtk/calls/call_session.h"

#define GST_USE_UNSTABLE_API
#include <gio/gio.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>

#include "shell/gtk/calls/candidate_address.h"
#include "shell/gtk/calls/sdp_payload.h"
#include "shell/gtk/calls/stats_json.h"

namespace halvo::shell {

namespace {

// Audio waiting for the connection is dropped past this, rather than sent in one burst that the
// peer then plays time-compressed for seconds.
constexpr guint64 kSendQueueNs = 100 * GST_MSECOND;
// webrtcbin's jitter buffer; its default of 200 ms is more delay than a voice call wants.
constexpr guint kJitterLatencyMs = 50;
// How long a description waits for the microphone's first audio format.
constexpr unsigned kSendCapsWaitMs = 10000;
// Opus's usual dynamic payload type when we make the offer.
constexpr int kOfferOpusPayload = 111;

// Gives a complete JSON string with its quotes and escapes, so a"b becomes "a\"b". Error replies
// pass through it because a reply must be JSON even when it is only a message.
std::string quote(std::string_view text) {
  return boost::json::serialize(boost::json::value(boost::json::string(text)));
}

// The texts are the state names of the browser's WebRTC API. A value outside the listed ones falls
// out of the switch and reads as "new"; the two functions below do the same.
const char* ice_connection_text(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
      return "new";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return "checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return "connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return "completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return "failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return "disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return "closed";
  }
  return "new";
}

const char* connection_text(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return "closed";
  }
  return "new";
}

const char* gathering_text(GstWebRTCICEGatheringState s) {
  switch (s) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW:
      return "new";
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING:
      return "gathering";
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE:
      return "complete";
  }
  return "new";
}

GstElement* make(const char* factory) {
  return gst_element_factory_make(factory, nullptr);
}

// Looks only in the plugin registry and creates no element. The find call returns a reference,
// which has to be released.
bool have_factory(const char* name) {
  GstElementFactory* f = gst_element_factory_find(name);
  if (f == nullptr) {
    return false;
  }
  gst_object_unref(f);
  return true;
}

// Echo cancelling needs both real devices and both plugins; a file on either side turns it off.
// start() asks this once, and a set playback_head_ carries the decision to the send and receive
// chains.
bool desktop_echo_cancel(const CallEngineOptions& o) {
  return !o.audio_in && !o.audio_out && have_factory("webrtcdsp") &&
         have_factory("webrtcechoprobe");
}

// A promise whose answer is brought back to the session's thread.
struct PromiseData {
  // Weak, so that an unanswered promise does not keep the host alive.
  std::weak_ptr<SessionHost> host;
  std::string handle;
  // Must accept a null session (closed meanwhile) and a null structure (no answer). The structure
  // is valid only during the call.
  std::function<void(CallSession*, const GstStructure*)> done;
};

// Wraps `done` in a promise for a webrtcbin signal. The change function runs on whichever thread
// answers the promise, so it only copies the answer and posts it to the session. The data is
// deleted with the promise, through the destroy function given last.
GstPromise* promise_to_session(std::weak_ptr<SessionHost> host, std::string handle,
                               std::function<void(CallSession*, const GstStructure*)> done) {
  auto* data = new PromiseData{std::move(host), std::move(handle), std::move(done)};
  return gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer user) {
        auto* d = static_cast<PromiseData*>(user);
        auto host_ptr = d->host.lock();
        if (!host_ptr) {
          return;
        }
        // This wait does not block: the change function runs when the result is already settled.
        // An interrupted or expired promise leaves the reply null.
        const GstStructure* reply = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED
                                        ? gst_promise_get_reply(promise)
                                        : nullptr;
        // The reply belongs to the promise, which may be gone before the posted task runs. The
        // copy is freed by that task after `finish` returns.
        GstStructure* copy = reply != nullptr ? gst_structure_copy(reply) : nullptr;
        auto finish = std::move(d->done);
        host_ptr->post_to_session(d->handle, [finish = std::move(finish), copy](CallSession* s) {
          finish(s, copy);
          if (copy != nullptr) {
            gst_structure_free(copy);
          }
        });
      },
      data, [](gpointer user) { delete static_cast<PromiseData*>(user); });
}

// Reads the GError that webrtcbin puts in the "error" field of a refused request. The fallback is
// used when there is no reply or no such field. The structure hands out its own copy of the error,
// hence the free.
std::string promise_error(const GstStructure* reply, std::string_view fallback) {
  GError* error = nullptr;
  if (reply != nullptr && gst_structure_has_field(reply, "error")) {
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  }
  std::string text = error != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) {
    g_error_free(error);
  }
  return text;
}

}  // namespace

// The user data of the handlers that may run off the session's thread. It holds copies of what
// they need, so they do not touch the session's members. The session owns it, and it outlives the
// pipeline because the destructor stops the pipeline before the members are destroyed.
struct CallSession::Callback {
  std::weak_ptr<SessionHost> host;
  std::string handle;
  // Fixed before the pipeline plays; read by the streaming thread that links received audio.
  GstElement* pipeline = nullptr;
  std::optional<std::filesystem::path> audio_out;
  // Null when there is no echo probe; the received chain then brings its own sink.
  GstElement* playback_head = nullptr;
  std::atomic<bool> receiving{false};

  // Can be called from any thread, since it reads only fields that stay fixed. With the host gone
  // the task is dropped.
  void post(std::function<void(CallSession*)> task) const {
    if (auto h = host.lock()) {
      h->post_to_session(handle, std::move(task));
    }
  }
};

CallSession::CallSession(std::string handle, const CallEngineOptions& options,
                         std::weak_ptr<SessionHost> host)
    : handle_(std::move(handle)),
      options_(options),
      host_(std::move(host)),
      callback_(std::make_unique<Callback>()) {
  callback_->host = host_;
  callback_->handle = handle_;
  callback_->audio_out = options_.audio_out;
}

CallSession::~CallSession() {
  if (pipeline_ != nullptr) {
    // Stopping joins the streaming threads, so no handler runs once the pipeline is gone; the
    // source (the microphone) closes here.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    // Matches handlers by their user data, so each one connected to webrtc_ with the Callback goes
    // at once. It has to come before the unref: webrtc_ is a borrowed pointer that lives as long
    // as the pipeline.
    g_signal_handlers_disconnect_by_data(webrtc_, callback_.get());
    gst_object_unref(pipeline_);
  }
}

// `fields_json` is the inside of an object without braces. For handle "ab" and kind "firstaudio"
// with no fields the event is {"pc":"ab","kind":"firstaudio"}; otherwise the fields follow after a
// comma.
void CallSession::emit(std::string_view kind, std::string fields_json) {
  std::string json = R"({"pc":)" + quote(handle_) + R"(,"kind":)" + quote(kind);
  if (!fields_json.empty()) {
    json += "," + fields_json;
  }
  json += "}";
  if (auto h = host_.lock()) {
    h->emit(std::move(json));
  }
}

// Brings up the connection without touching the microphone; that opens in link_send_chain(). All
// handlers and the Callback's fields are in place before the state changes to PLAYING, so no early
// signal is missed.
core::Result<void> CallSession::start(const NativeIceConfig& ice) {
  pipeline_ = gst_pipeline_new(nullptr);
  webrtc_ = make("webrtcbin");
  if (pipeline_ == nullptr || webrtc_ == nullptr) {
    return core::fail(core::AppError::internal("webrtcbin is not available"));
  }
  // Turns the floating reference into the session's own, which the destructor releases. webrtc_
  // gets no such reference: the bin takes it over in the next call.
  gst_object_ref_sink(pipeline_);
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
               kJitterLatencyMs, nullptr);
  if (ice.stun_server) {
    g_object_set(webrtc_, "stun-server", ice.stun_server->c_str(), nullptr);
  }
  for (const std::string& turn : ice.turn_servers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &added);
  }
  // With the relay policy only TURN candidates are used, so such a call depends on a working entry
  // in turn_servers.
  if (ice.relay_only) {
    g_object_set(webrtc_, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  }

  Callback* cb = callback_.get();
  // The unary plus makes the captureless lambda a plain function pointer, as G_CALLBACK needs. The
  // candidate text belongs to the signal, so it is copied before the task is posted.
  g_signal_connect(webrtc_, "on-ice-candidate",
                   G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer user) {
                     std::string line = candidate != nullptr ? candidate : "";
                     static_cast<Callback*>(user)->post([mline, line](CallSession* s) {
                       if (s != nullptr) {
                         s->on_local_candidate(mline, line);
                       }
                     });
                   }),
                   cb);
  // One handler serves the three state properties, and the last branch takes whatever is not named
  // above it: a fourth property needs its own branch. A notification carries no value, so the
  // state is read afresh; when two changes come close together, both events may report the later
  // one.
  auto on_notify = +[](GstElement* element, GParamSpec* property, gpointer user) {
    std::string name = g_param_spec_get_name(property);
    std::string state;
    std::string kind;
    if (name == "ice-connection-state") {
      GstWebRTCICEConnectionState v{};
      g_object_get(element, "ice-connection-state", &v, nullptr);
      kind = "iceconnectionstatechange";
      state = ice_connection_text(v);
    } else if (name == "connection-state") {
      GstWebRTCPeerConnectionState v{};
      g_object_get(element, "connection-state", &v, nullptr);
      kind = "connectionstatechange";
      state = connection_text(v);
    } else {
      GstWebRTCICEGatheringState v{};
      g_object_get(element, "ice-gathering-state", &v, nullptr);
      kind = "icegatheringstatechange";
      state = gathering_text(v);
    }
    static_cast<Callback*>(user)->post([kind, state](CallSession* s) {
      if (s != nullptr) {
        s->on_state(kind, state);
      }
    });
  };
  g_signal_connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(on_notify), cb);
  g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(on_notify), cb);
  g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(on_notify), cb);
  // Received audio is linked in the streaming thread that announces it: data follows the
  // announcement at once, and a source pad left unlinked for a moment stops the stream for good.
  g_signal_connect(webrtc_, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer user) {
                     auto* c = static_cast<Callback*>(user);
                     // The order of the tests matters. webrtcbin also announces the sink pad that
                     // link_send_chain() requests, and that pad must not use up the one
                     // `receiving` flag. The atomic exchange lets just one source pad through even
                     // if two threads announce pads at once.
                     if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || c->receiving.exchange(true)) {
                       return;  // one audio track per call
                     }
                     std::string problem = link_received_audio(*c, pad);
                     c->post([problem](CallSession* s) {
                       if (s != nullptr) {
                         s->on_remote_audio(problem);
                       }
                     });
                   }),
                   cb);

  if (desktop_echo_cancel(options_)) {
    // The echo canceller needs its probe on the playback path from the start; the received
    // audio is linked to it when it arrives.
    GstElement* convert = make("audioconvert");
    GstElement* resample = make("audioresample");
    GstElement* probe = make("webrtcechoprobe");
    GstElement* sink = make("autoaudiosink");
    if (convert == nullptr || resample == nullptr || probe == nullptr || sink == nullptr) {
      return core::fail(core::AppError::internal("the audio playback elements are missing"));
    }
    // link_send_chain() builds the same name for the canceller's "probe" property. The two must
    // stay equal, since webrtcdsp finds its probe by name; the handle keeps sessions apart.
    std::string probe_name = "echo-probe-" + handle_;
    gst_object_set_name(GST_OBJECT(probe), probe_name.c_str());
    gst_bin_add_many(GST_BIN(pipeline_), convert, resample, probe, sink, nullptr);
    if (!gst_element_link_many(convert, resample, probe, sink, nullptr)) {
      return core::fail(core::AppError::internal("cannot link the audio playback"));
    }
    // The received chain is later linked in front of this converter, which adapts whatever format
    // arrives.
    playback_head_ = convert;
  }
  // The streaming thread reads both fields without a lock, so they must be set before PLAYING and
  // not changed afterwards.
  callback_->pipeline = pipeline_;
  callback_->playback_head = playback_head_;
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return core::fail(core::AppError::internal("the call pipeline did not start"));
  }
  return {};
}

// Builds the path from the microphone (or WAV file) to webrtcbin and starts it inside the running
// pipeline. The first successful call fixes the payload type; later calls return at once. Without
// wanted audio it succeeds and leaves send_linked_ false, so create_description() does not wait
// for caps that would not come.
core::Result<void> CallSession::link_send_chain(int payload_type) {
  if (send_linked_ || !wants_audio_) {
    return {};
  }
  // Elements are linked in the order they are added here: source, convert, resample, mono caps,
  // the optional pace or canceller, volume, encoder, payloader, queue, RTP caps. The file case
  // relies on wavparse and the converter being entries 1 and 2.
  std::vector<GstElement*> chain;
  auto add = [&](GstElement* e) {
    chain.push_back(e);
    return e;
  };
  GstElement* source = nullptr;
  if (options_.audio_in) {
    source = add(make("filesrc"));
    if (source != nullptr) {
      g_object_set(source, "location", options_.audio_in->c_str(), nullptr);
    }
    add(make("wavparse"));
  } else {
    source = add(make("autoaudiosrc"));
  }
  add(make("audioconvert"));
  add(make("audioresample"));
  GstElement* mono = add(make("capsfilter"));
  GstElement* pace = nullptr;
  if (options_.audio_in) {
    // A file is read as fast as the disk gives it; pacing it by the clock makes it a microphone.
    pace = add(make("identity"));
    if (pace != nullptr) {
      g_object_set(pace, "sync", TRUE, nullptr);
    }
  }
  // Follows the decision made in start(). As files rule out echo cancelling, `pace` and the
  // canceller are not both in one chain.
  if (playback_head_ != nullptr) {
    GstElement* dsp = add(make("webrtcdsp"));
    if (dsp != nullptr) {
      std::string probe_name = "echo-probe-" + handle_;
      g_object_set(dsp, "probe", probe_name.c_str(), nullptr);
    }
  }
  // Placed after the canceller, which therefore still hears the microphone while muted. Muting
  // silences the samples but does not stop the flow, so a muted session still gets its caps and
  // can make a description.
  volume_ = add(make("volume"));
  GstElement* encoder = add(make("opusenc"));
  GstElement* payloader = add(make("rtpopuspay"));
  GstElement* queue = add(make("queue"));
  GstElement* rtp_caps = add(make("capsfilter"));
  // Checked before anything joins the pipeline. The elements made so far have only floating
  // references, so each is sunk and released. volume_ is cleared because set_muted() would
  // otherwise use a freed element.
  for (GstElement* e : chain) {
    if (e == nullptr) {
      for (GstElement* other : chain) {
        if (other != nullptr) {
          gst_object_unref(gst_object_ref_sink(other));
        }
      }
      volume_ = nullptr;
      return core::fail(core::AppError::internal("an audio element of the call is missing"));
    }
  }
  (void)source;
  (void)encoder;
  GstCaps* raw = gst_caps_from_string("audio/x-raw,rate=48000,channels=1");
  g_object_set(mono, "caps", raw, nullptr);
  gst_caps_unref(raw);
  // set_muted() may have been called before this element existed; its value takes effect here,
  // before any audio flows.
  g_object_set(volume_, "mute", muted_ ? TRUE : FALSE, nullptr);
  // The packets must carry the number from the description. If the peer offered Opus as 109, both
  // the payloader and the caps below say 109, not our usual 111.
  g_object_set(payloader, "pt", static_cast<guint>(payload_type), nullptr);
  // A limit of 0 means none, so only the time limit works: at 20 ms a packet, about five packets
  // wait and older ones are dropped.
  g_object_set(queue, "leaky", 2 /* downstream: drop the oldest */, "max-size-time", kSendQueueNs,
               "max-size-buffers", 0U, "max-size-bytes", 0U, nullptr);
  // Opus is announced in RTP as 48000 Hz with two channels even when the sound is mono, so this
  // does not contradict the mono caps above.
  std::string rtp =
      "application/"
      "x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,encoding-params=(string)2,payload=" +
      std::to_string(payload_type);
  GstCaps* rtp_c = gst_caps_from_string(rtp.c_str());
  g_object_set(rtp_caps, "caps", rtp_c, nullptr);
  gst_caps_unref(rtp_c);

  // The bin takes over the floating references; from here the pipeline owns the elements and
  // volume_ is only borrowed.
  for (GstElement* e : chain) {
    gst_bin_add(GST_BIN(pipeline_), e);
  }
  // wavparse's source pad appears once it has read the header, so filesrc ! wavparse links
  // later by itself; the rest links now.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    if (!gst_element_link(chain[i], chain[i + 1])) {
      // With a file, pair 1 is wavparse to audioconvert, the one link that may fail now. The
      // handler makes it when the pad appears; any other failed link is an error.
      if (options_.audio_in && i == 1) {
        g_signal_connect(chain[1], "pad-added",
                         G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer next) {
                           GstPad* sink = gst_element_get_static_pad(GST_ELEMENT(next), "sink");
                           if (sink != nullptr && !gst_pad_is_linked(sink)) {
                             gst_pad_link(pad, sink);
                           }
                           if (sink != nullptr) {
                             gst_object_unref(sink);
                           }
                         }),
                         chain[2]);
        continue;
      }
      return core::fail(core::AppError::internal("cannot link the audio send chain"));
    }
  }
  if (pace != nullptr) {
    // The end of the file must not end the call's stream: the connection stays, only silent.
    GstPad* pad = gst_element_get_static_pad(pace, "src");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer) {
          GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
          return GST_EVENT_TYPE(event) == GST_EVENT_EOS ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
    gst_object_unref(pad);
  }
  // The send pad is requested before any answer is made: webrtcbin then sends on the offered
  // transceiver instead of adding one of its own.
  GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
  GstPad* src = gst_element_get_static_pad(rtp_caps, "src");
  bool linked = sink != nullptr && src != nullptr && gst_pad_link(src, sink) == GST_PAD_LINK_OK;
  if (sink != nullptr) {
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    // Reading the property returns a reference, released below. With both directions set, the one
    // audio line sends and receives.
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    if (transceiver != nullptr) {
      g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV,
                   nullptr);
      gst_object_unref(transceiver);
    }
    gst_object_unref(sink);
  }
  if (src != nullptr) {
    gst_object_unref(src);
  }
  if (!linked) {
    return core::fail(core::AppError::internal("cannot link the audio to webrtcbin"));
  }
  // webrtcbin ties the send pad to its transceiver by the caps that reach it; a description made
  // before they arrive leaves the pad out and the peer hears nothing. So the description waits
  // for the first caps event.
  GstPad* caps_pad = gst_element_get_static_pad(rtp_caps, "src");
  // Added before the elements start, so that the first caps event cannot pass unseen. Other events
  // go through untouched, and the probe removes itself after reporting once.
  gst_pad_add_probe(
      caps_pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer user) {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_CAPS) {
          return GST_PAD_PROBE_OK;
        }
        static_cast<Callback*>(user)->post([](CallSession* s) {
          if (s != nullptr) {
            s->on_send_caps();
          }
        });
        return GST_PAD_PROBE_REMOVE;
      },
      callback_.get(), nullptr);
  gst_object_unref(caps_pad);
  // Downstream first: a source that starts before the element after it is running pushes into
  // a flushing pad and stops its stream for good.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // Elements added to a running pipeline do not take its state by themselves. The source comes
    // last in this reversed walk, so the microphone opens when everything behind it is ready.
    gst_element_sync_state_with_parent(*it);
  }
  send_linked_ = true;
  return {};
}

// Works at any time: before the send chain exists the wish is only remembered, and
// link_send_chain() applies it.
void CallSession::set_muted(bool muted) {
  muted_ = muted;
  if (volume_ != nullptr) {
    g_object_set(volume_, "mute", muted ? TRUE : FALSE, nullptr);
  }
}

void CallSession::create_offer(Reply reply) {
  auto linked = link_send_chain(kOfferOpusPayload);
  if (!linked) {
    reply(false, quote(linked.error().detail()));
    return;
  }
  create_description(true, std::move(reply));
}

// Needs a remote offer that webrtcbin has already accepted, since remote_sdp_ is set only then.
// The answer has to use the offer's own Opus number. The fallback number is reached only when no
// audio is wanted, and then link_send_chain() does not use it.
void CallSession::create_answer(Reply reply) {
  if (remote_sdp_.empty()) {
    reply(false, quote("no remote offer"));
    return;
  }
  std::optional<int> pt = offered_opus_payload_type(remote_sdp_);
  if (!pt && wants_audio_) {
    reply(false, quote("the offer has no Opus audio"));
    return;
  }
  auto linked = link_send_chain(pt.value_or(kOfferOpusPayload));
  if (!linked) {
    reply(false, quote(linked.error().detail()));
    return;
  }
  create_description(false, std::move(reply));
}

void CallSession::on_send_caps() {
  // Set before the loop, or create_description() would put each request back in the queue. The
  // list is moved out first so that the loop does not walk a list that the calls could change.
  // Requests are served in the order they came.
  send_caps_ = true;
  auto waiting = std::move(waiting_description_);
  waiting_description_.clear();
  for (auto& [offer, reply] : waiting) {
    create_description(offer, std::move(reply));
  }
}

// Asks webrtcbin for an offer or answer and replies with its type and SDP. The result is not
// applied; that takes a set_description() call with `local` true. While the send chain has no caps
// the request is queued instead.
void CallSession::create_description(bool offer, Reply reply) {
  if (send_linked_ && !send_caps_) {
    waiting_description_.emplace_back(offer, std::move(reply));
    // Only the first waiting request starts the timer, and it refuses the whole list. With
    // requests at 0 s and 4 s, both are refused at 10 s. If the caps came in time, the timer finds
    // send_caps_ set and does nothing.
    if (auto h = host_.lock(); h && waiting_description_.size() == 1) {
      h->post_to_session_later(handle_, kSendCapsWaitMs, [](CallSession* s) {
        if (s == nullptr || s->send_caps_) {
          return;
        }
        auto waiting = std::move(s->waiting_description_);
        s->waiting_description_.clear();
        for (auto& entry : waiting) {
          entry.second(false, quote("the microphone gave no audio"));
        }
      });
    }
    return;
  }
  GstPromise* promise = promise_to_session(
      host_, handle_,
      [offer, reply = std::move(reply)](CallSession* s, const GstStructure* answer) {
        if (s == nullptr) {
          reply(false, quote("the peer connection is closed"));
          return;
        }
        // The structure gives out its own copy of the description, which is freed below together
        // with the text made from it.
        GstWebRTCSessionDescription* desc = nullptr;
        const char* field = offer ? "offer" : "answer";
        if (answer != nullptr && gst_structure_has_field(answer, field)) {
          gst_structure_get(answer, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
        }
        if (desc == nullptr) {
          reply(false, quote(promise_error(answer, "no description was made")));
          return;
        }
        gchar* text = gst_sdp_message_as_text(desc->sdp);
        std::string json = R"({"type":)" + quote(field) + R"(,"sdp":)" + quote(text) + "}";
        g_free(text);
        gst_webrtc_session_description_free(desc);
        reply(true, std::move(json));
      });
  // webrtcbin keeps its own reference to the promise until it answers, so ours can be released
  // right after the signal.
  g_signal_emit_by_name(webrtc_, offer ? "create-offer" : "create-answer", nullptr, promise);
  gst_promise_unref(promise);
}

// Parses the SDP and hands it to webrtcbin as the local or remote description. Types other than
// offer and answer are refused before anything is parsed.
void CallSession::set_description(bool local, std::string type, std::string sdp, Reply reply) {
  GstWebRTCSDPType sdp_type{};
  if (type == "offer") {
    sdp_type = GST_WEBRTC_SDP_TYPE_OFFER;
  } else if (type == "answer") {
    sdp_type = GST_WEBRTC_SDP_TYPE_ANSWER;
  } else {
    reply(false, quote("unsupported description type"));
    return;
  }
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new_from_text(sdp.c_str(), &message);
  // Text that parses but has no media section, such as session lines alone, is refused as well.
  if (message == nullptr || gst_sdp_message_medias_len(message) == 0) {
    if (message != nullptr) {
      gst_sdp_message_free(message);
    }
    reply(false, quote("the description is not valid SDP"));
    return;
  }
  // Takes over `message`, so from here only `desc` is freed.
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(sdp_type, message);
  GstPromise* promise = promise_to_session(
      host_, handle_,
      [local, sdp, reply = std::move(reply)](CallSession* s, const GstStructure* answer) {
        if (s == nullptr) {
          reply(false, quote("the peer connection is closed"));
          return;
        }
        // webrtcbin answers a success without a structure, so a null answer counts as success and
        // only an error field as refusal.
        if (answer != nullptr && gst_structure_has_field(answer, "error")) {
          reply(false, quote(promise_error(answer, "the description was refused")));
          return;
        }
        if (!local) {
          s->remote_sdp_ = sdp;
          // The early candidates are added now, in the order they came.
          for (RemoteCandidate& c : s->hold_.release()) {
            // These candidates were already answered when they were held, so their replies go
            // nowhere.
            s->add_candidate(std::move(c), [](bool, std::string) {});
          }
        }
        reply(true, "null");
      });
  g_signal_emit_by_name(webrtc_, local ? "set-local-description" : "set-remote-description", desc,
                        promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(desc);
}

// Checks the candidate, then either holds it, resolves its name or passes it on. It is called for
// new candidates and again by set_description() for the released ones. A malformed line is refused
// at once, before it can take a place in the hold.
void CallSession::add_candidate(RemoteCandidate candidate, Reply reply) {
  if (candidate.candidate.empty()) {
    reply(true, "null");  // the end-of-candidates marker: nothing to add
    return;
  }
  auto parsed = candidate_address(candidate.candidate);
  if (!parsed) {
    reply(false, quote("malformed candidate"));
    return;
  }
  std::optional<RemoteCandidate> now = hold_.offer(std::move(candidate));
  if (!now) {
    // Only the first drop is logged, so a flood of candidates does not fill the log. Held and
    // dropped candidates are both answered with success.
    if (hold_.dropped() == 1) {
      if (auto h = host_.lock()) {
        h->diagnostic("warn", "native remote candidates over the hold bound are dropped");
      }
    }
    reply(true, "null");
    return;
  }
  // An mDNS candidate carries a host name in place of a numeric address, so the name is looked up
  // first.
  if (parsed->mdns) {
    resolve_then_add(std::move(*now), parsed->address, std::move(reply));
    return;
  }
  add_to_webrtc(*now, std::move(reply));
}

// The signal reports no result, so success here means handed over, not usable. Both spellings are
// accepted: "a=candidate:1 ..." is passed on as "candidate:1 ...".
void CallSession::add_to_webrtc(const RemoteCandidate& candidate, Reply reply) {
  std::string line = candidate.candidate;
  if (line.starts_with("a=")) {
    line.erase(0, 2);
  }
  // One bundled audio transport: the line index is 0 unless the peer says otherwise.
  guint mline = candidate.sdp_m_line_index.value_or(0);
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, line.c_str());
  reply(true, "null");
}

// The lookup may outlast the session, so Pending holds all it needs and names the session only by
// handle. A looked-up candidate may reach webrtcbin after ones that came later; ICE does not
// depend on their order.
void CallSession::resolve_then_add(RemoteCandidate candidate, std::string host_name, Reply reply) {
  struct Pending {
    std::weak_ptr<SessionHost> host;
    std::string handle;
    RemoteCandidate candidate;
    std::string host_name;
    Reply reply;
  };
  auto* pending = new Pending{host_, handle_, std::move(candidate), host_name, std::move(reply)};
  // Resolved through the system's resolver (nss-mdns where installed); the answer comes back on
  // this thread's main context, the engine's.
  GResolver* resolver = g_resolver_get_default();
  g_resolver_lookup_by_name_async(
      resolver, host_name.c_str(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user) {
        // Takes ownership of the request. It is shared rather than unique because a std::function
        // must be copyable, and the posted task keeps it alive until the reply.
        std::shared_ptr<Pending> p(static_cast<Pending*>(user));
        GError* error = nullptr;
        GList* addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, &error);
        std::string address;
        // Only the first address found is used. After a failed lookup `address` stays empty, which
        // the task below reports.
        if (addresses != nullptr) {
          gchar* text = g_inet_address_to_string(G_INET_ADDRESS(addresses->data));
          address = text;
          g_free(text);
          g_resolver_free_addresses(addresses);
        }
        if (error != nullptr) {
          g_error_free(error);
        }
        auto host = p->host.lock();
        if (!host) {
          return;
        }
        host->post_to_session(p->handle, [p, address](CallSession* s) {
          if (s == nullptr) {
            p->reply(false, quote("the peer connection is closed"));
            return;
          }
          if (address.empty()) {
            if (auto h = s->host_.lock()) {
              h->diagnostic("warn", "native remote candidate refused: mDNS name did not resolve");
            }
            p->reply(false, quote("the candidate's mDNS name did not resolve"));
            return;
          }
          RemoteCandidate resolved = p->candidate;
          // Only the address in the line is replaced; the media line index stays that of the
          // original candidate.
          resolved.candidate = with_candidate_address(p->candidate.candidate, address);
          s->add_to_webrtc(resolved, std::move(p->reply));
        });
      },
      pending);
  g_object_unref(resolver);
}

// The null argument stands for no particular pad, so the statistics cover the whole connection.
void CallSession::get_stats(Reply reply) {
  GstPromise* promise = promise_to_session(
      host_, handle_, [reply = std::move(reply)](CallSession* s, const GstStructure* answer) {
        if (s == nullptr) {
          reply(false, quote("the peer connection is closed"));
          return;
        }
        reply(true, stats_to_json(answer));
      });
  g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
  gst_promise_unref(promise);
}

void CallSession::on_local_candidate(unsigned mline, std::string candidate) {
  // webrtcbin names only the media line; a guessed mid that is not the description's makes
  // the browser refuse the candidate, so the line index alone identifies it.
  emit("icecandidate", R"("candidate":)" + quote(candidate) + R"(,"sdpMid":null,"sdpMLineIndex":)" +
                           std::to_string(mline));
}

void CallSession::on_state(std::string_view kind, std::string state) {
  emit(kind, R"("state":)" + quote(state));
}

// Tells that the first RTP packet reached the depayloader; it has not been decoded or played yet.
void CallSession::on_first_audio() {
  emit("firstaudio", {});
}

// Runs after the streaming thread has tried to link the audio. A problem goes to the diagnostics
// only, and the page gets no track event for it.
void CallSession::on_remote_audio(const std::string& problem) {
  if (!problem.empty()) {
    if (auto h = host_.lock()) {
      h->diagnostic("warn", "native call: " + problem);
    }
    return;
  }
  emit("track", R"("trackKind":"audio")");
}

// Builds the receiving path on the streaming thread, so it works from the Callback and not from
// the session. The path ends in a raw file, in its own audio sink, or in the playback branch that
// start() made for the echo probe. Returns an empty text on success, else the problem.
std::string CallSession::link_received_audio(Callback& c, GstPad* pad) {
  std::vector<GstElement*> chain = {make("rtpopusdepay"), make("opusdec"), make("audioconvert"),
                                    make("audioresample"), make("capsfilter")};
  if (c.audio_out) {
    GstElement* sink = make("filesink");
    if (sink != nullptr) {
      // Without sync the file is written as fast as audio arrives, not by the clock.
      g_object_set(sink, "location", c.audio_out->c_str(), "sync", FALSE, nullptr);
    }
    chain.push_back(sink);
  } else if (c.playback_head == nullptr) {
    chain.push_back(make("autoaudiosink"));
  }
  for (GstElement* e : chain) {
    if (e == nullptr) {
      for (GstElement* other : chain) {
        if (other != nullptr) {
          gst_object_unref(gst_object_ref_sink(other));
        }
      }
      return "an audio playback element is missing";
    }
  }
  // The peer may send stereo Opus; the call is heard in mono.
  GstCaps* mono = gst_caps_from_string(
      c.audio_out ? "audio/x-raw,format=S16LE,rate=48000,channels=1" : "audio/x-raw,channels=1");
  // Entry 4 is the capsfilter; an element put in before it shifts this index.
  g_object_set(chain[4], "caps", mono, nullptr);
  gst_caps_unref(mono);
  for (GstElement* e : chain) {
    gst_bin_add(GST_BIN(c.pipeline), e);
  }
  bool ok = true;
  // After the first failed link the rest are skipped, but the elements are still brought to the
  // pipeline's state.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    ok = ok && gst_element_link(chain[i], chain[i + 1]);
  }
  if (c.playback_head != nullptr) {
    ok = ok && gst_element_link(chain.back(), c.playback_head);
  }
  // Downstream first: a source that starts before the element after it is running pushes into
  // a flushing pad and stops its stream for good.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    gst_element_sync_state_with_parent(*it);
  }
  GstPad* depay_sink = gst_element_get_static_pad(chain[0], "sink");
  // The first packet is reported once, for the benchmarks and the diagnostics.
  gst_pad_add_probe(
      depay_sink, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer user) {
        static_cast<Callback*>(user)->post([](CallSession* s) {
          if (s != nullptr) {
            s->on_first_audio();
          }
        });
        return GST_PAD_PROBE_REMOVE;
      },
      &c, nullptr);
  // Done last, because packets flow as soon as the pad is linked and the elements behind it must
  // already be running.
  ok = ok && gst_pad_link(pad, depay_sink) == GST_PAD_LINK_OK;
  gst_object_unref(depay_sink);
  return ok ? std::string() : std::string("cannot link the received audio");
}

}  // namespace halvo::shell
