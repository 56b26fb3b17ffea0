#include "libp2p/request_response_codec.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "libp2p/multistream.h"
#include "libp2p/unit/held_stream.h"
#include "libp2p/unit/pipe_fixture.h"
#include "p2p/base/own_protocols.h"

namespace halvo::libp2p {
namespace {

using p2p::find_own_protocol;
using p2p::own_protocols;
using p2p::RequestResponseCodecKind;
using p2p::served_own_protocol_ids;
using test::HeldStream;

struct Note {
  std::string title;
  std::vector<std::uint8_t> body;
  static const codec::RecordTable<Note>& codec_table() {
    static const codec::RecordTable<Note> table{
        "Note", {codec::field<&Note::title>("title"), codec::field<&Note::body>("body")}};
    return table;
  }
};

using NoteCodec = WireCodec<Note, Note>;

// A CBOR byte string whose whole encoding is exactly `total` bytes (total >= 65541).
core::Bytes item_of_size(std::size_t total) {
  core::Bytes out;
  codec::CborWriter w(out);
  const std::size_t payload = total - 5;  // 0x5a and a 4-byte length
  w.head(codec::cbor::kBytes, payload);
  out.resize(total, 0xab);
  return out;
}

// Writes `bytes` to one end, closes it, and reads the other end with the given limit; also
// counts what the read left on the stream.
struct LimitRun {
  Expected<core::Bytes> result = fail(ErrorKind::Protocol, "not run");
  std::size_t left_on_stream = 0;
};

LimitRun run_limited_read(const core::Bytes& bytes, std::string_view label, std::uint64_t limit,
                          std::size_t max_read = SIZE_MAX) {
  asio::io_context io;
  auto [a, b] = test::make_pipe(io.get_executor(), {.max_read = max_read});
  auto task = [&]() -> Task<LimitRun> {
    (void)co_await a->write(bytes);
    (void)co_await a->close_write();
    LimitRun run;
    run.result = co_await read_with_protocol_limit(*b, label, limit);
    auto rest = co_await read_to_end(*b, SIZE_MAX);
    run.left_on_stream = rest ? rest->size() : 0;
    co_return run;
  };
  return test::run_task(io, task());
}

TEST(RequestResponseCodecLimits, EveryProtocolAcceptsItsLimitAndRefusesOneByteMore) {
  for (const auto& row : own_protocols()) {
    for (auto [label, limit] :
         {std::pair{"request", row.request_limit}, std::pair{"response", row.response_limit}}) {
      SCOPED_TRACE(std::string(row.member) + " " + label);
      const std::size_t size = static_cast<std::size_t>(limit);
      auto exact = run_limited_read(core::Bytes(size, 0x01), label, limit, 7000);
      ASSERT_TRUE(exact.result.has_value()) << exact.result.error().message();
      EXPECT_EQ(exact.result->size(), size);

      // Over the limit: refused with the fixed text, and at most limit + 1 bytes are taken.
      auto over = run_limited_read(core::Bytes(size + 50, 0x01), label, limit);
      ASSERT_FALSE(over.result.has_value());
      EXPECT_EQ(over.result.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(over.result.error().message(),
                fmt::format("{} exceeds the {}-byte protocol limit", label, limit));
      EXPECT_EQ(over.left_on_stream, 49u);
    }
  }
}

TEST(RequestResponseCodecLimits, DirectMessageRequestOfExactlyOneMebibyteDecodes) {
  const auto item = item_of_size(1048576);
  auto exact = run_limited_read(item, "request", 1048576);
  ASSERT_TRUE(exact.result.has_value());
  EXPECT_TRUE(check_cbor_item(*exact.result).has_value());

  auto item_over = item_of_size(1048577);
  auto over = run_limited_read(item_over, "request", 1048576);
  ASSERT_FALSE(over.result.has_value());
  EXPECT_EQ(over.result.error().message(), "request exceeds the 1048576-byte protocol limit");
  EXPECT_EQ(over.left_on_stream, 0u);  // exactly limit + 1 bytes were taken
}

// With a reservation callback: what the buffer grows by is asked for first and adds up to
// the buffer's capacity, never past limit + 1; a refusal ends the read with its error, with the
// buffer no larger than what was granted.
TEST(RequestResponseCodecLimits, GrowthIsReservedFirstAndARefusalEndsTheRead) {
  struct Row {
    std::size_t message;
    std::uint64_t limit;
    std::size_t grant;  // bytes the callback allows in all
    bool ok;
  };
  const Row rows[] = {
      {300000, 1048576, SIZE_MAX, true},  // grown in steps, all granted
      {1048576, 1048576, 1048577, true},  // the limit exactly: capacity within limit + 1
      {300000, 1048576, 100000, false},   // refused part way
      {10, 1048576, 0, false},            // refused before the first byte is kept
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} bytes, grant {}", row.message, row.grant));
    asio::io_context io;
    auto [a, b] = test::make_pipe(io.get_executor(), {.max_read = 7000});
    std::size_t reserved = 0;
    const ReserveBytes reserve = [&](std::size_t n) -> Expected<void> {
      if (reserved + n > row.grant)
        return fail(ErrorKind::LimitExceeded, "over budget");
      reserved += n;
      return {};
    };
    const core::Bytes message(row.message, 0x11);
    auto task = [&]() -> Task<Expected<core::Bytes>> {
      (void)co_await a->write(message);
      (void)co_await a->close_write();
      co_return co_await read_with_protocol_limit(*b, "request", row.limit, reserve);
    };
    auto result = test::run_task(io, task());
    EXPECT_LE(reserved, row.limit + 1);
    EXPECT_LE(reserved, row.grant);
    if (row.ok) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, message);
      EXPECT_EQ(reserved, result->capacity());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), ErrorKind::LimitExceeded);
      EXPECT_EQ(result.error().message(), "over budget");
    }
  }
}

