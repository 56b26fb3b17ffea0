#include <gtest/gtest.h>

#include "libp2p/net/swarm_fixture.h"
#include "libp2p/swarm.h"

namespace halvo::libp2p {
namespace {

using test::cbor_item_of_size;
using test::SwarmHarness;
using test::SwarmNode;
using test::test_config;
using Request = RequestResponseEvent::Request;
using Response = RequestResponseEvent::Response;
using OutboundFailed = RequestResponseEvent::OutboundFailed;
using InboundFailed = RequestResponseEvent::InboundFailed;
using ResponseSent = RequestResponseEvent::ResponseSent;

// Two connected swarms with the own protocols on both sides.
struct Pair {
  explicit Pair(SwarmConfig config = test_config()) : a(h.add(config)), b(h.add(config, false)) {
    a_own = a.swarm->request_response().add_own_protocols();
    b_own = b.swarm->request_response().add_own_protocols();
    b.swarm->add_peer_address(a.id(), *a.listen_addr);
  }
  std::size_t index(std::string_view member) const {
    for (std::size_t i = 0; i < own_protocols().size(); ++i) {
      if (own_protocols()[i].member == member)
        return b_own[i];
    }
    return SIZE_MAX;
  }
  SwarmHarness h;
  SwarmNode& a;
  SwarmNode& b;
  std::vector<std::size_t> a_own;
  std::vector<std::size_t> b_own;
};

TEST(RequestResponse, ExchangeDialsOnDemandAndReportsEveryStep) {
  Pair p;
  const std::size_t dm = p.index("direct_message");
  const core::Bytes request = cbor_item_of_size(1048576);  // exactly the request limit
  const OutboundRequestId id = p.b.swarm->request_response().send_request(dm, p.a.id(), request);
  ASSERT_TRUE(p.h.run_until([&] { return !p.a.request_events<Request>(dm).empty(); }));
  const auto inbound = p.a.request_events<Request>(dm)[0];
  EXPECT_EQ(inbound.request, request);
  EXPECT_EQ(inbound.protocol, "/halvo/direct-message/1.0.0");
  const auto reply = cbor_item_of_size(4096);  // exactly the response limit
  EXPECT_TRUE(p.a.swarm->request_response().send_response(inbound.channel, reply));
  EXPECT_FALSE(
      p.a.swarm->request_response().send_response(inbound.channel, reply));  // answered once only
  ASSERT_TRUE(p.h.run_until([&] {
    return !p.b.request_events<Response>(dm).empty() &&
           !p.a.request_events<ResponseSent>(dm).empty();
  }));
  EXPECT_EQ(p.b.request_events<Response>(dm)[0].request_id, id);
  EXPECT_EQ(p.b.request_events<Response>(dm)[0].response, reply);
  EXPECT_EQ(p.a.request_events<ResponseSent>(dm)[0].request_id, inbound.request_id);
  const auto events = p.b.all<RequestResponseEvent>();
  EXPECT_EQ(events.back().member, "direct_message");
  EXPECT_EQ(events.back().peer, p.a.id());
}

TEST(RequestResponse, LimitsBindTheReadingSide) {
  Pair p;
  const std::size_t dm = p.index("direct_message");
  // One byte over the request limit: the responder refuses it; the requester fails too.
  p.b.swarm->request_response().send_request(dm, p.a.id(), cbor_item_of_size(1048577));
  ASSERT_TRUE(p.h.run_until([&] {
    return !p.a.request_events<InboundFailed>(dm).empty() &&
           !p.b.request_events<OutboundFailed>(dm).empty();
  }));
  const auto refused = p.a.request_events<InboundFailed>(dm)[0].failure;
  EXPECT_EQ(refused.kind, InboundFailureKind::Io);
  EXPECT_EQ(refused.error->message(), "request exceeds the 1048576-byte protocol limit");
  EXPECT_TRUE(p.a.request_events<Request>(dm).empty());

  // A response of 4097 bytes is written in full and refused by the requester.
  p.b.swarm->request_response().send_request(dm, p.a.id(), cbor_item_of_size(100));
  ASSERT_TRUE(p.h.run_until([&] { return !p.a.request_events<Request>(dm).empty(); }));
  EXPECT_TRUE(p.a.swarm->request_response().send_response(
      p.a.request_events<Request>(dm)[0].channel, cbor_item_of_size(4097)));
  ASSERT_TRUE(p.h.run_until([&] { return p.b.request_events<OutboundFailed>(dm).size() == 2; }));
  const auto too_long = p.b.request_events<OutboundFailed>(dm)[1].failure;
  EXPECT_EQ(too_long.kind, OutboundFailureKind::Io);
  EXPECT_EQ(too_long.error->message(), "response exceeds the 4096-byte protocol limit");
  EXPECT_EQ(too_long.display(),
            "IO error on outbound stream: response exceeds the 4096-byte protocol limit");

  // A request that is no CBOR item is refused before the handler sees it.
  p.b.swarm->request_response().send_request(dm, p.a.id(), core::Bytes{0x82, 0x01});
  ASSERT_TRUE(p.h.run_until([&] { return p.a.request_events<InboundFailed>(dm).size() == 2; }));
  EXPECT_TRUE(p.a.request_events<InboundFailed>(dm)[1].failure.error->message().starts_with(
      "cbor decode failed: "));
  EXPECT_EQ(p.a.request_events<Request>(dm).size(), 1u);
}

// Bytes after the one CBOR item of a request or a response are refused on the reading side: the
// handler never sees such a request and the requester never gets such a response.
TEST(RequestResponse, BytesAfterTheItemAreRefusedInBothDirections) {
  Pair p;
  const std::size_t dm = p.index("direct_message");
  auto with_tail = [](core::Bytes item, std::initializer_list<std::uint8_t> tail) {
    item.insert(item.end(), tail);
    return item;
  };
  const core::Bytes item = cbor_item_of_size(100);
  const std::vector<core::Bytes> requests = {core::Bytes{0x01, 0x02}, with_tail(item, {0x01, 0x02}),
                                             with_tail(item, {0xa0})};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    p.b.swarm->request_response().send_request(dm, p.a.id(), requests[i]);
    ASSERT_TRUE(
        p.h.run_until([&] { return p.a.request_events<InboundFailed>(dm).size() == i + 1; }));
    const auto failure = p.a.request_events<InboundFailed>(dm)[i].failure;
    EXPECT_EQ(failure.kind, InboundFailureKind::Io);
    EXPECT_TRUE(failure.error->message().starts_with("cbor decode failed: trailing data at offset"))
        << failure.error->message();
  }
  EXPECT_TRUE(p.a.request_events<Request>(dm).empty());

