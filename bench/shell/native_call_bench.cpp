// Time from applying the answer to the first received audio packet, for a call from the native
// call engine to headless chromium, beside the same call from a bare webrtcbin pipeline that this
// program builds itself; run in a network namespace of its own (run_native_call_bench.sh).
// Prints each round and the medians with their ratio.
#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "call_audio_check.h"
#include "call_driver.h"
#include "chromium_far_end.h"

namespace {

using namespace halvo::shell;
using namespace halvo::shell::testing;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Keeps fractions of a millisecond, so 1,234,567 ns comes out as 1.234567.
double ms_since(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// One call from the engine; the milliseconds from the applied answer to the first packet.
std::optional<double> engine_round(const std::filesystem::path& wav,
                                   const std::filesystem::path& tmp) {
  CallDriver engine(CallEngineOptions{wav, std::nullopt, nullptr});
  ChromiumFarEnd far(wav, tmp / "engine_heard.raw");
  if (!engine.ready()) {
    return std::nullopt;
  }
  // The engine's handle for this connection; the calls below pass it back, and candidates from the
  // far end get it added.
  std::string pc(
      engine.call("open", {{"iceServers", json::array()}}).value.as_object().at("pc").as_string());
  engine.call("add_track", {{"pc", pc}});
  auto offer = engine.call("create_offer", {{"pc", pc}});
  std::string sdp(offer.value.as_object().at("sdp").as_string());
  engine.call("set_local", {{"pc", pc}, {"type", "offer"}, {"sdp", sdp}});
  std::string answer = far.answer(sdp);
  if (answer.empty()) {
    return std::nullopt;
  }
  engine.call("set_remote", {{"pc", pc}, {"type", "answer"}, {"sdp", answer}});
  // The clock starts once set_remote has returned, so offer and answer creation stay outside the
  // measured time. The bare round starts its clock at the same point.
  Clock::time_point t0 = Clock::now();
  auto deadline = t0 + 20s;
  while (Clock::now() < deadline) {
    // Candidates already held in early_ go in before those pump delivers. The list is then
    // cleared, or each turn of the loop would add the same ones again.
    for (const json::object& c : far.early_) {
      json::object a = c;
      a["pc"] = pc;
      engine.call("add_candidate", a);
    }
    far.early_.clear();
    far.pump([&](const json::object& c) {
      json::object a = c;
      a["pc"] = pc;
      engine.call("add_candidate", a);
    });
    // Drains the waiting events and ends once 5 ms pass without one, which also paces the outer
    // loop. The deadline is checked between drains.
    while (auto e = engine.next_event(5ms)) {
      std::string kind(e->at("kind").as_string());
      if (kind == "icecandidate") {
        // With a null sdpMid, the m-line index alone ties the candidate to its media section.
        far.add_candidate({{"candidate", e->at("candidate")},
                           {"sdpMid", nullptr},
                           {"sdpMLineIndex", e->at("sdpMLineIndex")}});
      } else if (kind == "firstaudio") {
        double ms = ms_since(t0, Clock::now());
        far.finish();
        return ms;
      }
    }
  }
  return std::nullopt;
}

// Shared between the GStreamer callbacks, which fill it from the pipeline's threads, and the
// polling loop of bare_round, which empties it. It lives on that function's stack, so the pipeline
// has to be stopped before the function returns.
struct Bare {
  std::mutex mutex;
  std::vector<json::object> candidates;
  // Empty until a received buffer reaches the probe, which is how the loop knows to go on waiting.
  std::optional<Clock::time_point> first;
};

// The same call from a pipeline written out by hand: test tone, Opus, webrtcbin.
std::optional<double> bare_round(const std::filesystem::path& wav,
                                 const std::filesystem::path& tmp) {
  ChromiumFarEnd far(wav, tmp / "bare_heard.raw");
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "audiotestsrc is-live=true wave=sine ! audioconvert ! audioresample ! "
      "audio/x-raw,rate=48000,channels=1 ! opusenc ! rtpopuspay pt=111 ! "
      "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,"
      "encoding-params=(string)2,payload=111 ! webrtcbin name=w bundle-policy=max-bundle "
      "latency=50",
      &error);
  if (pipeline == nullptr) {
    return std::nullopt;
  }
  GstElement* w = gst_bin_get_by_name(GST_BIN(pipeline), "w");
  Bare bare;
  // Both handlers are connected before the pipeline starts, so no early candidate or pad is
  // missed.
  g_signal_connect(
      w, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* c, gpointer user) {
        auto* b = static_cast<Bare*>(user);
        std::lock_guard lock(b->mutex);
        // The JSON value takes its own copy of the text, which belongs to the signal emission.
        b->candidates.push_back({{"candidate", c}, {"sdpMid", nullptr}, {"sdpMLineIndex", mline}});
      }),
      &bare);
  g_signal_connect(w, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer user) {
                     // Received media leaves webrtcbin through source pads; its sink pads take
                     // what is sent.
                     if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) {
                       return;
                     }
                     GstElement* sink = gst_element_factory_make("fakesink", nullptr);
                     GstElement* bin =
                         GST_ELEMENT(gst_element_get_parent(gst_pad_get_parent_element(pad)));
                     gst_bin_add(GST_BIN(bin), sink);
                     // The pipeline is already running when this pad appears, so the new sink has
                     // to be brought to its state to accept data.
                     gst_element_sync_state_with_parent(sink);
                     GstPad* sp = gst_element_get_static_pad(sink, "sink");
                     // The probe is in place before the pads are linked, so the first buffer
                     // cannot slip past it.
                     gst_pad_add_probe(
                         sp, GST_PAD_PROBE_TYPE_BUFFER,
                         [](GstPad*, GstPadProbeInfo*, gpointer u) {
                           auto* b = static_cast<Bare*>(u);
                           std::lock_guard lock(b->mutex);
                           // Stamped in the streaming thread as the buffer arrives, so the loop's
                           // 5 ms sleep adds nothing to the bare figure.
                           b->first = Clock::now();
                           return GST_PAD_PROBE_REMOVE;
                         },
                         user, nullptr);
                     gst_pad_link(pad, sp);
                     gst_object_unref(sp);
                   }),
                   &bare);
  // webrtcbin counts as closed in the NULL state and would refuse to create an offer, so the
  // pipeline starts first.
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(w, "create-offer", nullptr, p);
  gst_promise_wait(p);
  GstWebRTCSessionDescription* offer = nullptr;
  // The structure hands out a copy of the boxed offer, so it outlives the promise and is freed
  // separately below.
  gst_structure_get(gst_promise_get_reply(p), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer,
                    nullptr);
  gst_promise_unref(p);
  // No promise is passed, so the result is not awaited. Candidates gathered from here on pile up
  // in bare.candidates while the far end prepares its answer.
  g_signal_emit_by_name(w, "set-local-description", offer, nullptr);
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  std::string answer = far.answer(text);
  g_free(text);
  gst_webrtc_session_description_free(offer);
  std::optional<double> result;
  if (!answer.empty()) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(answer.c_str(), &sdp);
    // The description takes ownership of sdp, so freeing desc later frees both.
    GstWebRTCSessionDescription* desc =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    GstPromise* set = gst_promise_new();
    g_signal_emit_by_name(w, "set-remote-description", desc, set);
    gst_promise_wait(set);
    gst_promise_unref(set);
    gst_webrtc_session_description_free(desc);
    Clock::time_point t0 = Clock::now();
    // The signal reads its arguments as varargs, hence the exact guint cast. The temporary string
    // lives until the emission returns.
    auto add = [&](const json::object& c) {
      g_signal_emit_by_name(w, "add-ice-candidate",
                            static_cast<guint>(c.at("sdpMLineIndex").to_number<int>()),
                            std::string(c.at("candidate").as_string()).c_str());
    };
    while (Clock::now() < t0 + 20s) {
      for (const json::object& c : far.early_)
        add(c);
      far.early_.clear();
      far.pump(add);
      std::vector<json::object> mine;
      {
        std::lock_guard lock(bare.mutex);
        // Swapping the list out keeps the lock short: the far end is called after it is released,
        // so the callbacks are not held up.
        mine.swap(bare.candidates);
        if (bare.first) {
          result = ms_since(t0, *bare.first);
        }
      }
      for (const json::object& c : mine)
        far.add_candidate(c);
      if (result)
        break;
      std::this_thread::sleep_for(5ms);
    }
  }
  far.finish();
  // Stopping the pipeline ends its streaming threads while bare still exists. Then the reference
  // from gst_bin_get_by_name and the pipeline's own are dropped.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(w);
  gst_object_unref(pipeline);
  return result;
}

