// Table tests of the command dispatcher: each command's answer and state changes, dial-on-demand
// against a real remote node on loopback, and the dial refusals that dial() returns at once.
#include <chrono>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "libp2p/request_response.h"
#include "p2p/dispatch/dial_commands.h"
#include "p2p/dispatch_fixture.h"
#include "p2p/link/parked_work.h"
#include "p2p/link/peer_tables.h"
#include "p2p/link/protocol_requests.h"
#include "p2p/node/runtime.h"
#include "p2p/node/swarm_assembly.h"
#include "p2p/relays/relay_maintenance.h"
#include "p2p/relays/relay_reservations.h"
#include "storage/db.h"
#include "storage/route_ranking.h"

namespace halvo::p2p {
namespace {

using core::AppErrorKind;
using testing::ask;
using testing::Asked;
using testing::DispatchHarness;
using testing::ma;
using testing::test_peer;

using VoidAnswer = core::Result<void>;
using BytesAnswer = core::Result<core::Bytes>;
using ProbeAnswer = core::Result<BootstrapProbeOutcome>;
using CatalogAnswer = core::Result<records::SignedCatalog>;

// A LAN address as a value only: no test dials it.
constexpr const char* kLanText = "/ip4/10.254.254.254/tcp/4001";
// Loopback ports where nothing listens, by name (the dial is refused at once, on loopback).
std::string closed_port(int port) {
  return "/dns4/localhost/tcp/" + std::to_string(port);
}

template <class R>
std::optional<AppErrorKind> error_kind(std::expected<R, core::ReplyError> answer) {
  if (!answer || answer->has_value())
    return std::nullopt;
  return answer->error().kind();
}

template <class R>
std::string error_text(std::expected<R, core::ReplyError> answer) {
  if (!answer || answer->has_value())
    return "<no error>";
  return answer->error().message();
}

class Dispatch : public DispatchHarness {
 protected:
  // The silent loopback listener by name (see the fixture).
  std::string silent() { return silent_address(); }
  std::string silent_of(const PeerId& peer) { return silent() + "/p2p/" + peer.to_string(); }

  // The connection id of the next Dialing event of this node.
  std::optional<libp2p::ConnectionId> dialing_connection() {
    for (auto& event : take_events()) {
      if (auto* d = std::get_if<libp2p::Dialing>(&event))
        return d->connection;
    }
    return std::nullopt;
  }

  // Answers every request the remote received with `response`.
  std::size_t answer_remote(const core::Bytes& response) {
    std::size_t n = 0;
    for (auto& event : take_remote_events()) {
      auto* rr = std::get_if<libp2p::RequestResponseEvent>(&event);
      if (rr == nullptr)
        continue;
      if (auto* request = std::get_if<libp2p::RequestResponseEvent::Request>(&rr->message)) {
        remote_received_.push_back(request->request);
        remote_members_.push_back(rr->member);
        EXPECT_TRUE(remote_->request_response().send_response(request->channel, response));
        ++n;
      }
    }
    return n;
  }

  std::vector<core::Bytes> remote_received_;
  std::vector<std::string> remote_members_;
};

// CBOR items: 0x01 (unsigned 1) ... ; a text "ok" is 0x62 'o' 'k'.
const core::Bytes kRequest1{0x01};
const core::Bytes kRequest2{0x02};
const core::Bytes kResponse{0x62, 'o', 'k'};
const records::BootstrapCatalogRequest kCatalogRequest =
    records::BootstrapCatalogRequest::make("2026-03-01T10:00:00Z");

// ---- DialAddress and ProbeBootstrapNode ----

TEST_F(Dispatch, DialAddressRefusalsAnswerAtOnce) {
  struct Row {
    const char* address;
    AppErrorKind kind;
    const char* text;  // part of the display text
  };
  const std::string self = "/ip4/10.0.0.9/tcp/4001/p2p/" + keypair_.peer_id().to_string();
  const Row rows[] = {
      {"not a multiaddr", AppErrorKind::InvalidBootstrapNodeAddress, ""},
      {"/ip4/127.0.0.1/tcp/4001", AppErrorKind::Internal,
       "Unsupported or non-routable multiaddr; use a TCP or relay route"},
      {"/ip4/169.254.1.2/tcp/4001", AppErrorKind::Internal, "Unsupported or non-routable"},
      {"/ip4/10.0.0.9/udp/53/dns", AppErrorKind::InvalidBootstrapNodeAddress, ""},
      // Refused by dial() itself: the node's own peer id.
      {self.c_str(), AppErrorKind::Internal, "Dial error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    auto asked = ask<VoidAnswer>();
    dispatch(DialAddress{std::move(asked.sender), row.address});
    auto answer = asked.answer();
    ASSERT_TRUE(answer.has_value()) << "answered at once";
    EXPECT_EQ(error_kind<VoidAnswer>(std::move(answer)), row.kind);
  }
  for (const Row& row : rows) {
    if (std::string(row.text).empty())
      continue;
    auto asked = ask<VoidAnswer>();
    dispatch(DialAddress{std::move(asked.sender), row.address});
    EXPECT_NE(error_text<VoidAnswer>(asked.answer()).find(row.text), std::string::npos)
        << row.address;
  }
  EXPECT_TRUE(state_->connect_waiters.empty());
  EXPECT_TRUE(state_->dial_waiters.empty());
  EXPECT_TRUE(state_->dialing_addrs.empty());
}

TEST_F(Dispatch, DialAddressToAPeerDialsItAndWaitsForItsConnection) {
  const PeerId peer = test_peer(7);
  const std::string text = silent_of(peer);
  auto asked = ask<VoidAnswer>();
  dispatch(DialAddress{std::move(asked.sender), text});
  EXPECT_FALSE(asked.answer().has_value()) << "parked";
  EXPECT_TRUE(swarm_->is_dialing(peer));
  EXPECT_EQ(state_->connect_waiters.count(peer), 1u);
  ASSERT_NE(state_->dialing_addrs.find(peer), nullptr);
  EXPECT_TRUE(state_->dialing_addrs.find(peer)->contains(ma(text)));
  ASSERT_NE(state_->peer_dial_addrs.find(peer), nullptr);
  EXPECT_TRUE(state_->peer_dial_addrs.find(peer)->contains(ma(text)));

  // A second explicit dial while the first runs starts no dial of its own (the swarm's peer
  // condition refuses one) and waits for the one in flight instead of failing.
  auto second = ask<VoidAnswer>();
  dispatch(DialAddress{std::move(second.sender), text});
  EXPECT_FALSE(second.answer().has_value()) << "parked on the dial in flight";
  EXPECT_EQ(state_->connect_waiters.count(peer), 2u);

  // The dial fails: the swarm-event handling hands the failure over to both.
  fail_waiting_work(*ctx_, peer, std::nullopt, AppErrorKind::PeerNotReachable);
  EXPECT_EQ(error_kind<VoidAnswer>(asked.answer()), AppErrorKind::PeerNotReachable);
  EXPECT_EQ(error_kind<VoidAnswer>(second.answer()), AppErrorKind::PeerNotReachable);
  EXPECT_EQ(state_->connect_waiters.count(peer), 0u);
}

TEST_F(Dispatch, DialAddressToAPeerRefreshesTheDhtFirst) {
  // An empty routing table refuses the refresh; the dial goes out all the same.
  const PeerId lonely = test_peer(8);
  auto first = ask<VoidAnswer>();
  dispatch(DialAddress{std::move(first.sender), silent_of(lonely)});
  EXPECT_EQ(swarm_->kademlia().running_queries(), 0u);
  EXPECT_TRUE(swarm_->is_dialing(lonely));
  EXPECT_FALSE(first.answer().has_value()) << "parked";

  // With a DHT server in the table the refresh asks it, and ends when virtual time runs out
  // the request; the explicit dial is parked as before.
  const PeerId server = add_silent_dht_server();
  const PeerId peer = test_peer(9);
  auto second = ask<VoidAnswer>();
  dispatch(DialAddress{std::move(second.sender), silent_of(peer)});
  EXPECT_EQ(swarm_->kademlia().running_queries(), 1u);
  pump();
  EXPECT_TRUE(swarm_->is_dialing(server));
  EXPECT_TRUE(swarm_->is_dialing(peer));
  auto finished = finished_query(libp2p::KadEvent::QueryKind::Bootstrap);
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->target, swarm_->local_peer_id());
  EXPECT_GE(finished->requests, 1u);
  EXPECT_TRUE(finished->closest.empty());
}

TEST_F(Dispatch, RouteHintRequestLooksThePeerUpInTheDht) {
  const PeerId server = add_silent_dht_server();
  const PeerId peer = test_peer(10);
  dispatch(RequestRouteHints{peer});
  EXPECT_EQ(swarm_->kademlia().running_queries(), 1u);
  pump();
  EXPECT_TRUE(swarm_->is_dialing(server));
  auto finished = finished_query(libp2p::KadEvent::QueryKind::ClosestPeers);
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->target, peer);
  EXPECT_GE(finished->requests, 1u);
}

TEST_F(Dispatch, DialAddressWithoutPeerWaitsForItsConnectionId) {
  auto asked = ask<VoidAnswer>();
  dispatch(DialAddress{std::move(asked.sender), silent()});
  const auto connection = dialing_connection();
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(state_->dial_waiters.count(*connection), 1u);
  EXPECT_FALSE(asked.answer().has_value());

  // A connection on that dial answers Ok; another connection does not.
  const PeerId peer = test_peer(8);
  libp2p::ConnectionEstablished other{
      peer, *connection + 100,
      libp2p::ConnectedPoint{libp2p::ConnectedPoint::Role::Dialer, ma(kLanText), {}}, 1};
  release_waiting_work(*ctx_, other);
  EXPECT_FALSE(asked.answer().has_value());
  libp2p::ConnectionEstablished mine = other;
  mine.connection = *connection;
  release_waiting_work(*ctx_, mine);
  auto answer = asked.answer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->has_value());
}

