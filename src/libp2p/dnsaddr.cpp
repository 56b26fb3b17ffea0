/*
 * Turns a dnsaddr multiaddress into the addresses its DNS TXT records publish, over plain UDP to
 * one nameserver. resolve_dnsaddr picks the nameserver and starts resolve_into, which queries one
 * zone at a time through query_txt and calls itself for entries that name another zone. The
 * lookups of one resolution share a Resolution, so the set of asked hosts and the limits on
 * lookups and addresses hold across the whole tree of zones. Building queries and parsing answers
 * and resolv.conf are separate functions without I/O, and the parser checks bounds before it
 * reads.
 */
#include "libp2p/dnsaddr.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/try.h"
#include "crypto/random.h"
#include "libp2p/detail/timeout.h"

namespace halvo::libp2p {

namespace {

constexpr std::uint16_t kTypeTxt = 16;
constexpr std::uint16_t kClassIn = 1;
constexpr std::size_t kHeaderSize = 12;
// Counted in text form without the final dot: 253 characters become 255 bytes on the wire, with
// the first length byte and the closing zero.
constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;
// A UDP answer without EDNS holds at most 512 bytes; a little more is read so that an
// oversized datagram is seen whole and refused by the parser's bounds rather than cut silently.
constexpr std::size_t kMaxDatagram = 4096;
constexpr std::string_view kEntryPrefix = "dnsaddr=";

Error bad_answer(std::string_view what) {
  return Error(ErrorKind::Protocol, fmt::format("dns answer: {}", what));
}

// Reads a big-endian pair, so 0x01 0x02 gives 258. It checks no bounds: callers make sure that at
// + 1 is inside the message.
std::uint16_t be16(core::ByteView m, std::size_t at) {
  return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

// Skips a (possibly compressed) name at `at`; the position after it.
Expected<std::size_t> skip_name(core::ByteView m, std::size_t at) {
  // Every label takes at least one byte, so a name longer than the message is malformed.
  for (std::size_t steps = 0; steps <= m.size(); ++steps) {
    if (at >= m.size())
      return std::unexpected(bad_answer("name runs past the end"));
    const std::uint8_t len = m[at];
    if (len == 0)
      return at + 1;
    // A pointer is stepped over and not followed, so a pointer that leads back to itself cannot
    // cause a loop here.
    if ((len & 0xc0) == 0xc0) {
      if (at + 1 >= m.size())
        return std::unexpected(bad_answer("name pointer runs past the end"));
      return at + 2;  // a pointer ends the name
    }
    if ((len & 0xc0) != 0)
      return std::unexpected(bad_answer("unknown label type"));
    // This may land beyond the message; the check at the top of the next turn catches it. For 3
    // 'w' 'w' 'w' 0 at offset 12, the position goes to 16 and the result is 17.
    at += 1 + len;
  }
  return std::unexpected(bad_answer("name too long"));
}

// The underscore is needed for the "_dnsaddr" label that resolve_into puts before the host.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

Expected<core::Bytes> encode_txt_query(std::uint16_t id, std::string_view name) {
  if (!name.empty() && name.back() == '.')
    name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxNameLength)
    return fail(ErrorKind::InvalidInput, "dns name is empty or longer than 253 characters");
  core::Bytes out{static_cast<std::uint8_t>(id >> 8),
                  static_cast<std::uint8_t>(id & 0xff),
                  0x01,
                  0x00,  // recursion desired
                  0x00,
                  0x01,  // one question
                  0x00,
                  0x00,
                  0x00,
                  0x00,
                  0x00,
                  0x00};
  std::size_t start = 0;
  // The bound is inclusive so that an empty label at the very end is seen and refused. For "a.b"
  // the turns start at 0 and 2, and the next start, 4, ends the loop; "a..b" fails on its empty
  // middle label.
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > kMaxLabelLength ||
        !std::all_of(label.begin(), label.end(), host_char))
      return fail(ErrorKind::InvalidInput, fmt::format("not a host name: {}", name));
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    start = dot + 1;
  }
  out.push_back(0);
  out.insert(out.end(), {0x00, static_cast<std::uint8_t>(kTypeTxt), 0x00,
                         static_cast<std::uint8_t>(kClassIn)});
  return out;
}

