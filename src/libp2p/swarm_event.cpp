#include "libp2p/swarm_event.h"

#include <fmt/format.h>

namespace halvo::libp2p {
namespace {

std::string debug_error(const Error& e) {
  return fmt::format("{}(\"{}\")", address::error_kind_name(e.kind()), e.message());
}

}  // namespace

std::string_view peer_condition_name(PeerCondition condition) noexcept {
  switch (condition) {
    case PeerCondition::Always:
      return "Always";
    case PeerCondition::Disconnected:
      return "Disconnected";
    case PeerCondition::NotDialing:
      return "NotDialing";
    case PeerCondition::DisconnectedAndNotDialing:
      return "DisconnectedAndNotDialing";
  }
  return "Unknown";
}

std::vector<Multiaddr> DialError::addresses() const {
  std::vector<Multiaddr> out;
  if (kind == DialErrorKind::LocalPeerId || kind == DialErrorKind::WrongPeerId) {
    if (endpoint)
      out.push_back(endpoint->remote_address());
  } else if (kind == DialErrorKind::Transport) {
    for (const auto& [address, error] : transport_errors)
      out.push_back(address);
  }
  return out;
}

std::string DialError::display() const {
  const std::string at = endpoint ? endpoint->remote_address().to_string() : std::string("?");
  switch (kind) {
    case DialErrorKind::LocalPeerId:
      return fmt::format("Dial error: tried to dial local peer id at {}.", at);
    case DialErrorKind::NoAddresses:
      return "Dial error: no addresses for peer.";
    case DialErrorKind::DialPeerConditionFalse:
      return fmt::format("Dial error: condition {} for dialing peer was false.",
                         peer_condition_name(condition));
    case DialErrorKind::Aborted:
      return "Dial error: Pending connection attempt has been aborted.";
    case DialErrorKind::WrongPeerId:
      return fmt::format("Dial error: Unexpected peer ID {} at {}.",
                         obtained ? obtained->to_string() : std::string("?"), at);
    case DialErrorKind::Denied:
      return fmt::format("Dial error: Denied: {}", cause ? cause->message() : std::string());
    case DialErrorKind::Transport: {
      std::string out = "Failed to negotiate transport protocol(s): [";
      for (std::size_t i = 0; i < transport_errors.size(); ++i) {
        if (i > 0)
          out += ", ";
        out += fmt::format("({}: {})", transport_errors[i].first.to_string(),
                           transport_errors[i].second.message());
      }
      return out + "]";
    }
  }
  return "Dial error";
}

std::string DialError::debug() const {
  const std::string at = endpoint ? endpoint->remote_address().to_string() : std::string("?");
  switch (kind) {
    case DialErrorKind::LocalPeerId:
      return fmt::format("LocalPeerId {{ endpoint: {} }}", at);
    case DialErrorKind::NoAddresses:
      return "NoAddresses";
    case DialErrorKind::DialPeerConditionFalse:
      return fmt::format("DialPeerConditionFalse({})", peer_condition_name(condition));
    case DialErrorKind::Aborted:
      return "Aborted";
    case DialErrorKind::WrongPeerId:
      return fmt::format("WrongPeerId {{ obtained: {}, endpoint: {} }}",
                         obtained ? obtained->to_string() : std::string("?"), at);
    case DialErrorKind::Denied:
      return fmt::format("Denied {{ cause: {} }}", cause ? debug_error(*cause) : std::string());
    case DialErrorKind::Transport: {
      std::string out = "Transport([";
      for (std::size_t i = 0; i < transport_errors.size(); ++i) {
        if (i > 0)
          out += ", ";
        out += fmt::format("({}, {})", transport_errors[i].first.to_string(),
                           debug_error(transport_errors[i].second));
      }
      return out + "])";
    }
  }
  return "DialError";
}

std::string OutboundFailure::display() const {
  switch (kind) {
    case OutboundFailureKind::DialFailure:
      return "Failed to dial the requested peer";
    case OutboundFailureKind::Timeout:
      return "Timeout while waiting for a response";
    case OutboundFailureKind::ConnectionClosed:
      return "Connection was closed before a response was received";
    case OutboundFailureKind::UnsupportedProtocols:
      return "The remote supports none of the requested protocols";
    case OutboundFailureKind::Io:
      return fmt::format("IO error on outbound stream: {}", error ? error->message() : "");
  }
  return "outbound failure";
}

std::string InboundFailure::display() const {
  switch (kind) {
    case InboundFailureKind::Timeout:
      return "Timeout while receiving request or sending response";
    case InboundFailureKind::ConnectionClosed:
      return "Connection was closed before a response could be sent";
    case InboundFailureKind::UnsupportedProtocols:
      return "The local peer supports none of the protocols requested by the remote";
    case InboundFailureKind::ResponseOmission:
      return "The response channel was dropped without sending a response to the remote";
    case InboundFailureKind::Io:
      return fmt::format("IO error on inbound stream: {}", error ? error->message() : "");
  }
  return "inbound failure";
}

std::string RelayClientEvent::debug() const {
  struct Visitor {
    std::string operator()(const ReservationAccepted& e) const {
      std::string limit = "None";
      if (e.limit) {
        limit = fmt::format(
            "Some(Limit {{ duration: {}, data: {} }})",
            e.limit->duration ? fmt::format("{}s", e.limit->duration->count() / 1000)
                              : std::string("None"),
            e.limit->data_bytes ? std::to_string(*e.limit->data_bytes) : std::string("None"));
      }
      return fmt::format("ReservationReqAccepted {{ relay_peer_id: {}, renewal: {}, limit: {} }}",
                         e.relay.to_string(), e.renewed, limit);
    }
    std::string operator()(const OutboundCircuitEstablished& e) const {
      return fmt::format("OutboundCircuitEstablished {{ relay_peer_id: {}, destination: {} }}",
                         e.relay.to_string(), e.destination.to_string());
    }
    std::string operator()(const InboundCircuitEstablished& e) const {
      return fmt::format("InboundCircuitEstablished {{ relay_peer_id: {}, src_peer_id: {} }}",
                         e.relay.to_string(), e.source.to_string());
    }
  };
  return std::visit(Visitor{}, kind);
}

}  // namespace halvo::libp2p
