/*
 * Converts multiaddrs between their text and their binary form, and answers questions about the
 * components in them. The binary form is what an address stores: for each component a varint code,
 * a varint length if the value's size varies, then the value. Text goes through append_parsed and
 * append_from_text into those bytes; binary input goes through walk, which checks it before it is
 * kept. The readers walk the stored bytes again and ignore the result, so they rely on the bytes
 * having been well formed when the address was made.
 */
#include "address/multiaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "address/varint.h"
#include "core/try.h"

namespace halvo::address {
namespace {

// The kind of value a protocol takes, which decides both its text syntax and its binary layout. A
// new kind needs a case in fixed_size, is_variable, append_from_text and Component::value_text.
enum class ValueKind { None, Ip4, Ip6, Port, Memory, Name, PeerId };

struct ProtocolInfo {
  Protocol protocol;
  std::string_view name;
  ValueKind kind;
};

// The one list of protocols that can be read or written. Each Protocol enumerator needs a row,
// because info_of dereferences the lookup's result without a test. Keep the array size equal to
// the number of rows: a slot left over would have an empty name and match an empty text component.
constexpr std::array<ProtocolInfo, 17> kProtocols{{
    {Protocol::Ip4, "ip4", ValueKind::Ip4},
    {Protocol::Tcp, "tcp", ValueKind::Port},
    {Protocol::Ip6, "ip6", ValueKind::Ip6},
    {Protocol::Dns, "dns", ValueKind::Name},
    {Protocol::Dns4, "dns4", ValueKind::Name},
    {Protocol::Dns6, "dns6", ValueKind::Name},
    {Protocol::Dnsaddr, "dnsaddr", ValueKind::Name},
    {Protocol::Udp, "udp", ValueKind::Port},
    {Protocol::P2pCircuit, "p2p-circuit", ValueKind::None},
    {Protocol::P2p, "p2p", ValueKind::PeerId},
    {Protocol::Tls, "tls", ValueKind::None},
    {Protocol::Sni, "sni", ValueKind::Name},
    {Protocol::Quic, "quic", ValueKind::None},
    {Protocol::QuicV1, "quic-v1", ValueKind::None},
    {Protocol::Ws, "ws", ValueKind::None},
    {Protocol::Wss, "wss", ValueKind::None},
    {Protocol::Memory, "memory", ValueKind::Memory},
}};

// Null means an unknown code, which walk reports as an error. The pointer leads into the static
// table, so it stays valid for the whole run.
const ProtocolInfo* info_by_code(std::uint64_t code) {
  for (const auto& info : kProtocols) {
    if (static_cast<std::uint64_t>(info.protocol) == code)
      return &info;
  }
  return nullptr;
}

const ProtocolInfo* info_by_name(std::string_view name) {
  if (name == "ipfs")
    name = "p2p";  // the older name of /p2p, accepted on input only
  for (const auto& info : kProtocols) {
    if (info.name == name)
      return &info;
  }
  return nullptr;
}

const ProtocolInfo& info_of(Protocol protocol) {
  const ProtocolInfo* info = info_by_code(static_cast<std::uint64_t>(protocol));
  return *info;  // every enumerator is in the table
}

// The value's size in bytes when the protocol alone determines it. The 0 for names and peer ids is
// only a placeholder, which walk replaces with the length read from the input.
std::size_t fixed_size(ValueKind kind) {
  switch (kind) {
    case ValueKind::None:
      return 0;
    case ValueKind::Ip4:
      return 4;
    case ValueKind::Ip6:
      return 16;
    case ValueKind::Port:
      return 2;
    case ValueKind::Memory:
      return 8;
    case ValueKind::Name:
    case ValueKind::PeerId:
      return 0;
  }
  return 0;
}

bool is_variable(ValueKind kind) {
  return kind == ValueKind::Name || kind == ValueKind::PeerId;
}

std::unexpected<Error> invalid(std::string message) {
  return fail(ErrorKind::InvalidInput, "invalid multiaddr: " + std::move(message));
}

// A /p2p value that is not a peer id, with the peer-id reader's reason.
Error p2p_value_error(const Error& peer_error) {
  return invalid(fmt::format("/p2p value: {}", peer_error.message())).error();
}

// Checks a binary value of a variable-length protocol.
Expected<void> check_variable_value(const ProtocolInfo& info, core::ByteView value) {
  // A peer id is checked by decoding it and dropping the result, so later reads of the value can
  // expect it to decode.
  if (info.kind == ValueKind::PeerId) {
    HALVO_TRY_MAP(PeerId::from_bytes(value), p2p_value_error);
    return {};
  }
  // A name may not be empty or contain "/", or the text form could not be read back.
  if (value.empty() || std::ranges::find(value, '/') != value.end()) {
    return invalid(fmt::format("bad /{} name", info.name));
  }
  return {};
}

// Strict decimal digits into an unsigned value no larger than `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  // from_chars takes no sign or space for an unsigned type and reports overflow in ec. It stops at
  // the first other character, so "80x" is caught by the comparison of end. Leading zeros pass:
  // "0080" reads as 80.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > max)
    return std::nullopt;
  return value;
}

std::optional<std::array<std::uint8_t, 4>> parse_ip4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t dot = text.find('.');
    // The first three parts end at a dot, while the fourth takes all that is left. For "1.2.3.4.5"
    // the fourth part is "4.5", which parse_decimal refuses.
    const std::string_view part = i < 3 ? text.substr(0, dot) : text;
    if ((i < 3 && dot == std::string_view::npos) || part.empty() || part.size() > 3) {
      return std::nullopt;
    }
    if (part.size() > 1 && part.front() == '0')
      return std::nullopt;  // no octal-looking parts
    auto v = parse_decimal(part, 255);
    if (!v)
      return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*v);
    if (i < 3)
      text.remove_prefix(dot + 1);
  }
  return out;
}