TEST_F(Dispatch, DialAddressToAConnectedPeerIsOkAtOnce) {
  add_remote();
  connect_remote();
  // A LAN address of the connected peer: answered without a dial.
  const std::string text = std::string(kLanText) + "/p2p/" + remote_->local_peer_id().to_string();
  add_silent_dht_server();
  take_events();
  auto asked = ask<VoidAnswer>();
  dispatch(DialAddress{std::move(asked.sender), text});
  auto answer = asked.answer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->has_value());
  EXPECT_FALSE(dialing_connection().has_value()) << "no dial";
  EXPECT_EQ(swarm_->kademlia().running_queries(), 0u) << "no DHT refresh either";
}

TEST_F(Dispatch, ProbeRefusalsHaveTheirOwnTexts) {
  auto bad = ask<ProbeAnswer>();
  dispatch(ProbeBootstrapNode{std::move(bad.sender), "nonsense"});
  EXPECT_EQ(error_kind<ProbeAnswer>(bad.answer()), AppErrorKind::InvalidBootstrapNodeAddress);
  auto loopback = ask<ProbeAnswer>();
  dispatch(ProbeBootstrapNode{std::move(loopback.sender), "/ip4/127.0.0.1/tcp/4001"});
  EXPECT_EQ(error_text<ProbeAnswer>(loopback.answer()), "Unsupported transport on this platform");
  EXPECT_TRUE(state_->helpers.probes.empty());
}

TEST_F(Dispatch, ProbeWaitsForConnectionThenIdentify) {
  auto asked = ask<ProbeAnswer>();
  dispatch(ProbeBootstrapNode{std::move(asked.sender), silent()});
  const auto connection = dialing_connection();
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE(state_->helpers.probes.contains(*connection));
  const PeerId node = test_peer(9);
  BootstrapProbeOutcome outcome{"halvo-bootstrap/1", "", node, true, false};
  // Identify before the connection is known completes nothing.
  EXPECT_FALSE(answer_bootstrap_probe(*state_, *connection, outcome));

  release_waiting_work(
      *ctx_,
      libp2p::ConnectionEstablished{
          node, *connection,
          libp2p::ConnectedPoint{libp2p::ConnectedPoint::Role::Dialer, ma(kLanText), {}}, 1});
  EXPECT_FALSE(asked.answer().has_value()) << "waits for identify";
  EXPECT_TRUE(answer_bootstrap_probe(*state_, *connection, outcome));
  auto answer = asked.answer();
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  EXPECT_EQ((*answer)->address, silent());
  EXPECT_EQ((*answer)->peer, node);
  EXPECT_TRUE((*answer)->is_bootstrap);
  EXPECT_TRUE(state_->helpers.probes.empty());
}

TEST_F(Dispatch, ProbeOfAPeerAndTheIdentifyOutcome) {
  auto asked = ask<ProbeAnswer>();
  dispatch(ProbeBootstrapNode{std::move(asked.sender), silent()});
  const auto connection = dialing_connection();
  ASSERT_TRUE(connection.has_value());
  const PeerId node = test_peer(10);
  libp2p::IdentifyInfo info;
  info.protocol_version = "/halvo/bootstrap/1.1";
  info.agent_version = "halvo-node/2";
  info.protocols = {"/libp2p/circuit/relay/0.2.0/hop", "/ipfs/id/1.0.0"};
  EXPECT_FALSE(
      answer_bootstrap_probe_of_peer(*state_, node, probe_outcome_from_identify(node, info)));
  release_waiting_work(
      *ctx_,
      libp2p::ConnectionEstablished{
          node, *connection,
          libp2p::ConnectedPoint{libp2p::ConnectedPoint::Role::Dialer, ma(kLanText), {}}, 1});
  EXPECT_TRUE(
      answer_bootstrap_probe_of_peer(*state_, node, probe_outcome_from_identify(node, info)));
  auto answer = asked.answer();
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  EXPECT_EQ(**answer, (BootstrapProbeOutcome{"halvo-node/2", silent(), node, true, true}));

  // The protocol list alone also marks a bootstrap node; no hop, no relay.
  libp2p::IdentifyInfo listed;
  listed.protocol_version = "/ipfs/0.1.0";
  listed.protocols = {"/halvo/bootstrap/1.1"};
  const auto outcome = probe_outcome_from_identify(node, listed);
  EXPECT_TRUE(outcome.is_bootstrap);
  EXPECT_FALSE(outcome.supports_relay);
  EXPECT_FALSE(probe_outcome_from_identify(node, libp2p::IdentifyInfo{}).is_bootstrap);
}

