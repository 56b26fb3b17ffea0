/*
 * Builds and reads the DNS packets by which peers find each other on the local link. The encoders
 * append to one byte buffer through the put helpers, which write numbers high byte first and names
 * without compression. The decoder walks a packet front to back with Reader, whose reads check
 * bounds and report failure by returning false. Questions can set asks_for_peers, while TXT
 * records of a response yield discoveries. Broken framing rejects the whole message, but a string
 * that is no usable peer address is merely skipped.
 */
#include "libp2p/mdns_message.h"

#include <algorithm>
#include <cctype>

namespace halvo::libp2p {
namespace {

void put16(core::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(core::Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// Writes a dotted name as labels; labels are at most 63 bytes (longer ones are cut, which only
// the peer name could need and which the caller keeps short).
void put_name(core::Bytes& out, std::string_view name) {
  // Each label is preceded by its length and a zero byte ends the name: "_p2p._udp.local" becomes
  // 4 "_p2p", 4 "_udp", 5 "local", 0, which is 17 bytes.
  while (!name.empty()) {
    const auto dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    label = label.substr(0, 63);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos)
      break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
}

void put_header(core::Bytes& out, std::uint16_t flags, std::uint16_t questions,
                std::uint16_t answers, std::uint16_t additionals) {
  put16(out, 0);  // id: 0 in multicast DNS (RFC 6762 section 18.1)
  put16(out, flags);
  put16(out, questions);
  put16(out, answers);
  put16(out, 0);
  put16(out, additionals);
}

// DNS names compare without regard to case. The casts matter because tolower is undefined for
// negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The leading dot makes the match fall on a label boundary: "abc._p2p._udp.local" passes, while
// "abc_p2p._udp.local" and the bare service name do not.
bool is_under_service(std::string_view name) {
  const std::string suffix = "." + std::string(kMdnsServiceName);
  return name.size() > suffix.size() && iequals(name.substr(name.size() - suffix.size()), suffix);
}

class Reader {
 public:
  explicit Reader(core::ByteView packet) : p_(packet) {}

  bool u16(std::uint16_t& v) {
    if (pos_ + 2 > p_.size())
      return false;
    v = static_cast<std::uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint16_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo))
      return false;
    v = (static_cast<std::uint32_t>(hi) << 16) | lo;
    return true;
  }
  // A name with compression pointers (RFC 1035 section 4.1.4). Pointers must point backwards
  // from where they are read, so no chain can loop.
  bool name(std::string& out) {
    out.clear();
    std::size_t at = pos_;
    bool jumped = false;
    std::size_t limit = pos_;  // pointers must go below this
    // The step bound counts labels and pointers together, so the work for one name stays small
    // whatever the packet holds.
    for (int steps = 0; steps < 128; ++steps) {
      if (at >= p_.size())
        return false;
      const std::uint8_t len = p_[at];
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= p_.size())
          return false;
        const std::size_t target = (static_cast<std::size_t>(len & 0x3f) << 8) | p_[at + 1];
        // Each jump must land below the previous target. A name at 40 may point to 12, but a
        // pointer met after that must go below 12.
        if (target >= limit)
          return false;
        // Reading resumes after the first pointer, which ends the name in the record; later jumps
        // happen elsewhere in the packet and must not move pos_.
        if (!jumped)
          pos_ = at + 2;
        jumped = true;
        limit = target;
        at = target;
        continue;
      }
      if ((len & 0xc0) != 0)
        return false;
      if (len == 0) {
        if (!jumped)
          pos_ = at + 1;
        return true;
      }
      if (at + 1 + len > p_.size())
        return false;
      if (!out.empty())
        out.push_back('.');
      out.append(reinterpret_cast<const char*>(p_.data() + at + 1), len);
      if (out.size() > 255)
        return false;
      at += 1 + len;
    }
    return false;
  }
  bool skip(std::size_t n) {
    if (pos_ + n > p_.size())
      return false;
    pos_ += n;
    return true;
  }
  [[nodiscard]] std::size_t pos() const { return pos_; }
  // No bounds check here: the caller must know the range lies in the packet, as the decoder does
  // once skip has succeeded.
  [[nodiscard]] core::ByteView bytes(std::size_t from, std::size_t n) const {
    return p_.subspan(from, n);
  }

 private:
  core::ByteView p_;
  std::size_t pos_ = 0;
};

Expected<MdnsMessage> malformed(const char* what) {
  return fail(ErrorKind::Protocol, std::string("mDNS message: ") + what);
}

}  // namespace

core::Bytes encode_mdns_query() {
  core::Bytes out;
  put_header(out, 0, 1, 0, 0);
  put_name(out, kMdnsServiceName);
  put16(out, dns::kTypePtr);
  put16(out, dns::kClassIn);
  return out;
}