// The extent of an item from the front of its encoding: never past the item's real length, and
// exactly that length once the whole item has come, whatever the pieces it comes in; a large
// string's length counts as soon as its head is in. Malformed or too deep fronts end the scan.
TEST(RequestResponseCodecExtent, BoundNeverPassesTheItemAndIsExactOnceItIsWhole) {
  auto encoded = [](auto&& write) {
    core::Bytes out;
    codec::CborWriter w(out);
    write(w, out);
    return out;
  };
  const core::Bytes big_note = codec::to_cbor(Note{"chunk", std::vector<std::uint8_t>(300000, 9)});
  struct Row {
    const char* name;
    core::Bytes item;
    std::size_t announced_after = 0;  // with this many bytes in, the bound is the whole item
  };
  const std::vector<Row> rows = {
      {"small integer", {0x17}},
      {"eight-byte integer", {0x1b, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"negative integer", {0x38, 0x63}},
      {"half float", {0xf9, 0x3c, 0x00}},
      {"double", {0xfb, 0x40, 0x09, 0x21, 0xfb, 0x54, 0x44, 0x2d, 0x18}},
      {"simple value", {0xf8, 0x20}},
      {"empty array and map", {0x82, 0x80, 0xa0}},
      {"tagged text", {0xc0, 0x63, 'a', 'b', 'c'}},
      {"nested arrays", {0x82, 0x82, 0x01, 0x82, 0x02, 0x03, 0x04}},
      {"map of arrays", {0xa2, 0x01, 0x82, 0x02, 0x03, 0x04, 0x81, 0x05}},
      {"indefinite text", {0x7f, 0x62, 'a', 'b', 0x61, 'c', 0xff}},
      {"indefinite array in a map", {0xa1, 0x01, 0x9f, 0x01, 0x9f, 0xff, 0x02, 0xff}},
      {"a record with a large byte string", big_note, 64},
      {"a large text in an array", encoded([](codec::CborWriter& w, core::Bytes& out) {
         w.begin_array(2);
         w.head(codec::cbor::kText, 70000);
         out.resize(out.size() + 70000, 'x');
         w.head(codec::cbor::kUnsigned, 7);
       }),
       8},
  };
  for (const auto& row : rows) {
    for (const std::size_t step : {std::size_t{1}, std::size_t{5}, std::size_t{7000}}) {
      SCOPED_TRACE(fmt::format("{}, {} bytes at a time", row.name, step));
      CborItemExtent extent;
      for (std::size_t in = std::min(step, row.item.size());;
           in = std::min(in + step, row.item.size())) {
        extent.feed(core::ByteView(row.item.data(), in));
        ASSERT_TRUE(extent.usable());
        ASSERT_LE(extent.lower_bound(), row.item.size()) << "with " << in << " bytes in";
        // Complete once its last head is in (a string's bytes are not waited for).
        if (extent.complete()) {
          ASSERT_EQ(extent.lower_bound(), row.item.size()) << "with " << in << " bytes in";
        }
        if (in == row.item.size()) {
          ASSERT_TRUE(extent.complete());
        }
        if (row.announced_after > 0 && in >= row.announced_after) {
          ASSERT_GE(extent.lower_bound() + 16, row.item.size()) << "with " << in << " bytes in";
        }
        if (in == row.item.size())
          break;
      }
      EXPECT_EQ(extent.lower_bound(), row.item.size());
      // Bytes after the item do not move its end.
      core::Bytes followed = row.item;
      followed.insert(followed.end(), {0x01, 0x02});
      CborItemExtent whole;
      whole.feed(followed);
      EXPECT_TRUE(whole.complete());
      EXPECT_EQ(whole.lower_bound(), row.item.size());
    }
  }
  core::Bytes deep(300, 0x81);
  deep.push_back(0x00);
  const std::vector<std::pair<const char*, core::Bytes>> broken = {
      {"reserved additional information", {0x1c}},
      {"a break outside an indefinite item", {0x82, 0xff}},
      {"an indefinite integer", {0x1f}},
      {"nested deeper than 256", deep},
  };
  for (const auto& [name, bytes] : broken) {
    SCOPED_TRACE(name);
    CborItemExtent extent;
    extent.feed(bytes);
    EXPECT_FALSE(extent.usable());
  }
}

// A large request is read into one buffer of its size, not one that doubles on the way (the
// buffer's capacity is what the budgets count); a length announced by a few bytes does not
// buy a large buffer, and a front that is no CBOR item grows as before.
TEST(RequestResponseCodecLimits, TheBufferIsSizedFromTheAnnouncedLengthAsFarAsBelievable) {
  const core::Bytes chunk = codec::to_cbor(Note{"chunk", std::vector<std::uint8_t>(350000, 9)});
  core::Bytes many;  // 100,000 eight-byte integers: the bound counts each as one byte until read
  codec::CborWriter(many).begin_array(100000);
  for (int i = 0; i < 100000; ++i)
    codec::CborWriter(many).head(codec::cbor::kUnsigned, std::uint64_t{1} << 40);
  core::Bytes announces_more;  // a byte string of 1 MiB announced, 100 bytes of it sent
  codec::CborWriter(announces_more).head(codec::cbor::kBytes, 1 << 20);
  announces_more.resize(announces_more.size() + 100, 0x22);
  struct Row {
    const char* name;
    core::Bytes message;
    std::size_t max_read;
    std::size_t most_reserved;  // in all; 0: exactly the message's size
    std::size_t most_growths;   // calls of the reservation
  };
  const Row rows[] = {
      {"a chunk in large reads", chunk, 1 << 20, chunk.size() + 4096, 2},
      {"a chunk in reads of 7000 bytes", chunk, 7000, chunk.size() + 4096, 3},
      {"a small record", codec::to_cbor(Note{"hi", {1, 2}}), 7000, 0, 1},
      {"1 MiB announced, 100 bytes sent", announces_more, 7000, 65536, 1},
      // A bound that keeps rising grows the buffer by doubling at least, not a few KiB a time.
      {"many items that each announce one byte", many, 7000, 1048577, 8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    auto [a, b] = test::make_pipe(io.get_executor(), {.max_read = row.max_read});
    std::size_t reserved = 0;
    std::size_t growths = 0;
    const ReserveBytes reserve = [&](std::size_t n) -> Expected<void> {
      reserved += n;
      ++growths;
      return {};
    };
    auto task = [&]() -> Task<Expected<core::Bytes>> {
      (void)co_await a->write(row.message);
      (void)co_await a->close_write();
      co_return co_await read_with_protocol_limit(*b, "request", 1048576, reserve);
    };
    auto result = test::run_task(io, task());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, row.message);
    EXPECT_EQ(reserved, result->capacity());
    EXPECT_LE(reserved, row.most_reserved == 0 ? row.message.size() : row.most_reserved);
    EXPECT_LE(growths, row.most_growths);
  }
}

TEST(RequestResponseCodecLimits, ReadFailureOfTheStreamPassesThrough) {
  asio::io_context io;
  auto [a, b] = test::make_pipe(io.get_executor());
  auto task = [&]() -> Task<Expected<core::Bytes>> {
    (void)co_await a->write(core::Bytes(10, 1));
    a->reset();
    co_return co_await read_with_protocol_limit(*b, "request", 4096);
  };
  auto result = test::run_task(io, task());
  // The pipe delivers the bytes written before the reset, then reports the reset itself.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::ConnectionClosed);
}

TEST(RequestResponseCodecDecode, RecordsAndTheirFailures) {
  const Note note{"hello", {1, 2, 3}};
  const core::Bytes wire = codec::to_cbor(note);
  core::Bytes with_tail = wire;
  with_tail.insert(with_tail.end(), {0x01, 0x02, 0xff});
  core::Bytes deep(300, 0x81);  // 300 nested one-element arrays
  deep.push_back(0x00);

  struct Row {
    const char* name;
    core::Bytes bytes;
    std::optional<std::string> error_prefix;  // nullopt: decodes to `note`
  };
  const std::vector<Row> rows = {
      {"record", wire, std::nullopt},
      {"record followed by extra bytes", with_tail, "cbor decode failed: trailing data at offset"},
      {"empty stream", {}, "cbor decode failed: "},
      {"truncated", core::Bytes(wire.begin(), wire.end() - 1), "cbor decode failed: "},
      {"nested deeper than 256", deep, "cbor decode failed: "},
      {"missing member", codec::to_cbor(std::string("x")), "cbor decode failed: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = decode_message<Note>(row.bytes);
    if (!row.error_prefix) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
      EXPECT_EQ(decoded->title, note.title);
      EXPECT_EQ(decoded->body, note.body);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().kind(), ErrorKind::InvalidInput);
      EXPECT_TRUE(decoded.error().message().starts_with(*row.error_prefix))
          << decoded.error().message();
      EXPECT_GT(decoded.error().message().size(), row.error_prefix->size());
    }
  }
}