TEST_F(Dispatch, ProbesOfTheSameAddressOrFifteenSecondsOldAreDropped) {
  auto first = ask<ProbeAnswer>();
  dispatch(ProbeBootstrapNode{std::move(first.sender), silent()});
  auto second = ask<ProbeAnswer>();
  dispatch(ProbeBootstrapNode{std::move(second.sender), silent()});
  // The first asker is told at once instead of waiting out its 10 s.
  EXPECT_EQ(error_kind<ProbeAnswer>(first.answer()), AppErrorKind::PeerNotReachable);
  EXPECT_FALSE(second.answer().has_value());

  clock_.advance(std::chrono::seconds(14));
  auto third = ask<ProbeAnswer>();
  dispatch(ProbeBootstrapNode{std::move(third.sender), closed_port(9)});
  EXPECT_FALSE(second.answer().has_value()) << "14 s old stays";
  clock_.advance(std::chrono::seconds(1));
  auto fourth = ask<ProbeAnswer>();
  dispatch(ProbeBootstrapNode{std::move(fourth.sender), closed_port(13)});
  EXPECT_EQ(error_kind<ProbeAnswer>(second.answer()), AppErrorKind::PeerNotReachable);
  EXPECT_FALSE(third.answer().has_value());
  EXPECT_EQ(state_->helpers.probes.size(), 2u);
}

TEST_F(Dispatch, FailedProbeDialAnswersAtOnce) {
  auto asked = ask<ProbeAnswer>();
  dispatch(ProbeBootstrapNode{std::move(asked.sender), silent()});
  const auto connection = dialing_connection();
  ASSERT_TRUE(connection.has_value());
  fail_waiting_work(*ctx_, std::nullopt, *connection, AppErrorKind::PeerNotReachable);
  EXPECT_EQ(error_kind<ProbeAnswer>(asked.answer()), AppErrorKind::PeerNotReachable);
}

// ---- dial-on-demand requests ----

TEST_F(Dispatch, EachMemberWithoutCandidatesIsPeerNotReachable) {
  const PeerId peer = test_peer(11);
  std::vector<Asked<BytesAnswer>> asked;
  for (int i = 0; i < 5; ++i)
    asked.push_back(ask<BytesAnswer>());
  auto catalog = ask<CatalogAnswer>();
  dispatch(RequestBootstrapCatalog{std::move(catalog.sender), {}, kCatalogRequest, peer});
  EXPECT_EQ(error_kind<CatalogAnswer>(catalog.answer()), AppErrorKind::PeerNotReachable);
  asked.erase(asked.begin());
  dispatch(SendDevicePairRequest{std::move(asked[0].sender), {}, kRequest1, peer});
  dispatch(SendDeviceSyncRequest{std::move(asked[1].sender), kRequest1, peer});
  dispatch(SendChatRestoreRequest{std::move(asked[2].sender), {}, kRequest1, peer});
  dispatch(RequestTurnCredentials{std::move(asked[3].sender), {}, kRequest1, peer});
  for (auto& a : asked)
    EXPECT_EQ(error_kind<BytesAnswer>(a.answer()), AppErrorKind::PeerNotReachable);
  EXPECT_FALSE(swarm_->is_dialing(peer));
  // The candidates were still recorded: an (empty) entry of known addresses.
  ASSERT_NE(state_->peer_dial_addrs.find(peer), nullptr);
  EXPECT_TRUE(state_->peer_dial_addrs.find(peer)->empty());
}

TEST_F(Dispatch, ATurnCredentialsRequestToABootstrapNodePutsItInTheDht) {
  // A bootstrap node asked for credentials is a DHT server the refresh can start from; any
  // other TURN node, and any other protocol's target, stays out of the routing table.
  const PeerId node = test_peer(40);
  const PeerId turn_only = test_peer(41);
  const PeerId restore = test_peer(42);
  state_->helpers.add_bootstrap_peer(node);
  state_->helpers.add_bootstrap_peer(restore);
  auto a = ask<BytesAnswer>();
  auto b = ask<BytesAnswer>();
  auto c = ask<BytesAnswer>();
  dispatch(RequestTurnCredentials{std::move(a.sender), {ma(silent_of(node))}, kRequest1, node});
  dispatch(RequestTurnCredentials{
      std::move(b.sender), {ma(silent_of(turn_only))}, kRequest1, turn_only});
  dispatch(
      SendChatRestoreRequest{std::move(c.sender), {ma(silent_of(restore))}, kRequest1, restore});
  const auto& table = swarm_->kademlia().routing_table();
  EXPECT_NE(table.find(node), nullptr);
  EXPECT_EQ(table.find(turn_only), nullptr);
  EXPECT_EQ(table.find(restore), nullptr);
  EXPECT_TRUE(swarm_->is_dialing(node)) << "the request still dials";
}

TEST_F(Dispatch, RequestsToAnUnconnectedPeerDialAndPark) {
  const PeerId peer = test_peer(12);
  auto first = ask<BytesAnswer>();
  auto second = ask<BytesAnswer>();
  dispatch(SendChatRestoreRequest{std::move(first.sender), {ma(silent())}, kRequest1, peer});
  EXPECT_TRUE(swarm_->is_dialing(peer));
  // The second joins the dial in flight.
  dispatch(SendChatRestoreRequest{std::move(second.sender), {ma(silent())}, kRequest2, peer});
  EXPECT_EQ(state_->queued_chat_restore_requests.count(peer), 2u);
  EXPECT_FALSE(first.answer().has_value());
  EXPECT_FALSE(second.answer().has_value());
  ASSERT_NE(state_->dialing_addrs.find(peer), nullptr);
  EXPECT_TRUE(state_->dialing_addrs.find(peer)->contains(ma(silent_of(peer))));

  // A catalogue request does not join a dial in flight.
  auto catalog = ask<CatalogAnswer>();
  dispatch(
      RequestBootstrapCatalog{std::move(catalog.sender), {ma(silent())}, kCatalogRequest, peer});
  EXPECT_EQ(error_kind<CatalogAnswer>(catalog.answer()), AppErrorKind::Internal);
  EXPECT_EQ(state_->queued_catalog_requests.count(peer), 0u);

  // The dial fails: both jobs are answered PeerNotReachable.
  fail_waiting_work(*ctx_, peer, std::nullopt, AppErrorKind::PeerNotReachable);
  EXPECT_EQ(error_kind<BytesAnswer>(first.answer()), AppErrorKind::PeerNotReachable);
  EXPECT_EQ(error_kind<BytesAnswer>(second.answer()), AppErrorKind::PeerNotReachable);
  EXPECT_EQ(state_->queued_chat_restore_requests.count(peer), 0u);
}