// Sorts its own copy. An even count gives the upper middle value: 10, 20, 30, 40 yields 30.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  // gst_init has already removed GStreamer's own options from argv. Text that is not a number
  // gives 0 rounds, which ends as "no complete round".
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  auto tmp =
      std::filesystem::temp_directory_path() / ("halvo-call-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  auto wav = tmp / "speech.wav";
  if (!make_speech_wav("One two three four five six seven eight nine ten.", wav, 0.5, tmp)) {
    std::fprintf(stderr, "no speech file (espeak-ng, sox)\n");
    return 1;
  }
  std::vector<double> engine_ms;
  std::vector<double> bare_ms;
  for (int i = 0; i < rounds; ++i) {
    auto e = engine_round(wav, tmp);
    auto b = bare_round(wav, tmp);
    std::printf("round %d: engine %s ms, bare webrtcbin %s ms\n", i + 1,
                e ? std::to_string(*e).c_str() : "-", b ? std::to_string(*b).c_str() : "-");
    // A failed round is left out for its own side alone, so the two medians may rest on different
    // counts; the last line prints both.
    if (e)
      engine_ms.push_back(*e);
    if (b)
      bare_ms.push_back(*b);
  }
  std::filesystem::remove_all(tmp);
  if (engine_ms.empty() || bare_ms.empty()) {
    std::printf("no complete round\n");
    return 1;
  }
  double me = median(engine_ms);
  double mb = median(bare_ms);
  // A ratio above 1 means the engine took longer: 120 ms against 100 ms prints 1.20.
  std::printf(
      "answer to first received audio packet, median of %zu/%zu: engine %.1f ms, bare "
      "webrtcbin %.1f ms, ratio %.2f\n",
      engine_ms.size(), bare_ms.size(), me, mb, me / mb);
  return 0;
}
