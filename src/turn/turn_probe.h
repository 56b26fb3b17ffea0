// The TURN relay probe: checks end to end that a TURN server accepts a user name and credential
// and really relays UDP. It allocates a relay with long-term credentials, learns the public
// address of a second local socket with a STUN Binding request to the same server, lets the
// relay permit that address, sends a random 16-byte token from the second socket to the relayed
// address and waits for the token to come out of the relay; at the end it frees the allocation
// with a Refresh of lifetime 0.
//
// Every answer from the server must come from the server's address and carry the request's
// transaction id; every answer to a signed request must carry a matching integrity attribute
// (the 401 and 438 challenges excepted, which cannot). Anything else is ignored as if it had
// not arrived. One deadline covers the whole probe; when it passes the outcome is Unconfirmed.
// A stop request (the owner of the worker shutting down) ends it the same way within about
// 100 ms, so a worker that runs probes can be joined promptly.
//
// The probe blocks the calling thread (a worker or a thread of its own, never the node strand),
// writes no log lines and keeps the credential only in memory that is wiped when it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "turn/transport_address.h"

namespace halvo::turn {

enum class TurnProbeOutcome : std::uint8_t {
  Relayed = 0,       // the token sent from the peer socket came back out of the relay
  Unconfirmed = 1,   // allocated but the relay path was not confirmed, or the deadline passed
  Failed = 2,        // the probe could not be set up, or the server refused for another reason
  AuthRejected = 3,  // the server refused the credentials
};
[[nodiscard]] std::string_view turn_probe_outcome_name(TurnProbeOutcome outcome);

struct TurnProbeReport {
  TurnProbeOutcome outcome = TurnProbeOutcome::Failed;
  std::optional<TransportAddress> relayed;      // XOR-RELAYED-ADDRESS of the allocation
  std::optional<TransportAddress> mapped;       // XOR-MAPPED-ADDRESS of the allocation
  std::optional<TransportAddress> peer_mapped;  // the peer socket's address as the server saw it
  bool released = false;  // the server confirmed the Refresh that freed the allocation
  std::string detail;     // why the probe did not reach Relayed; never holds the credential
};

using ProbeDeadline = std::chrono::steady_clock::time_point;

// True when the text, its ASCII letters folded to lower case, holds "auth", "credential",
// "unauthorized", "forbidden", "401" or "403".
[[nodiscard]] bool is_auth_error_text(std::string_view text);

// One probe against `server` that ends by `deadline` or soon after `stop` is requested. `realm`,
// when not empty, must be the realm the server challenges with (an expected realm that differs
// fails the probe before the credential is used).
[[nodiscard]] TurnProbeReport turn_probe_allocate(const TransportAddress& server,
                                                  std::string_view username,
                                                  std::string_view credential,
                                                  std::string_view realm, ProbeDeadline deadline,
                                                  std::stop_token stop = {});

// The probe with a deadline `limit` from now (a limit too large to add means no deadline).
[[nodiscard]] TurnProbeReport turn_probe_with_deadline(
    const TransportAddress& server, std::string_view username, std::string_view credential,
    std::string_view realm, std::chrono::milliseconds limit, std::stop_token stop = {});

// The entry a probe thread calls: the same probe, blocking the calling thread.
[[nodiscard]] TurnProbeReport turn_probe_run(const TransportAddress& server,
                                             std::string_view username, std::string_view credential,
                                             std::string_view realm,
                                             std::chrono::milliseconds limit,
                                             std::stop_token stop = {});

// The address to probe among an ICE server's URLs: the first "turn:" URL (exactly; "turns:" is
// skipped) whose query (after the first "?") has no "transport=tcp" and whose host and port
// form a literal IP socket address. None when no URL qualifies.
[[nodiscard]] std::optional<TransportAddress> turn_probe_target(
    const std::vector<std::string>& urls);

}  // namespace halvo::turn
