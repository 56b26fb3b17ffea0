#include "app/run_setup.h"

#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "api/proxy_probe.h"
#include "app/autostart.h"
#include "app/command_line.h"
#include "app/data_dir.h"
#include "app/media_playback.h"
#include "app/profile_startup.h"
#include "core/active_proxy.h"
#include "core/log.h"
#include "core/log_filter.h"
#include "core/log_repeat.h"
#include "core/version.h"
#include "shell/gtk/gtk_shell.h"

namespace halvo::app {

namespace {

constexpr const char* kUsage =
    "Usage: halvo [options]\n"
    "\n"
    "  --halvo-data-dir <folder>  keep the data in <folder> (HALVO_DATA_DIR wins over it)\n"
    "  --halvo-serve              serve the page on loopback for a browser, not in a window\n"
    "  --halvo-autostart          the launch at login (set by the start-at-login entry)\n"
    "  --version                  print the version and exit\n"
    "  -h, --help                 print this text and exit\n"
    "\n"
    "Environment: HALVO_DATA_DIR (the data folder), HALVO_LOG (log filter, for example\n"
    "\"info\" or \"warn,halvo::p2p=debug\"), NO_COLOR (plain console log),\n"
    "HALVO_HELPER_CA_FILE (a PEM file of the only CAs that helper nodes' HTTPS endpoints, their\n"
    "passport servers and the sites a proxy check asks for may be signed by, for test networks;\n"
    "the system's trust store when unset).\n";

const core::Logger kLog{"halvo::app::lib"};

// The entry always names the base folder, never a profile folder below it. An enabled entry
// of this data folder is rewritten so that a moved program takes effect; a start with another
// data folder leaves the user's entry alone.
void refresh_autostart_entry(const std::filesystem::path& base_dir) {
  AutostartEntry autostart_entry(current_executable(), autostart_launch_args(base_dir.string()));
  if (auto refreshed = autostart_entry.refresh(); !refreshed) {
    log_warn(kLog, "failed to refresh autostart entry", {{"err", refreshed.error()}});
  }
}

void start_media_server(Program& program) {
  program.media = std::make_shared<MediaContext>();
  program.media->app_origins = {std::string(shell::kAppOrigin)};
  program.media->unlocked = [state = program.state] { return state->session().has_value(); };
  program.media->media_file_for_playback = store_media_playback(program.state);
  program.media_totals = std::make_shared<MediaRequestTotals>();
  // Video and audio elements cannot play from the custom scheme; they load through this server.
  program.media_server = std::make_unique<shell::MediaServer>(
      media_scheme_hand_off(program.media, program.media_totals, program.blocking_pool),
      std::vector<std::string>{std::string(shell::kAppOrigin)});
  if (auto started = program.media_server->start(); !started) {
    log_warn(kLog, "media server failed to start", {{"err", started.error()}});
    program.media_server.reset();
  }
}

// An empty value counts as unset.
std::optional<std::filesystem::path> helper_ca_file_from_env() {
  const char* file = std::getenv("HALVO_HELPER_CA_FILE");
  if (file == nullptr || file[0] == '\0')
    return std::nullopt;
  return std::filesystem::path(file);
}

}  // namespace

std::optional<int> start_process(int argc, char** argv) {
  const DataDirInputs inputs = data_dir_inputs_from_process(argc, argv);
  const CommandLineCheck command_line = check_command_line(inputs.args);
  switch (command_line.action) {
    case CommandLineAction::Help:
      std::fputs(kUsage, stdout);
      return 0;
    case CommandLineAction::Version:
      std::printf("Halvo %.*s\n", static_cast<int>(core::kVersion.size()), core::kVersion.data());
      return 0;
    case CommandLineAction::Refuse:
      std::fprintf(stderr, "halvo: %s\n\n%s", command_line.complaint.c_str(), kUsage);
      return 2;
    case CommandLineAction::Run:
      break;
  }
  // The filter falls back to "info"; say so once, or a mistyped filter looks like silence. An
  // empty value counts as unset.
  if (const char* filter = std::getenv("HALVO_LOG");
      filter != nullptr && filter[0] != '\0' && !core::LogFilter::parse(filter)) {
    std::fprintf(stderr, "halvo: HALVO_LOG does not read as a log filter; logging at info\n");
  }
  if (data_dir_option_lacks_value(inputs.args)) {
    std::fprintf(stderr, "halvo: --halvo-data-dir needs a folder (see --help)\n");
    return 2;
  }
  // An empty HALVO_DATA_DIR names no folder: the program would run in none, with a throw-away
  // identity and its lock file in the working folder.
  if (resolve_data_dir(inputs).empty()) {
    std::fprintf(stderr, "halvo: HALVO_DATA_DIR is empty; set it to a folder or unset it\n");
    return 2;
  }
  install_stop_signal_handlers();
  core::LogSettings log_settings = core::log_settings_from_env();
  // A served page's address is the first line of the output: the console's start-up lines wait
  // for it (construct_shell releases them).
  log_settings.hold_console = !shows_window(argc, argv);
  if (!core::install_logging(log_settings)) {
    std::fprintf(stderr, "failed to set global default subscriber\n");
    return 101;
  }
  // A failure that recurs on every tick (an unreachable built-in helper host) is written once
  // and then at growing intervals instead of burying everything else.
  core::hold_back_repeated_log_events(core::SystemClock::instance());
  return std::nullopt;
}

std::optional<int> set_up(Program& program, int argc, char** argv) {
  DataDirInputs inputs = data_dir_inputs_from_process(argc, argv);
  program.base_dir = resolve_data_dir(inputs);
  core::Result<InstanceLock> lock = InstanceLock::acquire(program.base_dir);
  if (!lock) {
    std::fprintf(stderr, "halvo: %s\n", lock.error().detail().c_str());
    return 1;
  }
  program.instance_lock.emplace(std::move(*lock));
  log_info(kLog, "data folder resolved", {{"path", program.base_dir}});
  program.location = resolve_active_location(program.base_dir);

  program.autostart_launch = is_autostart_launch(inputs.args);
  if (!program.autostart_launch) {
    refresh_autostart_entry(program.base_dir);
  }
  boost::asio::post(program.blocking_pool, [base = program.base_dir, location = program.location] {
    try {
      startup_warm_up(base, location);
    } catch (const std::exception& e) {
      // A pool task is a root: what escapes it would end the process.
      log_error(kLog, "startup warm-up failed", {{"err", std::string(e.what())}});
    }
  });

  // Creating the state starts the active profile's node at once, before any unlock (and before
  // the shell: its UI events are dropped until the shell is attached); a profile switch or
  // restart stops it (within 5 s) and starts the next one. Each node looks for peers on the
  // link by mDNS (a record TTL of 360 s, a query every 300 s, IPv4 only).
  // The same test network signs the sites a proxy check asks for and the helpers' passports.
  api::set_probe_trust(helper_ca_file_from_env());
  program.state = std::make_shared<AppState>(
      program.base_dir, program.location,
      AppState::Options{
          p2p_node_starter(program.ui_events.sink(), p2p::NodeSteps::defaults(),
                           libp2p::MdnsConfig{}, helper_ca_file_from_env(), program.stores),
          {},
          std::chrono::seconds(5)});
  // A proxy healthy again ends the waits of the messages its outage held back, whatever reset
  // came shortly before (the outage parked rows after it): the node first dials its helper
  // nodes again, whose connections the outage took, and the rows go once that has settled.
  core::ActiveProxy::instance().set_online_listener(
      [weak = std::weak_ptr<AppState>(program.state)] {
        auto state = weak.lock();
        auto runtime = state ? state->p2p_runtime() : nullptr;
        if (!runtime)
          return;
        log_info(kLog, "proxy online again: reconnecting the helper nodes for the waiting rows");
        runtime->note_way_out_restored();
      });
  start_media_server(program);
  return std::nullopt;
}

}  // namespace halvo::app