std::string ip4_text(core::ByteView v) {
  return fmt::format("{}.{}.{}.{}", v[0], v[1], v[2], v[3]);
}

// RFC 5952: lowercase hexadecimal without leading zeros, the longest run of two or more zero
// groups (the first of equal runs) shortened to "::", and IPv4-mapped addresses in mixed
// notation (section 5).
std::string ip6_text(core::ByteView v) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i)
    groups[i] = (v[2 * i] << 8u) | v[2 * i + 1];
  const bool mapped =
      std::all_of(groups.begin(), groups.begin() + 5, [](unsigned g) { return g == 0; }) &&
      groups[5] == 0xffff;
  if (mapped)
    return "::ffff:" + ip4_text(v.subspan(12));
  int best_start = -1;
  int best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[static_cast<std::size_t>(j)] == 0)
      ++j;
    // Strictly greater, so the first of two equal runs wins: 2001:db8:0:0:1:0:0:1 has runs of two
    // at groups 2 and 5, and is written 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2)
    best_start = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Skips the rest of the run, the loop's own increment taking the last step. For eight zero
      // groups i goes from 0 to 7 and then 8, leaving just "::".
      i += best_len - 1;
      continue;
    }
    // No separator goes at the start or right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':')
      out += ':';
    out += fmt::format("{:x}", groups[static_cast<std::size_t>(i)]);
  }
  return out;
}

// Big-endian bytes to a number: 0f a1 gives 15 * 256 + 161 = 4001. At most 8 bytes fit, which
// covers ports (2) and memory values (8).
std::uint64_t read_be(core::ByteView v) {
  std::uint64_t n = 0;
  for (std::uint8_t b : v)
    n = (n << 8) | b;
  return n;
}

