// Unsigned-varint length-prefixed frames, as the protobuf-based libp2p protocols (identify,
// hole punching, AutoNAT, Kademlia) put them on a stream.
//
// The reader takes the prefix one byte at a time, so nothing past the frame is consumed and one
// stream can carry several exchanges.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/bytes.h"
#include "libp2p/byte_stream.h"

namespace halvo::libp2p {

// The writer refuses bodies over `limit` (LimitExceeded). The reader fails with LimitExceeded
// on a prefix announcing more than `limit`, before reading the body, with Protocol on a
// malformed prefix and with ConnectionClosed when the stream ends first; `what` names the
// frame in its errors.
Task<Expected<void>> write_length_prefixed(ByteStream& stream, core::ByteView body,
                                           std::size_t limit, std::string_view what);
Task<Expected<core::Bytes>> read_length_prefixed(ByteStream& stream, std::size_t limit,
                                                 std::string_view what);

}  // namespace halvo::libp2p
