// The realtime-bridge client against a fake bridge node on loopback (realtime_bridge_fixture.h):
// registration, renewal, drains, frames through the bridge and frames the bridge delivers.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "core/time.h"
#include "libp2p/request_response.h"
#include "p2p/base/published_tables.h"
#include "p2p/bridge/bridge_recovery.h"
#include "p2p/bridge/bridge_requests.h"
#include "p2p/dispatch_fixture.h"
#include "p2p/handlers/realtime_bridge.h"
#include "p2p/node/protocol_events.h"
#include "p2p/realtime_bridge_fixture.h"
#include "records/file_chunk.h"
#include "records/realtime_bridge.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using records::BridgeDeliveryError;
using records::BridgeEnvelope;
using records::RealtimeBridgeRequest;
using records::RealtimeBridgeResponse;
using testing::ask;
using testing::ma;
using E = libp2p::RequestResponseEvent;

using testing::RealtimeBridgeClient;

bool is_unavailable(const std::expected<BridgeSendOutcome, core::ReplyError>& outcome,
                    BridgeDeliveryError reason) {
  if (!outcome)
    return false;
  const auto* unavailable = std::get_if<BridgeSendOutcome::Unavailable>(&outcome->value);
  return unavailable != nullptr && unavailable->reason == reason;
}

TEST_F(RealtimeBridgeClient, RegistersRenewsAndWithdrawsOnLock) {
  run_task([this] { return recover_realtime_bridge(*ctx_); });
  ASSERT_TRUE(wait_for_requests(1));
  const auto* registration = request_as<records::BridgeRegister>(0);
  ASSERT_NE(registration, nullptr);
  EXPECT_EQ(registration->node_peer_id, bridge_.to_string());
  EXPECT_EQ(registration->client_peer_id, keypair_.peer_id().to_string());
  EXPECT_TRUE(records::verify_bridge_request_signature(
      registration->client_peer_id, registration->client_public_key,
      records::bridge_registration_signed_bytes(*registration), registration->signature));
  EXPECT_EQ(core::parse_rfc3339(registration->expires_at), clock_.wall_now() + 90s);
  EXPECT_FALSE(has_bridge_route(*ctx_, bridge_));  // not active until answered
  const std::string first_id = registration->registration_id;

  // The echoed expiry makes it active; a drain follows at once.
  answer(0, {records::BridgeRegistered{registration->expires_at}});
  ASSERT_TRUE(wait_for_requests(2));
  EXPECT_NE(request_as<records::BridgeDrain>(1), nullptr);
  EXPECT_TRUE(has_bridge_route(*ctx_, bridge_));
  answer(1, {records::BridgeDrained{}});
  settle();

  // 75 s left: the tick drains and does not register.
  clock_.advance(15s);
  run_task([this] { return recover_realtime_bridge(*ctx_); });
  ASSERT_TRUE(wait_for_requests(3));
  EXPECT_NE(request_as<records::BridgeDrain>(2), nullptr);
  answer(2, {records::BridgeDrained{}});
  settle();
  // 45 s left: the tick renews; the old registration stays usable meanwhile.
  clock_.advance(30s);
  run_task([this] { return recover_realtime_bridge(*ctx_); });
  ASSERT_TRUE(wait_for_requests(4));
  ASSERT_NE(request_as<records::BridgeRegister>(3), nullptr);
  const records::BridgeRegister renewal = *request_as<records::BridgeRegister>(3);
  EXPECT_NE(renewal.registration_id, first_id);
  EXPECT_TRUE(has_bridge_route(*ctx_, bridge_));
  answer(3, {records::BridgeRegistered{renewal.expires_at}});
  ASSERT_TRUE(wait_for_requests(5));  // its drain
  EXPECT_EQ(state_->bridge.registrations.at(bridge_).registration_id, renewal.registration_id);
  answer(4, {records::BridgeDrained{}});
  settle();

  // The lock withdraws the live registration and forgets it.
  dispatch(WithdrawBridgeRegistrations{});
  ASSERT_TRUE(wait_for_requests(6));
  const auto* withdrawal = request_as<records::BridgeWithdraw>(5);
  ASSERT_NE(withdrawal, nullptr);
  EXPECT_EQ(withdrawal->registration_id, renewal.registration_id);
  EXPECT_TRUE(records::verify_bridge_request_signature(
      withdrawal->client_peer_id, withdrawal->client_public_key,
      records::bridge_withdrawal_signed_bytes(*withdrawal), withdrawal->signature));
  EXPECT_TRUE(state_->bridge.registrations.empty());
  EXPECT_FALSE(has_bridge_route(*ctx_, bridge_));
  answer(5, {records::BridgeWithdrawn{}});
  settle();
}

