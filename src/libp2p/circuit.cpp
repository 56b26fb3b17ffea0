/*
 * Encodes, decodes and exchanges the relay's hop and stop messages over a byte stream. An exchange
 * fills a message struct, an encoder turns it into protobuf bytes, and write_circuit_frame sends
 * those behind a length prefix; incoming messages take the reverse path through read_circuit_frame
 * and a decoder. reserve_on_stream and connect_on_stream send first and share read_hop_answer,
 * which hands them a message with a known status, while accept_stop_on_stream reads first and then
 * answers. No state is kept between calls, so the stream's position is what ties the steps
 * together.
 */
#include "libp2p/circuit.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "address/varint.h"
#include "circuit.pb.h"
#include "core/try.h"

namespace halvo::libp2p {
namespace {

namespace wire = ::halvo::libp2p::pb::circuit;

// Expiry times past this (year 36812) are clamped so the conversion cannot overflow.
constexpr std::uint64_t kLatestExpiry = 1ULL << 40;

// Gate for status numbers from the wire: the decoders keep a status that passes and leave the
// field empty otherwise, so 204 becomes NoReservation and 300 is dropped. An enumerator added to
// CircuitStatus has to be listed here too, or decoding discards it.
bool known_status(std::uint32_t value) {
  switch (static_cast<CircuitStatus>(value)) {
    case CircuitStatus::Ok:
    case CircuitStatus::ReservationRefused:
    case CircuitStatus::ResourceLimitExceeded:
    case CircuitStatus::PermissionDenied:
    case CircuitStatus::ConnectionFailed:
    case CircuitStatus::NoReservation:
    case CircuitStatus::MalformedMessage:
    case CircuitStatus::UnexpectedMessage:
      return true;
  }
  return false;
}

void fill_peer(wire::Peer& out, const CircuitPeer& peer) {
  const core::ByteView id = peer.id.bytes();
  out.set_id(std::string(id.begin(), id.end()));
  for (const auto& addr : peer.addrs)
    out.add_addrs(std::string(addr.bytes().begin(), addr.bytes().end()));
}

// An absent limit leaves its wire field unset instead of writing a zero. The duration is cut down
// to whole seconds, so 1500 ms is sent as 1.
void fill_limit(wire::Limit& out, const CircuitLimit& limit) {
  if (limit.duration)
    out.set_duration(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(*limit.duration).count()));
  if (limit.data_bytes)
    out.set_data(*limit.data_bytes);
}

// Skips entries that do not parse and keeps the rest in order: three entries with a bad second one
// give two addresses. One unreadable address therefore does not cost the caller the whole message.
std::vector<Multiaddr> read_addrs(const google::protobuf::RepeatedPtrField<std::string>& addrs) {
  std::vector<Multiaddr> out;
  for (const auto& raw : addrs) {
    if (auto addr = Multiaddr::from_bytes(core::as_bytes(raw)); addr)
      out.push_back(std::move(*addr));
  }
  return out;
}

// Stricter with the id than with the addresses: a bad id fails the message being decoded, while an
// address list that ends up empty is still a valid result.
Expected<CircuitPeer> read_peer(const wire::Peer& peer) {
  auto id = PeerId::from_bytes(core::as_bytes(peer.id()));
  if (!id)
    return fail(ErrorKind::Protocol, "circuit relay message names a malformed peer id");
  return CircuitPeer{std::move(*id), read_addrs(peer.addrs())};
}

// A zero duration or data limit means "no limit" to the relays in use.
CircuitLimit read_limit(const wire::Limit& limit) {
  CircuitLimit out;
  if (limit.has_duration() && limit.duration() != 0)
    out.duration = std::chrono::milliseconds(std::chrono::seconds(limit.duration()));
  if (limit.has_data() && limit.data() != 0)
    out.data_bytes = limit.data();
  return out;
}

core::Bytes serialize(const google::protobuf::MessageLite& message) {
  const std::string out = message.SerializeAsString();
  return core::Bytes(out.begin(), out.end());
}

// For example, a connect refused with status 204 reads "relay refused the circuit: NoReservation
// (status NO_RESERVATION)". The name is the part callers match on; the status in brackets keeps
// the exact reason when several statuses share one name.
std::string refusal_text(std::string_view what, std::string_view name, CircuitStatus status) {
  return fmt::format("relay refused the {}: {} (status {})", what, name,
                     circuit_status_name(status));
}

// The name callers match on when a reservation is refused.
std::string_view reserve_refusal_name(CircuitStatus status) {
  return status == CircuitStatus::ResourceLimitExceeded ? "ResourceLimitExceeded"
                                                        : "ReservationReqDenied";
}

std::string_view connect_refusal_name(CircuitStatus status) {
  switch (status) {
    case CircuitStatus::NoReservation:
      return "NoReservation";
    case CircuitStatus::ResourceLimitExceeded:
      return "ResourceLimitExceeded";
    // PermissionDenied and ConnectionFailed land here, among others; refusal_text still prints
    // which one it was.
    default:
      return "CircuitReqDenied";
  }
}

// A stream that ends before the relay's hop answer is the relay dropping the request.
auto unanswered(std::string_view what) {
  // Builds the error mapper for read_hop_answer. A closed or reset stream becomes NotAvailable,
  // the same kind as an explicit refusal, and other errors pass through unchanged. The lambda
  // holds a view, not a copy, so the text behind `what` must outlive it; the callers here pass
  // string literals.
  return [what](const Error& error) {
    if (error.kind() != ErrorKind::ConnectionClosed && error.kind() != ErrorKind::StreamReset)
      return error;
    return Error(ErrorKind::NotAvailable, fmt::format("relay ended the {} without an answer: "
                                                      "ResponseFromBehaviourCanceled ({})",
                                                      what, error.message()));
  };
}

// On success the message is of type Status and its status is set, which is why the callers
// dereference answer.status without a check. A status number that known_status rejects arrives
// here as an empty field and ends as a Protocol error.
Task<Expected<HopMessage>> read_hop_answer(ByteStream& hop, std::string_view what) {
  // The mapper covers the frame read alone; a frame that arrives but does not decode keeps its
  // Protocol error.
  HALVO_CO_TRY_ASSIGN_MAP(const core::Bytes frame, co_await read_circuit_frame(hop),
                          unanswered(what));
  HALVO_CO_TRY_ASSIGN(HopMessage message, decode_hop_message(frame));
  if (message.type != HopType::Status)
    co_return fail(ErrorKind::Protocol,
                   fmt::format("relay answered the {} with a non-status message", what));
  if (!message.status)
    co_return fail(ErrorKind::Protocol,
                   fmt::format("relay answered the {} without a known status", what));
  co_return std::move(message);
}

}  // namespace

