/*
 * Encodes Kademlia messages to protobuf bytes and decodes them back by hand, and moves them over a
 * stream behind a length prefix. Decoding is a loop that reads a tag and then must consume that
 * field's value, by a typed read or by skip, so the cursor lands on the next tag. A nested peer
 * gets a cursor of its own over its slice of the input. Encoding appends to a growing buffer, and
 * the stream prefix is added when the message is written.
 */
#include "libp2p/kad/kad_message.h"

#include <optional>

#include <fmt/format.h>

#include "address/varint.h"
#include "core/try.h"
#include "libp2p/length_prefixed.h"

namespace halvo::libp2p::kad {

namespace {

// Protobuf wire types.
constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLengthDelimited = 2;
constexpr std::uint32_t kFixed32 = 5;

// Field numbers of Message and Message.Peer.
constexpr std::uint32_t kFieldType = 1;
constexpr std::uint32_t kFieldKey = 2;
constexpr std::uint32_t kFieldCloserPeers = 8;
constexpr std::uint32_t kFieldPeerId = 1;
constexpr std::uint32_t kFieldPeerAddrs = 2;
constexpr std::uint32_t kFieldPeerConnection = 3;

Error malformed(std::string_view what) {
  return Error(ErrorKind::Protocol, fmt::format("kad message: {}", what));
}

// A cursor over one protobuf message; every length is checked against what is left of it.
class Reader {
 public:
  explicit Reader(core::ByteView in) : in_(in) {}

  [[nodiscard]] bool done() const noexcept { return pos_ == in_.size(); }

  // Protobuf varints: up to 10 bytes, not necessarily minimal.
  Expected<std::uint64_t> varint() {
    std::uint64_t value = 0;
    // Seven payload bits per byte, lowest group first: 0xAC 0x02 gives 44 | (2 << 7) = 300.
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos_ >= in_.size())
        return std::unexpected(malformed("truncated varint"));
      const std::uint8_t byte = in_[pos_++];
      // The tenth byte lands at shift 63, where a single bit still fits, so its other payload bits
      // must be zero. The mask leaves out the continuation bit; a tenth byte with that bit set
      // ends in the error after the loop.
      if (shift == 63 && (byte & 0x7e) != 0)
        return std::unexpected(malformed("varint overflows 64 bits"));
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0)
        return value;
    }
    return std::unexpected(malformed("varint longer than 10 bytes"));
  }

  // The result is a view into the input, not a copy, so it is valid as long as the caller's buffer
  // is.
  Expected<core::ByteView> bytes() {
    HALVO_TRY_ASSIGN(const std::uint64_t length, varint());
    // Compared with what is left rather than as pos_ + length, which could wrap for a length near
    // 2^64. Passing it also makes the casts below lossless.
    if (length > in_.size() - pos_)
      return std::unexpected(malformed("length runs past the end of its message"));
    const core::ByteView out = in_.subspan(pos_, static_cast<std::size_t>(length));
    pos_ += static_cast<std::size_t>(length);
    return out;
  }

  // Call it right after tag(), with the wire type that returned. Wire types 3 and 4, protobuf's
  // groups, end in the default case and fail the whole message.
  Expected<void> skip(std::uint32_t wire_type) {
    std::size_t width = 0;
    switch (wire_type) {
      case kVarint: {
        HALVO_TRY(varint());
        return {};
      }
      case kLengthDelimited: {
        HALVO_TRY(bytes());
        return {};
      }
      case kFixed64:
        width = 8;
        break;
      case kFixed32:
        width = 4;
        break;
      default:
        return std::unexpected(malformed(fmt::format("unsupported wire type {}", wire_type)));
    }
    if (width > in_.size() - pos_)
      return std::unexpected(malformed("truncated fixed-width field"));
    pos_ += width;
    return {};
  }

  // The next field's number and wire type.
  Expected<std::pair<std::uint32_t, std::uint32_t>> tag() {
    HALVO_TRY_ASSIGN(const std::uint64_t raw, varint());
    const std::uint64_t field = raw >> 3;
    // 0x1fffffff is protobuf's largest field number, 2^29 - 1, so the field also fits the 32-bit
    // result. Example: a raw tag of 66 is field 8 (66 >> 3) with wire type 2 (66 & 7), a closer
    // peer.
    if (field == 0 || field > 0x1fffffff)
      return std::unexpected(malformed("invalid field number"));
    return std::pair{static_cast<std::uint32_t>(field), static_cast<std::uint32_t>(raw & 7)};
  }

 private:
  core::ByteView in_;
  // Stays at or below in_.size(), which keeps the subtractions in bytes() and skip() from
  // wrapping.
  std::size_t pos_ = 0;
};

