// The media viewer in the GTK window of the real program, over a data folder in which the
// program received a video from a contact (gtk_media_viewer_e2e.py makes it with two real
// programs in namespaces): unlock, open the chat, the card shows a poster the page took from the
// video, the viewer opens on that poster and plays the video from the loopback media server,
// and the page reads the video through the "halvo-media" scheme too (two ranges and the whole
// file). Screenshots go to HALVO_UI_ARTEFACTS.
//
//   app_gtk_media_e2e --write-video FILE   writes the short WebM the transfer sends
//   app_gtk_media_e2e                      the window check; HALVO_MEDIA_DATA_DIR (the receiver's
//                                          data folder), HALVO_MEDIA_PASSWORD, HALVO_MEDIA_SIZE
//                                          (the video's size in bytes)
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/program.h"
#include "app/run_setup.h"
#include "app/run_teardown.h"
#include "app/shell_construction.h"
#include "window_steps.h"

namespace halvo {
namespace {

using app_test::run_window_steps;
using app_test::save_screen;
using app_test::WindowStep;

// Six seconds of a bright test picture as VP8 in WebM, which WebKitGTK's player decodes. Every
// frame is a key frame, so the file is a few megabytes: more than one window of the store, and
// a whole read of it through the scheme is sent in pieces.
int write_video(const char* path) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  std::string description =
      "videotestsrc num-buffers=150 pattern=smpte ! "
      "video/x-raw,width=640,height=480,framerate=25/1 ! "
      "vp8enc deadline=1 keyframe-max-dist=1 target-bitrate=8000000 ! webmmux ! "
      "filesink location=\"" +
      std::string(path) + "\"";
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (pipeline == nullptr) {
    std::fprintf(stderr, "write-video: %s\n", error != nullptr ? error->message : "no pipeline");
    return 1;
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool ok = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
  if (message != nullptr) {
    gst_message_unref(message);
  }
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return ok ? 0 : 1;
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

TEST(GtkMediaViewerE2e, TheWindowPlaysAReceivedVideoWithItsPoster) {
  const std::string data_dir = env("HALVO_MEDIA_DATA_DIR");
  const std::string password = env("HALVO_MEDIA_PASSWORD");
  const std::string size = env("HALVO_MEDIA_SIZE");
  if (data_dir.empty() || password.empty() || size.empty()) {
    GTEST_SKIP() << "run by gtk_media_viewer_e2e.py with a receiver's data folder";
  }
  std::vector<std::string> args = {"halvo", "--halvo-data-dir", data_dir};
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  const int argc = static_cast<int>(argv.size());
  ASSERT_EQ(app::start_process(argc, argv.data()), std::nullopt);
  app::Program program;
  ASSERT_EQ(app::set_up(program, argc, argv.data()), std::nullopt);
  ASSERT_NE(program.media_server, nullptr);
  ASSERT_EQ(app::construct_shell(program, argc, argv.data()), std::nullopt);
  auto* shell = dynamic_cast<shell::GtkShell*>(program.shell.get());
  ASSERT_NE(shell, nullptr) << "the program did not open a window";

  // The viewer's video must come from the running media server, with its token.
  const std::string server =
      "http://127.0.0.1:" + std::to_string(program.media_server->port()) + "/attachment/";
  std::string played_from;
  std::string scheme_reads;
  // The folder holds two profiles (the empty one of the first start, and Bob's): the page
  // asks which one, then for Bob's password.
  std::vector<WindowStep> steps = {
      {"choose Bob",
       "(() => { const bob = [...document.querySelectorAll('.profile-selector-row')]"
       ".find((row) => row.textContent.includes('Bob')); if (!bob) return '';"
       " bob.click(); return 'ok'; })()",
       nullptr},
      {"unlock",
       "(() => { if (!document.querySelector('#auth-password')"
       " || document.querySelector('.profile-selector-row')) return '';"
       " fill('#auth-password', " +
           ("'" + password + "'") + "); setTimeout(submit, 50); return 'ok'; })()",
       nullptr},
      {"open the chat",
       "(() => { const row = document.querySelector('.chat-row-button');"
       " if (!row) return ''; row.click(); return 'ok'; })()",
       nullptr},
      // The card's poster is a JPEG the page took from the video in this window.
      {"card poster",
       "(() => { const img = document.querySelector('[data-state=video] "
       ".message-attachment-media-button img.message-attachment-media');"
       " const ready = !!img && img.complete && img.naturalWidth > 0"
       " && img.src.startsWith('data:image/jpeg;base64,');"
       " if (ready) window.__poster = img.src; return steady(ready); })()",
       [](const std::string&) { save_screen("gtk-media-01-card-poster"); }},
      {"open the viewer",
       "(() => { document.querySelector('[data-state=video] "
       ".message-attachment-media-button').click(); return 'ok'; })()",
       nullptr},
      {"viewer poster",
       "(() => { const img = document.querySelector('.media-viewer-backdrop[role=dialog] "
       ".media-viewer-video-poster img');"
       " return steady(!!img && img.complete && img.src === window.__poster); })()",
       [](const std::string&) { save_screen("gtk-media-02-viewer-poster"); }},
      {"play",
       "(() => { document.querySelector('.media-viewer-video-poster').click(); return 'ok'; })()",
       nullptr},
      // Playing: frames decoded and time moving on.
      {"playing",
       "(() => { const v = document.querySelector('video.media-viewer-media');"
       " if (!v || v.readyState < 2 || v.currentTime < 0.5 || v.paused) return '';"
       " return 'ok ' + v.src; })()",
       [&](const std::string& answer) {
         played_from = answer.substr(3);
         save_screen("gtk-media-03-viewer-playing");
       }},
      // The scheme, as the page reads images from it: two ranges and the whole file, each
      // readable by the page's origin and never cached.
      {"scheme reads",
       "(() => { if (window.__schemeReads) return window.__schemeReads === 'pending' ? '' :"
       " 'ok ' + window.__schemeReads;"
       " window.__schemeReads = 'pending';"
       " const src = document.querySelector('video.media-viewer-media').src;"
       " const id = new URL(src).pathname.split('/').pop();"
       " const address = 'halvo-media://localhost/attachment/' + id;"
       " const read = async (range) => { const r = await fetch(address, range ?"
       " { headers: { Range: range } } : {}); const body = await r.arrayBuffer();"
       " return r.status + ':' + body.byteLength + ':' + (r.headers.get('Content-Range') || '-')"
       " + ':' + r.headers.get('Cache-Control'); };"
       " (async () => { const parts = [await read('bytes=0-99'), await read('bytes=-10'),"
       " await read(null)]; window.__schemeReads = parts.join(' '); })()"
       " .catch((e) => { window.__schemeReads = 'failed ' + e; }); return ''; })()",
       [&](const std::string& answer) {
         scheme_reads = answer.substr(3);
         shell->exit(0);
       }},
  };

  std::size_t done = 0;
  program.running_shell.store(shell);
  program.ui_events.attach(*shell);
  const int status = run_window_steps(*shell, steps, done, 1200);
  EXPECT_EQ(app::tear_down(program, status), 0);
  EXPECT_EQ(done, steps.size());
  EXPECT_TRUE(played_from.starts_with(server) && played_from.find("?t=") != std::string::npos)
      << played_from;
  const std::string whole = "200:" + size + ":-:no-store";
  const std::string last = std::to_string(std::stoull(size) - 10);
  EXPECT_EQ(scheme_reads, "206:100:bytes 0-99/" + size + ":no-store 206:10:bytes " + last + "-" +
                              std::to_string(std::stoull(size) - 1) + "/" + size + ":no-store " +
                              whole);
}

}  // namespace
}  // namespace halvo

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-video") {
    return halvo::write_video(argv[2]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