// Writes the low `width` bytes of n, highest first: 4001 with width 2 becomes 0f a1. Higher bits
// are dropped, so callers limit the range first, as the port's maximum of 65535 does.
void append_be(core::Bytes& out, std::uint64_t n, std::size_t width) {
  for (std::size_t i = width; i-- > 0;)
    out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

// Appends the binary form of one text component (its code, its length when variable, its
// value) to `out`, with no allocation of its own but a peer id's decoding.
Expected<void> append_from_text(const ProtocolInfo& info, std::string_view text, core::Bytes& out) {
  // The code is written before the value is checked, so a failure leaves part of a component in
  // `out`. The caller has to discard it, as parse_into does.
  append_uvarint(out, static_cast<std::uint64_t>(info.protocol));
  switch (info.kind) {
    case ValueKind::None:
      break;
    case ValueKind::Ip4: {
      auto ip = parse_ip4(text);
      if (!ip)
        return invalid(fmt::format("bad ip4 address \"{}\"", text));
      out.insert(out.end(), ip->begin(), ip->end());
      break;
    }
    case ValueKind::Ip6: {
      // inet_pton reads every RFC 4291 form (compressed, mixed, any case) and nothing else;
      // zone indexes belong to /ip6zone, which is not read.
      std::array<std::uint8_t, 16> ip{};
      // inet_pton needs a terminated string, and a view into the middle of an address has no
      // terminator there.
      const std::string copy(text);
      if (text.empty() || inet_pton(AF_INET6, copy.c_str(), ip.data()) != 1) {
        return invalid(fmt::format("bad ip6 address \"{}\"", text));
      }
      out.insert(out.end(), ip.begin(), ip.end());
      break;
    }
    case ValueKind::Port: {
      auto port = parse_decimal(text, 65535);
      if (!port)
        return invalid(fmt::format("bad /{} port \"{}\"", info.name, text));
      append_be(out, *port, 2);
      break;
    }
    case ValueKind::Memory: {
      auto n = parse_decimal(text, UINT64_MAX);
      if (!n)
        return invalid(fmt::format("bad /memory value \"{}\"", text));
      append_be(out, *n, 8);
      break;
    }
    case ValueKind::Name: {
      const core::ByteView value = core::as_bytes(text);
      HALVO_TRY(check_variable_value(info, value));
      append_uvarint(out, value.size());
      out.insert(out.end(), value.begin(), value.end());
      break;
    }
    case ValueKind::PeerId: {
      HALVO_TRY_ASSIGN_MAP(const PeerId peer, PeerId::parse(text), p2p_value_error);
      const core::ByteView id = peer.bytes();
      append_uvarint(out, id.size());
      out.insert(out.end(), id.begin(), id.end());
      break;
    }
  }
  return {};
}

// One component as walk sees it. The value is a view into the walked bytes, so it must not outlive
// them.
struct RawComponent {
  const ProtocolInfo* info;
  core::ByteView value;
};

// Walks the binary form, checking each component; calls `visit` for each.
template <class Visit>
Expected<void> walk(core::ByteView bytes, Visit&& visit) {
  // Each round consumes one whole component, so the loop ends exactly at the end of the input or
  // fails. Components before a bad one have already been visited by then; from_bytes avoids acting
  // on them by passing a visitor that does nothing.
  while (!bytes.empty()) {
    auto code = read_uvarint(bytes);
    if (!code)
      return invalid("bad protocol code");
    const ProtocolInfo* info = info_by_code(code->value);
    if (info == nullptr)
      return invalid(fmt::format("unknown protocol code 0x{:x}", code->value));
    bytes = bytes.subspan(code->size);
    std::size_t size = fixed_size(info->kind);
    if (is_variable(info->kind)) {
      auto length = read_uvarint(bytes);
      if (!length)
        return invalid(fmt::format("bad /{} value length", info->name));
      bytes = bytes.subspan(length->size);
      // Compared as a 64-bit number before the cast below, so a huge length is refused and not
      // narrowed.
      if (length->value > bytes.size())
        return invalid(fmt::format("truncated /{}", info->name));
      size = static_cast<std::size_t>(length->value);
    }
    // This is the check that matters for fixed sizes, such as an ip4 code followed by only three
    // bytes. Without it, first() would be called with more bytes than there are.
    if (size > bytes.size())
      return invalid(fmt::format("truncated /{}", info->name));
    const core::ByteView value = bytes.first(size);
    if (is_variable(info->kind))
      HALVO_TRY(check_variable_value(*info, value));
    visit(RawComponent{info, value});
    bytes = bytes.subspan(size);
  }
  return {};
}

}  // namespace

