// A call between the GTK window and a second native call engine, both in this process and in a
// network namespace of their own: a small test page in the window places the call through the
// window's injected peer-connection script, the test relays the descriptions and candidates,
// and each side must hear the other's espeak-ng speech.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "call_audio_check.h"
#include "call_driver.h"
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

// The test's steps, run from a 100 ms timer on the UI thread.
struct Driver {
  GtkShell* shell = nullptr;
  CallDriver* native = nullptr;
  std::string pc;
  bool busy = false;
  int ticks = 0;
  int step = 0;
  bool page_connected = false;
  bool page_track = false;
  bool native_connected = false;
  bool native_audio = false;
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

  void pump_native() {
    while (auto event = native->next_event(0ms)) {
      std::string kind(event->at("kind").as_string());
      if (kind == "icecandidate") {
        json::object c{{"candidate", event->at("candidate")},
                       {"sdpMid", event->at("sdpMid")},
                       {"sdpMLineIndex", event->at("sdpMLineIndex")}};
        shell->evaluate_script("callTestCandidate(" + json::serialize(c) + "); 1",
                               [](std::string) {});
      } else if (kind == "connectionstatechange" && event->at("state") == "connected") {
        native_connected = true;
      } else if (kind == "firstaudio") {
        native_audio = true;
      }
    }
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
    if (!pc.empty()) {
      for (const json::value& c : s.at("candidates").as_array()) {
        json::object args = c.as_object();
        args["pc"] = pc;
        EXPECT_TRUE(native->call("add_candidate", args).ok);
      }
    }
    if (step == 2 && s.at("offer").is_string()) {
      std::string offer(s.at("offer").as_string());
      pc = std::string(native->call("open", {{"iceServers", json::array()}})
                           .value.as_object()
                           .at("pc")
                           .as_string());
      ASSERT_TRUE(native->call("set_remote", {{"pc", pc}, {"type", "offer"}, {"sdp", offer}}).ok);
      ASSERT_TRUE(native->call("add_track", {{"pc", pc}}).ok);
      auto answer = native->call("create_answer", {{"pc", pc}});
      ASSERT_TRUE(answer.ok);
      std::string sdp(answer.value.as_object().at("sdp").as_string());
      ASSERT_TRUE(native->call("set_local", {{"pc", pc}, {"type", "answer"}, {"sdp", sdp}}).ok);
      shell->evaluate_script("callTestAnswer(" + js_string(sdp) + "); 1", [](std::string) {});
      step = 3;
    }
  }

  // One tick; true when the test is over.
  bool tick() {
    if (++ticks > 600) {
      ADD_FAILURE() << "timed out at step " << step << " (page error: " << page_error << ")";
      return true;
    }
    if (busy) {
      return false;
    }
    if (!pc.empty()) {
      pump_native();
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
          if (step == 3 && page_connected && page_track && native_connected && native_audio) {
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

TEST(GtkCallE2e, WindowPageAndNativeEngineHearEachOther) {
  auto tmp =
      std::filesystem::temp_directory_path() / ("halvo-gtk-call-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  auto wav_page = tmp / "page.wav";
  auto wav_native = tmp / "native.wav";
  ASSERT_TRUE(
      make_speech_wav("The quick brown fox jumps over the lazy dog. Seven silver swans "
                      "swim south in the sun.",
                      wav_page, 1.5, tmp));
  ASSERT_TRUE(
      make_speech_wav("Halvo calls travel straight between two peers. Nobody else hears "
                      "what is said here today.",
                      wav_native, 1.5, tmp));
  auto heard_page = tmp / "page_heard.raw";
  auto heard_native = tmp / "native_heard.raw";
  // The window's engine takes its microphone and speaker from these, as in the program.
  ::setenv("HALVO_CALL_AUDIO_IN", wav_page.c_str(), 1);
  ::setenv("HALVO_CALL_AUDIO_OUT", heard_page.c_str(), 1);

  CallDriver native(CallEngineOptions{wav_native, heard_native, nullptr});
  ASSERT_TRUE(native.ready()) << native.error();

  AssetFixture assets;
  assets.add("/index.html",
             "<!doctype html><html><head><script src=\"/native_call_page.js\"></script></head>"
             "<body>call test</body></html>");
  assets.add("/native_call_page.js",
             read_file(std::filesystem::path(HALVO_SOURCE_DIR) / "ui/e2e/native_call_page.js"));
  ShellConfig config;
  config.assets = &assets.set();
  config.state_dir = (tmp / "state").string();
  config.main_window.visible = true;
  auto created = GtkShell::create(std::move(config));
  ASSERT_TRUE(created) << created.error().detail();
  GtkShell& shell = **created;

  Driver driver;
  driver.shell = &shell;
  driver.native = &native;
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
  native.reset();
  created->reset();  // closes the window's pipelines, which finishes the recording

  const std::string raw48 = "-t raw -r 48000 -e signed -b 16 -c 1";
  auto sent_page = sox_to_8k(wav_page, "", tmp);
  auto sent_native = sox_to_8k(wav_native, "", tmp);
  auto got_page = sox_to_8k(heard_page, raw48, tmp);
  auto got_native = sox_to_8k(heard_native, raw48, tmp);
  ASSERT_TRUE(sent_page && sent_native && got_page && got_native);
  double to_page = envelope_correlation(*sent_native, *got_page);
  double to_native = envelope_correlation(*sent_page, *got_native);
  double control = envelope_correlation(*sent_page, *got_page);
  std::printf(
      "received rms page %.4f native %.4f; correlation native->page %.3f "
      "page->native %.3f, control %.3f\n",
      rms(*got_page), rms(*got_native), to_page, to_native, control);
  EXPECT_GT(rms(*got_page), 0.01);
  EXPECT_GT(rms(*got_native), 0.01);
  EXPECT_GT(to_page, 0.8);
  EXPECT_GT(to_native, 0.8);
  EXPECT_LT(control, to_page - 0.2);
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace halvo::shell::testing
