// Attachment chunks on "/halvo/file-transfer/1.0.0": SendFileChunkRequest and the completion of a
// sent chunk by the receiver's answer.
//
// The route of a chunk is pinned by the stream's lease. Without a lease a chunk goes over the
// live connection when there is one (a new lease of the current network epoch), else the peer
// is dialled and the chunk waits in its queue until the connection is up. With a lease the chunk
// goes only on the leased route in the leased epoch: another epoch is NetworkEpochChanged, a
// route that is gone is PeerNotReachable, so a stream never switches routes in the middle. This
// node has no WebRTC data channel or realtime bridge route for chunks, so leases of those kinds
// are always refused with PeerNotReachable.
//
// A sent chunk waits in the file-chunk in-flight table under its request id until the answer or
// the outbound failure (a dial failure: PeerNotReachable; any other: Internal with its text).
//
// Runs on the node strand; the dial candidates are read from the store on the blocking pool.
#pragma once

#include "libp2p/request_response.h"
#include "p2p/base/commands.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

inline constexpr std::string_view kFileTransferMember = "file_transfer";

Task<void> send_file_chunk_request(NodeContext& ctx, SendFileChunkRequest command);

// A response or outbound failure of a chunk these arms sent: answers its asker. False for any
// other event (the inbound handler takes requests).
bool complete_file_chunk(NodeContext& ctx, const libp2p::RequestResponseEvent& event);

}  // namespace halvo::p2p
