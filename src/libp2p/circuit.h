// Circuit relay v2, client side: the hop and stop wire messages and the three exchanges a
// client runs on them (reserve, connect through a relay, accept a relayed connection).
//
// Messages are protobuf with an unsigned-varint length prefix, at most kMaxCircuitMessage
// bytes. The readers never read past the message they parse, so after a successful connect
// exchange the same stream carries the relayed connection.
//
// Refusals: a relay's non-OK status ends the exchange with ErrorKind::NotAvailable and an error
// text that contains the refusal's name, one of "NoReservation", "CircuitReqDenied",
// "ReservationReqDenied", "ResourceLimitExceeded" or "ResponseFromBehaviourCanceled" (the last
// when the relay ends the stream without an answer), so that callers can tell a refused route
// from a slow one by the text alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "libp2p/address.h"
#include "libp2p/byte_stream.h"

namespace halvo::libp2p {

inline constexpr std::string_view kCircuitHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kCircuitStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
inline constexpr std::size_t kMaxCircuitMessage = 4096;

enum class CircuitStatus : std::uint32_t {
  Ok = 100,
  ReservationRefused = 200,
  ResourceLimitExceeded = 201,
  PermissionDenied = 202,
  ConnectionFailed = 203,
  NoReservation = 204,
  MalformedMessage = 400,
  UnexpectedMessage = 401,
};

// The status's protobuf name ("NO_RESERVATION"); "UNKNOWN" for other numbers.
[[nodiscard]] std::string_view circuit_status_name(CircuitStatus status) noexcept;

// The limits a relay applies to one relayed connection; absent means unlimited.
struct CircuitLimit {
  std::optional<std::chrono::milliseconds> duration;  // whole seconds on the wire
  std::optional<std::uint64_t> data_bytes;

  friend bool operator==(const CircuitLimit&, const CircuitLimit&) = default;
};

struct CircuitPeer {
  PeerId id;
  std::vector<Multiaddr> addrs;  // addresses that do not parse are left out
};

struct ReservationGrant {
  std::chrono::system_clock::time_point expires_at;
  std::vector<Multiaddr> relay_addrs;  // the relay's public addresses, as it reports them
  core::Bytes voucher;                 // kept as received; not verified (advisory)
  std::optional<CircuitLimit> limit;
};

enum class HopType : std::uint32_t { Reserve = 0, Connect = 1, Status = 2 };
enum class StopType : std::uint32_t { Connect = 0, Status = 1 };

struct HopMessage {
  HopType type = HopType::Status;
  std::optional<CircuitPeer> peer;
  std::optional<ReservationGrant> reservation;
  std::optional<CircuitLimit> limit;
  std::optional<CircuitStatus> status;
};

struct StopMessage {
  StopType type = StopType::Status;
  std::optional<CircuitPeer> peer;
  std::optional<CircuitLimit> limit;
  std::optional<CircuitStatus> status;
};

// Body encoders and decoders (no length prefix). Decoding fails with Protocol on malformed
// protobuf, a missing required field or a peer id that does not parse.
[[nodiscard]] core::Bytes encode_hop_message(const HopMessage& message);
[[nodiscard]] Expected<HopMessage> decode_hop_message(core::ByteView body);
[[nodiscard]] core::Bytes encode_stop_message(const StopMessage& message);
[[nodiscard]] Expected<StopMessage> decode_stop_message(core::ByteView body);

// Length-prefixed framing on a stream. The reader stops exactly after the message; an end of
// stream before the first byte is ConnectionClosed, a message over the limit LimitExceeded.
Task<Expected<void>> write_circuit_frame(ByteStream& stream, core::ByteView body);
Task<Expected<core::Bytes>> read_circuit_frame(ByteStream& stream);

// RESERVE on a negotiated hop stream. On success the relay holds a slot for this peer until
// grant.expires_at; the caller renews by reserving again before then.
Task<Expected<ReservationGrant>> reserve_on_stream(ByteStream& hop);

// CONNECT to `destination` on a negotiated hop stream. On success the stream is the relayed
// connection to `destination` (not yet secured) and the relay's limits are returned.
Task<Expected<CircuitLimit>> connect_on_stream(ByteStream& hop, const PeerId& destination);

struct StopRequest {
  PeerId source;  // the peer that asked the relay for the circuit
  CircuitLimit limit;
};

// Reads the relay's CONNECT on an inbound stop stream and accepts it with STATUS OK; the stream
// then carries the relayed connection from `source`. A malformed or unexpected message is
// answered with MALFORMED_MESSAGE or UNEXPECTED_MESSAGE and fails with Protocol.
Task<Expected<StopRequest>> accept_stop_on_stream(ByteStream& stop);

}  // namespace halvo::libp2p