std::string_view protocol_name(Protocol protocol) noexcept {
  return info_of(protocol).name;
}

std::string Component::value_text() const {
  const ProtocolInfo& info = info_of(protocol);
  switch (info.kind) {
    case ValueKind::None:
      return {};
    case ValueKind::Ip4:
      return ip4_text(value);
    case ValueKind::Ip6:
      return ip6_text(value);
    case ValueKind::Port:
    case ValueKind::Memory:
      return fmt::format("{}", read_be(value));
    case ValueKind::Name:
      return std::string(core::as_text(value));
    case ValueKind::PeerId: {
      auto peer = PeerId::from_bytes(value);
      return peer ? peer->to_string() : std::string{};
    }
  }
  return {};
}

std::optional<PeerId> Component::peer_id() const {
  if (protocol != Protocol::P2p)
    return std::nullopt;
  auto peer = PeerId::from_bytes(value);
  if (!peer)
    return std::nullopt;
  return *peer;
}

// Gives a value for ports and memory addresses only; a 0 is therefore a real port or memory value,
// and not a sign that there is none.
std::optional<std::uint64_t> Component::number() const {
  const ValueKind kind = info_of(protocol).kind;
  if (kind != ValueKind::Port && kind != ValueKind::Memory)
    return std::nullopt;
  return read_be(value);
}

// The inverse of one step of walk: the length is written for just those kinds where walk reads
// one. The value is taken as it is, so it must already be in the protocol's binary form and size.
void append_component(core::Bytes& out, const Component& component) {
  append_uvarint(out, static_cast<std::uint64_t>(component.protocol));
  if (is_variable(info_of(component.protocol).kind))
    append_uvarint(out, component.value.size());
  out.insert(out.end(), component.value.begin(), component.value.end());
}

Expected<Multiaddr> Multiaddr::parse(std::string_view text) {
  Multiaddr out;
  HALVO_TRY(parse_into(text, out));
  return out;
}

namespace {

// The binary form of a text address, appended to `bytes`.
Expected<void> append_parsed(std::string_view text, core::Bytes& bytes) {
  // Both spellings give the address without components, which to_string writes as "/".
  if (text.empty() || text == "/")
    return {};
  if (text.front() != '/')
    return invalid("text must start with \"/\"");
  text.remove_prefix(1);
  // One trailing slash is tolerated. A second one leaves an empty name at the end, which is
  // refused as an unknown protocol.
  if (text.ends_with('/'))
    text.remove_suffix(1);
  // Enough for the common addresses in one allocation (a binary form is at most a few bytes
  // longer than its text, but for a compressed ip6 value).
  bytes.reserve(text.size() + 16);
  // Hands out the next part between slashes. A null view marks the end, as distinct from an empty
  // part: "tcp/80" gives "tcp", then "80", then nothing.
  auto next = [&text]() -> std::optional<std::string_view> {
    if (text.data() == nullptr)
      return std::nullopt;
    const std::size_t slash = text.find('/');
    std::string_view part = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
    return part;
  };
  while (auto name = next()) {
    const ProtocolInfo* info = info_by_name(*name);
    if (info == nullptr)
      return invalid(fmt::format("unknown protocol \"{}\"", *name));
    std::string_view value_text;
    // A protocol without a value takes no second part, so in "/ws/p2p-circuit" the second part is
    // read as the next protocol's name.
    if (info->kind != ValueKind::None) {
      auto text_of_value = next();
      if (!text_of_value || text_of_value->empty()) {
        return invalid(fmt::format("/{} needs a value", info->name));
      }
      value_text = *text_of_value;
    }
    HALVO_TRY(append_from_text(*info, value_text, bytes));
  }
  return {};
}

}  // namespace

Expected<void> Multiaddr::parse_into(std::string_view text, Multiaddr& out) {
  out.bytes_.clear();
  auto parsed = append_parsed(text, out.bytes_);
  if (!parsed) {
    // Earlier components and the start of the failing one may already be in the buffer. Clearing
    // them leaves `out` as the empty address on failure, never a partial one.
    out.bytes_.clear();
  }
  return parsed;
}