Expected<std::vector<std::string>> parse_txt_answer(core::ByteView m, std::uint16_t id,
                                                    std::size_t max_records) {
  // Covers the fixed-offset header reads below.
  if (m.size() < kHeaderSize)
    return std::unexpected(bad_answer("shorter than its header"));
  if (be16(m, 0) != id)
    return std::unexpected(bad_answer("the id is not the query's"));
  const std::uint16_t flags = be16(m, 2);
  if ((flags & 0x8000) == 0)
    return std::unexpected(bad_answer("not a response"));
  if ((flags & 0x0200) != 0)
    return std::unexpected(bad_answer("truncated"));
  const unsigned rcode = flags & 0x000f;
  // A missing name is a successful answer with no records, unlike the other error codes, which
  // fail the lookup.
  if (rcode == 3)
    return std::vector<std::string>{};  // the name does not exist
  if (rcode != 0)
    return std::unexpected(bad_answer(fmt::format("error code {}", rcode)));
  const std::uint16_t questions = be16(m, 4);
  const std::uint16_t answers = be16(m, 6);
  std::size_t at = kHeaderSize;
  for (std::uint16_t q = 0; q < questions; ++q) {
    HALVO_TRY_ASSIGN(at, skip_name(m, at));
    if (at + 4 > m.size())
      return std::unexpected(bad_answer("question runs past the end"));
    at += 4;
  }
  std::vector<std::string> records;
  // Only TXT records count towards max_records. Once it is reached, the rest of the message is
  // left unparsed.
  for (std::uint16_t a = 0; a < answers && records.size() < max_records; ++a) {
    HALVO_TRY_ASSIGN(at, skip_name(m, at));
    // Ten fixed bytes follow the name: type, class, a four-byte TTL that is not used, and the data
    // length at offset 8.
    if (at + 10 > m.size())
      return std::unexpected(bad_answer("record runs past the end"));
    const std::uint16_t type = be16(m, at);
    const std::uint16_t klass = be16(m, at + 2);
    const std::uint16_t rdlength = be16(m, at + 8);
    at += 10;
    // The check above keeps at within the message, so this subtraction cannot wrap.
    if (rdlength > m.size() - at)
      return std::unexpected(bad_answer("record data runs past the end"));
    const core::ByteView rdata = m.subspan(at, rdlength);
    at += rdlength;
    if (type != kTypeTxt || klass != kClassIn)
      continue;  // a CNAME on the way and the like
    // A TXT record is a run of strings, each with a length byte, and they are joined without a
    // separator. The data 3 'a' 'b' 'c' 2 'd' 'e' is read at offsets 0 and 4 and gives "abcde".
    std::string text;
    for (std::size_t i = 0; i < rdata.size();) {
      const std::size_t len = rdata[i];
      if (len > rdata.size() - i - 1)
        return std::unexpected(bad_answer("text string runs past its record"));
      text.append(reinterpret_cast<const char*>(rdata.data() + i + 1), len);
      i += 1 + len;
    }
    records.push_back(std::move(text));
  }
  return records;
}

std::vector<Multiaddr> dnsaddr_entries(const std::vector<std::string>& records) {
  std::vector<Multiaddr> out;
  for (const auto& r : records) {
    // Searching from position 0 only makes this a starts-with test. Other TXT records of the zone,
    // and entries that do not parse, are dropped without an error.
    if (r.rfind(kEntryPrefix, 0) != 0)
      continue;
    auto addr = Multiaddr::parse(std::string_view(r).substr(kEntryPrefix.size()));
    if (addr && !addr->empty())
      out.push_back(std::move(*addr));
  }
  return out;
}

std::optional<asio::ip::udp::endpoint> nameserver_of(std::string_view resolv_conf) {
  std::istringstream in{std::string(resolv_conf)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    std::string value;
    if (!(words >> key >> value) || key != "nameserver")
      continue;
    // A scoped IPv6 address ("fe80::1%eth0") keeps its scope for the socket.
    boost::system::error_code ec;
    // A line whose address does not parse is passed over, and the first usable nameserver wins.
    const auto ip = asio::ip::make_address(value, ec);
    if (!ec)
      return asio::ip::udp::endpoint(ip, 53);
  }
  return std::nullopt;
}

