// Inbound requests of the own protocols the node installs but does not serve are settled at
// once: a TURN credentials request is refused with its record, the others end unanswered, and
// the asker learns it without waiting for the protocol's time-out.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "codec/cbor_writer.h"
#include "libp2p/request_response.h"
#include "p2p/dispatch_fixture.h"
#include "p2p/handlers/unserved_requests.h"
#include "p2p/link/protocol_requests.h"
#include "p2p/node/protocol_events.h"
#include "records/realtime_bridge.h"
#include "records/turn_credentials.h"

namespace halvo::p2p {
namespace {

using E = libp2p::RequestResponseEvent;

class UnservedRequests : public testing::DispatchHarness {
 protected:
};

TEST_F(UnservedRequests, EachIsSettledWithoutWaitingForTheTimeOut) {
  struct Row {
    const char* member;
    bool answered;  // false: the stream ends unanswered
  };
  const std::vector<Row> rows = {
      {"turn_credentials", true}, {"device_pair", false},    {"device_sync", false},
      {"profile_card", false},    {"profile_avatar", false}, {"realtime_bridge", true},
  };
  // The device-pair, device-sync, profile-card and avatar rows now reach their own handlers,
  // which end the stream of a request that does not decode just as promptly; the bridge handler
  // answers it with a refusal.
  add_remote();
  connect_remote();
  const PeerId self = swarm_->local_peer_id();
  ASSERT_TRUE(run_until([&] { return remote_->is_connected(self); }));
  core::Bytes request;
  codec::CborWriter(request).write_text("any request");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.member);
    auto behaviour = own_behaviour(*remote_, row.member);
    ASSERT_TRUE(behaviour.has_value());
    const auto id = remote_->request_response().send_request(*behaviour, self, request);
    // Virtual time stands still: only the node's own settling can end the request.
    std::optional<E> outcome;
    ASSERT_TRUE(run_until([&] {
      handle_events();
      for (auto& event : take_remote_events()) {
        auto* rr = std::get_if<E>(&event);
        if (rr == nullptr || rr->behaviour != *behaviour)
          continue;
        if (const auto* r = std::get_if<E::Response>(&rr->message); r && r->request_id == id)
          outcome = *rr;
        if (const auto* f = std::get_if<E::OutboundFailed>(&rr->message); f && f->request_id == id)
          outcome = *rr;
      }
      return outcome.has_value();
    }));
    const auto* response = std::get_if<E::Response>(&outcome->message);
    const auto* failure = std::get_if<E::OutboundFailed>(&outcome->message);
    EXPECT_EQ(response != nullptr, row.answered) << (failure ? failure->failure.display() : "");
    if (response != nullptr && std::string_view(row.member) == "realtime_bridge") {
      auto refusal = records::RealtimeBridgeResponse::from_cbor(response->response);
      ASSERT_TRUE(refusal.has_value());
      const auto* unavailable = std::get_if<records::BridgeUnavailable>(&refusal->value);
      ASSERT_NE(unavailable, nullptr);
      EXPECT_EQ(unavailable->reason, records::BridgeDeliveryError::SecurityRejected);
    } else if (response != nullptr) {
      auto refusal = records::TurnCredentialsResponse::from_cbor(response->response);
      ASSERT_TRUE(refusal.has_value());
      EXPECT_FALSE(refusal->accepted);
      EXPECT_EQ(refusal->reason, std::string(kTurnCredentialsNotIssued));
      EXPECT_TRUE(refusal->urls.empty());
      EXPECT_EQ(refusal->ttl_seconds, 0u);
      EXPECT_FALSE(refusal->username || refusal->credential);
    } else {
      const auto& failed = std::get<E::OutboundFailed>(outcome->message);
      EXPECT_NE(failed.failure.kind, libp2p::OutboundFailureKind::Timeout);
    }
  }
}

}  // namespace
}  // namespace halvo::p2p