// Each direction of a stream is exactly one CBOR item: the generic check refuses anything after
// the item, naming where the item ended, as the record decoder does.
TEST(RequestResponseCodecDecode, ExactlyOneItemAndNothingAfterIt) {
  const core::Bytes wire = codec::to_cbor(Note{"hello", {1, 2, 3}});
  auto followed_by = [&](core::Bytes base, std::initializer_list<std::uint8_t> tail) {
    base.insert(base.end(), tail);
    return base;
  };
  core::Bytes deep(300, 0x81);
  deep.push_back(0x00);
  struct Row {
    const char* name;
    core::Bytes bytes;
    std::optional<std::string> error;  // nullopt: accepted; else the exact text or its prefix
    bool exact = true;
  };
  const std::vector<Row> rows = {
      {"one record", wire, std::nullopt},
      {"one unsigned integer", {0x01}, std::nullopt},
      {"an empty array", {0x80}, std::nullopt},
      {"two integers", {0x01, 0x02}, "cbor decode failed: trailing data at offset 1"},
      {"record then 01 02", followed_by(wire, {0x01, 0x02}),
       fmt::format("cbor decode failed: trailing data at offset {}", wire.size())},
      {"record then a second record", followed_by(wire, {0xa0}),
       fmt::format("cbor decode failed: trailing data at offset {}", wire.size())},
      {"record then a lone break", followed_by(wire, {0xff}),
       fmt::format("cbor decode failed: trailing data at offset {}", wire.size())},
      {"empty", {}, "cbor decode failed: ", false},
      {"truncated item", {0x82, 0x01}, "cbor decode failed: ", false},
      {"nested deeper than 256", deep, "cbor decode failed: ", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto checked = check_cbor_item(row.bytes);
    if (!row.error) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind(), ErrorKind::InvalidInput);
    if (row.exact)
      EXPECT_EQ(checked.error().message(), *row.error);
    else
      EXPECT_TRUE(checked.error().message().starts_with(*row.error)) << checked.error().message();
  }
  // The record decoder reports the same text for the same tail.
  auto decoded = decode_message<Note>(followed_by(wire, {0x01, 0x02}));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message(),
            fmt::format("cbor decode failed: trailing data at offset {}", wire.size()));
}

