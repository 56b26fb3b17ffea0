// Byte budgets for unfinished inbound requests: the bytes the request-response behaviour holds
// for requests it is still reading, over every request-response protocol, counted for each
// connection, for each peer over all its connections, and for the whole node. A request whose
// next bytes would take any of the three past its budget is refused at once: its stream is
// reset (so the Yamux session drops what it buffered for it) and it is reported as an inbound
// failure with LimitExceeded naming the budget. Nothing of it is buffered first. A request
// gives its bytes back as soon as it has been read (the application has it then) or has failed.
//
// What is counted is the storage reserved for a request (its buffer's capacity), so the budget
// bounds memory and not only the bytes received. The buffer is sized from the length the request
// announces, believed up to eight times the bytes received (request_response_codec.h), so a
// request holds about its own size, not the doubling buffer's next power of two. Stream caps alone
// bounded a connection only by protocols x streams x request limit (500 unfinished 1 MiB requests
// over five protocols held 528 MB).
#pragma once

#include <cstddef>

namespace halvo::libp2p {

// One connection: sixteen of the largest requests (1 MiB) read side by side. An honest peer sends
// a few requests at a time (a message, a receipt) beside the flight of an attachment's chunks:
// up to 24 requests of some 350 KB, each held at its size (8.5 MB in all).
inline constexpr std::size_t kRequestBytesPerConnection = 16 * 1024 * 1024;

// One peer over all its connections: one connection's worth, so that the 16 connections a peer
// may hold do not multiply the connection budget sixteen times.
inline constexpr std::size_t kRequestBytesPerPeer = 16 * 1024 * 1024;

// The node over all peers: the memory a flood of requests may take in all. Peer ids cost an
// attacker nothing, so only a node-wide bound caps what many of them hold; past it requests
// are refused (the senders retry) rather than risking the process. Two peers' worth: together
// with what the Yamux sessions may hold unread (kYamuxBufferedPerNode), a burst of large
// requests over many connections stays within 64 MiB.
inline constexpr std::size_t kRequestBytesPerNode = 32 * 1024 * 1024;

struct RequestBudgets {
  std::size_t per_connection = kRequestBytesPerConnection;
  std::size_t per_peer = kRequestBytesPerPeer;
  std::size_t per_node = kRequestBytesPerNode;
};

}  // namespace halvo::libp2p
