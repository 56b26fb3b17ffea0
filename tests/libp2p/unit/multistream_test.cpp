#include "libp2p/multistream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "libp2p/unit/held_stream.h"
#include "libp2p/unit/pipe_fixture.h"

namespace halvo::libp2p {
namespace {

using test::HeldStream;
using test::make_pipe;
using test::run_task;

core::Bytes messages(std::initializer_list<std::string_view> texts) {
  core::Bytes out;
  for (auto t : texts) {
    auto m = multistream_message(t);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

core::Bytes concat(core::Bytes a, const core::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Everything that is readable on `stream` right now, after the other side has run.
Task<core::Bytes> drain(ByteStream& stream, std::size_t n) {
  core::Bytes out(n);
  auto r = co_await read_exact(stream, out);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  co_return out;
}

TEST(MultistreamWire, MessageIsVarintLengthTextAndNewline) {
  EXPECT_EQ(multistream_message("/noise"), (core::Bytes{0x07, '/', 'n', 'o', 'i', 's', 'e', '\n'}));
  const std::string long_id(200, 'a');
  const auto m = multistream_message(long_id);
  EXPECT_EQ(m[0], 0xc9);  // 201 as a two-byte varint
  EXPECT_EQ(m[1], 0x01);
  EXPECT_EQ(m.size(), 203u);
}

struct OutboundRow {
  const char* name;
  std::vector<std::string> proposals;
  core::Bytes remote_sends;
  std::optional<std::string> chosen;
  ErrorKind error;
  core::Bytes expect_written;  // checked when not empty
};

TEST(MultistreamOutbound, ScriptedListenerAnswers) {
  const std::vector<OutboundRow> rows{
      {"first accepted",
       {"/noise"},
       messages({"/multistream/1.0.0", "/noise"}),
       "/noise",
       ErrorKind::Protocol,
       messages({"/multistream/1.0.0", "/noise"})},
      {"second after na",
       {"/a", "/b"},
       messages({"/multistream/1.0.0", "na", "/b"}),
       "/b",
       ErrorKind::Protocol,
       messages({"/multistream/1.0.0", "/a", "/b"})},
      {"all declined",
       {"/a", "/b"},
       messages({"/multistream/1.0.0", "na", "na"}),
       std::nullopt,
       ErrorKind::NotAvailable,
       {}},
      {"other version",
       {"/a"},
       messages({"/multistream/2.0.0", "/a"}),
       std::nullopt,
       ErrorKind::Protocol,
       {}},
      {"answer names another protocol",
       {"/a"},
       messages({"/multistream/1.0.0", "/b"}),
       std::nullopt,
       ErrorKind::Protocol,
       {}},
      {"missing newline",
       {"/a"},
       concat(messages({"/multistream/1.0.0"}), core::Bytes{0x02, '/', 'a'}),
       std::nullopt,
       ErrorKind::Protocol,
       {}},
      {"message over 1024 bytes",
       {"/a"},
       concat(messages({"/multistream/1.0.0"}), core::Bytes{0x81, 0x08}),
       std::nullopt,
       ErrorKind::Protocol,
       {}},
      {"empty message",
       {"/a"},
       concat(messages({"/multistream/1.0.0"}), core::Bytes{0x00}),
       std::nullopt,
       ErrorKind::Protocol,
       {}},
      {"stream ends",
       {"/a"},
       messages({"/multistream/1.0.0"}),
       std::nullopt,
       ErrorKind::ConnectionClosed,
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    auto [ours, theirs] = make_pipe(io.get_executor(), {.max_read = 1});
    auto script = [&]() -> Task<Expected<std::string>> {
      HALVO_CO_TRY(co_await theirs->write(row.remote_sends));
      HALVO_CO_TRY(co_await theirs->close_write());
      co_return co_await multistream_select_outbound(*ours, row.proposals);
    };
    auto result = run_task(io, script());
    if (row.chosen) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, *row.chosen);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), row.error) << result.error().message();
    }
    if (!row.expect_written.empty()) {
      EXPECT_EQ(run_task(io, drain(*theirs, row.expect_written.size())), row.expect_written);
    }
  }
}

TEST(MultistreamInbound, AnswersProposalsAndLeavesFollowingBytesUnread) {
  asio::io_context io;
  auto [ours, theirs] = make_pipe(io.get_executor());
  const std::vector<std::string> supported{"/yamux/1.0.0", "/noise"};
  auto script = [&]() -> Task<Expected<std::string>> {
    // Header, two unknown proposals, "ls", a known one and then payload in one write.
    auto bytes = messages({"/multistream/1.0.0", "/mplex/6.7.0", "ls", "/noise"});
    bytes.insert(bytes.end(), {'D', 'A', 'T', 'A'});
    HALVO_CO_TRY(co_await theirs->write(bytes));
    co_return co_await multistream_select_inbound(*ours, supported);
  };
  auto chosen = run_task(io, script());
  ASSERT_TRUE(chosen.has_value()) << chosen.error().message();
  EXPECT_EQ(*chosen, "/noise");
  const auto answers = messages({"/multistream/1.0.0", "na", "na", "/noise"});
  EXPECT_EQ(run_task(io, drain(*theirs, answers.size())), answers);
  EXPECT_EQ(run_task(io, drain(*ours, 4)), core::to_bytes("DATA"));
}

// Messages are taken from what the stream already holds where it holds them and read for the
// rest: wherever the held bytes end (inside a length, a text or after the last message) the
// negotiation gives the same answer and leaves exactly the protocol's bytes unread; with all of
// it held no read is made.
TEST(MultistreamInbound, HeldBytesAreTakenWithoutReadingPastTheNegotiation) {
  const std::string long_id(200, 'x');  // a two-byte length
  auto input = messages({"/multistream/1.0.0", long_id, "/noise"});
  input.insert(input.end(), {'D', 'A', 'T', 'A'});
  const std::vector<std::string> supported{"/noise"};
  for (std::size_t held = 0; held <= input.size(); ++held) {
    SCOPED_TRACE(held);
    asio::io_context io;
    HeldStream stream(io.get_executor(), input, held);
    auto chosen = run_task(io, multistream_select_inbound(stream, supported));
    ASSERT_TRUE(chosen.has_value()) << chosen.error().message();
    EXPECT_EQ(*chosen, "/noise");
    EXPECT_EQ(stream.written, messages({"/multistream/1.0.0", "na", "/noise"}));
    EXPECT_EQ(core::Bytes(stream.unread().begin(), stream.unread().end()), core::to_bytes("DATA"));
    if (held >= input.size() - 4) {
      EXPECT_EQ(stream.reads, 0u);
    }
  }
  // Malformed messages are refused from held bytes as from read ones.
  const core::Bytes header = messages({"/multistream/1.0.0"});
  const core::Bytes bad[] = {
      concat(header, core::Bytes{0x81, 0x08}), concat(header, core::Bytes{0xff, 0xff, 0x01}),
      concat(header, core::Bytes{0x02, '/', 'a'}), concat(header, core::Bytes{0x00})};
  for (const auto& bytes : bad) {
    asio::io_context io;
    HeldStream stream(io.get_executor(), bytes, bytes.size());
    auto chosen = run_task(io, multistream_select_inbound(stream, supported));
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(chosen.error().kind(), ErrorKind::Protocol) << chosen.error().message();
  }
}

// The listener's negotiation in place, from bytes it holds: it takes exactly the header and a
// supported first proposal, once both are whole, and answers as the negotiation through reads
// does; anything else (cut short, malformed, another version, a proposal to decline) it leaves to
// that negotiation.
TEST(MultistreamInbound, InPlaceSelectionTakesOnlyAWholeSupportedFirstProposal) {
  const std::vector<std::string> supported{"/yamux/1.0.0", "/noise"};
  const std::string long_id(200, 'x');  // a two-byte length
  const std::vector<std::string> with_long{"/noise", long_id};
  for (const auto& [ids, proposal] :
       {std::pair{&supported, std::string("/noise")}, std::pair{&with_long, long_id}}) {
    const auto negotiation = messages({"/multistream/1.0.0", proposal});
    const auto input = concat(negotiation, core::to_bytes("DATA"));
    for (std::size_t held = 0; held <= input.size(); ++held) {
      SCOPED_TRACE(held);
      const auto selection = select_inbound_from_held(core::ByteView(input).first(held), *ids);
      ASSERT_EQ(selection.has_value(), held >= negotiation.size());
      if (!selection)
        continue;
      EXPECT_EQ((*ids)[selection->protocol], proposal);
      EXPECT_EQ(selection->taken, negotiation.size());
    }
    // The answer is what the negotiation through reads writes for the same bytes.
    asio::io_context io;
    HeldStream stream(io.get_executor(), input, input.size());
    auto chosen = run_task(io, multistream_select_inbound(stream, *ids));
    ASSERT_TRUE(chosen.has_value()) << chosen.error().message();
    EXPECT_EQ(inbound_selection_answer(*chosen), stream.written);
  }
  const core::Bytes header = messages({"/multistream/1.0.0"});
  const struct {
    const char* name;
    core::Bytes held;
  } declined[] = {
      {"unsupported first proposal", messages({"/multistream/1.0.0", "/mplex/6.7.0", "/noise"})},
      {"ls", messages({"/multistream/1.0.0", "ls", "/noise"})},
      {"other version", messages({"/multistream/2.0.0", "/noise"})},
      {"proposal only", messages({"/noise"})},
      {"zero length", concat(header, core::Bytes{0x00})},
      {"over the message limit", concat(header, core::Bytes{0x81, 0x08})},
      {"no newline", concat(header, core::Bytes{0x07, '/', 'n', 'o', 'i', 's', 'e', 'X'})},
      {"header without newline", core::Bytes{0x13, '/', 'm', 'u', 'l', 't', 'i', 's', 't', 'r',
                                             'e',  'a', 'm', '/', '1', '.', '0', '.', '0', ' '}},
  };
  for (const auto& row : declined) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(select_inbound_from_held(row.held, supported).has_value());
  }
}

// However much a read could bring (the stream below hands out up to `max_read` bytes a read),
// the messages are read only up to their ends: whatever is held and however the rest arrives, the
// answer is the same and the protocol's first bytes stay on the stream.
TEST(MultistreamInbound, ReadsNeverPassTheNegotiationWhateverTheyMayBring) {
  const std::string long_id(200, 'x');  // a two-byte length
  auto input = messages({"/multistream/1.0.0", long_id, "/noise"});
  input.insert(input.end(), {'D', 'A', 'T', 'A'});
  const std::vector<std::string> supported{"/noise"};
  for (const std::size_t max_read : {2, 7, 4096}) {
    for (std::size_t held = 0; held <= input.size(); ++held) {
      SCOPED_TRACE(fmt::format("{} bytes a read, {} held", max_read, held));
      asio::io_context io;
      HeldStream stream(io.get_executor(), input, held, max_read);
      auto chosen = run_task(io, multistream_select_inbound(stream, supported));
      ASSERT_TRUE(chosen.has_value()) << chosen.error().message();
      EXPECT_EQ(*chosen, "/noise");
      EXPECT_EQ(stream.written, messages({"/multistream/1.0.0", "na", "/noise"}));
      EXPECT_EQ(core::Bytes(stream.unread().begin(), stream.unread().end()),
                core::to_bytes("DATA"));
    }
  }
}

// A stream that ends inside a message, wherever that is (in a length, in a text, before the
// next message) and whether the bytes before it were held or read, fails the negotiation as a
// closed connection, not as a protocol error.
TEST(MultistreamMessage, AStreamEndingInsideAMessageIsAClosedConnection) {
  const std::string long_id(200, 'x');
  const auto input = messages({"/multistream/1.0.0", long_id});
  const std::vector<std::string> supported{"/noise"};
  for (std::size_t end = 0; end < input.size(); ++end) {
    for (const bool held : {false, true}) {
      SCOPED_TRACE(fmt::format("ends after {} bytes, {}", end, held ? "held" : "read"));
      asio::io_context io;
      const core::Bytes cut(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(end));
      HeldStream stream(io.get_executor(), cut, held ? end : 0, 3);
      auto chosen = run_task(io, multistream_select_inbound(stream, supported));
      ASSERT_FALSE(chosen.has_value());
      EXPECT_EQ(chosen.error().kind(), ErrorKind::ConnectionClosed) << chosen.error().message();
      HeldStream again(io.get_executor(), cut, held ? end : 0, 3);
      auto text = run_task(io, read_multistream_text(again));
      if (end < 20) {  // inside the header
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error().kind(), ErrorKind::ConnectionClosed) << text.error().message();
      }
    }
  }
}