TEST(RequestResponseCodecExchange, WriterSendsOversizedRecordsAndTheReaderRefusesThem) {
  asio::io_context io;
  auto [a, b] = test::make_pipe(io.get_executor(), {.max_read = 1000});
  const NoteCodec small{.request_limit = 4096, .response_limit = 4096};
  const Note big{"big", std::vector<std::uint8_t>(5000, 7)};
  const Note fits{"fits", std::vector<std::uint8_t>(100, 7)};
  auto task = [&]() -> Task<void> {
    // The protocol id has no effect.
    auto wrote = co_await small.write_request("/anything", *a, big);
    EXPECT_TRUE(wrote.has_value());  // limits bind the reading side only
    (void)co_await a->close_write();
    auto read = co_await small.read_request("/halvo/direct-message/1.0.0", *b);
    EXPECT_FALSE(read.has_value());
    if (!read) {
      EXPECT_EQ(read.error().message(), "request exceeds the 4096-byte protocol limit");
    }

    auto wrote2 = co_await small.write_response("/x", *b, fits);
    EXPECT_TRUE(wrote2.has_value());
    (void)co_await b->close_write();
    auto back = co_await small.read_response("/y", *a);
    EXPECT_TRUE(back.has_value());
    if (back) {
      EXPECT_EQ(back->title, "fits");
    }
  };
  test::run_task(io, task());
}