core::Bytes encode_mdns_response(std::string_view peer_name, std::span<const Multiaddr> addresses,
                                 std::chrono::seconds ttl) {
  const std::string instance = std::string(peer_name) + "." + std::string(kMdnsServiceName);
  // A negative TTL becomes 0, which MdnsService::note_record takes as a goodbye; large ones stop
  // at 2^31 - 1.
  const auto ttl32 =
      static_cast<std::uint32_t>(std::clamp<std::int64_t>(ttl.count(), 0, 0x7fffffff));
  core::Bytes out;
  put_header(out, dns::kFlagResponse | dns::kFlagAuthoritative, 0, 1, 1);
  // Answer: the service points at this peer's instance name.
  put_name(out, kMdnsServiceName);
  put16(out, dns::kTypePtr);
  put16(out, dns::kClassIn);
  put32(out, ttl32);
  // The record data's length comes before the data, so the name is built apart to measure it. A
  // 32-character peer name gives 33 + 17 = 50 bytes.
  core::Bytes target;
  put_name(target, instance);
  put16(out, static_cast<std::uint16_t>(target.size()));
  out.insert(out.end(), target.begin(), target.end());
  // Additional: the instance's addresses.
  put_name(out, instance);
  put16(out, dns::kTypeTxt);
  put16(out, dns::kClassIn);
  put32(out, ttl32);
  // The TXT length is not known until the addresses have been chosen, so two zero bytes hold its
  // place and are overwritten at the end.
  const std::size_t rdlength_at = out.size();
  put16(out, 0);
  std::size_t rdlength = 0;
  for (const auto& address : addresses) {
    const std::string text = std::string(kMdnsDnsaddrPrefix) + address.to_string();
    // An address that does not fit is passed over rather than ending the loop, since a shorter one
    // after it may still fit.
    if (text.size() > 255 || out.size() + 1 + text.size() > kMaxMdnsMessage ||
        rdlength + 1 + text.size() > 0xffff)
      continue;
    out.push_back(static_cast<std::uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    rdlength += 1 + text.size();
  }
  if (rdlength == 0) {
    out.push_back(0);  // a TXT record holds at least one (here empty) string
    rdlength = 1;
  }
  // High byte first, as put16 writes: a length of 300 is stored as 1 and 44.
  out[rdlength_at] = static_cast<std::uint8_t>(rdlength >> 8);
  out[rdlength_at + 1] = static_cast<std::uint8_t>(rdlength);
  return out;
}

Expected<MdnsMessage> decode_mdns_message(core::ByteView packet) {
  if (packet.size() > kMaxMdnsMessage)
    return malformed("over 9000 bytes");
  Reader r(packet);
  std::uint16_t id = 0, flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(id) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
    return malformed("truncated header");
  MdnsMessage message;
  message.is_response = (flags & dns::kFlagResponse) != 0;
  std::string name;
  for (std::uint16_t i = 0; i < qd; ++i) {
    std::uint16_t type = 0, klass = 0;
    if (!r.name(name) || !r.u16(type) || !r.u16(klass))
      return malformed("truncated or malformed question");
    const std::uint16_t k = klass & 0x7fff;  // the top bit asks for a unicast answer
    if (iequals(name, kMdnsServiceName) && (type == dns::kTypePtr || type == 255) &&
        (k == dns::kClassIn || k == 255))
      message.asks_for_peers = true;
  }
  // The sum is taken in 32 bits because three 16-bit counts can reach 196605. A false high count
  // costs little, as the first record that cannot be read ends the decoding.
  const std::uint32_t records = static_cast<std::uint32_t>(an) + ns + ar;
  for (std::uint32_t i = 0; i < records; ++i) {
    std::uint16_t type = 0, klass = 0, rdlength = 0;
    std::uint32_t ttl = 0;
    if (!r.name(name) || !r.u16(type) || !r.u16(klass) || !r.u32(ttl) || !r.u16(rdlength))
      return malformed("truncated or malformed record");
    const std::size_t start = r.pos();
    // Moving past the data before looking at it leaves the reader at the next record, whichever
    // way this one is left.
    if (!r.skip(rdlength))
      return malformed("record data runs past the message");
    if (!message.is_response || type != dns::kTypeTxt || !is_under_service(name))
      continue;
    const core::ByteView rdata = r.bytes(start, rdlength);
    for (std::size_t at = 0; at < rdata.size();) {
      const std::size_t len = rdata[at];
      // An overrun discards the whole message, including addresses already collected from it.
      if (at + 1 + len > rdata.size())
        return malformed("TXT string runs past its record");
      const std::string_view text(reinterpret_cast<const char*>(rdata.data() + at + 1), len);
      at += 1 + len;
      if (!text.starts_with(kMdnsDnsaddrPrefix))
        continue;
      auto address = Multiaddr::parse(text.substr(kMdnsDnsaddrPrefix.size()));
      if (!address)
        continue;
      const auto components = address->components();
      // The peer id is read from the last component, so an address that ends in anything else
      // names no peer here.
      if (components.empty() || components.back().protocol != Protocol::P2p)
        continue;
      auto peer = components.back().peer_id();
      if (!peer)
        continue;
      // The record's TTL is passed on unchanged, 0 included, so that the receiver can see a
      // withdrawal.
      message.discovered.push_back(
          MdnsDiscovery{std::move(*peer), std::move(*address), std::chrono::seconds(ttl)});
    }
  }
  return message;
}

}  // namespace halvo::libp2p
