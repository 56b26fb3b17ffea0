// Calls from the GTK window, in a network namespace of its own, to a second native call engine
// in this process and to a headless chromium page: a small test page in the window places the
// call through the window's injected peer-connection script, the test relays the descriptions
// and candidates, and each side must hear the other's espeak-ng speech.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "call_audio_check.h"
#include "call_driver.h"
#include "chromium_far_end.h"
#include "shell/asset_fixture.h"
#include "shell/gtk/gtk_shell.h"

namespace halvo::shell::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string js_string(std::string_view text) {
  return json::serialize(json::value(json::string(text)));
}

class NativeFarEnd final : public FarEnd {
 public:
  explicit NativeFarEnd(CallDriver& d) : d_(d) {}
  std::string answer(const std::string& offer) override {
    pc_ = std::string(
        d_.call("open", {{"iceServers", json::array()}}).value.as_object().at("pc").as_string());
    if (!d_.call("set_remote", {{"pc", pc_}, {"type", "offer"}, {"sdp", offer}}).ok ||
        !d_.call("add_track", {{"pc", pc_}}).ok) {
      return {};
    }
    auto answer = d_.call("create_answer", {{"pc", pc_}});
    if (!answer.ok) {
      return {};
    }
    std::string sdp(answer.value.as_object().at("sdp").as_string());
    return d_.call("set_local", {{"pc", pc_}, {"type", "answer"}, {"sdp", sdp}}).ok ? sdp : "";
  }
  void add_candidate(const json::object& candidate) override {
    json::object args = candidate;
    args["pc"] = pc_;
    EXPECT_TRUE(d_.call("add_candidate", args).ok);
  }
  void pump(const std::function<void(const json::object&)>& candidate) override {
    while (auto event = d_.next_event(0ms)) {
      std::string kind(event->at("kind").as_string());
      if (kind == "icecandidate") {
        candidate({{"candidate", event->at("candidate")},
                   {"sdpMid", event->at("sdpMid")},
                   {"sdpMLineIndex", event->at("sdpMLineIndex")}});
      } else if (kind == "connectionstatechange" && event->at("state") == "connected") {
        connected = true;
      } else if (kind == "firstaudio") {
        first_audio = true;
      }
    }
  }
  void finish() override { d_.reset(); }

 private:
  CallDriver& d_;
  std::string pc_;
};

// The test's steps, run from a 100 ms timer on the UI thread.
struct Driver {
  GtkShell* shell = nullptr;
  FarEnd* far = nullptr;
  bool far_started = false;
  bool busy = false;
  int ticks = 0;
  int step = 0;
  bool page_connected = false;
  bool page_track = false;
  std::chrono::steady_clock::time_point connected_at;
  std::int64_t page_inbound = -1;
  std::string page_error;
  std::string shim_name;

  void eval(const std::string& script, std::function<void(std::string)> done) {
    busy = true;
    shell->evaluate_script(script, [this, done = std::move(done)](std::string r) {
      busy = false;
      done(std::move(r));
    });
  }

  void pump_far() {
    if (auto* chromium = dynamic_cast<ChromiumFarEnd*>(far)) {
      for (const json::object& c : chromium->early_) {
        shell->evaluate_script("callTestCandidate(" + json::serialize(c) + "); 1",
                               [](std::string) {});
      }
      chromium->early_.clear();
    }
    far->pump([this](const json::object& c) {
      shell->evaluate_script("callTestCandidate(" + json::serialize(c) + "); 1",
                             [](std::string) {});
    });
  }

  void take_page_state(const std::string& text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object()) {
      return;
    }
    const json::object& s = v.as_object();
    if (s.at("error").is_string()) {
      page_error = std::string(s.at("error").as_string());
    }
    page_track = s.at("track").as_bool();
    page_connected = s.at("connection") == "connected";
    if (s.at("stats").is_object()) {
      page_inbound = s.at("stats").as_object().at("inbound").to_number<std::int64_t>();
    }
    for (const json::value& c : s.at("candidates").as_array()) {
      page_candidates.push_back(c.as_object());
    }
    if (step == 2 && s.at("offer").is_string()) {
      std::string sdp = far->answer(std::string(s.at("offer").as_string()));
      ASSERT_FALSE(sdp.empty()) << "the far end gave no answer";
      far_started = true;
      shell->evaluate_script("callTestAnswer(" + js_string(sdp) + "); 1", [](std::string) {});
      step = 3;
    }
    if (far_started) {
      for (const json::object& c : page_candidates) {
        far->add_candidate(c);
      }
      page_candidates.clear();
    }
  }

  std::vector<json::object> page_candidates;  // held until the far end has the offer

  // One tick; true when the test is over.
  bool tick() {
    if (++ticks > 600) {
      ADD_FAILURE() << "timed out at step " << step << " (page error: " << page_error << ")";
      return true;
    }
    if (busy) {
      return false;
    }
    if (far_started) {
      pump_far();
    }
    switch (step) {
      case 0:
        eval("typeof window.callTestStart === 'function' ? RTCPeerConnection.name : ''",
             [this](std::string r) {
               if (!r.empty()) {
                 shim_name = r;
                 step = 1;
               }
             });
        return false;
      case 1:
        eval("callTestStart('offer'); 1", [this](std::string) { step = 2; });
        return false;
      case 2:
      case 3:
        eval("callTestTake()", [this](std::string r) {
          take_page_state(r);
          if (step == 3 && page_connected && page_track && far->connected && far->first_audio) {
            connected_at = std::chrono::steady_clock::now();
            step = 4;
          }
        });
        return !page_error.empty();
      case 4:
        // Real speech takes real time: let both sentences play out.
        if (std::chrono::steady_clock::now() - connected_at > 8s) {
          eval("callTestStats(); 1", [this](std::string) { step = 5; });
        }
        return false;
      case 5:
        eval("callTestTake()", [this](std::string r) {
          take_page_state(r);
          if (page_inbound >= 0) {
            step = 6;
          }
        });
        return false;
      default:
        eval("callTestClose(); 1", [this](std::string) { step = 7; });
        return step == 7;
    }
  }
};