// The whole input is walked before any of it is copied, so a fault in the last component refuses
// the address.
Expected<Multiaddr> Multiaddr::from_bytes(core::ByteView bytes) {
  HALVO_TRY(walk(bytes, [](const RawComponent&) {}));
  return Multiaddr(core::Bytes(bytes.begin(), bytes.end()));
}

Multiaddr Multiaddr::from_components(std::span<const Component> components) {
  core::Bytes bytes;
  for (const auto& c : components)
    append_component(bytes, c);
  return Multiaddr(std::move(bytes));
}

std::vector<Component> Multiaddr::components() const {
  std::vector<Component> out;
  // The bytes were checked when the address was made.
  (void)walk(bytes_, [&out](const RawComponent& raw) {
    // The value is copied, so the components stay usable after the address is gone.
    out.push_back(Component{raw.info->protocol, core::Bytes(raw.value.begin(), raw.value.end())});
  });
  return out;
}

// Passes views into this address's own bytes, without the copies components() makes. A visitor
// that keeps a value beyond the address's life must copy it.
void Multiaddr::for_each_component(
    const std::function<void(Protocol, core::ByteView)>& visit) const {
  // The bytes were checked when the address was made.
  (void)walk(bytes_, [&visit](const RawComponent& raw) { visit(raw.info->protocol, raw.value); });
}

std::string Multiaddr::to_string() const {
  if (bytes_.empty())
    return "/";
  std::string out;
  for (const auto& c : components()) {
    out += '/';
    out += protocol_name(c.protocol);
    if (info_of(c.protocol).kind != ValueKind::None) {
      out += '/';
      out += c.value_text();
    }
  }
  return out;
}

// Joining the bytes is enough, since each component carries its own extent and nothing records a
// total length.
Multiaddr Multiaddr::encapsulate(const Multiaddr& tail) const {
  core::Bytes bytes = bytes_;
  bytes.insert(bytes.end(), tail.bytes_.begin(), tail.bytes_.end());
  return Multiaddr(std::move(bytes));
}

Multiaddr Multiaddr::with(const Component& component) const {
  core::Bytes bytes = bytes_;
  append_component(bytes, component);
  return Multiaddr(std::move(bytes));
}

Multiaddr Multiaddr::with_peer_id(const PeerId& peer) const {
  const core::ByteView id = peer.bytes();
  return with(Component{Protocol::P2p, core::Bytes(id.begin(), id.end())});
}

bool Multiaddr::contains(Protocol protocol) const {
  return last_index_of(protocol).has_value();
}

// Counts components from 0 and keeps overwriting the match. In
// /ip4/…/tcp/…/p2p/…/p2p-circuit/p2p/… the last p2p is at index 4, not 2.
std::optional<std::size_t> Multiaddr::last_index_of(Protocol protocol) const {
  std::optional<std::size_t> found;
  std::size_t index = 0;
  (void)walk(bytes_, [&](const RawComponent& raw) {
    if (raw.info->protocol == protocol)
      found = index;
    ++index;
  });
  return found;
}

// The last peer id wherever it stands. An address ending in /p2p/X/p2p-circuit gives X here but
// nothing from trailing_peer_id, which looks at the final component alone.
std::optional<PeerId> Multiaddr::last_peer_id() const {
  std::optional<PeerId> found;
  (void)walk(bytes_, [&](const RawComponent& raw) {
    if (raw.info->protocol == Protocol::P2p) {
      if (auto peer = PeerId::from_bytes(raw.value))
        found = *peer;
    }
  });
  return found;
}

std::optional<PeerId> Multiaddr::trailing_peer_id() const {
  const auto parts = components();
  if (parts.empty() || parts.back().protocol != Protocol::P2p)
    return std::nullopt;
  return parts.back().peer_id();
}

Multiaddr Multiaddr::without_trailing_peer_id() const {
  auto parts = components();
  if (parts.empty() || parts.back().protocol != Protocol::P2p)
    return *this;
  // Removes one component only, so in a relayed address the relay's own peer id before
  // /p2p-circuit stays.
  parts.pop_back();
  return from_components(parts);
}

}  // namespace halvo::address