namespace {

// Holds config and clock by reference, so both must outlive the resolution.
struct Resolution {
  const DnsaddrConfig& config;
  const core::Clock& clock;
  asio::ip::udp::endpoint resolver;
  std::set<std::string> asked;
  std::vector<Multiaddr> out;
};

// One TXT query and its answer from the resolver.
Task<Expected<std::vector<std::string>>> query_txt(Resolution& r, const std::string& name) {
  std::array<std::uint8_t, 2> raw_id{};
  crypto::random_bytes(raw_id);
  const auto id = static_cast<std::uint16_t>((raw_id[0] << 8) | raw_id[1]);
  HALVO_CO_TRY_ASSIGN(const core::Bytes query, encode_txt_query(id, name));
  const auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<asio::ip::udp::socket>(executor);
  boost::system::error_code ec;
  socket->open(r.resolver.protocol(), ec);
  if (ec)
    co_return fail(ErrorKind::Io, "dns socket: " + ec.message());
  // The lambda's captures live in the closure, not in the coroutine's frame, so the closure must
  // stay in this local until the exchange ends. with_timeout waits for that end even after a
  // timeout, which also keeps the reference to r valid.
  auto exchange = [socket, query, id, &r]() -> Task<Expected<std::vector<std::string>>> {
    auto [send_ec, sent] = co_await socket->async_send_to(asio::buffer(query), r.resolver,
                                                          asio::as_tuple(asio::use_awaitable));
    (void)sent;
    if (send_ec)
      co_return fail(ErrorKind::Io, "dns query: " + send_ec.message());
    std::vector<std::uint8_t> buffer(kMaxDatagram);
    // Ignored datagrams do not restart the time limit, which covers the send and the whole wait.
    // The query is sent once, so a lost datagram ends in a Timeout error.
    while (true) {
      asio::ip::udp::endpoint from;
      auto [recv_ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from,
                                                              asio::as_tuple(asio::use_awaitable));
      if (recv_ec)
        co_return fail(ErrorKind::Io, "dns answer: " + recv_ec.message());
      // Datagrams from anyone but the resolver, or for another query, are not its answer.
      if (from != r.resolver || n < 2 || be16(buffer, 0) != id)
        continue;
      co_return parse_txt_answer(core::ByteView(buffer.data(), n), id, r.config.max_records);
    }
  };
  auto answer =
      co_await detail::with_timeout(exchange(), r.config.timeout, "dns query for " + name, r.clock);
  socket->close(ec);
  co_return answer;
}

// An empty suffix matches everything. The size test must come first, or the iterator would be
// moved before the beginning of parts.
bool ends_with(const std::vector<Component>& parts, const std::vector<Component>& suffix) {
  return parts.size() >= suffix.size() &&
         std::equal(suffix.begin(), suffix.end(),
                    parts.end() - static_cast<std::ptrdiff_t>(suffix.size()));
}

// The address must begin with a dnsaddr component; both callers check this. What follows the host
// is a filter: for /dnsaddr/example.org/p2p/X, only entries ending in /p2p/X are kept.
Task<Expected<void>> resolve_into(Resolution& r, const Multiaddr& address, std::size_t depth) {
  const auto parts = address.components();
  const std::string host = parts.front().value_text();
  const std::vector<Component> suffix(parts.begin() + 1, parts.end());
  if (r.asked.contains(host))
    co_return Expected<void>{};  // a loop, or a name already followed
  // Reaching the limit is not an error: the addresses found so far stand.
  if (r.asked.size() >= r.config.max_lookups)
    co_return Expected<void>{};
  // Recorded before the query, so a zone that refers back to itself, directly or through others,
  // is not asked again.
  r.asked.insert(host);
  HALVO_CO_TRY_ASSIGN(const auto records, co_await query_txt(r, "_dnsaddr." + host));
  for (const auto& entry : dnsaddr_entries(records)) {
    if (r.out.size() >= r.config.max_addresses)
      break;
    const auto entry_parts = entry.components();
    if (!ends_with(entry_parts, suffix))
      continue;
    if (entry_parts.front().protocol == Protocol::Dnsaddr) {
      // The first zone has depth 0. With max_depth 2, zones are followed at depths 1 and 2, and
      // dnsaddr entries found at depth 2 are skipped.
      if (depth >= r.config.max_depth)
        continue;
      // A nested zone that fails leaves the other entries standing.
      (void)co_await resolve_into(r, entry, depth + 1);
      continue;
    }
    if (std::find(r.out.begin(), r.out.end(), entry) == r.out.end())
      r.out.push_back(entry);
  }
  co_return Expected<void>{};
}

}  // namespace

Task<Expected<std::vector<Multiaddr>>> resolve_dnsaddr(const Multiaddr& address,
                                                       const DnsaddrConfig& config,
                                                       const core::Clock& clock) {
  const auto parts = address.components();
  // Anything that does not start with dnsaddr, an empty address included, comes back unchanged as
  // the only result.
  if (parts.empty() || parts.front().protocol != Protocol::Dnsaddr)
    co_return std::vector<Multiaddr>{address};
  std::optional<asio::ip::udp::endpoint> resolver = config.resolver;
  if (!resolver) {
    // If the file cannot be opened, the text stays empty, no nameserver is found and the call
    // fails below.
    std::ifstream file("/etc/resolv.conf");
    std::stringstream text;
    text << file.rdbuf();
    resolver = nameserver_of(text.str());
  }
  if (!resolver)
    co_return fail(ErrorKind::Io, "no nameserver to resolve " + address.to_string());
  Resolution r{config, clock, *resolver, {}, {}};
  // Only a failure of the first zone gets here. Success can still mean an empty list, when no
  // entry matched or the name does not exist.
  HALVO_CO_TRY(co_await resolve_into(r, address, 0));
  co_return std::move(r.out);
}

}  // namespace halvo::libp2p
