// What one run of the program owns, from set-up to tear-down, and who may touch it.
//
// The members are declared in the order set-up makes them, so that an early return from a step
// destroys them in reverse; tear-down (run_teardown.h) takes them apart in the order their users
// require. The struct is made once, on the main thread, after logging is installed.
#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "app/app_state.h"
#include "app/instance_lock.h"
#include "app/media_scheme.h"
#include "app/stop_signal.h"
#include "app/ui_events.h"
#include "shell/loopback/media_server.h"
#include "shell/shell.h"
#include "shell/tray.h"

namespace halvo::app {

inline constexpr int kBlockingPoolThreads = 4;

struct Program {
  std::filesystem::path base_dir;
  std::filesystem::path location;  // the active profile's folder
  std::optional<InstanceLock> instance_lock;
  bool autostart_launch = false;

  // Set once by the tray's quit item, quit_app or a stop signal; a close request then really
  // closes.
  std::atomic<bool> quit_requested{false};
  // restart_app: after the tear-down the program executes itself again with the same arguments.
  std::atomic<bool> restart_requested{false};
  // The served page's port and token ("port:token"), handed to the program that a restart
  // executes so that the page's address stays valid; empty with the GTK window.
  std::string served_address_handover;

  // The blocking pool: asynchronous commands, media requests and the start-up warm-up. Declared
  // before everything that posts to it, so that it goes last.
  boost::asio::thread_pool blocking_pool{kBlockingPoolThreads};

  // The store connections of the commands and of the active profile's node, one pool for both:
  // a delivery's steps (a send, the outbox worker's collection and outcome; an inbound apply,
  // then the chat's page) then find the connection that committed last, whose page cache
  // SQLite keeps (storage/store_pool.h).
  std::shared_ptr<storage::StorePool> stores =
      std::make_shared<storage::StorePool>(storage::StorePool::kProgramCapacity);

  // Carries the node's UI events to the shell while one is attached (from the start of the
  // shell's loop until tear-down). Declared before the state, whose nodes hold its sink.
  UiEventRelay ui_events;
  std::shared_ptr<AppState> state;
  std::shared_ptr<MediaContext> media;
  std::shared_ptr<MediaRequestTotals> media_totals;
  // Serves video and audio elements; null when it could not start.
  std::unique_ptr<shell::MediaServer> media_server;

  // The shell while its loop runs, for quit_app (called on a command thread); null otherwise.
  std::atomic<shell::Shell*> running_shell{nullptr};
  std::unique_ptr<shell::StatusNotifierTray> tray;  // UI thread only
  std::unique_ptr<shell::Shell> shell;
  // Calls into the shell: stopped before the shell goes.
  std::unique_ptr<StopSignalWaiter> stop_waiter;
};

// True when one of the arguments after the program path is exactly `wanted`.
// The environment variable that carries Program::served_address_handover into the restarted
// program, which removes it at once.
inline constexpr const char* kServedAddressHandover = "HALVO_SERVED_ADDRESS_HANDOVER";

[[nodiscard]] inline bool has_arg(int argc, char** argv, std::string_view wanted) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == wanted) {
      return true;
    }
  }
  return false;
}

// Whether the program shows its GTK window: it needs a display; without one, or with
// --halvo-serve, the page is served to a browser over loopback instead.
[[nodiscard]] inline bool shows_window(int argc, char** argv) {
  if (has_arg(argc, argv, "--halvo-serve")) {
    return false;
  }
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

}  // namespace halvo::app
