// Start-up time to the first animation frame of the boot page in the GTK back end, against a
// bare WebKitGTK view that shows a one-line page. Needs a display: run through
// run_startup_bench.sh, which provides Xvfb and a private D-Bus session.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>

#include "app/app_commands.h"
#include "app/command_dispatch.h"
#include "app/embedded_assets.h"
#include "shell/gtk/gtk_shell.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path bench_dir() {
  fs::path dir = fs::temp_directory_path() / "halvo-startup-bench";
  fs::create_directories(dir);
  return dir;
}

// From creating the shell (window, webview, page load) until the page, after its first
// animation frame, asks should_show_main_window_on_startup.
void BM_BootPageFirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::thread_pool pool(2);
    halvo::app::AppCommandContext context;
    context.read_close_to_tray = []() -> halvo::core::Result<std::optional<std::string>> {
      return std::optional<std::string>();
    };
    halvo::app::CommandDispatcher dispatcher(halvo::app::app_commands(std::move(context)), pool);
    halvo::shell::GtkShell* shell_ptr = nullptr;
    Clock::time_point first_frame{};
    halvo::shell::ShellConfig config;
    config.assets = &halvo::app::embedded_assets();
    config.state_dir = bench_dir().string();
    config.commands = [&](halvo::shell::InvokeRequest& request,
                          halvo::shell::Responder& responder) {
      if (request.command == "should_show_main_window_on_startup" &&
          first_frame == Clock::time_point{}) {
        first_frame = Clock::now();
        shell_ptr->exit(0);
      }
      return dispatcher.invoke_dispatch(request, responder);
    };
    config.setup = [&] {
      shell_ptr->show_window();
      return true;
    };
    Clock::time_point start = Clock::now();
    auto shell = halvo::shell::GtkShell::create(std::move(config));
    if (!shell) {
      state.SkipWithError("no display");
      return;
    }
    shell_ptr = shell->get();
    (*shell)->run();
    state.SetIterationTime(std::chrono::duration<double>(first_frame - start).count());
    shell->reset();
    pool.join();
  }
}
BENCHMARK(BM_BootPageFirstFrame)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Baseline: a bare view in a window, a page whose only script reports its first animation frame.
void BM_BareWebViewFirstFrame(benchmark::State& state) {
  if (!gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("no display");
    return;
  }
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    Clock::time_point first_frame{};
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "done");
    g_signal_connect(content, "script-message-received::done",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer data) {
                       *static_cast<Clock::time_point*>(data) = Clock::now();
                       gtk_main_quit();
                     }),
                     &first_frame);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<p>x</p><script>requestAnimationFrame(() => "
                              "window.webkit.messageHandlers.done.postMessage(1))</script>",
                              "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    state.SetIterationTime(std::chrono::duration<double>(first_frame - start).count());
    gtk_widget_destroy(window);
    g_object_unref(content);
  }
}
BENCHMARK(BM_BareWebViewFirstFrame)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
