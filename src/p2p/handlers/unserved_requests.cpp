/*
 * Closes events of protocols that this node lists in a small table as not served, and tells the
 * caller by a bool whether it took the event. The event's member name selects the table row, and
 * the row decides how a failure is logged.
 */
#include "p2p/handlers/unserved_requests.h"

#include <array>
#include <string>

#include "core/log.h"
#include "records/turn_credentials.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

constexpr std::string_view kTurnCredentialsMember = "turn_credentials";

struct UnservedMember {
  std::string_view member;
  std::string_view failure_text;  // the log line of an inbound failure; empty: none
  core::LogLevel level;
  std::string_view peer_field;
};

// Listing a member here is what makes this code claim its requests and inbound failures, before
// the caller's routing by name. The array size is written out and must grow with the rows.
constexpr std::array<UnservedMember, 1> kUnserved{{
    {kTurnCredentialsMember, "inbound TURN credentials failure", core::LogLevel::Debug, "peer"},
}};

// The pointer leads into the constant table and stays valid for the whole run; null means the
// member is not listed.
const UnservedMember* unserved(std::string_view member) {
  for (const auto& row : kUnserved) {
    if (row.member == member) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace

bool settle_unserved_request(NodeContext& ctx, const libp2p::RequestResponseEvent& event) {
  const UnservedMember* row = unserved(event.member);
  if (row == nullptr) {
    return false;
  }
  using E = libp2p::RequestResponseEvent;
  if (const auto* request = std::get_if<E::Request>(&event.message)) {
    auto& rr = ctx.swarm->request_response();
    if (row->member == kTurnCredentialsMember) {
      records::TurnCredentialsResponse refusal;
      refusal.reason = std::string(kTurnCredentialsNotIssued);
      // A closed channel drops the answer; the asker has gone.
      (void)rr.send_response(request->channel, refusal.to_cbor());
    } else {
      rr.drop_response(request->channel);
    }
    return true;
  }
  if (const auto* failed = std::get_if<E::InboundFailed>(&event.message)) {
    if (!row->failure_text.empty()) {
      kLog.log(row->level, row->failure_text,
               {{row->peer_field, event.peer.to_string()}, {"error", failed->failure.display()}});
    }
    return true;
  }
  // Responses and outbound failures of a listed member end here too, and are left to the caller.
  return false;
}

}  // namespace halvo::p2p