core::Bytes multistream_messages(std::initializer_list<std::string_view> texts) {
  core::Bytes out;
  for (auto t : texts) {
    const auto m = multistream_message(t);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

// The requester's side of an optimistic exchange: wherever the bytes already held end (inside
// the listener's header, its confirmation or the response, or past the end), the answers are
// taken without reading past the confirmation and without losing the response's bytes held
// behind it, and every outcome is the same as with nothing held; with all of it held only the
// end of the stream is read.
TEST(RequestResponseCodecExchange, OptimisticRequestTakesHeldAnswersAndKeepsTheResponse) {
  const std::string long_id = "/" + std::string(199, 'p');  // a two-byte multistream length
  const core::Bytes response = codec::to_cbor(Note{"answer", {1, 2, 3}});
  const core::Bytes request = codec::to_cbor(Note{"question", {4}});
  auto then = [](core::Bytes a, const core::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Row {
    const char* name;
    std::string protocol;
    core::Bytes remote_sends;
    std::uint64_t limit;
    std::optional<ErrorKind> error;  // none: the response is returned
    std::string message;             // the error's text, when given
  };
  const std::uint64_t size = response.size();
  const Row rows[] = {
      {"accepted",
       "/halvo/x/1",
       then(multistream_messages({"/multistream/1.0.0", "/halvo/x/1"}), response),
       4096,
       {},
       {}},
      {"accepted, a two-byte length",
       long_id,
       then(multistream_messages({"/multistream/1.0.0", long_id}), response),
       4096,
       {},
       {}},
      {"the response at its limit exactly",
       "/halvo/x/1",
       then(multistream_messages({"/multistream/1.0.0", "/halvo/x/1"}), response),
       size,
       {},
       {}},
      {"the response one byte over its limit", "/halvo/x/1",
       then(multistream_messages({"/multistream/1.0.0", "/halvo/x/1"}), response), size - 1,
       ErrorKind::InvalidInput,
       fmt::format("response exceeds the {}-byte protocol limit", size - 1)},
      {"a byte after the response", "/halvo/x/1",
       then(then(multistream_messages({"/multistream/1.0.0", "/halvo/x/1"}), response), {0x00}),
       4096, ErrorKind::InvalidInput,
       fmt::format("cbor decode failed: trailing data at offset {}", size)},
      {"declined", "/halvo/x/1", multistream_messages({"/multistream/1.0.0", "na"}), 4096,
       ErrorKind::NotAvailable, "remote supports none of: /halvo/x/1"},
      {"another header", "/halvo/x/1",
       then(multistream_messages({"/multistream/2.0.0", "/halvo/x/1"}), response), 4096,
       ErrorKind::Protocol, "unsupported multistream version"},
      {"a length of three bytes", "/halvo/x/1",
       then(multistream_messages({"/multistream/1.0.0"}), core::Bytes{0x81, 0x80, 0x00}), 4096,
       ErrorKind::Protocol, "multistream message length too large"},
      {"the stream ends inside the confirmation",
       "/halvo/x/1",
       then(multistream_messages({"/multistream/1.0.0"}), core::Bytes{0x0b, '/', 'h'}),
       4096,
       ErrorKind::ConnectionClosed,
       {}},
  };
  // Stepped: the exchange first taken on in place (OptimisticRequest::advance_now), and what it
  // leaves read by its coroutine, must end as the coroutine alone ends it, whatever is held.
  for (const bool stepped : {false, true})
    for (const auto& row : rows) {
      const core::Bytes expect_written =
          then(multistream_messages({"/multistream/1.0.0", row.protocol}), request);
      for (std::size_t held = 0; held <= row.remote_sends.size(); ++held) {
        SCOPED_TRACE(
            fmt::format("{}, {} bytes held{}", row.name, held, stepped ? ", stepped" : ""));
        asio::io_context io;
        HeldStream stream(io.get_executor(), row.remote_sends, held);
        Expected<core::Bytes> result = core::Bytes{};
        bool in_place = false;
        if (stepped) {
          OptimisticRequest exchange;
          in_place = exchange.advance_now(stream, row.protocol, request, row.limit) ==
                     OptimisticRequest::Step::Done;
          result = in_place ? std::move(exchange.result())
                            : test::run_task(
                                  io, exchange.rest(stream, row.protocol, request, row.limit));
        } else {
          result =
              test::run_task(io, request_optimistically(stream, row.protocol, request, row.limit));
        }
        EXPECT_EQ(stream.written, expect_written);
        EXPECT_TRUE(stream.closed);
        if (!row.error) {
          ASSERT_TRUE(result.has_value()) << result.error().message();
          EXPECT_EQ(*result, response);
          EXPECT_EQ(stream.unread().size(), 0u);
          if (held == row.remote_sends.size()) {
            // Held whole with its end: in place with no read at all, else only the end is read.
            EXPECT_EQ(stream.reads, stepped ? 0u : 1u);
            EXPECT_EQ(in_place, stepped);
          }
          continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), *row.error) << result.error().message();
        if (!row.message.empty()) {
          EXPECT_EQ(result.error().message(), row.message);
        }
      }
    }
}

// The limit and the reservations hold the same when the bytes are already held: exactly the
// limit is read, one byte more is refused with the bytes past limit + 1 left on the stream, what
// the buffer grows by is asked for first and adds up to its capacity, and a refusal ends the read.
TEST(RequestResponseCodecLimits, HeldBytesAreReadWithinTheSameLimitAndReservations) {
  struct Row {
    const char* name;
    core::Bytes message;
    std::uint64_t limit;
    std::size_t grant;
    std::optional<ErrorKind> error;
    std::size_t left;  // bytes the read leaves on the stream
  };
  const core::Bytes chunk = codec::to_cbor(Note{"chunk", std::vector<std::uint8_t>(350000, 9)});
  const Row rows[] = {
      {"a small record", codec::to_cbor(Note{"hi", {1, 2}}), 4096, SIZE_MAX, {}, 0},
      {"a chunk", chunk, 1048576, SIZE_MAX, {}, 0},
      {"exactly the limit", core::Bytes(70000, 0x01), 70000, SIZE_MAX, {}, 0},
      {"50 bytes over the limit", core::Bytes(70050, 0x01), 70000, SIZE_MAX,
       ErrorKind::InvalidInput, 49},
      {"refused part way", core::Bytes(300000, 0x11), 1048576, 100000, ErrorKind::LimitExceeded, 0},
      {"refused before the first byte", core::Bytes(10, 0x11), 1048576, 0, ErrorKind::LimitExceeded,
       0},
  };
  for (const auto& row : rows) {
    const std::size_t n = row.message.size();
    for (const bool appends : {false, true})
      for (const std::size_t held : {std::size_t{0}, std::size_t{1}, n / 2, n - 1, n}) {
        SCOPED_TRACE(fmt::format("{}, {} bytes held{}", row.name, held,
                                 appends ? ", appended in place" : ""));
        asio::io_context io;
        HeldStream stream(io.get_executor(), row.message, held, 7000, appends);
        std::size_t reserved = 0;
        const ReserveBytes reserve = [&](std::size_t more) -> Expected<void> {
          if (reserved + more > row.grant)
            return fail(ErrorKind::LimitExceeded, "over budget");
          reserved += more;
          return {};
        };
        auto result =
            test::run_task(io, read_with_protocol_limit(stream, "request", row.limit, reserve));
        EXPECT_LE(reserved, row.limit + 1);
        EXPECT_LE(reserved, row.grant);
        if (!row.error) {
          ASSERT_TRUE(result.has_value()) << result.error().message();
          EXPECT_EQ(*result, row.message);
          EXPECT_EQ(reserved, result->capacity());
          EXPECT_EQ(stream.unread().size(), 0u);
          continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), *row.error) << result.error().message();
        if (*row.error == ErrorKind::InvalidInput) {
          EXPECT_EQ(result.error().message(),
                    fmt::format("request exceeds the {}-byte protocol limit", row.limit));
          EXPECT_EQ(stream.unread().size(), row.left);
        }
      }
  }
}

// A large request is read into a buffer the cache keeps, where the stream appends in place (a
// kept buffer would be zeroed otherwise), its whole capacity asked of the budget; a small one,
// and one read through a stream that does not append, leave the kept buffer where it is.
TEST(RequestResponseCodecLimits, ALargeRequestIsReadIntoAKeptBuffer) {
  struct Row {
    const char* name;
    core::Bytes message;
    bool appends;
    bool reused;
  };
  const core::Bytes chunk = codec::to_cbor(Note{"chunk", std::vector<std::uint8_t>(350000, 9)});
  const Row rows[] = {
      {"a chunk, appended", chunk, true, true},
      {"a chunk, read into room", chunk, false, false},
      {"a small record, appended", codec::to_cbor(Note{"hi", {1, 2}}), true, false},
  };
  for (const auto& row : rows) {
    for (const std::size_t held : {std::size_t{0}, row.message.size()}) {
      SCOPED_TRACE(fmt::format("{}, {} bytes held", row.name, held));
      RequestBufferCache cache;
      core::Bytes kept;
      kept.reserve(400000);
      const std::uint8_t* kept_at = kept.data();
      cache.give_back(std::move(kept));
      ASSERT_EQ(cache.idle_bytes(), 400000u);
      asio::io_context io;
      HeldStream stream(io.get_executor(), row.message, held, 16384, row.appends);
      std::size_t reserved = 0;
      const ReserveBytes reserve = [&](std::size_t more) -> Expected<void> {
        reserved += more;
        return {};
      };
      auto result =
          test::run_task(io, read_with_protocol_limit(stream, "request", 1048576, reserve, &cache));
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, row.message);
      EXPECT_EQ(reserved, result->capacity());
      EXPECT_EQ(result->data() == kept_at, row.reused);
      EXPECT_EQ(cache.idle_bytes(), row.reused ? 0u : 400000u);
    }
  }
}