TEST_F(RealtimeBridgeClient, RegistrationAnswersThatDoNotEchoTheExpiryAreRejected) {
  struct Case {
    const char* what;
    std::function<RealtimeBridgeResponse(const records::BridgeRegister&)> answer;
  };
  const Case cases[] = {
      {"expiry one second later",
       [](const records::BridgeRegister& r) {
         return RealtimeBridgeResponse{records::BridgeRegistered{
             core::format_rfc3339(*core::parse_rfc3339(r.expires_at) + 1s)}};
       }},
      {"unreadable expiry",
       [](const records::BridgeRegister&) {
         return RealtimeBridgeResponse{records::BridgeRegistered{"soon"}};
       }},
      {"another variant",
       [](const records::BridgeRegister& r) {
         return RealtimeBridgeResponse{records::BridgeQueued{r.expires_at}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state_->bridge.registrations.clear();
    const std::size_t before = inbox_.size();
    run_task([this] { return register_with_bridge(*ctx_, bridge_); });
    ASSERT_TRUE(wait_for_requests(before + 1));
    const auto* registration = request_as<records::BridgeRegister>(before);
    ASSERT_NE(registration, nullptr);
    answer(before, c.answer(*registration));
    settle();
    EXPECT_TRUE(state_->bridge.pending_registrations.empty());
    EXPECT_FALSE(state_->bridge.registrations.at(bridge_).active);
    EXPECT_FALSE(has_bridge_route(*ctx_, bridge_));
    EXPECT_EQ(inbox_.size(), before + 1);  // no drain
  }
}

// A registration the bridge node fails (here: gives up without an answer) cools that node down
// for 2 s, then 5 s, ...; recovery leaves it alone meanwhile and is asked for again after it.
TEST_F(RealtimeBridgeClient, FailedRegistrationsCoolTheBridgeNodeDown) {
  const std::chrono::seconds expected[] = {2s, 5s, 10s};
  for (std::size_t attempt = 0; attempt < std::size(expected); ++attempt) {
    SCOPED_TRACE(attempt);
    const std::size_t before = inbox_.size();
    run_task([this] { return recover_realtime_bridge(*ctx_); });
    ASSERT_TRUE(wait_for_requests(before + 1));
    ASSERT_NE(request_as<records::BridgeRegister>(before), nullptr);
    remote_->request_response().drop_response(inbox_.at(before).channel);
    ASSERT_TRUE(run_until([&] {
      handle_events();
      return state_->bridge.pending_registrations.empty();
    }));
    EXPECT_FALSE(state_->bridge.registrations.at(bridge_).active);
    // Within the cool-down recovery sends nothing.
    clock_.advance(expected[attempt] - 1s);
    run_task([this] { return recover_realtime_bridge(*ctx_); });
    settle();
    EXPECT_EQ(inbox_.size(), before + 1);
    // At its end the node is asked to recover again.
    clock_.advance(1s);
    std::optional<NodeCommand> next;
    ASSERT_TRUE(run_until([&] {
      for (auto got = receiver_->try_recv(); got; got = receiver_->try_recv()) {
        if (std::holds_alternative<RecoverBridge>(*got))
          next.emplace(std::move(*got));
      }
      return next.has_value();
    }));
  }
}

// Pulled frames are served like delivered ones; a full batch (8 or more) is followed at once by
// another drain, at most four times in a row.
TEST_F(RealtimeBridgeClient, FullDrainBatchesAreFollowedUpAtMostFourTimes) {
  make_registered(3600s);
  const libp2p::Keypair sender = libp2p::Keypair::generate();
  auto batch = [&](std::size_t n) {
    records::BridgeDrained drained;
    for (std::size_t i = 0; i < n; ++i)
      drained.frames.push_back(frame_from(sender, records::BridgePayloadKind::ReadReceiptResponse));
    return RealtimeBridgeResponse{std::move(drained)};
  };
  struct Case {
    const char* what;
    std::vector<std::size_t> batches;  // the answer to each drain, in order
    std::size_t drains;                // the drains the bridge sees in all
  };
  const Case cases[] = {
      {"seven frames", {7}, 1},
      {"eight, then none", {8, 0}, 2},
      {"full batches without end", {8, 8, 8, 8, 8}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = inbox_.size();
    const std::size_t held = state_->bridge.replay.held_for(sender.peer_id().to_string());
    std::size_t pulled = 0;
    run_task([this] {
      start_bridge_drain(*ctx_, bridge_);
      return []() -> Task<void> { co_return; }();
    });
    for (std::size_t i = 0; i < c.drains; ++i) {
      ASSERT_TRUE(wait_for_requests(before + i + 1));
      ASSERT_NE(request_as<records::BridgeDrain>(before + i), nullptr);
      answer(before + i, batch(c.batches.at(i)));
      pulled += c.batches.at(i);
    }
    settle();
    EXPECT_EQ(inbox_.size(), before + c.drains);
    EXPECT_TRUE(state_->bridge.drains_in_flight.empty());
    EXPECT_EQ(state_->bridge.replay.held_for(sender.peer_id().to_string()), held + pulled);
  }
}

// A bridge node that takes frames and never answers holds three of them; thirty-two more wait,
// and every frame beyond is refused at once. Each answer frees a slot for a queued frame.
TEST_F(RealtimeBridgeClient, StalledBridgeHoldsThreeInFlightAndThirtyTwoQueued) {
  make_registered();
  constexpr std::size_t kSent = 40;
  std::vector<testing::Asked<BridgeSendOutcome>> asks;
  for (std::size_t i = 0; i < kSent; ++i) {
    asks.push_back(ask<BridgeSendOutcome>());
    dispatch(bridge_send(std::move(asks.back().sender), "m-" + std::to_string(i)));
  }
  ASSERT_TRUE(wait_for_requests(kBridgeInFlightPerNode));
  settle();
  EXPECT_EQ(inbox_.size(), kBridgeInFlightPerNode);
  EXPECT_EQ(state_->bridge.in_flight(bridge_), kBridgeInFlightPerNode);
  EXPECT_EQ(state_->bridge.queues.at(bridge_).size(), kBridgeQueuePerNode);
  const std::size_t refused = kSent - kBridgeInFlightPerNode - kBridgeQueuePerNode;
  for (std::size_t i = 0; i < kSent; ++i) {
    SCOPED_TRACE(i);
    if (i < kSent - refused) {
      EXPECT_FALSE(asks[i].answer().has_value());
    } else {
      EXPECT_TRUE(is_unavailable(asks[i].answer(), BridgeDeliveryError::Backpressure));
    }
  }
  // One answer: its sender hears "queued", and the oldest queued frame goes out.
  answer(0, {records::BridgeQueued{"later"}});
  ASSERT_TRUE(wait_for_requests(kBridgeInFlightPerNode + 1));
  settle();
  const auto queued = asks[0].answer();
  ASSERT_TRUE(queued.has_value());
  EXPECT_TRUE(std::holds_alternative<BridgeSendOutcome::Queued>(queued->value));
  EXPECT_EQ(state_->bridge.in_flight(bridge_), kBridgeInFlightPerNode);
  EXPECT_EQ(state_->bridge.queues.at(bridge_).size(), kBridgeQueuePerNode - 1);
  const auto* next = request_as<records::BridgeSubmit>(kBridgeInFlightPerNode);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->envelope.recipient_peer_id, target_.peer_id().to_string());
}

// The bridge rung's answers: the target's signed end-to-end answer, and every refusal.
TEST_F(RealtimeBridgeClient, DirectMessageThroughTheBridge) {
  // No registration: no bridge to offer.
  {
    auto asked = ask<BridgeSendOutcome>();
    dispatch(bridge_send(std::move(asked.sender)));
    EXPECT_TRUE(is_unavailable(asked.answer(), BridgeDeliveryError::FederationUnavailable));
  }
  make_registered();
  // A target with an open LAN connection is never sent through a bridge.
  {
    {
      auto tracker = state_->published->peer_channels->lock();
      ASSERT_TRUE(tracker.has_value());
      (void)(*tracker)->connection_opened(77, target_.peer_id(), ma("/ip4/192.168.1.20/tcp/4001"));
    }
    auto asked = ask<BridgeSendOutcome>();
    dispatch(bridge_send(std::move(asked.sender)));
    EXPECT_TRUE(is_unavailable(asked.answer(), BridgeDeliveryError::LanRouteActive));
    EXPECT_TRUE(inbox_.empty());
    auto tracker = state_->published->peer_channels->lock();
    ASSERT_TRUE(tracker.has_value());
    (void)(*tracker)->connection_closed(77, target_.peer_id(), false);
  }
  struct Case {
    const char* what;
    // The bridge's answer to the submitted frame.
    std::function<RealtimeBridgeResponse(const BridgeEnvelope&)> answer;
    std::optional<BridgeDeliveryError> refused;  // none: delivered
  };
  const libp2p::Keypair stranger = libp2p::Keypair::generate();
  const Case cases[] = {
      {"the target's answer",
       [&](const BridgeEnvelope& e) {
         return RealtimeBridgeResponse{records::BridgeApplication{target_answer(e, "m-1")}};
       },
       std::nullopt},
      {"an answer naming another message",
       [&](const BridgeEnvelope& e) {
         return RealtimeBridgeResponse{records::BridgeApplication{target_answer(e, "m-2")}};
       },
       BridgeDeliveryError::SecurityRejected},
      {"an answer from another peer",
       [&](const BridgeEnvelope& e) {
         records::BridgeEnvelopeParams params;
         params.payload_kind = records::BridgePayloadKind::DirectResponse;
         records::DirectResponse::received("m-1").serialize_cbor(params.payload);
         params.recipient_peer_id = keypair_.peer_id().to_string();
         params.reply_to = e.frame_id;
         return RealtimeBridgeResponse{records::BridgeApplication{
             records::build_bridge_envelope(stranger.ed25519(), params, clock_.wall_now())
                 .value()}};
       },
       BridgeDeliveryError::SecurityRejected},
      {"a tampered answer",
       [&](const BridgeEnvelope& e) {
         auto answer = target_answer(e, "m-1");
         answer.payload.push_back(0);
         return RealtimeBridgeResponse{records::BridgeApplication{answer}};
       },
       BridgeDeliveryError::SecurityRejected},
      {"the target is not registered",
       [](const BridgeEnvelope&) {
         return RealtimeBridgeResponse{
             records::BridgeUnavailable{BridgeDeliveryError::TargetNotRegistered, std::nullopt}};
       },
       BridgeDeliveryError::TargetNotRegistered},
      {"a registration answer",
       [](const BridgeEnvelope&) { return RealtimeBridgeResponse{records::BridgeRegistered{"x"}}; },
       BridgeDeliveryError::SecurityRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = inbox_.size();
    auto asked = ask<BridgeSendOutcome>();
    dispatch(bridge_send(std::move(asked.sender)));
    ASSERT_TRUE(wait_for_requests(before + 1));
    const auto* submit = request_as<records::BridgeSubmit>(before);
    ASSERT_NE(submit, nullptr);
    EXPECT_TRUE(records::verify_bridge_envelope(submit->envelope, target_.peer_id().to_string(),
                                                std::nullopt, clock_.wall_now()));
    answer(before, c.answer(submit->envelope));
    std::expected<BridgeSendOutcome, core::ReplyError> outcome =
        std::unexpected(core::ReplyError::TimedOut);
    ASSERT_TRUE(run_until([&] {
      collect();
      handle_events();
      outcome = asked.answer();
      return outcome.has_value() || outcome.error() != core::ReplyError::TimedOut;
    }));
    if (c.refused) {
      EXPECT_TRUE(is_unavailable(outcome, *c.refused));
    } else {
      ASSERT_TRUE(outcome.has_value());
      const auto* response = std::get_if<BridgeSendOutcome::Response>(&outcome->value);
      ASSERT_NE(response, nullptr);
      EXPECT_EQ(response->outcome.status, "received");
    }
  }
}

// Attachment chunks of a peer that is not connected take the bridge under a bridge lease; the
// answer counts only when it is the receiver's and names the chunk.
TEST_F(RealtimeBridgeClient, AttachmentChunksTakeTheBridgeUnderABridgeLease) {
  make_registered();
  records::FileChunkRequest chunk;
  chunk.protocol_version = std::string(records::kFileChunkProtocolVersion);
  chunk.message_id = "m-7";
  chunk.transfer_id = "t-7";
  chunk.chunk_index = 3;
  chunk.chunk_count = 4;
  auto send = [&](std::optional<FileChunkRouteLease> lease) {
    auto asked = ask<core::Result<FileChunkSent>>();
    dispatch(SendFileChunkRequest{lease, std::move(asked.sender), {}, chunk, target_.peer_id()});
    return asked;
  };
  auto chunk_answer = [&](const BridgeEnvelope& submitted, std::int64_t index) {
    records::FileChunkRequest named = chunk;
    named.chunk_index = index;
    records::BridgeEnvelopeParams params;
    params.payload_kind = records::BridgePayloadKind::FileChunkResponse;
    records::FileChunkResponse::received(named).serialize_cbor(params.payload);
    params.recipient_peer_id = keypair_.peer_id().to_string();
    params.reply_to = submitted.frame_id;
    return RealtimeBridgeResponse{records::BridgeApplication{
        records::build_bridge_envelope(target_.ed25519(), params, clock_.wall_now()).value()}};
  };
  const FileChunkRouteLease leased{state_->network_epoch, kChunkRouteRealtimeBridge, bridge_};
  struct Case {
    const char* what;
    std::optional<FileChunkRouteLease> lease;
    std::function<RealtimeBridgeResponse(const BridgeEnvelope&)> answer;
    std::optional<core::AppErrorKind> refused;  // none: the receiver's answer comes back
  };
  const Case cases[] = {
      {"the receiver's answer, first chunk", std::nullopt,
       [&](const BridgeEnvelope& e) { return chunk_answer(e, 3); }, std::nullopt},
      {"the receiver's answer under the lease", leased,
       [&](const BridgeEnvelope& e) { return chunk_answer(e, 3); }, std::nullopt},
      {"an answer naming another chunk", leased,
       [&](const BridgeEnvelope& e) { return chunk_answer(e, 2); },
       core::AppErrorKind::InvalidSignature},
      {"a chunk the bridge only queued", leased,
       [](const BridgeEnvelope&) {
         return RealtimeBridgeResponse{records::BridgeQueued{"2030-01-01T00:00:00Z"}};
       },
       core::AppErrorKind::PeerNotReachable},
      {"the bridge refuses the frame", leased,
       [](const BridgeEnvelope&) {
         return RealtimeBridgeResponse{
             records::BridgeUnavailable{BridgeDeliveryError::SecurityRejected, std::nullopt}};
       },
       core::AppErrorKind::InvalidSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = inbox_.size();
    auto asked = send(c.lease);
    ASSERT_TRUE(wait_for_requests(before + 1));
    const auto* submit = request_as<records::BridgeSubmit>(before);
    ASSERT_NE(submit, nullptr);
    EXPECT_EQ(submit->envelope.payload_kind, records::BridgePayloadKind::FileChunkRequest);
    answer(before, c.answer(submit->envelope));
    std::expected<core::Result<FileChunkSent>, core::ReplyError> outcome =
        std::unexpected(core::ReplyError::TimedOut);
    ASSERT_TRUE(run_until([&] {
      collect();
      handle_events();
      outcome = asked.answer();
      return outcome.has_value() || outcome.error() != core::ReplyError::TimedOut;
    }));
    ASSERT_TRUE(outcome.has_value());
    if (c.refused) {
      ASSERT_FALSE(outcome->has_value());
      EXPECT_EQ(outcome->error().kind(), *c.refused);
    } else {
      ASSERT_TRUE(outcome->has_value()) << outcome->error().message();
      EXPECT_EQ((*outcome)->response.status, "received");
      EXPECT_EQ((*outcome)->lease, leased);
    }
  }
  // A lease naming another bridge, or one from an earlier network epoch, is refused at once.
  const std::size_t before = inbox_.size();
  {
    auto asked = send(FileChunkRouteLease{state_->network_epoch, kChunkRouteRealtimeBridge,
                                          testing::test_peer(9)});
    auto outcome = asked.answer();
    ASSERT_TRUE(outcome.has_value() && !outcome->has_value());
    EXPECT_EQ(outcome->error().kind(), core::AppErrorKind::PeerNotReachable);
  }
  {
    auto asked =
        send(FileChunkRouteLease{state_->network_epoch + 1, kChunkRouteRealtimeBridge, bridge_});
    auto outcome = asked.answer();
    ASSERT_TRUE(outcome.has_value() && !outcome->has_value());
    EXPECT_EQ(outcome->error().kind(), core::AppErrorKind::NetworkEpochChanged);
  }
  settle();
  EXPECT_EQ(inbox_.size(), before);
  // A chunk delivered to this node is decided by the chunk store and answered in a signed
  // chunk answer naming it (here the attachment is unknown, so it is to come again later).
  chunk.ciphertext_b64 = std::string(87384, 'A');  // a full 64 KiB chunk, sealed and in base64
  core::Bytes payload;
  chunk.serialize_cbor(payload);
  const auto delivered = deliver(
      frame_from(target_, records::BridgePayloadKind::FileChunkRequest, std::move(payload)));
  const auto* application = std::get_if<records::BridgeApplication>(&delivered.value);
  ASSERT_NE(application, nullptr);
  EXPECT_EQ(application->envelope.payload_kind, records::BridgePayloadKind::FileChunkResponse);
  codec::CborReader reader(application->envelope.payload);
  const auto response = records::FileChunkResponse::deserialize_cbor(reader);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->chunk_index, 3);
  EXPECT_NE(response->status, "received");
}

// Refusals the bridge gives a frame: one backpressure retry after the bridge's pause (capped at
// 1 s, 250 ms without a hint), and a timeout keeps the bridge out of use for 300 s.
TEST_F(RealtimeBridgeClient, BackpressureIsRetriedOnceAndATimeoutHoldsTheBridge) {
  make_registered(3600s);
  struct Case {
    const char* what;
    std::optional<std::uint64_t> hint;
    std::chrono::milliseconds pause;
  };
  const Case cases[] = {
      {"hint under the cap", 400, 400ms},
      {"hint over the cap", 5000, 1000ms},
      {"no hint", std::nullopt, 250ms},
  };
  const auto busy = [](std::optional<std::uint64_t> hint) {
    return RealtimeBridgeResponse{
        records::BridgeUnavailable{BridgeDeliveryError::Backpressure, hint}};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = inbox_.size();
    auto asked = ask<BridgeSendOutcome>();
    dispatch(bridge_send(std::move(asked.sender)));
    ASSERT_TRUE(wait_for_requests(before + 1));
    const std::string frame_id = request_as<records::BridgeSubmit>(before)->envelope.frame_id;
    answer(before, busy(c.hint));
    settle();
    EXPECT_FALSE(asked.answer().has_value());  // waiting for its retry
    clock_.advance(c.pause - 1ms);
    settle();
    for (auto command = receiver_->try_recv(); command; command = receiver_->try_recv())
      ADD_FAILURE() << "retried before the pause";
    clock_.advance(1ms);
    std::optional<NodeCommand> retry;
    ASSERT_TRUE(run_until([&] {
      auto got = receiver_->try_recv();
      if (got)
        retry.emplace(std::move(*got));
      return retry.has_value();
    }));
    ASSERT_TRUE(std::holds_alternative<RetryBridgeFrame>(*retry));
    dispatch(std::move(*retry));
    ASSERT_TRUE(wait_for_requests(before + 2));
    EXPECT_EQ(request_as<records::BridgeSubmit>(before + 1)->envelope.frame_id, frame_id);
    // A second backpressure answer ends it.
    answer(before + 1, busy(c.hint));
    settle();
    EXPECT_TRUE(is_unavailable(asked.answer(), BridgeDeliveryError::Backpressure));
  }

  const std::size_t before = inbox_.size();
  auto asked = ask<BridgeSendOutcome>();
  dispatch(bridge_send(std::move(asked.sender)));
  ASSERT_TRUE(wait_for_requests(before + 1));
  answer(before, {records::BridgeUnavailable{BridgeDeliveryError::Timeout, std::nullopt}});
  settle();
  EXPECT_TRUE(is_unavailable(asked.answer(), BridgeDeliveryError::Timeout));
  EXPECT_FALSE(has_bridge_route(*ctx_, bridge_));
  auto refused = ask<BridgeSendOutcome>();
  dispatch(bridge_send(std::move(refused.sender)));
  EXPECT_TRUE(is_unavailable(refused.answer(), BridgeDeliveryError::FederationUnavailable));
  clock_.advance(kBridgeTimeoutHold);
  EXPECT_TRUE(has_bridge_route(*ctx_, bridge_));
}

// A frame whose request over the protocol fails (here: the bridge gives it up unanswered) goes to
// the same bridge over C-HTTP when the bridge's addresses name an endpoint, and its outcome there
// answers the sender; without that road, and with no other bridge, it ends as
// "federation_unavailable".
TEST_F(RealtimeBridgeClient, AFrameWhoseRequestFailsTriesTheSameBridgeOverChttp) {
  make_registered(3600s);
  std::vector<std::string> carried;  // the C-HTTP documents, on the blocking pool's one thread
  std::mutex carried_mutex;
  ctx_->bridge_chttp = [&](const std::vector<Multiaddr>&, const PeerId& bridge, core::ByteView body,
                           std::chrono::milliseconds) -> core::Result<core::Bytes> {
    EXPECT_EQ(bridge, bridge_);
    {
      std::lock_guard lock(carried_mutex);
      carried.emplace_back(core::as_text(body));
    }
    const std::string queued =
        RealtimeBridgeResponse{records::BridgeQueued{"2026-03-01T10:01:00Z"}}.to_json();
    return core::Bytes(queued.begin(), queued.end());
  };
  for (const bool chttp_road : {true, false}) {
    SCOPED_TRACE(chttp_road ? "with a C-HTTP road" : "without one");
    (void)state_->peer_dial_addrs.insert_or_assign(bridge_, AddrSet(kMaxAddrsPerPeer));
    if (chttp_road)
      state_->peer_dial_addrs.find(bridge_)->insert(ma("/dns4/bridge.test/tcp/443/tls/ws"));
    const std::size_t before = inbox_.size();
    auto asked = ask<BridgeSendOutcome>();
    dispatch(bridge_send(std::move(asked.sender)));
    ASSERT_TRUE(wait_for_requests(before + 1));
    const std::string frame_id = request_as<records::BridgeSubmit>(before)->envelope.frame_id;
    remote_->request_response().drop_response(inbox_.at(before).channel);
    ASSERT_TRUE(run_until([&] {
      handle_events();
      return state_->bridge.pending_requests.empty();
    }));
    if (!chttp_road) {
      EXPECT_TRUE(is_unavailable(asked.answer(), BridgeDeliveryError::FederationUnavailable));
      continue;
    }
    EXPECT_EQ(state_->bridge.in_flight(bridge_), 1U);  // now over C-HTTP
    std::optional<NodeCommand> done;
    ASSERT_TRUE(run_until([&] {
      for (auto got = receiver_->try_recv(); got; got = receiver_->try_recv()) {
        if (std::holds_alternative<BridgeChttpDone>(*got))
          done.emplace(std::move(*got));
      }
      return done.has_value();
    }));
    dispatch(std::move(*done));
    const auto outcome = asked.answer();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(std::holds_alternative<BridgeSendOutcome::Queued>(outcome->value));
    std::lock_guard lock(carried_mutex);
    ASSERT_EQ(carried.size(), 1U);
    EXPECT_NE(carried.at(0).find(R"("Submit")"), std::string::npos);
    EXPECT_NE(carried.at(0).find(frame_id), std::string::npos);
    EXPECT_EQ(state_->bridge.in_flight(bridge_), 0U);
  }
}

// A read receipt for a peer without a connection goes through the bridge; an ack ends it, any
// failure hands it to the receipt's retry (posted again 10 s later, one attempt higher).
TEST_F(RealtimeBridgeClient, ReadReceiptsTakeTheBridgeAndFailuresGoToTheirRetry) {
  make_registered(3600s);
  struct Case {
    const char* what;
    std::function<RealtimeBridgeResponse(const BridgeEnvelope&)> answer;
    bool retried;
  };
  const Case cases[] = {
      {"acknowledged",
       [&](const BridgeEnvelope& e) {
         records::BridgeEnvelopeParams params;
         params.payload_kind = records::BridgePayloadKind::ReadReceiptResponse;
         records::ReadReceiptResponse::ack({"m-1"}).serialize_cbor(params.payload);
         params.recipient_peer_id = keypair_.peer_id().to_string();
         params.reply_to = e.frame_id;
         return RealtimeBridgeResponse{records::BridgeApplication{
             records::build_bridge_envelope(target_.ed25519(), params, clock_.wall_now()).value()}};
       },
       false},
      {"queued for the reader's pull",
       [](const BridgeEnvelope&) { return RealtimeBridgeResponse{records::BridgeQueued{"x"}}; },
       false},
      {"refused by the bridge",
       [](const BridgeEnvelope&) {
         return RealtimeBridgeResponse{
             records::BridgeUnavailable{BridgeDeliveryError::TargetDisconnected, std::nullopt}};
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = inbox_.size();
    records::ReadReceiptRequest receipt;
    receipt.protocol_version = "1";
    receipt.message_ids = {"m-1"};
    dispatch(SendReadReceipts{{}, receipt, target_.peer_id(), 0});
    ASSERT_TRUE(wait_for_requests(before + 1));
    const auto* submit = request_as<records::BridgeSubmit>(before);
    ASSERT_NE(submit, nullptr);
    EXPECT_EQ(submit->envelope.payload_kind, records::BridgePayloadKind::ReadReceiptRequest);
    answer(before, c.answer(submit->envelope));
    settle();
    clock_.advance(10s);
    std::optional<NodeCommand> next;
    auto take = [&] {
      auto got = receiver_->try_recv();
      if (got)
        next.emplace(std::move(*got));
      return next.has_value();
    };
    if (c.retried) {
      EXPECT_TRUE(run_until(take));
    } else {
      settle();
      EXPECT_FALSE(take());
    }
    if (next) {
      const auto* again = std::get_if<SendReadReceipts>(&*next);
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(again->attempts, 1);
      EXPECT_EQ(again->request, receipt);
    }
  }
}

// Frames a bridge delivers: refused unless this node holds a live registration there, checked
// before their id is remembered, and a replay is refused. A flood of valid self-signed frames
// from one identity takes only that identity's share, so a contact's frame still gets through.
TEST_F(RealtimeBridgeClient, DeliveredFramesAreCheckedAndAFloodBlocksNoOtherSender) {
  const libp2p::Keypair contact = libp2p::Keypair::generate();
  const libp2p::Keypair flooder = libp2p::Keypair::generate();
  auto refused = [](const RealtimeBridgeResponse& r) {
    const auto* unavailable = std::get_if<records::BridgeUnavailable>(&r.value);
    return unavailable != nullptr && unavailable->reason == BridgeDeliveryError::SecurityRejected;
  };
  const BridgeEnvelope early = frame_from(contact, records::BridgePayloadKind::DirectRequest);
  EXPECT_TRUE(refused(deliver(early)));  // no registration here
  make_registered();

  std::size_t flooded = 0;
  for (int i = 0; i < 10000; ++i) {
    // Answers are never delivered: each is refused after its id is taken.
    flooded +=
        refused(deliver(frame_from(flooder, records::BridgePayloadKind::DirectResponse))) ? 1 : 0;
  }
  EXPECT_EQ(flooded, 10000U);
  EXPECT_EQ(state_->bridge.replay.held_for(flooder.peer_id().to_string()),
            records::kBridgeReplayPerSender);

  // The contact's frame is served (the locked-out profile answers it, signed, for the sender).
  const BridgeEnvelope message = frame_from(contact, records::BridgePayloadKind::DirectRequest);
  const RealtimeBridgeResponse served = deliver(message);
  const auto* application = std::get_if<records::BridgeApplication>(&served.value);
  ASSERT_NE(application, nullptr);
  EXPECT_TRUE(records::verify_bridge_envelope(application->envelope, contact.peer_id().to_string(),
                                              message.frame_id, clock_.wall_now()));
  EXPECT_EQ(application->envelope.payload_kind, records::BridgePayloadKind::DirectResponse);
  EXPECT_TRUE(refused(deliver(message)));  // the replay

  // Frames that fail a check never reach the window.
  struct Bad {
    const char* what;
    std::function<void(BridgeEnvelope&)> spoil;
  };
  const Bad bad[] = {
      {"tampered", [](BridgeEnvelope& e) { e.payload.push_back(1); }},
      {"for another peer",
       [&](BridgeEnvelope& e) { e.recipient_peer_id = contact.peer_id().to_string(); }},
      {"expired",
       [&](BridgeEnvelope& e) { e.expires_at = core::format_rfc3339(clock_.wall_now()); }},
      {"oversized", [](BridgeEnvelope& e) { e.payload.assign(records::kMaxBridgePayload + 1, 0); }},
  };
  const std::size_t held = state_->bridge.replay.size();
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    BridgeEnvelope e = frame_from(contact, records::BridgePayloadKind::DirectRequest);
    b.spoil(e);
    EXPECT_TRUE(refused(deliver(e)));
  }
  EXPECT_EQ(state_->bridge.replay.size(), held);
}

// A request other than Deliver from a bridge is refused over the protocol.
TEST_F(RealtimeBridgeClient, OtherRequestsFromABridgeAreRefused) {
  const auto request = RealtimeBridgeRequest{records::build_bridge_drain(
      libp2p::Keypair::generate().ed25519(), keypair_.peer_id().to_string(), clock_.wall_now())};
  // The bridge's side of the connection is up too, so its request needs no dial.
  ASSERT_TRUE(run_until([&] { return remote_->is_connected(keypair_.peer_id()); }));
  (void)remote_->request_response().send_request(behaviour_, keypair_.peer_id(), request.to_cbor());
  ASSERT_TRUE(run_until([&] {
    collect();
    handle_events();
    return !answers_.empty();
  }));
  const auto* unavailable = std::get_if<records::BridgeUnavailable>(&answers_.at(0).value);
  ASSERT_NE(unavailable, nullptr);
  EXPECT_EQ(unavailable->reason, BridgeDeliveryError::SecurityRejected);
}

}  // namespace
}  // namespace halvo::p2p