TEST_F(Dispatch, DeviceSyncDialsOnlyKnownLanAddresses) {
  const PeerId device = test_peer(13);
  add_contact("c13", device);
  add_route(device, "/ip4/192.168.1.20/tcp/4001");
  add_route(device, "/ip4/203.0.113.5/tcp/4001");
  add_route(device, "/ip4/192.168.1.20/tcp/4001/p2p/" + test_peer(99).to_string() + "/p2p-circuit");
  auto& known = state_->peer_dial_addrs.get_or_insert(
      device, [] { return AddrSet{kMaxAddrsPerPeer}; }, [](auto&&) {});
  known.insert(ma("/ip4/10.1.2.3/tcp/4001"));
  known.insert(ma("/ip4/127.0.0.1/tcp/4001"));
  known.insert(ma("/ip4/198.51.100.7/tcp/4001"));

  const auto list = device_sync_candidates(*state_, dir_, device, clock_);
  EXPECT_EQ(testing::texts(list),
            (std::vector<std::string>{"/ip4/10.1.2.3/tcp/4001", "/ip4/192.168.1.20/tcp/4001"}));

  // Without a readable store the known LAN address is still dialled.
  const auto unreadable = dir_ / "file";
  { std::ofstream(unreadable) << "x"; }
  EXPECT_EQ(testing::texts(device_sync_candidates(*state_, unreadable / "sub", device, clock_)),
            (std::vector<std::string>{"/ip4/10.1.2.3/tcp/4001"}));
}

TEST_F(Dispatch, DeviceKnownOnlyByPublicAddressIsNotReachable) {
  const PeerId device = test_peer(14);
  add_contact("c14", device);
  add_route(device, "/ip4/203.0.113.5/tcp/4001");
  auto asked = ask<BytesAnswer>();
  dispatch(SendDeviceSyncRequest{std::move(asked.sender), kRequest1, device});
  EXPECT_EQ(error_kind<BytesAnswer>(asked.answer()), AppErrorKind::PeerNotReachable);
  EXPECT_FALSE(swarm_->is_dialing(device));
}

// A request to a peer being dialled goes out when the connection comes up, and the remote's
// answer reaches the asker.
TEST_F(Dispatch, ParkedRequestsAreSentInOrderOnEstablishment) {
  add_remote();
  const PeerId peer = remote_->local_peer_id();
  auto pair = ask<BytesAnswer>();
  auto restore1 = ask<BytesAnswer>();
  auto restore2 = ask<BytesAnswer>();
  dispatch(SendDevicePairRequest{std::move(pair.sender), {ma(silent())}, kRequest1, peer});
  ASSERT_TRUE(swarm_->is_dialing(peer));
  dispatch(SendChatRestoreRequest{std::move(restore1.sender), {}, kRequest1, peer});
  dispatch(SendChatRestoreRequest{std::move(restore2.sender), {}, kRequest2, peer});
  ASSERT_EQ(state_->queued_chat_restore_requests.count(peer), 2u);
  ASSERT_EQ(state_->queued_device_pair_requests.count(peer), 1u);

  // The connection comes up (here over loopback, beside the silent dial).
  const auto established = connect_remote();
  release_waiting_work(*ctx_, established);
  EXPECT_EQ(state_->queued_chat_restore_requests.count(peer), 0u);
  EXPECT_EQ(state_->device_pair_requests_in_flight.size(), 1u);
  EXPECT_EQ(state_->chat_restore_requests_in_flight.size(), 2u);

  std::size_t answered = 0;
  ASSERT_TRUE(run_until([&] {
    answered += answer_remote(kResponse);
    complete_requests(take_events());
    return answered == 3 && state_->chat_restore_requests_in_flight.empty() &&
           state_->device_pair_requests_in_flight.empty();
  }));
  // The remote saw each request once, the two chat-restore requests in their order.
  ASSERT_EQ(remote_received_.size(), 3u);
  std::vector<core::Bytes> restores;
  for (std::size_t i = 0; i < remote_members_.size(); ++i) {
    if (remote_members_[i] == "chat_restore")
      restores.push_back(remote_received_[i]);
  }
  EXPECT_EQ(restores, (std::vector<core::Bytes>{kRequest1, kRequest2}));
  for (auto* a : {&pair, &restore1, &restore2}) {
    auto answer = a->answer();
    ASSERT_TRUE(answer.has_value() && answer->has_value());
    EXPECT_EQ(**answer, kResponse);
  }
}

TEST_F(Dispatch, RequestToAConnectedPeerIsSentAtOnceEvenWithoutCandidates) {
  add_remote();
  const PeerId peer = remote_->local_peer_id();
  connect_remote();
  auto asked = ask<BytesAnswer>();
  dispatch(SendDevicePairRequest{std::move(asked.sender), {}, kRequest1, peer});
  EXPECT_EQ(state_->device_pair_requests_in_flight.size(), 1u);
  ASSERT_TRUE(run_until([&] {
    answer_remote(kResponse);
    complete_requests(take_events());
    return asked.slot.try_take().has_value() || state_->device_pair_requests_in_flight.empty();
  }));
  ASSERT_EQ(remote_received_.size(), 1u);
  EXPECT_EQ(remote_received_[0], kRequest1);

  // The catalogue too goes over the open connection, though no candidate is known.
  auto catalog = ask<CatalogAnswer>();
  dispatch(RequestBootstrapCatalog{std::move(catalog.sender), {}, kCatalogRequest, peer});
  EXPECT_EQ(catalog.answer().error(), core::ReplyError::TimedOut);  // waiting for the answer
  EXPECT_EQ(state_->catalog_requests_in_flight.size(), 1u);
  EXPECT_FALSE(swarm_->is_dialing(peer));
  ASSERT_TRUE(run_until([&] {
    answer_remote(kResponse);
    complete_requests(take_events());
    return remote_received_.size() == 2 && state_->catalog_requests_in_flight.empty();
  }));
  core::Bytes sent;
  kCatalogRequest.serialize_cbor(sent);
  EXPECT_EQ(remote_received_[1], sent);
  EXPECT_TRUE(catalog.answer().has_value());  // answered (the fake answer is no catalogue)
}

