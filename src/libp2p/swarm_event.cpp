/*
 * Turns a failed dial into text and address lists for the swarm's owner. A DialError has fields
 * for several kinds of failure, and `kind` decides which of them are read. display() builds a
 * sentence from the nested errors' messages, while debug() shows the variant names and nested
 * error kinds. Optional fields that are unset print as a placeholder or as nothing, so formatting
 * never depends on them.
 */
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
  // Reached just for a value outside the enum; leaving out a default case lets the compiler warn
  // when a new condition is not handled.
  return "Unknown";
}

// Kinds that name no address, such as Aborted or Denied, give an empty list, as do the peer id
// kinds when no endpoint is set.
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
      // Two failures read "[(A: refused), (B: timed out)]" after the prefix; an empty list leaves
      // "[]".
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
      // Doubled braces are fmt's escape for a single printed brace.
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
    // Same list as in display(), but debug_error() adds the kind and quotes the message, as in (A,
    // Io("refused")) if the kind's name is Io.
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

}  // namespace halvo::libp2p
