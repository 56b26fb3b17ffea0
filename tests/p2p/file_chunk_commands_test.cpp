// The chunk send command against a real remote node on loopback: a first chunk takes a new
// lease on the live connection, a leased chunk keeps to its route and epoch or is refused, and a
// chunk for a peer being dialled waits for the connection.
#include <gtest/gtest.h>

#include "codec/cbor_reader.h"
#include "p2p/dispatch/file_chunk_commands.h"
#include "p2p/dispatch_fixture.h"
#include "p2p/link/parked_work.h"

namespace halvo::p2p {
namespace {

using core::AppErrorKind;
using testing::ask;
using testing::DispatchHarness;
using testing::ma;
using testing::test_peer;

using ChunkAnswer = core::Result<FileChunkSent>;

// Each test dispatches a SendFileChunkRequest holding the sender half of an ask and reads the
// outcome from the other half. The remote does not answer by itself: await pumps both sides, with
// serve playing the remote and complete_file_chunk taking the node's own events, until the answer
// is there. refused_at_once skips the pump, so it suits only commands that are answered within
// dispatch. What the remote read gathers in served_ and raw_, where a test can check what went out
// and in which order.
records::FileChunkRequest chunk(std::int64_t index) {
  records::FileChunkRequest request;
  request.protocol_version = "halvo-p2pmsg/1.3";
  request.message_id = "m";
  request.transfer_id = "t";
  request.chunk_index = index;
  request.chunk_count = 4;
  request.total_size = 40;
  request.nonce_b64 = "bm9uY2U=";
  request.ciphertext_b64 = "Y2lwaGVy";
  // serve decodes the record but does not open the ciphertext or check this hash, so the two need
  // not match; one test swaps in another ciphertext and leaves the hash as it is.
  request.chunk_sha256_b64 = "c2hh";
  request.created_at = "2026-03-01T10:00:00+00:00";
  return request;
}

class FileChunkCommands : public DispatchHarness {
 protected:
  // Answers the remote's chunk requests "received"; returns the chunk indices it saw.
  std::vector<std::int64_t> serve() {
    std::vector<std::int64_t> seen;
    for (auto& event : take_remote_events()) {
      auto* rr = std::get_if<libp2p::RequestResponseEvent>(&event);
      auto* request =
          rr ? std::get_if<libp2p::RequestResponseEvent::Request>(&rr->message) : nullptr;
      // Other events are passed over, among them request-response events whose message is not a
      // request.
      if (request == nullptr)
        continue;
      EXPECT_EQ(rr->member, "file_transfer");
      codec::CborReader reader(request->request);
      auto decoded = records::FileChunkRequest::deserialize_cbor(reader);
      EXPECT_TRUE(decoded.has_value());
      // The expectation above records a failure without stopping, so this guard keeps an undecoded
      // request from being read.
      if (!decoded)
        continue;
      seen.push_back(decoded->chunk_index);
      raw_.push_back(request->request);
      core::Bytes out;
      records::FileChunkResponse::received(*decoded).serialize_cbor(out);
      EXPECT_TRUE(remote_->request_response().send_response(request->channel, std::move(out)));
    }
    return seen;
  }
  // Each turn first lets the remote answer, then hands the node's request-response events to
  // complete_file_chunk, and only then looks for the asker's answer. If run_until gives up, the
  // failure is recorded and an Internal error comes back, so callers can test the result as usual.
  ChunkAnswer await(testing::Asked<ChunkAnswer>& asked) {
    std::optional<ChunkAnswer> answer;
    EXPECT_TRUE(run_until([&] {
      for (auto index : serve())
        served_.push_back(index);
      for (auto& event : take_events()) {
        if (auto* rr = std::get_if<libp2p::RequestResponseEvent>(&event))
          complete_file_chunk(*ctx_, *rr);
      }
      if (auto taken = asked.answer())
        answer = std::move(*taken);
      return answer.has_value();
    }));
    return answer.value_or(std::unexpected(core::AppError(AppErrorKind::Internal)));
  }
  ChunkAnswer refused_at_once(std::optional<FileChunkRouteLease> lease, const PeerId& peer) {
    // Nothing is pumped between the dispatch and the look at the answer, so a command that waits
    // for the network fails here. It then comes back as Internal, which matches none of the kinds
    // the callers expect.
    auto asked = ask<ChunkAnswer>();
    dispatch(SendFileChunkRequest{lease, std::move(asked.sender), {}, chunk(1), peer});
    auto answer = asked.answer();
    EXPECT_TRUE(answer.has_value());
    return answer ? std::move(*answer) : std::unexpected(core::AppError(AppErrorKind::Internal));
  }
  // Grows across awaits within a test: after chunks 0 and 1 it holds {0, 1}.
  std::vector<std::int64_t> served_;
  std::vector<core::Bytes> raw_;  // each request as the remote read it
};

// A chunk whose asker encoded it goes out as those very bytes; one without is encoded here.
TEST_F(FileChunkCommands, AChunkEncodedByItsAskerGoesOutAsItsBytes) {
  add_remote();
  const PeerId peer = remote_->local_peer_id();
  connect_remote();
  for (const bool encoded_before : {true, false}) {
    SCOPED_TRACE(encoded_before ? "encoded by the asker" : "encoded by the node");
    // Both passes share one fixture; without this the second would find two requests where it
    // expects one.
    raw_.clear();
    records::FileChunkRequest request = chunk(2);
    request.ciphertext_b64 = std::string(40000, 'Q');  // past the size written in place
    core::Bytes expected;
    request.serialize_cbor(expected);
    auto asked = ask<ChunkAnswer>();
    dispatch(SendFileChunkRequest{std::nullopt,
                                  std::move(asked.sender),
                                  {},
                                  request,
                                  peer,
                                  encoded_before ? expected : core::Bytes{}});
    auto answered = await(asked);
    ASSERT_TRUE(answered.has_value()) << answered.error().message();
    EXPECT_EQ(answered->response.chunk_index, 2);
    ASSERT_EQ(raw_.size(), 1u);
    // Both passes compare with the same bytes, so the node's own encoding must equal
    // serialize_cbor's output too.
    EXPECT_EQ(raw_.front(), expected);
  }
}

TEST_F(FileChunkCommands, FirstChunkTakesALeaseAndLaterChunksKeepToIt) {
  add_remote();
  const PeerId peer = remote_->local_peer_id();
  connect_remote();
  // Set before the dispatch, so the new lease must carry epoch 7 and the lease of epoch 6 further
  // down is out of date.
  state_->network_epoch = 7;
  auto first = ask<ChunkAnswer>();
  dispatch(SendFileChunkRequest{std::nullopt, std::move(first.sender), {}, chunk(0), peer});
  auto answered = await(first);
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_EQ(answered->response.status, "received");
  EXPECT_EQ(answered->response.chunk_index, 0);
  const FileChunkRouteLease lease{7, kChunkRouteLiveP2p, std::nullopt};
  EXPECT_EQ(answered->lease, lease);

  auto second = ask<ChunkAnswer>();
  dispatch(SendFileChunkRequest{lease, std::move(second.sender), {}, chunk(1), peer});
  auto again = await(second);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->lease, lease);
  EXPECT_EQ(served_, (std::vector<std::int64_t>{0, 1}));

