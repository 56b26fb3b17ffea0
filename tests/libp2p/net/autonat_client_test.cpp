// The AutoNAT v2 client of a swarm against a small scripted server on loopback: the server S
// reads the dial request, may ask for dial data, dials the address back from a second swarm D
// (a server may use another identity for dial backs) with the request's nonce or another, and
// answers. The client's verdict must follow what really came back, not what S claims.
#include <gtest/gtest.h>

// GCC 12 reports coroutine frames started from inside std::function targets as a
// new/delete mismatch (the frame's own operator new and delete are used; a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "address/varint.h"
#include "libp2p/autonat_client.h"
#include "libp2p/length_prefixed.h"
#include "libp2p/net/swarm_fixture.h"
#include "libp2p/swarm.h"

namespace halvo::libp2p {
namespace {

using test::SwarmHarness;
using test::SwarmNode;
using test::test_config;

core::Bytes field(std::uint8_t tag, const core::Bytes& body) {
  core::Bytes out{tag};
  const core::Bytes len = address::encode_uvarint(body.size());
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

core::Bytes varint_field(std::uint8_t tag, std::uint64_t value) {
  core::Bytes out{tag};
  const core::Bytes v = address::encode_uvarint(value);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

core::Bytes dial_response(std::uint64_t status, std::uint64_t dial_status) {
  core::Bytes inner = varint_field(0x08, status);
  const core::Bytes ds = varint_field(0x18, dial_status);
  inner.insert(inner.end(), ds.begin(), ds.end());
  return field(0x12, inner);
}

core::Bytes dial_data_request(std::uint64_t num_bytes) {
  core::Bytes inner = varint_field(0x08, 0);
  const core::Bytes n = varint_field(0x10, num_bytes);
  inner.insert(inner.end(), n.begin(), n.end());
  return field(0x1a, inner);
}

core::Bytes dial_back(std::uint64_t nonce) {
  core::Bytes out{0x09};
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<std::uint8_t>(nonce >> (8 * i)));
  return out;
}

// Message.dialDataResponse { data }: the length of the data field, 0 for anything else.
std::uint64_t dial_data_length(const core::Bytes& m) {
  if (m.size() < 2 || m[0] != 0x22)
    return 0;
  auto outer = address::read_uvarint(core::ByteView(m.data() + 1, m.size() - 1));
  if (!outer)
    return 0;
  const std::size_t at = 1 + outer->size;
  if (m.size() <= at + 1 || m[at] != 0x0a)
    return 0;
  auto inner = address::read_uvarint(core::ByteView(m.data() + at + 1, m.size() - at - 1));
  return inner ? inner->value : 0;
}

// The client's request as this client writes it: one address, then the nonce.
struct ParsedRequest {
  Multiaddr address;
  std::uint64_t nonce = 0;
};
std::optional<ParsedRequest> parse_request(const core::Bytes& m) {
  // 0x0a len { 0x0a len addr 0x11 nonce(8) }
  if (m.size() < 4 || m[0] != 0x0a || m[2] != 0x0a)
    return std::nullopt;
  const std::size_t addr_len = m[3];
  if (m.size() < 4 + addr_len + 9 || m[4 + addr_len] != 0x11)
    return std::nullopt;
  auto address = Multiaddr::from_bytes(core::ByteView(m.data() + 4, addr_len));
  if (!address)
    return std::nullopt;
  std::uint64_t nonce = 0;
  for (int i = 7; i >= 0; --i)
    nonce = (nonce << 8) | m[5 + addr_len + static_cast<std::size_t>(i)];
  return ParsedRequest{*address, nonce};
}

struct Script {
  std::uint64_t ask_bytes = 0;      // dial data asked for, 0: none
  bool dial_back = true;            // D dials the address back
  bool wrong_nonce = false;         // ... with another nonce
  std::uint64_t dial_status = 200;  // what S reports
  // Seen by S.
  std::optional<ParsedRequest> request{};
  std::uint64_t data_received = 0;
  bool data_refused = false;
  bool dial_back_answered = false;
};

struct Bench {
  explicit Bench(Script& script)
      : s(h.add()), d(h.add(test_config(), false)), c(h.add(client_config())) {
    s.swarm->set_stream_handler(
        std::string(kAutonatDialRequestProtocol),
        [this, &script](NegotiatedStream stream, PeerId, ConnectionId) -> Task<void> {
          co_await serve(script, std::move(stream));
        });
  }

  static SwarmConfig client_config() {
    SwarmConfig c = test_config();
    c.autonat.probe_interval = std::chrono::hours(1);  // rounds only when the test asks
    return c;
  }

  Task<void> serve(Script& script, NegotiatedStream stream) {
    auto body = co_await read_length_prefixed(*stream.stream, 8192, "request");
    if (!body)
      co_return;
    script.request = parse_request(*body);
    if (!script.request)
      co_return;
    if (script.ask_bytes > 0) {
      const core::Bytes ask = dial_data_request(script.ask_bytes);
      (void)co_await write_length_prefixed(*stream.stream, ask, 8192, "data request");
      while (script.data_received < script.ask_bytes) {
        auto chunk = co_await read_length_prefixed(*stream.stream, 8192, "data");
        if (!chunk) {
          script.data_refused = true;  // the client ended the stream instead of paying
          co_return;
        }
        script.data_received += dial_data_length(*chunk);
      }
    }
    if (script.dial_back) {
      // The dial back is D's work: on D's strand, as every call into a swarm must be.
      co_await asio::dispatch(d.swarm->executor(), asio::use_awaitable);
      const Multiaddr target = script.request->address.with_peer_id(c.id());
      if (d.swarm->dial(DialOpts::to_peer(c.id(), {target})).has_value()) {
        while (!d.swarm->is_connected(c.id()) && d.swarm->is_dialing(c.id()))
          co_await asio::post(d.swarm->executor(), asio::use_awaitable);
        std::vector<std::string> back_protocol{std::string(kAutonatDialBackProtocol)};
        auto back = co_await d.swarm->open_stream(c.id(), std::move(back_protocol));
        if (back) {
          const std::uint64_t nonce =
              script.wrong_nonce ? script.request->nonce + 1 : script.request->nonce;
          const core::Bytes back_body = dial_back(nonce);
          (void)co_await write_length_prefixed(*back->stream, back_body, 8192, "back");
          auto answer = co_await read_length_prefixed(*back->stream, 8192, "back answer");
          script.dial_back_answered = answer.has_value();
        }
      }
      co_await asio::dispatch(s.swarm->executor(), asio::use_awaitable);
    }
    const core::Bytes response = dial_response(200, script.dial_status);
    (void)co_await write_length_prefixed(*stream.stream, response, 8192, "response");
    (void)co_await stream.stream->close_write();
    std::array<std::uint8_t, 16> sink{};
    (void)co_await stream.stream->read_some(sink);
  }

  // C connects to S, learns from identify that S is a server and where S saw it, then tests.
  std::optional<AutonatEvent> run() {
    EXPECT_TRUE(c.swarm->dial(DialOpts::to_peer(s.id(), {*s.listen_addr})).has_value());
    EXPECT_TRUE(h.run_until([&] {
      return c.count<IdentifyEvent>() > 0 && !c.swarm->external_address_candidates().empty();
    }));
    c.swarm->autonat().probe_now();
    if (!h.run_until([&] { return c.count<AutonatEvent>() > 0; }))
      return std::nullopt;
    return c.all<AutonatEvent>().at(0);
  }

  SwarmHarness h;
  SwarmNode& s;
  SwarmNode& d;
  SwarmNode& c;
};

TEST(AutonatClient, VerdictFollowsWhatCameBack) {
  struct Row {
    const char* name;
    Script script;
    std::optional<ErrorKind> error;  // none: reachable
  };
  const std::vector<Row> rows{
      {"dialled back with the nonce", {}, std::nullopt},
      {"claims a dial back that never came", {.dial_back = false}, ErrorKind::Protocol},
      {"dial back with another nonce", {.wrong_nonce = true}, ErrorKind::Protocol},
      {"reports the address unreachable",
       {.dial_back = false, .dial_status = 100},
       ErrorKind::NotAvailable},
  };
  for (auto row : rows) {
    SCOPED_TRACE(row.name);
    Bench bench(row.script);
    auto event = bench.run();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->server, bench.s.id());
    // The tested address is the one S was asked about: S's view of C's IP with C's listen port.
    ASSERT_TRUE(row.script.request.has_value());
    EXPECT_EQ(event->tested_address, row.script.request->address);
    EXPECT_EQ(event->tested_address, bench.c.swarm->listen_addresses().at(0));
    EXPECT_EQ(event->bytes_sent, 0u);
    if (row.error) {
      ASSERT_FALSE(event->result.has_value());
      EXPECT_EQ(event->result.error().kind(), *row.error) << event->result.error().message();
    } else {
      EXPECT_TRUE(event->result.has_value()) << event->result.error().message();
    }
    // A dial back with a nonce no test is waiting for goes unanswered.
    if (row.script.wrong_nonce) {
      EXPECT_FALSE(row.script.dial_back_answered);
    } else if (row.script.dial_back) {
      EXPECT_TRUE(row.script.dial_back_answered);
    }
  }
}

TEST(AutonatClient, PaysDialDataWithinTheBoundAndRefusesMore) {
  {
    Script script{.ask_bytes = 30000};
    Bench bench(script);
    auto event = bench.run();
    ASSERT_TRUE(event.has_value());
    EXPECT_TRUE(event->result.has_value()) << event->result.error().message();
    EXPECT_GE(event->bytes_sent, 30000u);
    EXPECT_LT(event->bytes_sent, 30000u + kDialDataChunk);
    EXPECT_EQ(script.data_received, event->bytes_sent);
  }
  {
    Script script{.ask_bytes = kMaxDialDataBytes + 1};
    Bench bench(script);
    auto event = bench.run();
    ASSERT_TRUE(event.has_value());
    ASSERT_FALSE(event->result.has_value());
    EXPECT_EQ(event->result.error().kind(), ErrorKind::LimitExceeded);
    EXPECT_EQ(event->bytes_sent, 0u);
    EXPECT_EQ(script.data_received, 0u);
    EXPECT_TRUE(bench.h.run_until([&] { return script.data_refused; }));
  }
}

TEST(AutonatClient, NeverServesDialRequests) {
  SwarmHarness h;
  SwarmNode& c = h.add();
  const auto protocols = c.swarm->supported_protocols();
  EXPECT_EQ(std::count(protocols.begin(), protocols.end(), kAutonatDialRequestProtocol), 0);
  EXPECT_EQ(std::count(protocols.begin(), protocols.end(), kAutonatDialBackProtocol), 1);
}

}  // namespace
}  // namespace halvo::libp2p