struct CallFiles {
  std::filesystem::path tmp;
  std::filesystem::path wav_page;
  std::filesystem::path wav_far;
  std::filesystem::path heard_page;
  std::filesystem::path heard_far;
};

CallFiles make_call_files(const std::string& name) {
  CallFiles f;
  f.tmp = std::filesystem::temp_directory_path() /
          ("halvo-gtk-call-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(f.tmp);
  f.wav_page = f.tmp / "page.wav";
  f.wav_far = f.tmp / "far.wav";
  f.heard_page = f.tmp / "page_heard.raw";
  f.heard_far = f.tmp / "far_heard.raw";
  EXPECT_TRUE(
      make_speech_wav("The quick brown fox jumps over the lazy dog. Seven silver swans "
                      "swim south in the sun.",
                      f.wav_page, 1.5, f.tmp));
  EXPECT_TRUE(
      make_speech_wav("Halvo calls travel straight between two peers. Nobody else hears "
                      "what is said here today.",
                      f.wav_far, 1.5, f.tmp));
  // The window's engine takes its microphone and speaker from these, as in the program.
  ::setenv("HALVO_CALL_AUDIO_IN", f.wav_page.c_str(), 1);
  ::setenv("HALVO_CALL_AUDIO_OUT", f.heard_page.c_str(), 1);
  return f;
}

// Places the call from the window's page to `far`, lets both speak, and checks what each heard.
void run_window_call(const CallFiles& f, FarEnd& far, std::int64_t* far_inbound) {
  AssetFixture assets;
  assets.add("/index.html",
             "<!doctype html><html><head><script src=\"/native_call_page.js\"></script></head>"
             "<body>call test</body></html>");
  assets.add("/native_call_page.js",
             read_file(std::filesystem::path(HALVO_SOURCE_DIR) / "ui/e2e/native_call_page.js"));
  ShellConfig config;
  config.assets = &assets.set();
  config.state_dir = (f.tmp / "state").string();
  config.main_window.visible = true;
  auto created = GtkShell::create(std::move(config));
  ASSERT_TRUE(created) << created.error().detail();
  GtkShell& shell = **created;

  Driver driver;
  driver.shell = &shell;
  driver.far = &far;
  g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto* d = static_cast<Driver*>(data);
        if (d->tick()) {
          d->shell->exit(0);
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      &driver);
  shell.run();
  EXPECT_EQ(driver.shim_name, "NativePeerConnection") << "the window did not inject its script";
  EXPECT_TRUE(driver.page_error.empty()) << driver.page_error;
  ASSERT_EQ(driver.step, 7);
  EXPECT_GT(driver.page_inbound, 100) << "the page's statistics show no received audio";
  far.finish();
  if (far_inbound != nullptr) {
    EXPECT_GT(*far_inbound, 100);
  }
  created->reset();  // closes the window's pipelines, which finishes the recording

  const std::string raw48 = "-t raw -r 48000 -e signed -b 16 -c 1";
  auto sent_page = sox_to_8k(f.wav_page, "", f.tmp);
  auto sent_far = sox_to_8k(f.wav_far, "", f.tmp);
  auto got_page = sox_to_8k(f.heard_page, raw48, f.tmp);
  auto got_far = sox_to_8k(f.heard_far, raw48, f.tmp);
  ASSERT_TRUE(sent_page && sent_far && got_page && got_far);
  double to_page = envelope_correlation(*sent_far, *got_page);
  double to_far = envelope_correlation(*sent_page, *got_far);
  double control = envelope_correlation(*sent_page, *got_page);
  std::printf(
      "received rms page %.4f far %.4f; correlation far->page %.3f page->far %.3f, "
      "control %.3f\n",
      rms(*got_page), rms(*got_far), to_page, to_far, control);
  // Speech from espeak-ng sits near 0.08 of full scale; a silent or lost stream stays below 0.001.
  EXPECT_GT(rms(*got_page), 0.01);
  EXPECT_GT(rms(*got_far), 0.01);
  // The loudness envelope of the same sentence through Opus correlates near 0.97 between
  // engines and 0.75 to 0.99 into chromium's recording (its script processor drops blocks on a
  // loaded machine); the other sentence (the control: what the page hears against its own
  // speech) stays near 0.4. 0.6 lies between the two with room on both sides.
  EXPECT_GT(to_page, 0.6);
  EXPECT_GT(to_far, 0.6);
  EXPECT_LT(control, to_page - 0.2);
}

TEST(GtkCallE2e, WindowPageAndNativeEngineHearEachOther) {
  CallFiles f = make_call_files("native");
  CallDriver native(CallEngineOptions{f.wav_far, f.heard_far, nullptr});
  ASSERT_TRUE(native.ready()) << native.error();
  NativeFarEnd far(native);
  run_window_call(f, far, nullptr);
  std::filesystem::remove_all(f.tmp);
}

TEST(GtkCallE2e, WindowPageAndChromiumHearEachOther) {
  CallFiles f = make_call_files("chromium");
  ChromiumFarEnd far(f.wav_far, f.heard_far);
  run_window_call(f, far, &far.inbound);
  EXPECT_TRUE(far.error.empty()) << far.error;
  std::filesystem::remove_all(f.tmp);
}

}  // namespace
}  // namespace halvo::shell::testing
