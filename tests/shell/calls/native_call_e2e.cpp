// Two native call engines hold a call with each other over real ICE, DTLS and SRTP in a network
// namespace of their own (only the loopback interface), each fed espeak-ng speech from a file;
// what each receives must carry the other's speech.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "call_audio_check.h"
#include "call_driver.h"

namespace halvo::shell::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const char* kSpeechA =
    "The quick brown fox jumps over the lazy dog. Seven silver swans swim south in the sun.";
const char* kSpeechB =
    "Halvo calls travel straight between two peers. Nobody else hears what is said here today.";
constexpr double kLeadSeconds = 1.5;  // silence before the speech, so the connection is up first

struct Side {
  std::unique_ptr<CallDriver> driver;
  std::string pc;
  bool connected = false;
  bool track = false;
  bool first_audio = false;
};

std::string pc_of(const OpResult& r) {
  return r.ok && r.value.is_object() ? std::string(r.value.as_object().at("pc").as_string()) : "";
}

// Hands one side's events on: candidates to the other side, states into the side's flags.
void pump(Side& from, Side& to) {
  while (auto event = from.driver->next_event(0ms)) {
    std::string kind(event->at("kind").as_string());
    if (kind == "icecandidate" && !to.pc.empty()) {
      json::object args{{"pc", to.pc},
                        {"candidate", event->at("candidate")},
                        {"sdpMid", event->at("sdpMid")},
                        {"sdpMLineIndex", event->at("sdpMLineIndex")}};
      auto added = to.driver->call("add_candidate", args);
      EXPECT_TRUE(added.ok) << json::serialize(added.value);
    } else if (kind == "connectionstatechange" && event->at("state") == "connected") {
      from.connected = true;
    } else if (kind == "track") {
      from.track = true;
    } else if (kind == "firstaudio") {
      from.first_audio = true;
    }
  }
}

std::int64_t inbound_packets(CallDriver& d, const std::string& pc) {
  auto stats = d.call("get_stats", {{"pc", pc}});
  if (!stats.ok || !stats.value.is_array()) {
    return -1;
  }
  for (const json::value& v : stats.value.as_array()) {
    const json::object& o = v.as_object();
    if (o.contains("type") && o.at("type") == "inbound-rtp" && o.contains("packetsReceived")) {
      return o.at("packetsReceived").to_number<std::int64_t>();
    }
  }
  return 0;
}