std::string_view circuit_status_name(CircuitStatus status) noexcept {
  switch (status) {
    case CircuitStatus::Ok:
      return "OK";
    case CircuitStatus::ReservationRefused:
      return "RESERVATION_REFUSED";
    case CircuitStatus::ResourceLimitExceeded:
      return "RESOURCE_LIMIT_EXCEEDED";
    case CircuitStatus::PermissionDenied:
      return "PERMISSION_DENIED";
    case CircuitStatus::ConnectionFailed:
      return "CONNECTION_FAILED";
    case CircuitStatus::NoReservation:
      return "NO_RESERVATION";
    case CircuitStatus::MalformedMessage:
      return "MALFORMED_MESSAGE";
    case CircuitStatus::UnexpectedMessage:
      return "UNEXPECTED_MESSAGE";
  }
  // Reached when the enum holds a number outside the list, which a cast from an integer can
  // produce.
  return "UNKNOWN";
}

// Optional parts that are empty stay unset on the wire. The limit is taken from message.limit; a
// limit held inside message.reservation is not written, because the wire format carries it beside
// the reservation and decode_hop_message copies it back in.
core::Bytes encode_hop_message(const HopMessage& message) {
  wire::HopMessage m;
  m.set_type(static_cast<wire::HopMessage::Type>(message.type));
  if (message.peer)
    fill_peer(*m.mutable_peer(), *message.peer);
  if (message.reservation) {
    auto& r = *m.mutable_reservation();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        message.reservation->expires_at.time_since_epoch());
    r.set_expire(static_cast<std::uint64_t>(seconds.count()));
    for (const auto& addr : message.reservation->relay_addrs)
      r.add_addrs(std::string(addr.bytes().begin(), addr.bytes().end()));
    if (!message.reservation->voucher.empty())
      r.set_voucher(
          std::string(message.reservation->voucher.begin(), message.reservation->voucher.end()));
  }
  if (message.limit)
    fill_limit(*m.mutable_limit(), *message.limit);
  if (message.status)
    m.set_status(static_cast<wire::Status>(*message.status));
  return serialize(m);
}

