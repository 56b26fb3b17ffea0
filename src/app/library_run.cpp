#include "app/library_run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "app/app_commands.h"
#include "app/app_state.h"
#include "app/autostart.h"
#include "app/big_stack_thread.h"
#include "app/command_dispatch.h"
#include "app/data_dir.h"
#include "app/embedded_assets.h"
#include "app/instance_lock.h"
#include "app/media_playback.h"
#include "app/media_scheme.h"
#include "app/profile_startup.h"
#include "app/tray_setup.h"
#include "core/log.h"
#include "core/version.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/loopback/loopback_shell.h"
#include "shell/loopback/media_server.h"

namespace halvo::app {

namespace {

const core::Logger kLog{"halvo::app::lib"};

// Set once by the tray's quit item or quit_app; a close request then really closes.
std::atomic<bool> quit_requested{false};

bool has_arg(int argc, char** argv, std::string_view wanted);

int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  char byte = 1;
  [[maybe_unused]] auto written = ::write(stop_pipe[1], &byte, 1);
}

// The GTK back end needs a display; without one, or with --halvo-serve, the page is served to a
// browser over loopback instead.
bool want_gtk(int argc, char** argv) {
  if (has_arg(argc, argv, "--halvo-serve")) {
    return false;
  }
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

bool has_arg(int argc, char** argv, std::string_view wanted) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == wanted) {
      return true;
    }
  }
  return false;
}

}  // namespace