  // Leases this node cannot keep are refused without sending anything.
  struct Case {
    const char* name;
    FileChunkRouteLease lease;
    AppErrorKind error;
  };
  // The first case differs from the good lease only in its epoch, 6 against 7. The other two carry
  // the current epoch, so it is their route that gets them refused.
  const Case cases[] = {
      {"an older network",
       {6, kChunkRouteLiveP2p, std::nullopt},
       AppErrorKind::NetworkEpochChanged},
      {"a data channel lease",
       {7, kChunkRouteWebrtcData, std::nullopt},
       AppErrorKind::PeerNotReachable},
      {"a bridge lease",
       {7, kChunkRouteRealtimeBridge, test_peer(3)},
       AppErrorKind::PeerNotReachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = refused_at_once(c.lease, peer);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), c.error);
  }
  // Answered chunks must have left the in-flight table, and refused ones must not stay in it.
  EXPECT_TRUE(state_->file_chunk_requests_in_flight.empty());
}

TEST_F(FileChunkCommands, LeasedRouteThatIsGoneIsRefused) {
  const PeerId peer = test_peer(21);
  auto refused = refused_at_once(FileChunkRouteLease{0, kChunkRouteLiveP2p, std::nullopt}, peer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AppErrorKind::PeerNotReachable);
  // A leased chunk must not start a dial to replace its lost route.
  EXPECT_FALSE(swarm_->is_dialing(peer));
  // Without a lease and without any address the peer cannot be reached either.
  auto unreachable = refused_at_once(std::nullopt, peer);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().kind(), AppErrorKind::PeerNotReachable);
}

TEST_F(FileChunkCommands, ChunkWaitsForTheDialAndFailsWithIt) {
  add_remote();
  const PeerId peer = remote_->local_peer_id();
  auto waiting = ask<ChunkAnswer>();
  dispatch(SendFileChunkRequest{
      std::nullopt, std::move(waiting.sender), {ma(silent_address())}, chunk(0), peer});
  // The dial has to be still pending here, or there would be no wait to observe.
  ASSERT_TRUE(swarm_->is_dialing(peer));
  EXPECT_EQ(state_->queued_file_chunk_requests.count(peer), 1u);
  EXPECT_FALSE(waiting.answer().has_value());
  // The connection comes up: the chunk goes out on it with a new lease.
  release_waiting_work(*ctx_, connect_remote());
  auto answered = await(waiting);
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_EQ(answered->lease, (FileChunkRouteLease{state_->network_epoch, 0, std::nullopt}));

  // A second peer is needed because the first is connected by now and its chunk would not wait.
  const PeerId lost = test_peer(22);
  auto failing = ask<ChunkAnswer>();
  dispatch(SendFileChunkRequest{
      std::nullopt, std::move(failing.sender), {ma(silent_address())}, chunk(0), lost});
  ASSERT_EQ(state_->queued_file_chunk_requests.count(lost), 1u);
  // The asker is told PeerNotReachable, not the Internal passed in here.
  fail_waiting_work(*ctx_, lost, std::nullopt, AppErrorKind::Internal);
  auto failed = failing.answer();
  ASSERT_TRUE(failed.has_value());
  // The outer value says that an answer came, the inner one whether it was a success.
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error().kind(), AppErrorKind::PeerNotReachable);
}

}  // namespace
}  // namespace halvo::p2p