// One Message.Peer; nothing when its id is no peer id (the peer is then skipped).
Expected<std::optional<KadPeer>> decode_peer(core::ByteView body) {
  Reader r(body);
  std::optional<PeerId> id;
  // Sticky: one unparsable id drops the peer even if another id field in the same body parsed.
  bool bad_id = false;
  std::vector<Multiaddr> addrs;
  while (!r.done()) {
    HALVO_TRY_ASSIGN(const auto field, r.tag());
    const auto [number, wire] = field;
    if (number == kFieldPeerId && wire == kLengthDelimited) {
      HALVO_TRY_ASSIGN(const core::ByteView raw, r.bytes());
      auto parsed = PeerId::from_bytes(raw);
      if (parsed)
        id = std::move(*parsed);
      else
        bad_id = true;
    } else if (number == kFieldPeerAddrs && wire == kLengthDelimited) {
      HALVO_TRY_ASSIGN(const core::ByteView raw, r.bytes());
      // The address has already been consumed, so continuing leaves the cursor on the next tag.
      // Addresses dropped as empty or unparsable do not count towards the cap.
      if (addrs.size() >= kMaxAddrsPerCloserPeer)
        continue;
      if (auto addr = Multiaddr::from_bytes(raw); addr && !addr->empty())
        addrs.push_back(std::move(*addr));
    } else if (number == kFieldPeerConnection && wire == kVarint) {
      HALVO_TRY(r.varint());
    } else {
      HALVO_TRY(r.skip(wire));
    }
  }
  // An empty optional is a success that lets the caller go on with the next peer, whereas a
  // structural error above fails the whole message.
  if (!id || bad_id)
    return std::optional<KadPeer>{};
  return std::optional<KadPeer>{KadPeer{std::move(*id), std::move(addrs)}};
}

void put_tag(core::Bytes& out, std::uint32_t field, std::uint32_t wire) {
  address::append_uvarint(out, (static_cast<std::uint64_t>(field) << 3) | wire);
}

void put_bytes(core::Bytes& out, std::uint32_t field, core::ByteView bytes) {
  put_tag(out, field, kLengthDelimited);
  address::append_uvarint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

core::Bytes encode_kad_message(const KadMessage& message) {
  core::Bytes out;
  put_tag(out, kFieldType, kVarint);
  address::append_uvarint(out, static_cast<std::uint32_t>(message.type));
  if (!message.key.empty())
    put_bytes(out, kFieldKey, message.key);
  for (const auto& peer : message.closer_peers) {
    // Built in its own buffer because the length has to be written before the content.
    core::Bytes body;
    put_bytes(body, kFieldPeerId, peer.id.bytes());
    for (const auto& addr : peer.addrs)
      put_bytes(body, kFieldPeerAddrs, addr.bytes());
    put_bytes(out, kFieldCloserPeers, body);
  }
  return out;
}

core::Bytes encode_find_node(const PeerId& target) {
  const core::ByteView key = target.bytes();
  return encode_kad_message(
      KadMessage{KadMessageType::FindNode, core::Bytes(key.begin(), key.end()), {}});
}

Expected<KadMessage> decode_kad_message(core::ByteView body) {
  if (body.size() > kMaxKadMessage) {
    return fail(ErrorKind::LimitExceeded,
                fmt::format("kad message of {} bytes is over the {}-byte limit", body.size(),
                            kMaxKadMessage));
  }
  Reader r(body);
  KadMessage message;
  while (!r.done()) {
    HALVO_TRY_ASSIGN(const auto field, r.tag());
    const auto [number, wire] = field;
    if (number == kFieldType && wire == kVarint) {
      HALVO_TRY_ASSIGN(const std::uint64_t type, r.varint());
      // Checked at 64 bits, before the cast: 2^32 + 4 would otherwise narrow to 4 and pass as
      // FindNode. The test relies on the enumerators running from 0 to Ping without gaps.
      if (type > static_cast<std::uint64_t>(KadMessageType::Ping))
        return std::unexpected(malformed(fmt::format("unknown message type {}", type)));
      message.type = static_cast<KadMessageType>(type);
    } else if (number == kFieldKey && wire == kLengthDelimited) {
      HALVO_TRY_ASSIGN(const core::ByteView key, r.bytes());
      message.key.assign(key.begin(), key.end());
    } else if (number == kFieldCloserPeers && wire == kLengthDelimited) {
      HALVO_TRY_ASSIGN(const core::ByteView raw, r.bytes());
      // Peers past the cap are stepped over without being decoded, so errors inside them go
      // unnoticed. Peers dropped for a bad id do not use up a place.
      if (message.closer_peers.size() >= kMaxCloserPeers)
        continue;
      HALVO_TRY_ASSIGN(auto peer, decode_peer(raw));
      if (peer)
        message.closer_peers.push_back(std::move(*peer));
    } else {
      // Also takes known field numbers that arrive with an unexpected wire type.
      HALVO_TRY(r.skip(wire));
    }
  }
  return message;
}

Task<Expected<void>> write_kad_message(ByteStream& stream, core::ByteView body) {
  // Prefix and body go out in a single write, from a buffer that the coroutine frame keeps alive
  // until the write completes.
  core::Bytes framed = address::encode_uvarint(body.size());
  framed.insert(framed.end(), body.begin(), body.end());
  co_return co_await stream.write(framed);
}

Task<Expected<core::Bytes>> read_kad_frame(ByteStream& stream) {
  co_return co_await read_length_prefixed(stream, kMaxKadMessage, "kad message");
}

}  // namespace halvo::libp2p::kad
