// multistream-select 1.0 ("/multistream/1.0.0"): agreeing on one protocol over a fresh byte
// stream. Messages are a uvarint length, the text and "\n"; "na" declines a proposal.
//
// Neither side reads past the end of the negotiation, so the stream carries the chosen
// protocol's bytes straight afterwards. A message longer than kMaxMultistreamMessage is a
// protocol error. The callers bound the whole exchange with a deadline.
#pragma once

#include <span>
#include <string>

#include "libp2p/byte_stream.h"

namespace halvo::libp2p {

inline constexpr std::string_view kMultistreamProtocol = "/multistream/1.0.0";
inline constexpr std::size_t kMaxMultistreamMessage = 1024;  // bytes, including the "\n"
// An inbound side declines at most this many proposals before giving up.
inline constexpr std::size_t kMaxMultistreamProposals = 32;

// Dialer side: proposes `protocols` in order and returns the first one the listener accepts;
// NotAvailable when it declines all of them.
Task<Expected<std::string>> multistream_select_outbound(ByteStream& stream,
                                                        std::span<const std::string> protocols);

// Listener side: answers proposals until one is in `supported` and returns it. An "ls" request
// is answered with "na" like any unknown proposal.
Task<Expected<std::string>> multistream_select_inbound(ByteStream& stream,
                                                       std::span<const std::string> supported);

// Reads one message and returns its text without the "\n"; reads nothing after it. Protocol
// errors for a length of 0, over kMaxMultistreamMessage or malformed, and a missing "\n".
Task<Expected<std::string>> read_multistream_text(ByteStream& stream);

// The wire form of one message ("<uvarint len><text>\n"), shared by writer and tests.
[[nodiscard]] core::Bytes multistream_message(std::string_view text);

}  // namespace halvo::libp2p
