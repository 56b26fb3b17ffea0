/*
 * Runs the command loop of the test drivers and holds helpers that read or set a profile's store.
 * Each command line goes to the driver's handler, whose own result lines come before the closing
 * line written here. Everything for stdout passes through say(), whose mutex is the only state
 * shared here; the store helpers open the profile anew on each call.
 */
#include "driver_lines.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <type_traits>
#include <variant>

#include "core/log.h"
#include "p2p/base/ice_servers.h"
#include "p2p/delivery/ladder_links.h"
#include "storage/db.h"
#include "storage/settings.h"
#include "storage/statement.h"

namespace halvo::test {

namespace {
std::mutex g_out;  // guards std::cout, so that lines from two threads never mix
}  // namespace

void say(const std::string& line) {
  std::lock_guard lock(g_out);
  // Flushed at once, since a process reading through a pipe waits for this line.
  std::cout << line << '\n' << std::flush;
}

void log_to_stderr() {
  auto settings = core::log_settings_from_env();
  // Stdout carries the protocol, so a log line there would be read as an answer.
  settings.console = stderr;
  settings.console_colour = false;
  settings.file_log = nullptr;
  (void)core::install_logging(settings);
}

bool answer_commands(std::istream& in, const CommandHandler& handle) {
  bool failed = false;
  bool quit = false;
  // quit is tested before getline, so the loop does not block on another line after the quit
  // command.
  for (std::string line; !quit && std::getline(in, line);) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::vector<std::string> args;
    for (std::string a; words >> a;)
      args.push_back(a);
    if (command.empty())
      continue;
    // Exceptions are not caught here and would end the loop without a closing line, so
    // message_driver turns them into a failure text in Driver::run.
    const std::optional<std::string> failure = handle(command, args, quit);
    say(failure ? "error " + command + " " + *failure : "ok " + command);
    // One failure is remembered to the end, while later commands still run.
    failed = failed || failure.has_value();
  }
  return !failed;
}

std::chrono::milliseconds limit_arg(const std::vector<std::string>& args, std::size_t i,
                                    std::chrono::milliseconds fallback) {
  // With i = 1, the arguments "ID 500" give 500 ms and "ID" alone gives the fallback.
  return args.size() > i ? std::chrono::milliseconds(std::stoll(args[i])) : fallback;
}

bool has_non_loopback(const std::vector<std::string>& listen) {
  for (const auto& a : listen)
    if (a.rfind("/ip4/127.", 0) != 0)
      return true;
  return false;
}

std::optional<std::string> set_stun_server(const std::filesystem::path& profile,
                                           const std::string& url) {
  auto db = storage::open_db(profile);
  if (!db)
    return db.error().message();
  auto set = storage::set_app_meta(*db, p2p::kStunServerSetting, url);
  return set ? std::nullopt : std::optional<std::string>(set.error().message());
}

std::vector<address::Multiaddr> contact_routes(const std::filesystem::path& profile,
                                               const address::PeerId& peer) {
  std::vector<address::Multiaddr> out;
  auto db = storage::open_db(profile);
  if (!db)
    return out;
  auto st = db->prepare("SELECT multiaddr FROM contact_peer_routes WHERE peer_id = ?1");
  if (!st || !st->bind(1, peer.to_string()))
    return out;
  // Ends at the last row or at a failed step; the routes read before a failure are still returned.
  for (auto row = st->step(); row && *row; row = st->step()) {
    if (auto addr = address::Multiaddr::parse(st->column_text(0).value_or("")))
      out.push_back(std::move(*addr));
  }
  return out;
}

void say_webrtc_outcome(const p2p::WebRtcDirectOutcome& outcome) {
  std::visit(
      [](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // The last branch takes whatever the three tests leave, so an alternative added to the
        // variant would print as not_attempted until it gets its own branch.
        if constexpr (std::is_same_v<V, p2p::WebRtcDirectOutcome::Sent>)
          say("webrtc sent " + v.outcome.status);
        else if constexpr (std::is_same_v<V, p2p::WebRtcDirectOutcome::Failed>)
          say("webrtc failed " + v.error);
        else if constexpr (std::is_same_v<V, p2p::WebRtcDirectOutcome::Deferred>)
          say("webrtc deferred " + std::string(p2p::webrtc_defer_reason_name(v.reason)));
        else
          say("webrtc not_attempted -");
      },
      outcome.value);
}

}  // namespace halvo::test
