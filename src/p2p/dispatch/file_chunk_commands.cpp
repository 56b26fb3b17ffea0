#include "p2p/dispatch/file_chunk_commands.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "codec/cbor_reader.h"
#include "core/log.h"
#include "p2p/base/dial_candidates.h"
#include "p2p/bridge/bridge_requests.h"
#include "p2p/dispatch/dial_commands.h"
#include "p2p/dispatch/webrtc_commands.h"
#include "p2p/link/parked_work.h"
#include "p2p/link/peer_candidates.h"
#include "p2p/link/peer_tables.h"
#include "p2p/link/protocol_requests.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

using Answer = ReplyOnce<core::Result<FileChunkSent>>;

// At least the CBOR size of a chunk request: its text and the framing of ten fields (names,
// heads and integers) with room to spare.
std::size_t cbor_size_bound(const records::FileChunkRequest& request) {
  return request.protocol_version.size() + request.message_id.size() + request.transfer_id.size() +
         request.nonce_b64.size() + request.ciphertext_b64.size() +
         request.chunk_sha256_b64.size() + request.created_at.size() + 512;
}

// One chunk between its command and the receiver's answer: parked in the peer's queue while the
// peer is dialled, then in the in-flight table under its request id.
class FileChunkJob final : public ParkedJob {
 public:
  FileChunkJob(Answer reply, records::FileChunkRequest request, core::Bytes encoded, PeerId peer,
               std::optional<FileChunkRouteLease> lease)
      : reply_(std::move(reply)),
        request_(std::move(request)),
        encoded_(std::move(encoded)),
        peer_(std::move(peer)),
        lease_(std::move(lease)) {}

  void send_now(NodeContext& ctx, std::unique_ptr<ParkedJob> self) override {
    auto behaviour = own_behaviour(*ctx.swarm, kFileTransferMember);
    if (!behaviour) {
      reply_.fail(behaviour.error());
      return;
    }
    // A chunk released by a new connection travels that connection: its lease is made now.
    if (!lease_) {
      lease_ = FileChunkRouteLease{ctx.state.network_epoch, kChunkRouteLiveP2p, std::nullopt};
    }
    // Encoded by the asker where it could be; otherwise here, into one buffer of the request's
    // size: grown by doubling while the chunk's 350 KB of base64 went in, it was copied and
    // faulted in afresh several times on the node's strand, a third of that strand's time while a
    // stream went out.
    core::Bytes bytes = std::move(encoded_);
    if (bytes.empty()) {
      bytes.reserve(cbor_size_bound(request_));
      request_.serialize_cbor(bytes);
    }
    const auto id = ctx.swarm->request_response().send_request(*behaviour, peer_, std::move(bytes));
    // Only the chunk's name is read from here on: its text would stay in memory beside the copy
    // the request holds until the answer comes.
    std::string().swap(request_.ciphertext_b64);
    // The fields are made only when the line is written: the peer id's text alone is a base58
    // encoding, for every chunk, on the strand that seals the connection's frames.
    if (kLog.enabled(core::LogLevel::Debug)) {
      log_debug(kLog, "file chunk dispatched",
                {{"peer_id", peer_.to_string()},
                 {"request_id", std::to_string(id)},
                 {"transfer_id", request_.transfer_id},
                 {"chunk_index", request_.chunk_index}});
    }
    ctx.state.file_chunk_requests_in_flight.put(id, std::move(self));
  }
  void dial_failed(NodeContext&, const core::AppError&) override {
    reply_.fail(core::AppError(core::AppErrorKind::PeerNotReachable));
  }
  void abandon(const core::AppError& why) noexcept override { reply_.fail(why); }

  void answer(core::ByteView bytes) {
    codec::CborReader reader(bytes);
    auto response = records::FileChunkResponse::deserialize_cbor(reader);
    if (!response) {
      reply_.fail(core::AppError::internal("invalid file chunk response"));
      return;
    }
    reply_.answer(FileChunkSent{std::move(*response), lease_.value_or(FileChunkRouteLease{})});
  }
  void refuse(core::AppErrorKind kind) { reply_.fail(core::AppError(kind)); }

 private:
  Answer reply_;
  records::FileChunkRequest request_;
  core::Bytes encoded_;  // the request's CBOR when the asker made it; empty: made at the send
  PeerId peer_;
  std::optional<FileChunkRouteLease> lease_;
};

void send_now(NodeContext& ctx, std::unique_ptr<FileChunkJob> job) {
  auto* raw = job.get();
  raw->send_now(ctx, std::move(job));
}