TEST(NativeCallE2e, TwoEnginesHearEachOther) {
  auto tmp =
      std::filesystem::temp_directory_path() / ("halvo-native-call-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  auto wav_a = tmp / "a.wav";
  auto wav_b = tmp / "b.wav";
  ASSERT_TRUE(make_speech_wav(kSpeechA, wav_a, kLeadSeconds, tmp));
  ASSERT_TRUE(make_speech_wav(kSpeechB, wav_b, kLeadSeconds, tmp));
  auto heard_a = tmp / "a_heard.raw";
  auto heard_b = tmp / "b_heard.raw";

  Side a;
  Side b;
  a.driver = std::make_unique<CallDriver>(CallEngineOptions{wav_a, heard_a, nullptr});
  b.driver = std::make_unique<CallDriver>(CallEngineOptions{wav_b, heard_b, nullptr});
  ASSERT_TRUE(a.driver->ready()) << a.driver->error();
  ASSERT_TRUE(b.driver->ready());

  // A offers; B's candidates and A's may come before the other side's description.
  a.pc = pc_of(a.driver->call("open", {{"iceServers", json::array()}}));
  ASSERT_FALSE(a.pc.empty());
  ASSERT_TRUE(a.driver->call("probe_source", {}).ok);
  ASSERT_TRUE(a.driver->call("add_track", {{"pc", a.pc}}).ok);
  auto offer = a.driver->call("create_offer", {{"pc", a.pc}});
  ASSERT_TRUE(offer.ok) << json::serialize(offer.value);
  std::string offer_sdp(offer.value.as_object().at("sdp").as_string());
  ASSERT_TRUE(
      a.driver->call("set_local", {{"pc", a.pc}, {"type", "offer"}, {"sdp", offer_sdp}}).ok);

  b.pc = pc_of(b.driver->call("open", {{"iceServers", json::array()}}));
  ASSERT_FALSE(b.pc.empty());
  pump(a, b);  // A's first candidates reach B before B has the offer: B holds them
  ASSERT_TRUE(
      b.driver->call("set_remote", {{"pc", b.pc}, {"type", "offer"}, {"sdp", offer_sdp}}).ok);
  ASSERT_TRUE(b.driver->call("add_track", {{"pc", b.pc}}).ok);
  auto answer = b.driver->call("create_answer", {{"pc", b.pc}});
  ASSERT_TRUE(answer.ok) << json::serialize(answer.value);
  std::string answer_sdp(answer.value.as_object().at("sdp").as_string());
  EXPECT_NE(answer_sdp.find("a=sendrecv"), std::string::npos) << answer_sdp;
  EXPECT_NE(answer_sdp.find("a=rtpmap:111 OPUS/48000/2"), std::string::npos) << answer_sdp;
  ASSERT_TRUE(
      b.driver->call("set_local", {{"pc", b.pc}, {"type", "answer"}, {"sdp", answer_sdp}}).ok);
  ASSERT_TRUE(
      a.driver->call("set_remote", {{"pc", a.pc}, {"type", "answer"}, {"sdp", answer_sdp}}).ok);

  // A handle the engine did not issue reaches nothing.
  auto forged = a.driver->call("get_stats", {{"pc", b.pc}});
  EXPECT_FALSE(forged.ok);

  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!(a.connected && b.connected && a.first_audio && b.first_audio) &&
         std::chrono::steady_clock::now() < deadline) {
    pump(a, b);
    pump(b, a);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(a.connected && b.connected) << "the call did not connect";
  EXPECT_TRUE(a.track && b.track) << "tracks: A " << a.track << ", B " << b.track;
  ASSERT_TRUE(a.first_audio && b.first_audio)
      << "no audio arrived: A " << a.first_audio << ", B " << b.first_audio;

  // Real speech takes real time: let both sentences play out.
  auto speech_end = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < speech_end) {
    pump(a, b);
    pump(b, a);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(inbound_packets(*a.driver, a.pc), 100);
  EXPECT_GT(inbound_packets(*b.driver, b.pc), 100);
  EXPECT_TRUE(a.driver->call("close", {{"pc", a.pc}}).ok);
  EXPECT_FALSE(a.driver->call("close", {{"pc", a.pc}}).ok) << "a closed handle is gone";
  a.driver->reset();
  b.driver->reset();

  const std::string raw48 = "-t raw -r 48000 -e signed -b 16 -c 1";
  auto sent_a = sox_to_8k(wav_a, "", tmp);
  auto sent_b = sox_to_8k(wav_b, "", tmp);
  auto got_a = sox_to_8k(heard_a, raw48, tmp);
  auto got_b = sox_to_8k(heard_b, raw48, tmp);
  ASSERT_TRUE(sent_a && sent_b && got_a && got_b);
  double rms_a = rms(*got_a);
  double rms_b = rms(*got_b);
  // Speech from espeak-ng sits near 0.1 of full scale; a silent or lost stream stays below 0.001.
  EXPECT_GT(rms_a, 0.01);
  EXPECT_GT(rms_b, 0.01);
  double b_to_a = envelope_correlation(*sent_b, *got_a);
  double a_to_b = envelope_correlation(*sent_a, *got_b);
  // The other sentence, as a control: what A hears must follow B's speech, not A's own.
  double control = envelope_correlation(*sent_a, *got_a);
  std::printf(
      "received rms A %.4f B %.4f; envelope correlation B->A %.3f A->B %.3f, control %.3f\n", rms_a,
      rms_b, b_to_a, a_to_b, control);
  EXPECT_GT(b_to_a, 0.8);
  EXPECT_GT(a_to_b, 0.8);
  EXPECT_LT(control, b_to_a - 0.2);
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace halvo::shell::testing
