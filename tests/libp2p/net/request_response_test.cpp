#include <algorithm>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/spawn_logged.h"
#include "libp2p/net/swarm_fixture.h"
#include "libp2p/swarm.h"
#include "p2p/base/own_protocols.h"

namespace halvo::libp2p {
namespace {

using p2p::own_protocols;

using test::cbor_item_of_size;
using test::SettleBefore;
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
    a_own = p2p::add_own_protocols(a.swarm->request_response());
    b_own = p2p::add_own_protocols(b.swarm->request_response());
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

// An answer the stream takes at once is finished inside send_response; one past the stream's
// send window is finished by a writer that waits for the window. Either arrives whole, once, and
// is reported sent once.
TEST(RequestResponse, AnswersArriveWholeWhetherTakenAtOnceOrAfterWaiting) {
  Pair p;
  RequestResponseConfig bulk;
  bulk.member = "bulk";
  bulk.protocols = {"/halvo-test/bulk/1"};
  bulk.response_limit = 1048576;
  const std::size_t on_a = p.a.swarm->request_response().add(bulk);
  const std::size_t on_b = p.b.swarm->request_response().add(bulk);
  ASSERT_EQ(on_a, on_b);
  const std::size_t sizes[] = {40, 16384, 300 * 1024};  // the last is past the 256 KiB window
  std::size_t answered = 0;
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const OutboundRequestId id =
        p.b.swarm->request_response().send_request(on_b, p.a.id(), cbor_item_of_size(100));
    ASSERT_TRUE(
        p.h.run_until([&] { return p.a.request_events<Request>(on_a).size() == answered + 1; }));
    const auto inbound = p.a.request_events<Request>(on_a).back();
    const core::Bytes reply = cbor_item_of_size(size);
    EXPECT_TRUE(p.a.swarm->request_response().send_response(inbound.channel, reply));
    ++answered;
    ASSERT_TRUE(p.h.run_until([&] {
      return p.b.request_events<Response>(on_b).size() == answered &&
             p.a.request_events<ResponseSent>(on_a).size() == answered;
    }));
    EXPECT_EQ(p.b.request_events<Response>(on_b).back().request_id, id);
    EXPECT_EQ(p.b.request_events<Response>(on_b).back().response, reply);
    EXPECT_EQ(p.a.request_events<ResponseSent>(on_a).back().request_id, inbound.request_id);
  }
  EXPECT_TRUE(p.b.request_events<OutboundFailed>(on_b).empty());
  EXPECT_TRUE(p.a.request_events<InboundFailed>(on_a).empty());
}

// With an inbound handler, a behaviour's requests are handed to it where they are read, each once,
// and not queued as events; the handler may answer at once. The behaviour's other events (the
// answers sent) stay in the queue, as do other behaviours' requests, and an empty handler puts
// its requests back into the queue.
TEST(RequestResponse, AnInboundHandlerTakesItsBehavioursRequestsWhereTheyAreRead) {
  Pair p;
  RequestResponseConfig direct;
  direct.member = "direct_intake";
  direct.protocols = {"/halvo-test/direct-intake/1"};
  const std::size_t on_a = p.a.swarm->request_response().add(direct);
  const std::size_t on_b = p.b.swarm->request_response().add(direct);
  ASSERT_EQ(p.a.swarm->request_response().behaviour_of("direct_intake"), on_a);
  const std::size_t dm = p.index("direct_message");
  auto& rr = p.a.swarm->request_response();
  std::vector<core::Bytes> taken;
  rr.set_inbound_request_handler(on_a, [&](RequestResponseEvent event) {
    EXPECT_EQ(event.member, "direct_intake");
    EXPECT_EQ(event.peer, p.b.id());
    auto& request = std::get<Request>(event.message);
    taken.push_back(request.request);
    EXPECT_TRUE(rr.send_response(request.channel, cbor_item_of_size(10 + taken.size())));
  });
  constexpr std::size_t kRequests = 5;
  for (std::size_t i = 0; i < kRequests; ++i)
    (void)p.b.swarm->request_response().send_request(on_b, p.a.id(), cbor_item_of_size(300000 + i));
  (void)p.b.swarm->request_response().send_request(dm, p.a.id(), cbor_item_of_size(100));
  ASSERT_TRUE(p.h.run_until([&] {
    return p.b.request_events<Response>(on_b).size() == kRequests &&
           p.a.request_events<ResponseSent>(on_a).size() == kRequests &&
           p.a.request_events<Request>(dm).size() == 1;
  }));
  ASSERT_EQ(taken.size(), kRequests);
  std::vector<std::size_t> sizes;
  for (const auto& request : taken)
    sizes.push_back(request.size());
  std::sort(sizes.begin(), sizes.end());
  for (std::size_t i = 0; i < kRequests; ++i)
    EXPECT_EQ(sizes[i], 300000 + i);
  EXPECT_TRUE(p.a.request_events<Request>(on_a).empty());

  rr.set_inbound_request_handler(on_a, {});
  (void)p.b.swarm->request_response().send_request(on_b, p.a.id(), cbor_item_of_size(64));
  ASSERT_TRUE(p.h.run_until([&] { return p.a.request_events<Request>(on_a).size() == 1; }));
  EXPECT_EQ(taken.size(), kRequests);
  EXPECT_EQ(p.a.request_events<Request>(on_a)[0].request.size(), 64u);
}

// The protocols a node negotiates for inbound streams are listed once and kept: a behaviour or a
// stream handler added after streams were negotiated must be served from then on, not refused as
// unknown.
TEST(RequestResponse, ProtocolsAddedAfterStreamsWereNegotiatedAreServed) {
  Pair p;
  const std::size_t dm = p.index("direct_message");
  p.b.swarm->request_response().send_request(dm, p.a.id(), cbor_item_of_size(100));
  ASSERT_TRUE(p.h.run_until([&] { return !p.a.request_events<Request>(dm).empty(); }));

  RequestResponseConfig late;
  late.member = "late";
  late.protocols = {"/halvo-test/late/1"};
  const std::size_t on_a = p.a.swarm->request_response().add(late);
  const std::size_t on_b = p.b.swarm->request_response().add(late);
  p.b.swarm->request_response().send_request(on_b, p.a.id(), cbor_item_of_size(100));
  ASSERT_TRUE(p.h.run_until([&] {
    return !p.a.request_events<Request>(on_a).empty() ||
           !p.b.request_events<OutboundFailed>(on_b).empty();
  }));
  EXPECT_TRUE(p.b.request_events<OutboundFailed>(on_b).empty());
  ASSERT_EQ(p.a.request_events<Request>(on_a).size(), 1u);
  EXPECT_EQ(p.a.request_events<Request>(on_a)[0].protocol, "/halvo-test/late/1");

  const std::string handled = "/halvo-test/late-handler/1";
  std::unique_ptr<ByteStream> served;  // kept open: a reset would drop the confirmation unread
  p.a.swarm->set_stream_handler(
      handled, [&served](NegotiatedStream stream, PeerId, ConnectionId) -> Task<void> {
        served = std::move(stream.stream);
        co_return;
      });
  std::optional<Expected<NegotiatedStream>> opened;
  core::spawn_logged(
      p.b.swarm->executor(),
      [](std::shared_ptr<Swarm> swarm, PeerId to, std::string protocol,
         std::optional<Expected<NegotiatedStream>>* out) -> Task<void> {
        std::vector<std::string> protocols{std::move(protocol)};
        out->emplace(co_await swarm->open_stream(to, std::move(protocols)));
      }(p.b.swarm, p.a.id(), handled, &opened),
      core::Logger{"test"}, "open late stream");
  ASSERT_TRUE(p.h.run_until([&] { return opened.has_value() && served != nullptr; }));
  ASSERT_TRUE(opened->has_value()) << opened->error().message();
  EXPECT_EQ((*opened)->protocol, handled);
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

// Requests one after the other on one connection, each ended another way, some while another
// waits: the places an ended request (and its stream) held are taken by the next ones, and no
// answer may reach another request through them. Each answer reaches its own request once, and
// the channel of every request that has ended is refused from then on.
TEST(RequestResponse, EndedRequestsLeaveNoChannelForTheNextOnes) {
  SwarmHarness h;
  SwarmNode& a = h.add();
  SwarmNode& b = h.add(test_config(), false);
  // Time-outs on a behaviour of their own, so that no other request runs out of time on a slow
  // machine; both behaviours share the table of waiting requests.
  RequestResponseConfig patient;
  patient.member = "patient";
  patient.protocols = {"/halvo-test/patient/1.0.0"};
  RequestResponseConfig fast = patient;
  fast.member = "fast";
  fast.protocols = {"/halvo-test/fast/1.0.0"};
  fast.timeout = std::chrono::milliseconds(200);
  const std::size_t on_a[] = {a.swarm->request_response().add(patient),
                              a.swarm->request_response().add(fast)};
  const std::size_t on_b[] = {b.swarm->request_response().add(patient),
                              b.swarm->request_response().add(fast)};
  b.swarm->add_peer_address(a.id(), *a.listen_addr);

  enum class End { Answer, Drop, TimeOut };
  struct Turn {
    const char* name;
    std::vector<End> ends;  // requests sent together, ended in this order, last sent first
  };
  const std::vector<Turn> turns = {
      {"answered", {End::Answer}},
      {"dropped", {End::Drop}},
      {"answered after a drop", {End::Answer}},
      {"timed out", {End::TimeOut}},
      {"answered after a time-out", {End::Answer}},
      {"two waiting, answered last first", {End::Answer, End::Answer}},
      {"one dropped while another waits", {End::Drop, End::Answer}},
      {"answered again", {End::Answer}},
  };
  std::vector<ResponseChannel> ended;
  std::size_t requests[2] = {}, answers = 0, failures[2] = {}, inbound_failures = 0;
  std::uint8_t mark = 0;
  for (const Turn& turn : turns) {
    SCOPED_TRACE(turn.name);
    const std::size_t x = turn.ends.front() == End::TimeOut ? 1 : 0;
    std::vector<OutboundRequestId> ids;
    for (std::size_t i = 0; i < turn.ends.size(); ++i) {
      ids.push_back(
          b.swarm->request_response().send_request(on_b[x], a.id(), cbor_item_of_size(30)));
    }
    requests[x] += turn.ends.size();
    ASSERT_TRUE(
        h.run_until([&] { return a.request_events<Request>(on_a[x]).size() == requests[x]; }));
    const auto read = a.request_events<Request>(on_a[x]);
    for (std::size_t k = 0; k < turn.ends.size(); ++k) {
      // The last request read is ended first; they are read in the order they were sent.
      const Request& request = read[read.size() - 1 - k];
      const OutboundRequestId sent = ids[ids.size() - 1 - k];
      switch (turn.ends[k]) {
        case End::Answer: {
          core::Bytes reply = cbor_item_of_size(20);
          reply.back() = ++mark;  // tells the answers apart
          ASSERT_TRUE(a.swarm->request_response().send_response(request.channel, reply));
          ++answers;
          ASSERT_TRUE(
              h.run_until([&] { return b.request_events<Response>(on_b[x]).size() == answers; }));
          const Response got = b.request_events<Response>(on_b[x]).back();
          EXPECT_EQ(got.request_id, sent);
          EXPECT_EQ(got.response, reply);
          break;
        }
        case End::Drop:
          a.swarm->request_response().drop_response(request.channel);
          ++failures[x];
          ++inbound_failures;
          ASSERT_TRUE(h.run_until(
              [&] { return b.request_events<OutboundFailed>(on_b[x]).size() == failures[x]; }));
          EXPECT_EQ(b.request_events<OutboundFailed>(on_b[x]).back().request_id, sent);
          break;
        case End::TimeOut:
          ++failures[x];
          ASSERT_TRUE(h.run_until([&] {
            return a.request_events<InboundFailed>(on_a[x]).size() == 1 &&
                   b.request_events<OutboundFailed>(on_b[x]).size() == failures[x];
          }));
          EXPECT_EQ(a.request_events<InboundFailed>(on_a[x]).back().failure.kind,
                    InboundFailureKind::Timeout);
          EXPECT_EQ(b.request_events<OutboundFailed>(on_b[x]).back().request_id, sent);
          break;
      }
      ended.push_back(request.channel);
      for (const ResponseChannel& channel : ended)
        EXPECT_FALSE(a.swarm->request_response().send_response(channel, cbor_item_of_size(20)));
    }
  }
  h.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(b.request_events<Response>(on_b[0]).size(), answers);
  EXPECT_EQ(b.request_events<OutboundFailed>(on_b[0]).size(), failures[0]);
  EXPECT_EQ(a.request_events<ResponseSent>(on_a[0]).size(), answers);
  EXPECT_EQ(a.request_events<InboundFailed>(on_a[0]).size(), inbound_failures);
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

// A request that arrives whole with the end of its stream is taken where its frame is read, and
// held against the byte budgets as one read in pieces is: within them it is raised and answered,
// past one it is refused with that budget and the requester fails; nothing stays held.
TEST(RequestResponse, RequestsArrivingWholeAreHeldAgainstTheBudgets) {
  SwarmConfig config = test_config();
  config.request_budgets = {1000, 2000, 3000};
  SwarmHarness h;
  SwarmNode& a = h.add(config);
  SwarmNode& b = h.add(test_config(), false);
  RequestResponseConfig rr;
  rr.member = "whole";
  rr.protocols = {"/halvo-test/whole/1.0.0"};
  const auto a_rr = a.swarm->request_response().add(rr);
  const auto b_rr = b.swarm->request_response().add(rr);
  b.swarm->add_peer_address(a.id(), *a.listen_addr);
  const struct {
    std::size_t size;
    bool raised;
  } rows[] = {{500, true}, {1500, false}, {1000, true}, {1001, false}};
  std::size_t raised = 0;
  std::size_t refused = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    b.swarm->request_response().send_request(b_rr, a.id(), cbor_item_of_size(row.size));
    if (row.raised) {
      ASSERT_TRUE(
          h.run_until([&] { return a.request_events<Request>(a_rr).size() == raised + 1; }));
      const auto request = a.request_events<Request>(a_rr)[raised++];
      EXPECT_EQ(request.request, cbor_item_of_size(row.size));
      EXPECT_TRUE(a.swarm->request_response().send_response(request.channel, cbor_item_of_size(3)));
      ASSERT_TRUE(h.run_until([&] { return b.request_events<Response>(b_rr).size() == raised; }));
    } else {
      ASSERT_TRUE(h.run_until([&] {
        return a.request_events<InboundFailed>(a_rr).size() == refused + 1 &&
               b.request_events<OutboundFailed>(b_rr).size() == refused + 1;
      }));
      const auto failure = a.request_events<InboundFailed>(a_rr)[refused++].failure;
      ASSERT_TRUE(failure.error.has_value());
      EXPECT_EQ(failure.error->message(),
                "unfinished inbound requests over the 1000-byte budget per connection");
    }
    EXPECT_EQ(a.swarm->request_response().request_bytes_held(), 0u);
  }
  EXPECT_EQ(a.request_events<Request>(a_rr).size(), 2u);
  EXPECT_LE(a.swarm->request_response().request_bytes_peak(), 1000u);
}

// Opens a stream of `protocol` and writes the request without half-closing; the stream is kept
// in `streams` (the test's, which outlive the run), so the request stays unfinished.
Task<void> send_unfinished(std::shared_ptr<Swarm> swarm, PeerId to, std::string protocol,
                           const core::Bytes* request,
                           std::vector<std::shared_ptr<ByteStream>>* streams) {
  std::vector<std::string> protocols{std::move(protocol)};
  auto opened = co_await swarm->open_stream(to, std::move(protocols));
  if (!opened)
    co_return;
  auto stream = std::shared_ptr<ByteStream>(std::move(opened->stream));
  streams->push_back(stream);
  (void)co_await stream->write(*request);  // fails once the listener resets the stream
}

// Unfinished 1 MiB requests (sent whole, never half-closed) over five protocols, from two peers
// over three connections, against small budgets: each request is held or refused at once with
// the budget it would break, the bytes held never pass a budget, and a closed connection gives
// its requests' bytes back so that a new request fits again.
TEST(RequestResponse, UnfinishedRequestsHoldAtMostTheirByteBudgets) {
  constexpr std::size_t kMiB = 1024 * 1024;
  core::ManualClock clock;  // the requests' time-outs stay out of the way
  SwarmConfig config = test_config();
  config.clock = &clock;
  // A request holds its 1 MiB and at most one byte of slack; half a MiB over each multiple.
  config.request_budgets = {7 * kMiB / 2, 9 * kMiB / 2, 13 * kMiB / 2};
  const core::Bytes request(kMiB, 0x5a);
  std::vector<std::shared_ptr<ByteStream>> streams;
  SwarmHarness h;
  // The senders write `request` and keep their streams in `streams`: they end first, then the
  // streams go while the harness's io_context lives.
  SettleBefore settle(h, [&] { streams.clear(); });
  SwarmNode& a = h.add(config);
  SwarmNode& b1 = h.add(test_config(), false);
  SwarmNode& b2 = h.add(test_config(), false);
  std::vector<std::string> protocols;
  for (int i = 0; i < 5; ++i) {
    RequestResponseConfig rr;
    rr.member = fmt::format("budget_{}", i);
    rr.protocols = {fmt::format("/halvo-test/budget-{}/1.0.0", i)};
    (void)a.swarm->request_response().add(rr);
    protocols.push_back(rr.protocols[0]);
  }
  auto& rr = a.swarm->request_response();
  auto refusals = [&] {
    std::vector<std::string> out;
    for (const auto& e : a.all<RequestResponseEvent>()) {
      const auto* failed = std::get_if<InboundFailed>(&e.message);
      if (failed != nullptr && failed->failure.error &&
          failed->failure.error->kind() == ErrorKind::LimitExceeded)
        out.push_back(failed->failure.error->message());
    }
    return out;
  };
  std::size_t sent = 0;
  // Sends one request and waits until the listener holds it (true) or refused it (false).
  auto send = [&](SwarmNode& from) -> bool {
    const std::size_t held_before = rr.request_bytes_held();
    const std::size_t refused_before = refusals().size();
    core::spawn_logged(from.swarm->executor(),
                       send_unfinished(from.swarm, a.id(), protocols[sent++ % protocols.size()],
                                       &request, &streams),
                       core::Logger{"budget_test"}, "request");
    EXPECT_TRUE(h.run_until([&] {
      return rr.request_bytes_held() >= held_before + kMiB || refusals().size() > refused_before;
    }));
    EXPECT_LE(rr.request_bytes_peak(), config.request_budgets.per_node);
    return refusals().size() == refused_before;
  };
  auto connect = [&](SwarmNode& from, std::size_t connections) {
    ASSERT_TRUE(
        from.swarm->dial(DialOpts::to_peer(a.id(), {*a.listen_addr}, PeerCondition::Always)));
    ASSERT_TRUE(h.run_until([&] { return from.count<ConnectionEstablished>() == connections; }));
  };
  const std::string per_connection =
      fmt::format("unfinished inbound requests over the {}-byte budget per connection",
                  config.request_budgets.per_connection);
  const std::string per_peer =
      fmt::format("unfinished inbound requests over the {}-byte budget per peer",
                  config.request_budgets.per_peer);
  const std::string per_node =
      fmt::format("unfinished inbound requests over the {}-byte budget per node",
                  config.request_budgets.per_node);

  struct Step {
    SwarmNode* from;
    std::size_t connections;  // the sender's connections when it sends (its newest carries it)
    std::vector<bool> held;   // each request in turn: held, or refused
  };
  const Step steps[] = {
      {&b1, 1, {true, true, true, false, false}},  // three fit one connection
      {&b1, 2, {true, false, false}},              // the peer's budget over both of them
      {&b2, 1, {true, true, false, false}},        // the node's budget over both peers
  };
  std::vector<std::string> expected_refusals;
  for (const auto& step : steps) {
    if (step.from->count<ConnectionEstablished>() < step.connections)
      connect(*step.from, step.connections);
    for (const bool held : step.held) {
      EXPECT_EQ(send(*step.from), held) << "request " << sent;
      if (!held) {
        expected_refusals.push_back(&step == &steps[0]   ? per_connection
                                    : &step == &steps[1] ? per_peer
                                                         : per_node);
      }
    }
  }
  EXPECT_EQ(refusals(), expected_refusals);
  EXPECT_EQ(a.request_events<Request>(0).size(), 0u);  // none finished
  EXPECT_GE(rr.request_bytes_held(), 6 * kMiB);
  EXPECT_LE(rr.request_bytes_held(), config.request_budgets.per_node);
  EXPECT_LE(rr.request_bytes_held(b1.id()), config.request_budgets.per_peer);
  EXPECT_LE(rr.request_bytes_peak(), config.request_budgets.per_node);
  for (const auto& e : a.all<ConnectionEstablished>())
    EXPECT_LE(rr.request_bytes_held(e.connection), config.request_budgets.per_connection);

  // b1's first connection goes: its three requests give their bytes back, and b2 fits again.
  const std::size_t before = rr.request_bytes_held();
  const ConnectionId first = b1.all<ConnectionEstablished>().at(0).connection;
  ASSERT_TRUE(b1.swarm->close_connection(first));
  ASSERT_TRUE(h.run_until([&] { return rr.request_bytes_held() <= before - 3 * kMiB; }));
  EXPECT_TRUE(send(b2));
  EXPECT_LE(rr.request_bytes_held(b2.id()), config.request_budgets.per_peer);
}

// With the default budgets: forty unfinished 1 MiB requests at once over five protocols on one
// connection. However their reads interleave, each ends up held whole or refused, and the bytes
// held never pass the per-connection budget.
TEST(RequestResponse, AFloodOfUnfinishedRequestsHoldsAtMostTheConnectionBudget) {
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr std::size_t kRequests = 40;
  core::ManualClock clock;
  SwarmConfig config = test_config();
  config.clock = &clock;
  const core::Bytes request(kMiB, 0x33);
  std::vector<std::shared_ptr<ByteStream>> streams;
  SwarmHarness h;
  // The senders write `request` and keep their streams in `streams`: they end first, then the
  // streams go while the harness's io_context lives.
  SettleBefore settle(h, [&] { streams.clear(); });
  SwarmNode& a = h.add(config);
  SwarmNode& b = h.add(test_config(), false);
  std::vector<std::string> protocols;
  for (int i = 0; i < 5; ++i) {
    RequestResponseConfig rr;
    rr.member = fmt::format("flood_{}", i);
    rr.protocols = {fmt::format("/halvo-test/flood-{}/1.0.0", i)};
    (void)a.swarm->request_response().add(rr);
    protocols.push_back(rr.protocols[0]);
  }
  auto& rr = a.swarm->request_response();
  ASSERT_TRUE(b.swarm->dial(DialOpts::to_peer(a.id(), {*a.listen_addr})));
  ASSERT_TRUE(h.run_until([&] { return b.count<ConnectionEstablished>() == 1; }));
  for (std::size_t i = 0; i < kRequests; ++i) {
    core::spawn_logged(
        b.swarm->executor(),
        send_unfinished(b.swarm, a.id(), protocols[i % protocols.size()], &request, &streams),
        core::Logger{"budget_test"}, "request");
  }
  auto refused = [&] {
    std::size_t n = 0;
    for (const auto& e : a.all<RequestResponseEvent>()) {
      const auto* failed = std::get_if<InboundFailed>(&e.message);
      if (failed != nullptr && failed->failure.error &&
          failed->failure.error->kind() == ErrorKind::LimitExceeded)
        ++n;
    }
    return n;
  };
  ASSERT_TRUE(h.run_until([&] { return refused() + rr.request_bytes_held() / kMiB == kRequests; }))
      << "refused " << refused() << ", bytes held " << rr.request_bytes_held() << ", streams "
      << streams.size() << ", events " << a.all<RequestResponseEvent>().size();
  EXPECT_GE(refused(), kRequests - kRequestBytesPerConnection / kMiB);
  EXPECT_LE(rr.request_bytes_held(), kRequestBytesPerConnection);
  EXPECT_LE(rr.request_bytes_peak(), kRequestBytesPerConnection);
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
