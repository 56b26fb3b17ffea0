// AutoNAT v2, the client's side of the wire: the messages of "/libp2p/autonat/2/dial-request"
// (each a length-prefixed Message) and "/libp2p/autonat/2/dial-back" (a length-prefixed DialBack,
// answered by a DialBackResponse), and the rules the client applies to what a server sends:
// which requests for dial data it pays (the price of a dial to an address other than the one
// the server sees, which keeps servers from being used to flood a third party) and what a dial
// response proves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "libp2p/address.h"

namespace halvo::libp2p {

inline constexpr std::string_view kAutonatDialRequestProtocol = "/libp2p/autonat/2/dial-request";
inline constexpr std::string_view kAutonatDialBackProtocol = "/libp2p/autonat/2/dial-back";
// Every message this client reads is small; dial data it only writes.
inline constexpr std::size_t kMaxAutonatMessage = 8192;
// The data field of one DialDataResponse.
inline constexpr std::size_t kDialDataChunk = 4096;
// The most dial data this client sends for one test; servers ask 30 000 to 100 000 bytes.
inline constexpr std::uint64_t kMaxDialDataBytes = 100000;

enum class DialResponseStatus : std::uint32_t {
  InternalError = 0,
  RequestRejected = 100,
  DialRefused = 101,
  Ok = 200,
};
enum class DialStatus : std::uint32_t {
  Unused = 0,
  DialError = 100,
  DialBackError = 101,
  Ok = 200
};

struct DialRequest {
  std::vector<Multiaddr> addresses;
  std::uint64_t nonce = 0;
};
struct DialDataRequest {
  std::uint32_t address_index = 0;
  std::uint64_t num_bytes = 0;
};
struct DialResponse {
  // Absent for a status this client does not know (such a response is discarded).
  std::optional<DialResponseStatus> status;
  std::uint32_t address_index = 0;
  std::optional<DialStatus> dial_status;
};
struct DialDataResponse {
  std::size_t data_bytes = 0;  // zeros
};

// The messages a client sends, and those it reads from a server.
using AutonatOutbound = std::variant<DialRequest, DialDataResponse>;
using AutonatInbound = std::variant<DialResponse, DialDataRequest>;

[[nodiscard]] core::Bytes encode_autonat_message(const AutonatOutbound& message);
// Protocol: not a Message, or one a server does not send (a request, dial data).
[[nodiscard]] Expected<AutonatInbound> decode_autonat_message(core::ByteView body);

[[nodiscard]] Expected<std::uint64_t> decode_dial_back(core::ByteView body);
[[nodiscard]] core::Bytes encode_dial_back_response();

// The bytes to send for a server's DialDataRequest on a request of `address_count` addresses:
// Protocol for an index outside the request, LimitExceeded for more than kMaxDialDataBytes.
[[nodiscard]] Expected<std::uint64_t> dial_data_to_send(const DialDataRequest& request,
                                                        std::size_t address_count);

// What a server's answer proves about the address at `address_index`. Success only when the
// server completed the request, dialled an address this client asked for, reports the dial
// back as delivered, and the nonce did come back on a dial-back stream (`nonce_returned`): a
// server that claims a dial it did not make proves nothing. Errors name the failure; a
// dial that did not reach this node (DialError) is NotAvailable.
[[nodiscard]] Expected<void> judge_dial_response(const DialResponse& response,
                                                 std::size_t address_count, bool nonce_returned);

}  // namespace halvo::libp2p