TEST_F(Dispatch, UnansweredRequestTimesOutWithAnError) {
  add_remote();
  const PeerId peer = remote_->local_peer_id();
  connect_remote();
  auto asked = ask<BytesAnswer>();
  dispatch(SendChatRestoreRequest{std::move(asked.sender), {}, kRequest1, peer});
  ASSERT_EQ(state_->chat_restore_requests_in_flight.size(), 1u);
  // The remote keeps the request; 30 s of virtual time pass.
  ASSERT_TRUE(run_until([&] { return !take_remote_events().empty(); }));
  clock_.advance(std::chrono::seconds(31));
  ASSERT_TRUE(run_until([&] {
    complete_requests(take_events());
    return state_->chat_restore_requests_in_flight.empty();
  }));
  auto answer = asked.answer();
  EXPECT_EQ(error_kind<BytesAnswer>(std::move(answer)), AppErrorKind::Internal);
}

TEST_F(Dispatch, FullQueueAnswersTheOldestJob) {
  const PeerId peer = test_peer(15);
  std::vector<Asked<BytesAnswer>> asked;
  for (std::size_t i = 0; i <= kMaxQueuedPerPeer; ++i) {
    asked.push_back(ask<BytesAnswer>());
    dispatch(
        SendDevicePairRequest{std::move(asked.back().sender), {ma(silent())}, kRequest1, peer});
  }
  EXPECT_EQ(state_->queued_device_pair_requests.count(peer), kMaxQueuedPerPeer);
  EXPECT_EQ(error_kind<BytesAnswer>(asked.front().answer()), AppErrorKind::PeerNotReachable);
  EXPECT_FALSE(asked.back().answer().has_value());
  // Work dropped with the table (a node that stops) is answered too.
  state_->queued_device_pair_requests.take(peer);
  EXPECT_EQ(error_kind<BytesAnswer>(asked.back().answer()), AppErrorKind::PeerNotReachable);
}

// ---- synchronous dial refusals ----

TEST_F(Dispatch, SynchronousDialRefusalsAnswerAtOnceAndParkNothing) {
  // A request to the node's own peer id: dial() refuses (LocalPeerId) without an event.
  const PeerId self = keypair_.peer_id();
  auto own = ask<BytesAnswer>();
  dispatch(SendChatRestoreRequest{std::move(own.sender), {ma(silent())}, kRequest1, self});
  EXPECT_EQ(error_kind<BytesAnswer>(own.answer()), AppErrorKind::Internal);
  EXPECT_EQ(state_->queued_chat_restore_requests.count(self), 0u);
  EXPECT_EQ(state_->dialing_addrs.find(self), nullptr);
}

class DispatchLimited : public Dispatch {
 protected:
  DispatchLimited() {
    auto config = testing::quiet_swarm_config(clock_, pool_.get());
    config.limits.max_pending_outgoing = 1;
    swarm_ = libp2p::Swarm::create(io_, keypair_.clone(), config);
    install_node_behaviours(*swarm_);
    ctx_->swarm = swarm_;
  }
};

TEST_F(DispatchLimited, DialRefusedByAConnectionLimitAnswersEveryAsker) {
  const PeerId a = test_peer(16);
  const PeerId b = test_peer(17);
  auto first = ask<BytesAnswer>();
  dispatch(SendDevicePairRequest{std::move(first.sender), {ma(silent())}, kRequest1, a});
  ASSERT_TRUE(swarm_->is_dialing(a));
  // The one pending outbound slot is taken: the next dial is Denied at once.
  auto denied = ask<BytesAnswer>();
  dispatch(SendDevicePairRequest{std::move(denied.sender), {ma(silent())}, kRequest1, b});
  EXPECT_EQ(error_kind<BytesAnswer>(denied.answer()), AppErrorKind::Internal);
  EXPECT_EQ(state_->queued_device_pair_requests.count(b), 0u);
  auto dial = ask<VoidAnswer>();
  dispatch(DialAddress{std::move(dial.sender), silent_of(b)});
  EXPECT_EQ(error_kind<VoidAnswer>(dial.answer()), AppErrorKind::Internal);
  auto probe = ask<ProbeAnswer>();
  dispatch(ProbeBootstrapNode{std::move(probe.sender), closed_port(17)});
  EXPECT_EQ(error_kind<ProbeAnswer>(probe.answer()), AppErrorKind::Internal);
  EXPECT_TRUE(state_->connect_waiters.empty());
  EXPECT_TRUE(state_->helpers.probes.empty());
  EXPECT_FALSE(first.answer().has_value()) << "the running dial is untouched";
}

// A device's LAN address reaches the dial (here refused by the limit, so nothing leaves the
// machine): the request is not refused for want of candidates.
TEST_F(DispatchLimited, DeviceSyncDialsTheDevicesLanAddress) {
  auto first = ask<BytesAnswer>();
  dispatch(
      SendDevicePairRequest{std::move(first.sender), {ma(silent())}, kRequest1, test_peer(22)});
  const PeerId device = test_peer(23);
  state_->peer_dial_addrs
      .get_or_insert(
          device, [] { return AddrSet{kMaxAddrsPerPeer}; }, [](auto&&) {})
      .insert(ma("/ip4/192.168.7.7/tcp/4001"));
  auto asked = ask<BytesAnswer>();
  dispatch(SendDeviceSyncRequest{std::move(asked.sender), kRequest1, device});
  EXPECT_EQ(error_kind<BytesAnswer>(asked.answer()), AppErrorKind::Internal);
  EXPECT_EQ(state_->queued_device_sync_requests.count(device), 0u);
}

// A refusal that says the peer cannot be dialled now answers the work parked for it.
TEST_F(Dispatch, RefusalAnswersWorkParkedForThePeer) {
  const PeerId peer = test_peer(18);
  auto parked = ask<BytesAnswer>();
  dispatch(SendDevicePairRequest{std::move(parked.sender), {ma(silent())}, kRequest1, peer});
  libp2p::DialError condition;
  condition.kind = libp2p::DialErrorKind::DialPeerConditionFalse;
  handle_dial_refusal(*ctx_, peer, condition);
  EXPECT_FALSE(parked.answer().has_value()) << "a dial in flight still serves it";
  libp2p::DialError none;
  none.kind = libp2p::DialErrorKind::NoAddresses;
  handle_dial_refusal(*ctx_, peer, none);
  EXPECT_EQ(error_kind<BytesAnswer>(parked.answer()), AppErrorKind::PeerNotReachable);
}

// ---- parked work without a reply slot: handed to its retry path ----

class RetryingJob final : public ParkedJob {
 public:
  explicit RetryingJob(std::vector<std::string>* log) : log_(log) {}
  void send_now(NodeContext&, std::unique_ptr<ParkedJob>) override { log_->push_back("sent"); }
  void dial_failed(NodeContext&, const core::AppError& error) override {
    log_->push_back("retry:" + std::string(error.code()));
  }
  void abandon(const core::AppError&) noexcept override { log_->push_back("abandoned"); }

 private:
  std::vector<std::string>* log_;
};

