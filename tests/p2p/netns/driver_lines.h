// The line protocol of the namespace test drivers (message_driver, node_driver): commands read
// one a line, result lines and the closing "ok COMMAND" or "error COMMAND TEXT" written to
// stdout, and the few answers both drivers give the same way.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "p2p/base/commands.h"

namespace halvo::test {

// Writes one result line to stdout; safe from any thread (the node strand's callbacks say too).
void say(const std::string& line);

// Logging on stderr only, without colour, at the filter HALVO_LOG gives.
void log_to_stderr();

// Answers one command: a failure text, or nothing when the command succeeded. Setting `quit`
// ends the input loop after this command.
using CommandHandler = std::function<std::optional<std::string>(
    const std::string& command, const std::vector<std::string>& args, bool& quit)>;

// Reads command lines (a command and its space-separated arguments) until "quit" or the end of
// `in`, answering each non-empty one with "ok COMMAND" or "error COMMAND TEXT" after whatever
// the handler said. True when every command succeeded.
bool answer_commands(std::istream& in, const CommandHandler& handle);

// Argument i as milliseconds, or the fallback when there are fewer arguments. Throws
// std::invalid_argument or std::out_of_range on a non-number, as std::stoll does.
std::chrono::milliseconds limit_arg(const std::vector<std::string>& args, std::size_t i,
                                    std::chrono::milliseconds fallback);

// True when one of the listen addresses is not on loopback.
bool has_non_loopback(const std::vector<std::string>& listen);

// Stores the STUN server of the profile's data sessions; the store's error text on a failure.
std::optional<std::string> set_stun_server(const std::filesystem::path& profile,
                                           const std::string& url);

// The peer's stored routes (contact_peer_routes) that parse as addresses; none when the store
// cannot be read.
std::vector<address::Multiaddr> contact_routes(const std::filesystem::path& profile,
                                               const address::PeerId& peer);

// "webrtc sent STATUS", "webrtc failed TEXT", "webrtc deferred REASON" or
// "webrtc not_attempted -".
void say_webrtc_outcome(const p2p::WebRtcDirectOutcome& outcome);

}  // namespace halvo::test