  // A response with a tail is refused by the requester.
  const OutboundRequestId id = p.b.swarm->request_response().send_request(dm, p.a.id(), item);
  ASSERT_TRUE(p.h.run_until([&] { return p.a.request_events<Request>(dm).size() == 1; }));
  EXPECT_TRUE(p.a.swarm->request_response().send_response(
      p.a.request_events<Request>(dm)[0].channel, with_tail(cbor_item_of_size(30), {0x01})));
  // The refused requests above fail on the requester too; pick the failure of this one.
  auto failure_of = [&]() -> std::optional<OutboundFailure> {
    for (const auto& f : p.b.request_events<OutboundFailed>(dm)) {
      if (f.request_id == id)
        return f.failure;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(p.h.run_until([&] { return failure_of().has_value(); }));
  const auto refused = *failure_of();
  EXPECT_EQ(refused.kind, OutboundFailureKind::Io);
  EXPECT_EQ(refused.error->message(), "cbor decode failed: trailing data at offset 30");
  EXPECT_TRUE(p.b.request_events<Response>(dm).empty());
}

TEST(RequestResponse, TimeoutsOmissionAndClosedConnections) {
  SwarmHarness h;
  SwarmNode& a = h.add();
  SwarmNode& b = h.add(test_config(), false);
  RequestResponseConfig fast;
  fast.member = "fast";
  fast.protocols = {"/halvo-test/fast/1.0.0"};
  fast.timeout = std::chrono::milliseconds(200);
  RequestResponseConfig slow = fast;
  slow.member = "slow";
  slow.protocols = {"/halvo-test/slow/1.0.0"};
  slow.timeout = std::chrono::milliseconds(1500);
  const auto a_fast = a.swarm->request_response().add(fast);
  const auto a_slow = a.swarm->request_response().add(slow);
  const auto b_fast = b.swarm->request_response().add(fast);
  const auto b_slow = b.swarm->request_response().add(slow);
  b.swarm->add_peer_address(a.id(), *a.listen_addr);
  const auto item = cbor_item_of_size(30);

  // Unanswered: the short protocol times out on both sides while the long one still waits.
  b.swarm->request_response().send_request(b_fast, a.id(), item);
  b.swarm->request_response().send_request(b_slow, a.id(), item);
  ASSERT_TRUE(h.run_until([&] { return !b.request_events<OutboundFailed>(b_fast).empty(); }));
  EXPECT_EQ(b.request_events<OutboundFailed>(b_fast)[0].failure.kind, OutboundFailureKind::Timeout);
  EXPECT_TRUE(b.request_events<OutboundFailed>(b_slow).empty());
  ASSERT_TRUE(h.run_until([&] { return !a.request_events<InboundFailed>(a_fast).empty(); }));
  EXPECT_EQ(a.request_events<InboundFailed>(a_fast)[0].failure.kind, InboundFailureKind::Timeout);
  ASSERT_EQ(a.request_events<Request>(a_slow).size(), 1u);
  // A late answer is refused.
  EXPECT_FALSE(a.swarm->request_response().send_response(
      a.request_events<Request>(a_fast)[0].channel, item));

  // Dropping the channel fails both sides at once.
  a.swarm->request_response().drop_response(a.request_events<Request>(a_slow)[0].channel);
  ASSERT_TRUE(h.run_until([&] { return !b.request_events<OutboundFailed>(b_slow).empty(); }));
  EXPECT_EQ(a.request_events<InboundFailed>(a_slow)[0].failure.kind,
            InboundFailureKind::ResponseOmission);
  EXPECT_NE(b.request_events<OutboundFailed>(b_slow)[0].failure.kind, OutboundFailureKind::Timeout);

  // A connection that closes under a pending request fails it on both sides.
  b.swarm->request_response().send_request(b_slow, a.id(), item);
  ASSERT_TRUE(h.run_until([&] { return a.request_events<Request>(a_slow).size() == 2; }));
  a.swarm->disconnect_peer_id(b.id());
  ASSERT_TRUE(h.run_until([&] { return b.request_events<OutboundFailed>(b_slow).size() == 2; }));
  EXPECT_EQ(a.request_events<InboundFailed>(a_slow).back().failure.kind,
            InboundFailureKind::ConnectionClosed);
  EXPECT_EQ(b.request_events<OutboundFailed>(b_slow).back().failure.kind,
            OutboundFailureKind::ConnectionClosed);

  // No known address: the request fails as a dial failure.
  const PeerId stranger = Keypair::generate().peer_id();
  b.swarm->request_response().send_request(b_fast, stranger, item);
  h.drain();
  const auto dial_failed = b.request_events<OutboundFailed>(b_fast).back();
  EXPECT_EQ(dial_failed.failure.kind, OutboundFailureKind::DialFailure);
  EXPECT_EQ(dial_failed.failure.display(), "Failed to dial the requested peer");
}

TEST(RequestResponse, StreamCapPerConnection) {
  SwarmHarness h;
  SwarmNode& a = h.add();
  SwarmNode& b = h.add(test_config(), false);
  RequestResponseConfig capped;
  capped.member = "capped";
  capped.protocols = {"/halvo-test/capped/1.0.0"};
  capped.max_concurrent_streams = 3;
  RequestResponseConfig wide = capped;
  wide.max_concurrent_streams = 100;
  const auto a_proto = a.swarm->request_response().add(capped);
  const auto b_proto = b.swarm->request_response().add(wide);
  b.swarm->add_peer_address(a.id(), *a.listen_addr);
  for (int i = 0; i < 4; ++i)
    b.swarm->request_response().send_request(b_proto, a.id(), cbor_item_of_size(30));
  // The responder takes three and resets the fourth stream.
  ASSERT_TRUE(h.run_until([&] {
    return a.request_events<Request>(a_proto).size() == 3 &&
           b.request_events<OutboundFailed>(b_proto).size() == 1;
  }));
  h.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(a.request_events<Request>(a_proto).size(), 3u);
  // Answering frees the slots.
  for (const auto& r : a.request_events<Request>(a_proto))
    a.swarm->request_response().send_response(r.channel, cbor_item_of_size(30));
  b.swarm->request_response().send_request(b_proto, a.id(), cbor_item_of_size(30));
  ASSERT_TRUE(h.run_until([&] { return a.request_events<Request>(a_proto).size() == 4; }));

  // The requester's own cap refuses locally.
  const auto a_out = a.swarm->request_response().add(capped);
  (void)a_out;
  const auto b_capped = b.swarm->request_response().add(capped);
  for (int i = 0; i < 4; ++i)
    b.swarm->request_response().send_request(b_capped, a.id(), cbor_item_of_size(30));
  h.drain();
  ASSERT_EQ(b.request_events<OutboundFailed>(b_capped).size(), 1u);
  EXPECT_EQ(b.request_events<OutboundFailed>(b_capped)[0].failure.error->message(),
            "max sub-streams reached");
}

TEST(RequestResponse, MailboxIsOutboundOnlyAndFallsBackToTheSecondId) {
  Pair p;
  const std::size_t mailbox = p.index("mailbox");
  // The node serves neither mailbox id: a request to another node of ours is unsupported.
  p.b.swarm->request_response().send_request(mailbox, p.a.id(), cbor_item_of_size(30));
  ASSERT_TRUE(p.h.run_until([&] { return !p.b.request_events<OutboundFailed>(mailbox).empty(); }));
  EXPECT_EQ(p.b.request_events<OutboundFailed>(mailbox)[0].failure.kind,
            OutboundFailureKind::UnsupportedProtocols);
  const auto served = p.a.swarm->supported_protocols();
  EXPECT_EQ(std::count(served.begin(), served.end(), "/halvo/mailbox/2.0.0"), 0);

  // A peer that speaks only the older id is still reached through it.
  RequestResponseConfig old_only;
  old_only.member = "old_mailbox";
  old_only.protocols = {"/halvo/webrtc-mailbox/1.0.0"};
  const auto a_old = p.a.swarm->request_response().add(old_only);
  p.b.swarm->request_response().send_request(mailbox, p.a.id(), cbor_item_of_size(30));
  ASSERT_TRUE(p.h.run_until([&] { return !p.a.request_events<Request>(a_old).empty(); }));
  EXPECT_EQ(p.a.request_events<Request>(a_old)[0].protocol, "/halvo/webrtc-mailbox/1.0.0");
}

}  // namespace
}  // namespace halvo::libp2p