TEST_F(Dispatch, ParkedReadReceiptsGoToTheirRetryPathOnDialFailure) {
  const PeerId peer = test_peer(19);
  std::vector<std::string> log;
  state_->queued_read_receipts.push(peer, std::make_unique<RetryingJob>(&log));
  fail_waiting_work(*ctx_, peer, std::nullopt, AppErrorKind::PeerNotReachable);
  EXPECT_EQ(log, (std::vector<std::string>{"retry:peer_not_reachable"}));
  EXPECT_EQ(state_->queued_read_receipts.count(peer), 0u);

  state_->queued_read_receipts.push(peer, std::make_unique<RetryingJob>(&log));
  release_waiting_work(*ctx_, libp2p::ConnectionEstablished{
                                  peer, 1,
                                  libp2p::ConnectedPoint{libp2p::ConnectedPoint::Role::Listener,
                                                         ma(kLanText), ma(kLanText)},
                                  1});
  EXPECT_EQ(log.back(), "sent");
}

// A listener-side connection answers the dials of the peer but not a dial waiter or probe that
// happens to share the connection id.
TEST_F(Dispatch, ListenerConnectionAnswersOnlyThePeersDials) {
  auto bare = ask<VoidAnswer>();
  dispatch(DialAddress{std::move(bare.sender), silent()});
  const auto connection = dialing_connection();
  ASSERT_TRUE(connection.has_value());
  release_waiting_work(*ctx_, libp2p::ConnectionEstablished{
                                  test_peer(20), *connection,
                                  libp2p::ConnectedPoint{libp2p::ConnectedPoint::Role::Listener,
                                                         ma(kLanText), ma(kLanText)},
                                  1});
  EXPECT_FALSE(bare.answer().has_value());
}

// ---- lifecycle ----

