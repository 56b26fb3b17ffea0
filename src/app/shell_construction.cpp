#include "app/shell_construction.h"

#include <cstdio>
#include <cstdlib>

#include "app/app_commands.h"
#include "app/big_stack_thread.h"
#include "app/command_dispatch.h"
#include "app/embedded_assets.h"
#include "app/profile_startup.h"
#include "app/tray_setup.h"
#include "core/log.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/loopback/loopback_shell.h"

// The commands' lanes are sized for the program's blocking pool.
static_assert(halvo::app::kBlockingPoolThreads == halvo::api::CommandContext::kDefaultPoolThreads);

namespace halvo::app {

namespace {

const core::Logger kLog{"halvo::app::lib"};

std::shared_ptr<CommandDispatcher> make_dispatcher(Program& program) {
  AppCommandContext context;
  context.state = program.state;
  context.autostart_launch = program.autostart_launch;
  context.read_close_to_tray = [state = program.state] {
    return read_close_to_tray_text(state->active_profile_location());
  };
  context.quit = [&program] {
    program.quit_requested.store(true);
    if (shell::Shell* shell = program.running_shell.load()) {
      shell->exit(0);
    }
  };
  context.restart = [&program]() -> core::Result<void> {
    shell::Shell* shell = program.running_shell.load();
    if (shell == nullptr) {
      return core::fail(core::AppError::internal("the program is not running yet"));
    }
    program.restart_requested.store(true);
    program.quit_requested.store(true);
    shell->exit(0);
    return {};
  };
  context.set_desktop_badge = [&program](api::DesktopBadge badge) {
    shell::run_on_main_context(
        [&program, badge = std::move(badge)] { apply_desktop_badge(program.tray.get(), badge); });
  };
  std::optional<std::pair<std::uint16_t, std::string>> media_server;
  if (program.media_server) {
    media_server = std::make_pair(program.media_server->port(), program.media_server->token());
  }
  context.media_server = [media_server] { return media_server; };
  context.emit = program.ui_events.sink();
  context.dialog_chosen_path = [&program](shell::FileDialog dialog,
                                          const std::filesystem::path& path) {
    shell::Shell* shell = program.running_shell.load();
    return shell != nullptr && shell->is_remembered_dialog_path(dialog, path.string());
  };
  return std::make_shared<CommandDispatcher>(app_commands(std::move(context)),
                                             program.blocking_pool, program.stores);
}

// The GTK window; its set-up runs on the UI thread inside run() and makes the tray.
std::optional<int> construct_gtk_shell(Program& program, shell::ShellConfig config) {
  config.setup = [&program] {
    auto created = tray_setup(*program.shell, program.quit_requested);
    if (created) {
      program.tray = std::move(*created);
    } else {
      log_warn(kLog, "tray unavailable; closing the window will quit", {{"err", created.error()}});
    }
    // A start-at-login launch stays in the tray while close-to-tray is on (never stored: on),
    // but only when there is a tray to come back from.
    if (!program.autostart_launch || !program.tray ||
        !close_to_tray_on(program.state->active_profile_location())) {
      program.shell->show_window();
    }
    return true;
  };
  auto gtk = shell::GtkShell::create(std::move(config));
  if (!gtk) {
    std::fprintf(stderr, "failed to run Halvo Messenger: %s\n", gtk.error().detail().c_str());
    return 1;
  }
  program.shell = std::move(*gtk);
  return std::nullopt;
}

// The port and token a restart handed over, read once and removed from the environment so that
// nothing this program starts inherits the token. None when absent or malformed.
std::optional<shell::LoopbackOptions> handed_over_address() {
  const char* value = std::getenv(kServedAddressHandover);
  if (value == nullptr) {
    return std::nullopt;
  }
  std::string text(value);
  ::unsetenv(kServedAddressHandover);
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    return std::nullopt;
  }
  char* end = nullptr;
  const unsigned long port = std::strtoul(text.c_str(), &end, 10);
  if (end != text.c_str() + colon || port == 0 || port > 65535) {
    return std::nullopt;
  }
  shell::LoopbackOptions options;
  options.port = static_cast<std::uint16_t>(port);
  options.token = text.substr(colon + 1);
  return options;
}

std::optional<int> construct_loopback_shell(Program& program, shell::ShellConfig config) {
  // After a restart the page's address stays the same, so an open page finds the program again;
  // when that port is taken meanwhile, a new one is chosen and printed.
  std::unique_ptr<shell::LoopbackShell> loopback;
  if (auto handed = handed_over_address()) {
    loopback = std::make_unique<shell::LoopbackShell>(config, std::move(*handed));
    if (!loopback->listen()) {
      log_warn(kLog, "the served port before the restart is taken; serving on a new one");
      loopback.reset();
    }
  }
  if (!loopback) {
    loopback = std::make_unique<shell::LoopbackShell>(std::move(config));
    if (auto listening = loopback->listen(); !listening) {
      core::release_console_log();
      std::fprintf(stderr, "failed to run Halvo Messenger: %s\n",
                   listening.error().detail().c_str());
      return 1;
    }
  }
  // The address first, alone on its line; the start-up log lines held until now follow it.
  std::printf("%s\n", loopback->url().c_str());
  std::fflush(stdout);
  core::release_console_log();
  program.served_address_handover = std::to_string(loopback->port()) + ":" + loopback->token();
  program.shell = std::move(loopback);
  return std::nullopt;
}

}  // namespace

std::optional<int> construct_shell(Program& program, int argc, char** argv) {
  auto dispatcher = make_dispatcher(program);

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
  config.answers_at_once = [dispatcher](std::string_view command) {
    return dispatcher->answers_at_once(command);
  };
  config.page_closed = [dispatcher](std::uint64_t page) { dispatcher->page_closed(page); };
  config.answer_kept = [dispatcher](const shell::InvokeRequest& request,
                                    shell::Responder& responder) {
    return dispatcher->answer_kept(request, responder);
  };
  // Closing hides the window only while a tray host shows our item; without one the window
  // would become unreachable, so closing quits.
  config.on_close_requested = [&program] {
    return program.quit_requested.load() || !program.tray || !program.tray->host_available() ||
           !close_to_tray_on(program.state->active_profile_location());
  };
  config.state_dir = program.base_dir.string();
  config.schemes["halvo-media"] =
      media_scheme_hand_off(program.media, program.media_totals, program.blocking_pool);

  if (shows_window(argc, argv)) {
    return construct_gtk_shell(program, std::move(config));
  }
  return construct_loopback_shell(program, std::move(config));
}

}  // namespace halvo::app