int library_run(int argc, char** argv) {
  if (has_arg(argc, argv, "--version")) {
    std::printf("Halvo %.*s\n", static_cast<int>(core::kVersion.size()), core::kVersion.data());
    return 0;
  }
  // SIGINT and SIGTERM end the program like the tray's quit item: the handler only writes a
  // byte to a pipe (async-signal-safe); a waiting thread then asks the shell to exit.
  if (::pipe2(stop_pipe, O_CLOEXEC) == 0) {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  }

  if (!core::install_logging(core::log_settings_from_env())) {
    std::fprintf(stderr, "failed to set global default subscriber\n");
    return 101;
  }

  DataDirInputs inputs = data_dir_inputs_from_process(argc, argv);
  std::filesystem::path base_dir = resolve_data_dir(inputs);
  core::Result<InstanceLock> lock = InstanceLock::acquire(base_dir);
  if (!lock) {
    std::fprintf(stderr, "halvo: %s\n", lock.error().detail().c_str());
    return 1;
  }
  log_info(kLog, "data folder resolved", {{"path", base_dir}});
  std::filesystem::path location = resolve_active_location(base_dir);

  // The entry always names the base folder, never a profile folder below it; an enabled entry
  // is rewritten so that a moved data folder takes effect.
  AutostartEntry autostart_entry(current_executable(), autostart_launch_args(base_dir.string()));
  if (!is_autostart_launch(inputs.args)) {
    core::Result<bool> enabled = autostart_entry.is_enabled();
    if (!enabled) {
      log_debug(kLog, "failed to read autostart state", {{"err", enabled.error()}});
    } else if (*enabled) {
      if (auto refreshed = autostart_entry.enable(); !refreshed) {
        log_warn(kLog, "failed to refresh autostart entry", {{"err", refreshed.error()}});
      }
    }
  }
  std::thread(startup_warm_up, location).detach();

  // Blocking work (media requests, asynchronous commands) runs here; declared before everything
  // that posts to it, so that it goes last.
  boost::asio::thread_pool blocking_pool(4);

  // Creating the state starts the active profile's node thread at once. Until the node core is
  // linked in here, its swarm task only waits for the shutdown command.
  auto state = std::make_shared<AppState>(
      base_dir, location,
      AppState::Options{[](const std::filesystem::path& where, NodeBinding) {
                          return start_node_runtime(where, waiting_swarm_task());
                        },
                        {},
                        std::chrono::seconds(5)});

  auto media = std::make_shared<MediaContext>();
  media->app_origins = {std::string(shell::kAppOrigin)};
  media->unlocked = [state] { return state->session().has_value(); };
  media->media_file_for_playback = store_media_playback(state);
  auto media_totals = std::make_shared<MediaRequestTotals>();
  // Video and audio elements cannot play from the custom scheme; they load through this server.
  shell::MediaServer media_server(media_scheme_hand_off(media, media_totals, blocking_pool),
                                  {std::string(shell::kAppOrigin)});
  bool media_server_running = true;
  if (auto started = media_server.start(); !started) {
    log_warn(kLog, "media server failed to start", {{"err", started.error()}});
    media_server_running = false;
  }

  shell::Shell* shell_ptr = nullptr;
  AppCommandContext context;
  context.autostart_launch = is_autostart_launch(inputs.args);
  context.read_close_to_tray = [state] {
    return read_close_to_tray_text(state->active_profile_location());
  };
  context.quit = [&shell_ptr] {
    quit_requested.store(true);
    if (shell_ptr != nullptr) {
      shell_ptr->exit(0);
    }
  };
  context.media_server =
      [&media_server,
       media_server_running]() -> std::optional<std::pair<std::uint16_t, std::string>> {
    if (!media_server_running) {
      return std::nullopt;
    }
    return std::make_pair(media_server.port(), media_server.token());
  };
  auto dispatcher =
      std::make_shared<CommandDispatcher>(app_commands(std::move(context)), blocking_pool);

  // The application context (window, policy, embedded page) is built on a short-lived thread
  // with an 8 MiB stack; building it checks that the entry page unpacks.
  shell::ShellConfig config;
  bool context_ok = false;
  if (!run_on_thread_with_stack(kContextStackBytes, [&config, &context_ok] {
        config.assets = &embedded_assets();
        context_ok = shell::serve_asset(*config.assets, "/").has_value();
      })) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return 101;
  }
  if (!context_ok) {
    std::fprintf(stderr, "halvo: the embedded page cannot be read\n");
    return 101;
  }
  config.commands = [dispatcher](shell::InvokeRequest& request, shell::Responder& responder) {
    return dispatcher->invoke_dispatch(request, responder);
  };
  // Closing hides the window only while a tray host shows our item; without one the window
  // would become unreachable, so closing quits.
  std::unique_ptr<shell::StatusNotifierTray> tray;
  config.on_close_requested = [&tray, state] {
    return quit_requested.load() || !tray || !tray->host_available() ||
           !close_to_tray_on(state->active_profile_location());
  };
  config.state_dir = base_dir.string();
  config.schemes["halvo-media"] = media_scheme_hand_off(media, media_totals, blocking_pool);

  std::unique_ptr<shell::Shell> shell;
  if (want_gtk(argc, argv)) {
    bool autostart = is_autostart_launch(inputs.args);
    config.setup = [&shell, &tray, autostart, state] {
      auto created = tray_setup(*shell, quit_requested);
      if (created) {
        tray = std::move(*created);
      } else {
        log_warn(kLog, "tray unavailable; closing the window will quit",
                 {{"err", created.error()}});
      }
      // A start-at-login launch stays in the tray while close-to-tray is on (never stored: on),
      // but only when there is a tray to come back from.
      if (!autostart || !tray || !close_to_tray_on(state->active_profile_location())) {
        shell->show_window();
      }
      return true;
    };
    auto gtk = shell::GtkShell::create(std::move(config));
    if (!gtk) {
      std::fprintf(stderr, "failed to run Halvo Messenger: %s\n", gtk.error().detail().c_str());
      return 1;
    }
    shell = std::move(*gtk);
  } else {
    auto loopback = std::make_unique<shell::LoopbackShell>(std::move(config));
    if (auto listening = loopback->listen(); !listening) {
      std::fprintf(stderr, "failed to run Halvo Messenger: %s\n",
                   listening.error().detail().c_str());
      return 1;
    }
    std::printf("%s\n", loopback->url().c_str());
    std::fflush(stdout);
    shell = std::move(loopback);
  }
  shell_ptr = shell.get();
  shell::Shell* running = shell.get();
  std::thread([running] {
    char byte = 0;
    if (stop_pipe[0] >= 0 && ::read(stop_pipe[0], &byte, 1) == 1) {
      quit_requested.store(true);
      running->exit(0);
    }
  }).detach();
  int status = shell->run();
  shell_ptr = nullptr;
  tray.reset();
  media_server.stop();  // no new requests; the queued ones still answer into it
  shell.reset();
  blocking_pool.join();
  if (!state->p2p_runtime()->request_shutdown(std::chrono::seconds(5))) {
    log_warn(kLog, "p2p runtime did not stop within 5s at exit");
  }
  if (status < 0) {
    std::fprintf(stderr, "failed to run Halvo Messenger\n");
    return 1;
  }
  return status;
}

}  // namespace halvo::app