TEST_F(Dispatch, BackgroundAndResume) {
  struct Row {
    const char* name;
    bool unlocked;
    bool poisoned;
    std::vector<std::string> steps;
  };
  const Row rows[] = {
      {"unlocked", true, false, {"reconnect", "bridge"}},
      {"locked", false, false, {"reconnect"}},
      {"poisoned", true, true, {"reconnect"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    profile_->is_unlocked = row.unlocked;
    profile_->poisoned = row.poisoned;
    step_calls_.clear();
    const auto epoch = state_->network_epoch;

    // Foreground to foreground: nothing.
    dispatch(SetBackgrounded{false});
    EXPECT_EQ(state_->network_epoch, epoch);
    EXPECT_TRUE(step_calls_.empty());

    // A change of the lifecycle state forgets the probed TURN nodes and the TURN route health;
    // a repeated state is no change.
    auto note_turn = [&] {
      state_->webrtc.turn_probes_started.insert(test_peer(40));
      (void)state_->webrtc.turn_route_health.record(test_peer(1), test_peer(40),
                                                    turn::WebRtcTurnOutcome::Failed, epoch);
    };
    note_turn();
    dispatch(SetBackgrounded{true});
    EXPECT_TRUE(state_->backgrounded);
    EXPECT_EQ(state_->network_epoch, epoch);
    EXPECT_FALSE(state_->webrtc.turn_probes_started.contains(test_peer(40)));
    EXPECT_EQ(state_->webrtc.turn_route_health.entry_count(), 0u);
    note_turn();
    dispatch(SetBackgrounded{true});
    EXPECT_TRUE(step_calls_.empty());
    EXPECT_TRUE(state_->webrtc.turn_probes_started.contains(test_peer(40)));
    EXPECT_EQ(state_->webrtc.turn_route_health.entry_count(), 1u);

    state_->presence.published_at = clock_.monotonic_now();
    state_->last_reconnect_at = clock_.monotonic_now();
    state_->helpers.dial_lanes.insert_or_assign("lane", {"x", clock_.monotonic_now()});
    dispatch(SetBackgrounded{false});
    EXPECT_FALSE(state_->backgrounded);
    EXPECT_EQ(state_->network_epoch, epoch + 1);
    EXPECT_FALSE(state_->presence.published_at.has_value());
    EXPECT_FALSE(state_->last_reconnect_at.has_value());
    EXPECT_TRUE(state_->helpers.dial_lanes.empty());
    EXPECT_FALSE(state_->webrtc.turn_probes_started.contains(test_peer(40)));
    EXPECT_EQ(state_->webrtc.turn_route_health.entry_count(), 0u);
    EXPECT_EQ(step_calls_, row.steps);
  }
}

TEST_F(Dispatch, ReconnectAndBridgeKicks) {
  profile_->is_unlocked = true;
  dispatch(ReconnectAndRecoverBridge{});
  EXPECT_EQ(step_calls_, (std::vector<std::string>{"reconnect", "bridge"}));
  step_calls_.clear();
  dispatch(RecoverBridge{});
  EXPECT_EQ(step_calls_, (std::vector<std::string>{"bridge"}));
  step_calls_.clear();
  profile_->is_unlocked = false;
  dispatch(RecoverBridge{});
  dispatch(ReconnectAndRecoverBridge{});
  EXPECT_EQ(step_calls_, (std::vector<std::string>{"reconnect"}));
  const auto epoch = state_->network_epoch;
  EXPECT_EQ(state_->network_epoch, epoch);
}

// Every accepted contact, verified or not, learns at once that this node is back; a pending
// request and a blocked contact are not dialled.
TEST_F(Dispatch, TheFirstBridgeRecoveryOfAnUnlockedRunDialsTheAcceptedContactsOnce) {
  const PeerId verified = test_peer(7);
  const PeerId unverified = test_peer(9);
  const PeerId pending = test_peer(10);
  const PeerId blocked = test_peer(11);
  const PeerId later = test_peer(8);
  add_contact("c-verified", verified);
  add_contact("c-unverified", unverified);
  add_contact("c-pending", pending);
  add_contact("c-blocked", blocked);
  const std::string route = silent_of(verified);
  exec("UPDATE contacts SET known_multiaddrs = '[\"" + route + "\"]' WHERE id = 'c-verified'");
  for (const auto& [id, peer, trust] :
       {std::tuple{"c-unverified", unverified, "unverified"},
        std::tuple{"c-pending", pending, "pending"}, std::tuple{"c-blocked", blocked, "blocked"}}) {
    exec("UPDATE contacts SET known_multiaddrs = '[\"" + silent_of(peer) +
         "\"]', trust_status = '" + trust + "' WHERE id = '" + id + "'");
  }

  // Locked: the bridge is not recovered and nobody is dialled, also not later on.
  profile_->is_unlocked = false;
  dispatch(RecoverBridge{});
  EXPECT_FALSE(swarm_->is_dialing(verified));
  EXPECT_FALSE(state_->contacts_dialled_on_return);

  profile_->is_unlocked = true;
  dispatch(RecoverBridge{});
  EXPECT_EQ(step_calls_, (std::vector<std::string>{"bridge"}));
  EXPECT_TRUE(swarm_->is_dialing(verified)) << "the verified contact at its known route";
  ASSERT_NE(state_->dialing_addrs.find(verified), nullptr);
  EXPECT_TRUE(state_->dialing_addrs.find(verified)->contains(ma(route)));
  EXPECT_TRUE(swarm_->is_dialing(unverified)) << "an accepted contact never verified";
  EXPECT_FALSE(swarm_->is_dialing(pending)) << "a request not accepted yet";
  EXPECT_FALSE(swarm_->is_dialing(blocked));

  // A contact added afterwards is left to the usual rounds: the dials ran once this run.
  add_contact("c-later", later);
  exec("UPDATE contacts SET known_multiaddrs = '[\"" + silent_of(later) +
       "\"]' WHERE id = 'c-later'");
  dispatch(ReconnectAndRecoverBridge{});
  dispatch(RecoverBridge{});
  EXPECT_FALSE(swarm_->is_dialing(later));
}

// A contact the user has just added is dialled once at what the node knows of it: its stored
// routes, or only an address learned in memory (an mDNS answer that came before the contact
// existed). A pending request, a blocked contact, an unknown peer and a locked profile are not
// dialled, and the return dials having run already does not stop it.
TEST_F(Dispatch, AnAddedContactIsDialledOnceAtWhatTheNodeKnowsOfIt) {
  struct Row {
    const char* name;
    const char* trust;  // nullptr: no contact row
    bool stored_route;  // else the address is only in the node's memory
    bool unlocked;
    bool dialled;
  };
  const Row rows[] = {
      {"unverified, at its stored route", "unverified", true, true, true},
      {"verified, at its stored route", "verified", true, true, true},
      {"unverified, at an address learned in memory", "unverified", false, true, true},
      {"a pending request", "pending", true, true, false},
      {"a blocked contact", "blocked", true, true, false},
      {"no contact of that peer", nullptr, true, true, false},
      {"a locked profile", "unverified", true, false, false},
  };
  state_->contacts_dialled_on_return = true;
  int n = 40;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const PeerId peer = test_peer(n++);
    const std::string id = "c-" + std::to_string(n);
    if (row.trust != nullptr) {
      add_contact(id, peer);
      exec("UPDATE contacts SET trust_status = '" + std::string(row.trust) + "' WHERE id = '" + id +
           "'");
      if (row.stored_route)
        exec("UPDATE contacts SET known_multiaddrs = '[\"" + silent_of(peer) + "\"]' WHERE id = '" +
             id + "'");
    }
    if (!row.stored_route || row.trust == nullptr) {
      state_->peer_dial_addrs
          .get_or_insert(
              peer, [] { return AddrSet(kMaxAddrsPerPeer); }, [](auto&&) {})
          .insert(ma(silent_of(peer)));
    }
    profile_->is_unlocked = row.unlocked;
    dispatch(DialAddedContact{peer});
    EXPECT_EQ(swarm_->is_dialing(peer), row.dialled);
    if (row.dialled) {
      ASSERT_NE(state_->dialing_addrs.find(peer), nullptr);
      EXPECT_TRUE(state_->dialing_addrs.find(peer)->contains(ma(silent_of(peer))));
    }
  }
}

// A contact that is connected already (it dialled this node first) is not dialled again.
TEST_F(Dispatch, AnAddedContactThatIsConnectedIsNotDialledAgain) {
  add_remote();
  const auto established = connect_remote();
  add_contact("c-remote", established.peer);
  exec("UPDATE contacts SET known_multiaddrs = '[\"" + silent_of(established.peer) +
       "\"]' WHERE id = 'c-remote'");
  (void)take_events();
  dispatch(DialAddedContact{established.peer});
  EXPECT_FALSE(swarm_->is_dialing(established.peer));
  EXPECT_FALSE(dialing_connection().has_value());
}

// The round alarm acts only in the background: it opens a fresh idle round (its window open
// again, a slept round forgotten) and reconnects only without an uplink.
TEST_F(Dispatch, IdleRoundAlarmOpensANewRoundOnlyInTheBackground) {
  struct Row {
    const char* name;
    bool backgrounded;
    bool uplink;
    bool opens;
    std::vector<std::string> steps;
  };
  const Row rows[] = {
      {"foreground", false, false, false, {}},
      {"background with an uplink", true, true, true, {}},
      {"background without an uplink", true, false, true, {"reconnect"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    step_calls_.clear();
    state_->backgrounded = row.backgrounded;
    state_->helpers.set_uplink(row.uplink);
    state_->reset_idle_round();
    ASSERT_TRUE(state_->idle_timer_elapsed());
    clock_.advance(std::chrono::seconds(40));  // past the round's 30 s window
    ASSERT_TRUE(state_->deep_sleep_allowed());
    const auto old_round = state_->idle_round_started_at;
    dispatch(IdleRoundAlarm{});
    EXPECT_EQ(state_->idle_window_open(), row.opens);
    EXPECT_EQ(state_->idle_round_started_at != old_round, row.opens);
    EXPECT_EQ(state_->deep_sleep_round.has_value(), !row.opens);
    EXPECT_EQ(step_calls_, row.steps);
  }
}

TEST_F(Dispatch, RelayRefreshRunsAForcedRoundAndAnswersItsAttempts) {
  for (const std::uint64_t started : {std::uint64_t{0}, std::uint64_t{2}}) {
    SCOPED_TRACE(started);
    step_calls_.clear();
    relay_attempts_started_ = started;
    auto asked = ask<core::Result<std::uint64_t>>();
    dispatch(RefreshRelayReservations{std::move(asked.sender)});
    EXPECT_EQ(step_calls_, (std::vector<std::string>{"relay+force"}));
    auto answer = asked.answer();
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(**answer, started);
  }
}

// The real round: a stored helper node not yet connected is one attempt (its base is dialled);
// forced again within the base's 20 s dial lease, none.
TEST_F(Dispatch, RelayRefreshCountsTheDialsOfTheRealRound) {
  const PeerId relay = test_peer(31);
  add_bootstrap("relay", relay, {silent_address() + "/p2p/" + relay.to_string()});
  steps_.maintain_relay_reservations = &run_relay_reservation_upkeep;
  const std::uint64_t expected[] = {1, 0};
  for (const std::uint64_t want : expected) {
    auto asked = ask<core::Result<std::uint64_t>>();
    dispatch(RefreshRelayReservations{std::move(asked.sender)});
    std::optional<core::Result<std::uint64_t>> answer;
    ASSERT_TRUE(run_until([&] {
      if (auto got = asked.slot.try_take())
        answer = std::move(*got);
      return answer.has_value();
    }));
    ASSERT_TRUE(answer->has_value()) << answer->error().message();
    EXPECT_EQ(**answer, want);
  }
}

TEST_F(Dispatch, ShutdownAndPresenceRefreshChangeNothing) {
  dispatch(Shutdown{});
  dispatch(RefreshPresence{test_peer(21)});
  EXPECT_TRUE(step_calls_.empty());
  EXPECT_TRUE(state_->has_no_work_in_flight());
}

// ---- address and peer-table helpers ----

TEST(PeerTables, AddrWithPeerSuffix) {
  const PeerId p = test_peer(1);
  const PeerId q = test_peer(2);
  const std::string base = "/ip4/10.0.0.1/tcp/4001";
  EXPECT_EQ(addr_with_peer_suffix(ma(base), p), base + "/p2p/" + p.to_string());
  EXPECT_EQ(addr_with_peer_suffix(ma(base + "/p2p/" + p.to_string()), p),
            base + "/p2p/" + p.to_string());
  EXPECT_EQ(addr_with_peer_suffix(ma(base + "/p2p/" + q.to_string()), p),
            base + "/p2p/" + q.to_string() + "/p2p/" + p.to_string());
}

TEST(PeerTables, UniqueAddrsKeepsFirstOccurrences) {
  const auto list =
      testing::mas({"/ip4/10.0.0.1/tcp/1", "/ip4/10.0.0.2/tcp/2", "/ip4/10.0.0.1/tcp/1",
                    "/ip4/10.0.0.3/tcp/3", "/ip4/10.0.0.1/tcp/1"});
  EXPECT_EQ(testing::texts(unique_addrs(list)),
            (std::vector<std::string>{"/ip4/10.0.0.1/tcp/1", "/ip4/10.0.0.2/tcp/2",
                                      "/ip4/10.0.0.3/tcp/3"}));
}

TEST(PeerTables, PeerCooldownElapsed) {
  PeerMap<Instant> table{8};
  const PeerId p = test_peer(1);
  const Instant now{std::chrono::seconds(100)};
  EXPECT_TRUE(peer_cooldown_elapsed(table, p, now));
  table.insert_or_assign(p, now + std::chrono::seconds(1));
  EXPECT_FALSE(peer_cooldown_elapsed(table, p, now));
  EXPECT_TRUE(table.contains(p));
  table.insert_or_assign(p, now);
  EXPECT_TRUE(peer_cooldown_elapsed(table, p, now)) << "equal to now counts as elapsed";
  EXPECT_FALSE(table.contains(p)) << "the expired entry is removed";
  EXPECT_TRUE(peer_cooldown_elapsed(table, p, now));
}

TEST(PeerTables, DialableCandidatesRecordsOnlyDialableAddresses) {
  core::ManualClock clock;
  NodeState state(clock, {});
  const PeerId p = test_peer(1);
  dialable_candidates(state, p, {});
  ASSERT_NE(state.peer_dial_addrs.find(p), nullptr);
  EXPECT_TRUE(state.peer_dial_addrs.find(p)->empty());
  const auto fresh =
      dialable_candidates(state, p, testing::mas({"/ip4/127.0.0.1/tcp/1", "/ip4/10.0.0.1/tcp/1"}));
  EXPECT_EQ(state.peer_dial_addrs.find(p)->size(), 1u);
  EXPECT_TRUE(state.peer_dial_addrs.find(p)->contains(ma("/ip4/10.0.0.1/tcp/1")));
  EXPECT_EQ(fresh, testing::mas({"/ip4/10.0.0.1/tcp/1"})) << "only dialable addresses are new";
  // What the peer's entry already held is not new again (not handed to Kademlia twice).
  EXPECT_EQ(
      dialable_candidates(state, p, testing::mas({"/ip4/10.0.0.1/tcp/1", "/ip4/10.0.0.2/tcp/1"})),
      testing::mas({"/ip4/10.0.0.2/tcp/1"}));
}

class PeerTablesStore : public testing::ProfileStore {};

TEST_F(PeerTablesStore, RecordDialFailureStartsTheRoutesBackoff) {
  const PeerId p = test_peer(3);
  add_contact("c3", p);
  add_route(p, "/ip4/192.168.1.9/tcp/4001");
  record_dial_failure(dir_, p, ma("/ip4/192.168.1.9/tcp/4001"), "Dial error: refused", clock_);
  auto db = storage::open_db(dir_);
  ASSERT_TRUE(db.has_value());
  auto blocked = storage::is_route_blocked(*db, p.to_string(), "/ip4/192.168.1.9/tcp/4001", clock_);
  ASSERT_TRUE(blocked.has_value());
  EXPECT_TRUE(*blocked);
  // A folder that cannot hold a database is passed over.
  const auto file = dir_ / "file";
  { std::ofstream(file) << "x"; }
  record_dial_failure(file / "sub", p, ma("/ip4/192.168.1.9/tcp/4001"), "x", clock_);
}

// The running node hands its commands to this dispatcher: its answers come back through the
// node handle at once, not at the end of the handle's limit.
TEST_F(PeerTablesStore, NodeHandleGetsTheDispatchersAnswers) {
  NodeRuntimeOptions options;
  options.profile_dir = dir_ / "node";
  auto node = start_node_runtime(std::move(options));
  ASSERT_TRUE(node->local_peer_id());
  const auto started = std::chrono::steady_clock::now();
  auto loopback = node->dial_address("/ip4/127.0.0.1/tcp/4001");
  ASSERT_FALSE(loopback);
  EXPECT_EQ(
      loopback.error(),
      core::AppError::internal("Unsupported or non-routable multiaddr; use a TCP or relay route"));
  auto garbage = node->dial_address("garbage");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), AppErrorKind::InvalidBootstrapNodeAddress);
  auto relays = node->refresh_relay_reservations();
  ASSERT_TRUE(relays.has_value()) << relays.error().message();
  EXPECT_LE(*relays, kMaxLiveReservations);
  EXPECT_LT(std::chrono::steady_clock::now() - started, ReplyLimits{}.dial_address);
  EXPECT_TRUE(node->stop(std::chrono::seconds(5)));
}

// An explicit dial of a peer is answered Ok when the connection to it comes up.
TEST_F(Dispatch, DialAddressIsAnsweredWhenTheConnectionComesUp) {
  add_remote();
  const PeerId peer = remote_->local_peer_id();
  auto asked = ask<VoidAnswer>();
  dispatch(DialAddress{std::move(asked.sender), silent_of(peer)});
  ASSERT_EQ(state_->connect_waiters.count(peer), 1u);
  release_waiting_work(*ctx_, connect_remote());
  auto answer = asked.answer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->has_value());
  EXPECT_EQ(state_->connect_waiters.count(peer), 0u);
}

// A circuit address names two peers: the dial goes to the last one, through the relay.
TEST_F(Dispatch, DialAddressOfACircuitDialsItsDestination) {
  const PeerId relay = test_peer(24);
  const PeerId target = test_peer(25);
  const std::string text = silent_of(relay) + "/p2p-circuit/p2p/" + target.to_string();
  auto asked = ask<VoidAnswer>();
  dispatch(DialAddress{std::move(asked.sender), text});
  EXPECT_FALSE(asked.answer().has_value());
  EXPECT_EQ(state_->connect_waiters.count(target), 1u);
  EXPECT_EQ(state_->connect_waiters.count(relay), 0u);
  EXPECT_TRUE(swarm_->is_dialing(target));
}

}  // namespace
}  // namespace halvo::p2p