// Expects the body without its length prefix, as read_circuit_frame returns it. A malformed peer
// id fails the decode, but an unknown status or an unreadable address is just left out, so callers
// must check the optional fields they need.
Expected<HopMessage> decode_hop_message(core::ByteView body) {
  wire::HopMessage m;
  if (!m.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return fail(ErrorKind::Protocol, "circuit relay hop message is malformed");
  HopMessage out;
  out.type = static_cast<HopType>(m.type());
  if (m.has_peer()) {
    HALVO_TRY_ASSIGN(out.peer, read_peer(m.peer()));
  }
  if (m.has_reservation()) {
    const auto& r = m.reservation();
    ReservationGrant grant;
    grant.expires_at = std::chrono::system_clock::time_point(std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(r.expire(), kLatestExpiry))));
    grant.relay_addrs = read_addrs(r.addrs());
    grant.voucher = core::Bytes(r.voucher().begin(), r.voucher().end());
    out.reservation = std::move(grant);
  }
  if (m.has_limit())
    out.limit = read_limit(m.limit());
  if (m.has_status() && known_status(static_cast<std::uint32_t>(m.status())))
    out.status = static_cast<CircuitStatus>(m.status());
  // Must follow the limit step above. reserve_on_stream returns the grant alone, so the message's
  // limit would be lost to its caller without this copy.
  if (out.reservation && m.has_limit())
    out.reservation->limit = out.limit;
  return out;
}

core::Bytes encode_stop_message(const StopMessage& message) {
  wire::StopMessage m;
  m.set_type(static_cast<wire::StopMessage::Type>(message.type));
  if (message.peer)
    fill_peer(*m.mutable_peer(), *message.peer);
  if (message.limit)
    fill_limit(*m.mutable_limit(), *message.limit);
  if (message.status)
    m.set_status(static_cast<wire::Status>(*message.status));
  return serialize(m);
}