TEST(MultistreamInbound, GivesUpAfterTooManyDeclinedProposals) {
  asio::io_context io;
  auto [ours, theirs] = make_pipe(io.get_executor());
  auto script = [&]() -> Task<Expected<std::string>> {
    core::Bytes bytes = messages({"/multistream/1.0.0"});
    for (std::size_t i = 0; i <= kMaxMultistreamProposals; ++i) {
      bytes = concat(bytes, messages({"/unknown"}));
    }
    HALVO_CO_TRY(co_await theirs->write(bytes));
    const std::vector<std::string> supported{"/noise"};
    co_return co_await multistream_select_inbound(*ours, supported);
  };
  auto chosen = run_task(io, script());
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().kind(), ErrorKind::NotAvailable);
}

TEST(MultistreamBothSides, AgreeOnTheFirstCommonProtocol) {
  asio::io_context io;
  auto [dialer, listener] = make_pipe(io.get_executor(), {.max_read = 3});
  std::optional<Expected<std::string>> inbound;
  const std::vector<std::string> supported{"/c", "/b"};
  asio::co_spawn(
      io,
      [&]() -> Task<void> { inbound = co_await multistream_select_inbound(*listener, supported); },
      asio::detached);
  const std::vector<std::string> proposals{"/a", "/b", "/c"};
  auto outbound = run_task(io, multistream_select_outbound(*dialer, proposals));
  ASSERT_TRUE(outbound.has_value()) << outbound.error().message();
  EXPECT_EQ(*outbound, "/b");
  ASSERT_TRUE(inbound.has_value());
  EXPECT_EQ(inbound->value(), "/b");
}

}  // namespace
}  // namespace halvo::libp2p