TEST(OwnProtocolTable, IdsDirectionsAndLimits) {
  const auto rows = own_protocols();
  ASSERT_EQ(rows.size(), 16u);
  std::size_t ids = 0;
  for (const auto& r : rows) {
    ids += r.protocol_ids().size();
    EXPECT_EQ(r.max_concurrent_streams, 100u);
  }
  EXPECT_EQ(ids, 17u);

  const auto* direct = find_own_protocol("/halvo/direct-message/1.0.0");
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(direct->request_limit, 1048576u);
  EXPECT_EQ(direct->response_limit, 4096u);
  EXPECT_EQ(direct->codec, RequestResponseCodecKind::Wire);
  const auto* catalog = find_own_protocol("bootstrap_catalog");
  ASSERT_NE(catalog, nullptr);
  EXPECT_EQ(catalog->request_limit, 4096u);
  EXPECT_EQ(catalog->response_limit, 262144u);
  EXPECT_EQ(find_own_protocol("/halvo/file-transfer/1.0.0")->request_limit, 524288u);
  EXPECT_EQ(find_own_protocol("realtime_bridge")->timeout, std::chrono::seconds(8));
  EXPECT_EQ(find_own_protocol("presence")->timeout, std::chrono::seconds(30));

  // The mailbox member prefers 2.0.0, is outbound only, and neither id is served.
  const auto* mailbox = find_own_protocol("/halvo/webrtc-mailbox/1.0.0");
  ASSERT_NE(mailbox, nullptr);
  EXPECT_EQ(mailbox->member, "mailbox");
  EXPECT_EQ(mailbox->protocol_ids()[0], "/halvo/mailbox/2.0.0");
  EXPECT_EQ(mailbox->direction, ProtocolDirection::Outbound);
  const auto served = served_own_protocol_ids();
  EXPECT_EQ(served.size(), 15u);
  EXPECT_EQ(std::count(served.begin(), served.end(), "/halvo/mailbox/2.0.0"), 0);
  EXPECT_EQ(std::count(served.begin(), served.end(), "/halvo/webrtc-mailbox/1.0.0"), 0);
  EXPECT_EQ(find_own_protocol("/halvo/unknown/1.0.0"), nullptr);
}

}  // namespace
}  // namespace halvo::libp2p