// Follows the same rules as decode_hop_message. Whether the type and the peer suit the exchange is
// left to accept_stop_on_stream.
Expected<StopMessage> decode_stop_message(core::ByteView body) {
  wire::StopMessage m;
  if (!m.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return fail(ErrorKind::Protocol, "circuit relay stop message is malformed");
  StopMessage out;
  out.type = static_cast<StopType>(m.type());
  if (m.has_peer()) {
    HALVO_TRY_ASSIGN(out.peer, read_peer(m.peer()));
  }
  if (m.has_limit())
    out.limit = read_limit(m.limit());
  if (m.has_status() && known_status(static_cast<std::uint32_t>(m.status())))
    out.status = static_cast<CircuitStatus>(m.status());
  return out;
}

// The limit applies to the body, not the prefix: 4096 bytes are sent, 4097 are refused before
// anything is written. The body is a view, so its bytes must stay alive until the co_await ends.
Task<Expected<void>> write_circuit_frame(ByteStream& stream, core::ByteView body) {
  if (body.size() > kMaxCircuitMessage)
    co_return fail(ErrorKind::LimitExceeded, "circuit relay message is over the size limit");
  // Prefix and body go into one buffer and out in one write. A 300-byte body gets the two-byte
  // prefix AC 02.
  core::Bytes frame = address::encode_uvarint(body.size());
  frame.insert(frame.end(), body.begin(), body.end());
  co_return co_await stream.write(frame);
}

Task<Expected<core::Bytes>> read_circuit_frame(ByteStream& stream) {
  // One byte at a time up to the end of the prefix, so nothing past the message is consumed.
  core::Bytes prefix;
  std::uint64_t length = 0;
  for (;;) {
    std::array<std::uint8_t, 1> byte{};
    HALVO_CO_TRY_ASSIGN(const std::size_t n, co_await stream.read_some(byte));
    // A read of zero bytes is the end of the stream. An end halfway through the prefix is reported
    // the same way as one before the first byte.
    if (n == 0)
      co_return fail(ErrorKind::ConnectionClosed, "circuit relay stream ended before a message");
    prefix.push_back(byte[0]);
    // A clear high bit marks the last byte of a varint, so the prefix is complete: after AC the
    // loop goes on, after 02 it stops with 300.
    if ((byte[0] & 0x80) == 0) {
      auto v = address::read_uvarint(prefix);
      if (!v)
        co_return fail(ErrorKind::Protocol, "circuit relay length prefix is malformed");
      length = v->value;
      break;
    }
    // Two bytes are enough for lengths up to 16383, well past the limit. Three bytes that all ask
    // for another cannot lead to an acceptable length, and giving up here bounds the loop.
    if (prefix.size() >= 3)
      co_return fail(ErrorKind::LimitExceeded, "circuit relay message is over the size limit");
  }
  // Checked before the buffer is allocated, so the length a remote side claims cannot make this
  // allocate more than kMaxCircuitMessage bytes.
  if (length > kMaxCircuitMessage)
    co_return fail(ErrorKind::LimitExceeded,
                   fmt::format("circuit relay message of {} bytes is over the {}-byte limit",
                               length, kMaxCircuitMessage));
  core::Bytes body(static_cast<std::size_t>(length));
  // A zero length is a valid frame with an empty body and needs no further read.
  if (!body.empty()) {
    HALVO_CO_TRY(co_await read_exact(stream, body));
  }
  co_return body;
}

// Sends a request that carries nothing but its type, then waits for one answer. An OK without a
// reservation is a Protocol error, as the caller would have no expiry to renew by; the grant
// returned already includes the relay's limit.
Task<Expected<ReservationGrant>> reserve_on_stream(ByteStream& hop) {
  HopMessage request;
  request.type = HopType::Reserve;
  HALVO_CO_TRY(co_await write_circuit_frame(hop, encode_hop_message(request)));
  HALVO_CO_TRY_ASSIGN(HopMessage answer, co_await read_hop_answer(hop, "reservation"));
  if (*answer.status != CircuitStatus::Ok)
    co_return fail(
        ErrorKind::NotAvailable,
        refusal_text("reservation", reserve_refusal_name(*answer.status), *answer.status));
  if (!answer.reservation)
    co_return fail(ErrorKind::Protocol, "relay accepted the reservation without its terms");
  co_return std::move(*answer.reservation);
}

Task<Expected<CircuitLimit>> connect_on_stream(ByteStream& hop, const PeerId& destination) {
  HopMessage request;
  request.type = HopType::Connect;
  // The destination is named by id alone, with an empty address list.
  request.peer = CircuitPeer{destination, {}};
  HALVO_CO_TRY(co_await write_circuit_frame(hop, encode_hop_message(request)));
  HALVO_CO_TRY_ASSIGN(const HopMessage answer, co_await read_hop_answer(hop, "circuit"));
  if (*answer.status != CircuitStatus::Ok)
    co_return fail(ErrorKind::NotAvailable,
                   refusal_text("circuit", connect_refusal_name(*answer.status), *answer.status));
  // An answer without a limit gives a CircuitLimit with both fields empty, which means unlimited.
  co_return answer.limit.value_or(CircuitLimit{});
}

Task<Expected<StopRequest>> accept_stop_on_stream(ByteStream& stop) {
  // If no whole frame arrives, the error returns from here and no status is sent.
  HALVO_CO_TRY_ASSIGN(const core::Bytes frame, co_await read_circuit_frame(stop));
  auto message = decode_stop_message(frame);
  // Problems are collected instead of returned at once, so that the relay gets its status answer
  // first. The checks run in this order because the type and the peer can be looked at only once
  // the message has decoded.
  std::optional<CircuitStatus> refusal;
  std::string problem;
  if (!message) {
    refusal = CircuitStatus::MalformedMessage;
    problem = message.error().message();
  } else if (message->type != StopType::Connect) {
    refusal = CircuitStatus::UnexpectedMessage;
    problem = "relay opened a stop stream without a connect message";
  } else if (!message->peer) {
    refusal = CircuitStatus::MalformedMessage;
    problem = "relay's stop connect names no source peer";
  }
  StopMessage answer;
  answer.type = StopType::Status;
  answer.status = refusal.value_or(CircuitStatus::Ok);
  // The write result is held back: after a refusal the caller gets the original problem even if
  // sending the answer failed too, whereas on acceptance a failed write fails the exchange.
  auto written = co_await write_circuit_frame(stop, encode_stop_message(answer));
  if (refusal)
    co_return fail(ErrorKind::Protocol, problem);
  HALVO_CO_TRY(std::move(written));
  // Without a refusal the message has decoded and its peer is present, so both dereferences are
  // valid.
  co_return StopRequest{std::move(message->peer->id), message->limit.value_or(CircuitLimit{})};
}

}  // namespace halvo::libp2p
