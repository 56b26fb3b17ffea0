// "/halvo/direct-message/1.0.0", the receiving side: an inbound DirectRequest goes through the
// acceptance gate (envelope_acceptance.h) and is answered with its DirectResponse. A request
// that does not read as a DirectRequest is answered "rejected" with "invalid_envelope" and an
// empty message id. Inbound failures and sent answers are logged. Answers to this node's own
// direct messages belong to the sending side and are not handled here.
//
// Runs on the node strand.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libp2p/request_response.h"
#include "p2p/base/context.h"
#include "records/direct_message.h"

namespace halvo::p2p {

inline constexpr std::string_view kDirectMessageMember = "direct_message";

class DirectMessageHandler {
 public:
  explicit DirectMessageHandler(NodeContext& ctx) : ctx_(ctx) {}
  // False when the event is not one this handler takes (a response or outbound failure).
  Task<bool> handle(libp2p::RequestResponseEvent event);
  // The answer to one inbound request (its CBOR bytes) delivered by `peer` over a connection
  // from the address group `source` (none when not known).
  Task<records::DirectResponse> respond(const PeerId& peer, core::ByteView request,
                                        std::optional<std::string> source = {});

 private:
  Task<void> answer(const PeerId& peer, const libp2p::RequestResponseEvent::Request& request,
                    std::optional<std::string> source);
  // The address group of the connection's remote address, none when it is gone.
  std::optional<std::string> source_of(const std::optional<libp2p::ConnectionId>& connection);

  NodeContext& ctx_;
};

}  // namespace halvo::p2p