// The dial of a chunk that has no route yet; the chunk waits for the connection.
Task<void> dial_and_queue(NodeContext& ctx, std::unique_ptr<FileChunkJob> job, const PeerId& peer,
                          std::vector<Multiaddr> extra) {
  std::vector<Multiaddr> candidates;
  try {
    auto reading = dialable_peer_candidates(ctx, peer, std::move(extra));
    candidates = co_await std::move(reading);
  } catch (const std::exception& error) {
    job->abandon(
        core::AppError::internal(std::string("dial candidates unavailable: ") + error.what()));
    co_return;
  }
  // The connection may have come up while the candidates were read.
  if (ctx.swarm->is_connected(peer)) {
    send_now(ctx, std::move(job));
    co_return;
  }
  if (candidates.empty()) {
    job->refuse(core::AppErrorKind::PeerNotReachable);
    co_return;
  }
  auto dialled = ctx.swarm->dial(libp2p::DialOpts::to_peer(peer, candidates));
  if (dialled) {
    record_dialing_addrs(ctx.state, peer, candidates);
    ctx.state.queued_file_chunk_requests.push(peer, std::move(job));
    co_return;
  }
  if (dialled.error().kind == libp2p::DialErrorKind::DialPeerConditionFalse) {
    if (ctx.swarm->is_connected(peer)) {
      send_now(ctx, std::move(job));
      co_return;
    }
    // A dial to the peer is already running: the chunk goes out with its connection.
    record_dialing_addrs(ctx.state, peer, candidates);
    ctx.state.queued_file_chunk_requests.push(peer, std::move(job));
    co_return;
  }
  job->abandon(core::AppError::internal(dialled.error().display()));
  handle_dial_refusal(ctx, peer, dialled.error());
}

}  // namespace

Task<void> send_file_chunk_request(NodeContext& ctx, SendFileChunkRequest command) {
  // An open data channel to the peer carries the chunk (and then the stream) first.
  if (send_file_chunk_over_webrtc(ctx, command)) {
    co_return;
  }
  const PeerId peer = command.peer;
  const std::optional<FileChunkRouteLease> lease = command.lease;
  // The bridge a chunk may take: the leased one while it has a route, else the first routed.
  std::optional<PeerId> bridge;
  if (lease && lease->bridge_node && has_bridge_route(ctx, *lease->bridge_node)) {
    bridge = lease->bridge_node;
  } else if (auto routed = pick_bridge_nodes(ctx); !routed.empty()) {
    bridge = routed.front();
  }
  if (!lease && !ctx.swarm->is_connected(peer) && bridge) {
    send_file_chunk_via_bridge(
        ctx, *bridge, peer, command.request, std::move(command.reply),
        FileChunkRouteLease{ctx.state.network_epoch, kChunkRouteRealtimeBridge, *bridge});
    co_return;
  }
  if (lease && lease->network_epoch == ctx.state.network_epoch &&
      lease->route == kChunkRouteRealtimeBridge) {
    if (lease->bridge_node && bridge == lease->bridge_node) {
      send_file_chunk_via_bridge(ctx, *bridge, peer, command.request, std::move(command.reply),
                                 *lease);
    } else {
      command.reply.send(std::unexpected(core::AppError(core::AppErrorKind::PeerNotReachable)));
    }
    co_return;
  }
  auto job =
      std::make_unique<FileChunkJob>(Answer(std::move(command.reply)), std::move(command.request),
                                     std::move(command.encoded), peer, lease);
  if (!lease) {
    if (ctx.swarm->is_connected(peer)) {
      send_now(ctx, std::move(job));
      co_return;
    }
    auto dialling = dial_and_queue(ctx, std::move(job), peer, std::move(command.extra_addrs));
    co_await std::move(dialling);
    co_return;
  }
  if (lease->network_epoch != ctx.state.network_epoch) {
    job->refuse(core::AppErrorKind::NetworkEpochChanged);
    co_return;
  }
  // Only the direct connection carries chunks here; a leased route that is gone refuses the
  // chunk rather than moving the stream to another route.
  if (lease->route == kChunkRouteLiveP2p && ctx.swarm->is_connected(peer)) {
    send_now(ctx, std::move(job));
    co_return;
  }
  job->refuse(core::AppErrorKind::PeerNotReachable);
}

bool complete_file_chunk(NodeContext& ctx, const libp2p::RequestResponseEvent& event) {
  if (event.member != kFileTransferMember) {
    return false;
  }
  return complete_in_flight<FileChunkJob>(
      ctx.state.file_chunk_requests_in_flight, event,
      [](FileChunkJob& job, const auto& bytes) { job.answer(bytes); });
}

}  // namespace halvo::p2p
