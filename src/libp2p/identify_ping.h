// Identify and ping on every connection of the swarm. Identify asks each new connection's peer
// for its identify record (IdentifyEvent::Received, and the address it saw this node at as
// NewExternalAddrCandidate), answers its requests (Sent) and takes its pushes. Ping measures
// the round trip every interval on one stream per connection (PingEvent); a ping, with the
// opening of its stream when there is none, fails after the ping time-out at most. A peer that
// does not speak ping is reported once (Unsupported) and not asked again. After max_failures failed
// pings in a row the connection is closed with a Timeout cause naming the count; when the
// connection closes, for whatever reason, the ping loop ends at once and lets it go. The ping
// stream does not keep a connection from going idle. A peer gets one inbound ping stream at a
// time (kMaxInboundPingStreamsPerPeer); further ones are reset unanswered.
//
// Threading: every member runs on the swarm's strand.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "libp2p/address.h"
#include "libp2p/connection_bounds.h"
#include "libp2p/identify.h"
#include "libp2p/swarm_behaviour.h"

namespace halvo::libp2p {

struct IdentifyConfig {
  std::string protocol_version = "/halvo/client/1.1";
  std::string agent_version;  // "halvo/" and the application version (see node_agent_version)
};

// "halvo/" followed by the application version.
[[nodiscard]] std::string node_agent_version();

struct PingConfig {
  bool enabled = true;
  std::chrono::milliseconds interval{60000};
  std::chrono::milliseconds timeout{20000};
  // The connection closes after this many failed pings in a row (see connection_bounds.h); a
  // successful ping starts the count again.
  std::size_t max_failures = kPingMaxConsecutiveFailures;
};

struct IdentifyEvent {
  struct Received {
    IdentifyInfo info;
  };
  struct Sent {};
  struct Error {
    libp2p::Error error;
  };
  PeerId peer;
  ConnectionId connection;
  std::variant<Received, Sent, Error> kind;
};

enum class PingFailureKind { Timeout, Unsupported, Other };
struct PingEvent {
  PeerId peer;
  ConnectionId connection;
  // The round trip, or why the ping failed.
  std::variant<std::chrono::nanoseconds, std::pair<PingFailureKind, Error>> result;
};

class IdentifyPing final : public SwarmBehaviour {
 public:
  // The configurations are the swarm's (SwarmConfig::identify and ::ping).
  IdentifyPing(Swarm& swarm, IdentifyConfig identify, PingConfig ping);

  [[nodiscard]] const IdentifyConfig& identify_config() const noexcept { return identify_; }
  [[nodiscard]] const PingConfig& ping_config() const noexcept { return ping_; }

  void add_protocols(std::vector<std::string>& out) const override;
  [[nodiscard]] bool serves(std::string_view protocol) const override;
  Task<void> serve(std::shared_ptr<SwarmConnection> connection, NegotiatedStream stream) override;
  void on_connection_established(const std::shared_ptr<SwarmConnection>& connection) override;

 private:
  [[nodiscard]] IdentifyInfo local_identify(const SwarmConnection& connection) const;
  Task<void> identify_remote(std::shared_ptr<SwarmConnection> connection);
  Task<void> serve_identify(std::shared_ptr<SwarmConnection> connection,
                            std::unique_ptr<ByteStream> stream);
  Task<void> receive_identify_push(std::shared_ptr<SwarmConnection> connection,
                                   std::unique_ptr<ByteStream> stream);
  Task<void> ping_loop(std::shared_ptr<SwarmConnection> connection);

  IdentifyConfig identify_;
  PingConfig ping_;
  // Inbound ping streams open per peer (at most kMaxInboundPingStreamsPerPeer).
  std::unordered_map<PeerId, std::size_t> inbound_pings_;
};

}  // namespace halvo::libp2p
