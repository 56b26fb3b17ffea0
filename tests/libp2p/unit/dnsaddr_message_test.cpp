/*
 * Checks how a DNS TXT query is built, how its answer is parsed, and how multiaddrs and a
 * nameserver are picked out of text. Everything runs on bytes and strings in memory, with no
 * socket involved. For the parser, small builders put together a header, a question and records,
 * and most malformed rows then break one length, count or flag. A refused answer is kept apart
 * from an accepted one that holds no records.
 */
#include <gtest/gtest.h>

#include "libp2p/dnsaddr.h"

namespace halvo::libp2p {
namespace {

TEST(DnsaddrMessage, QueryCarriesTheNameAsLabelsAndAsksForTxt) {
  auto q = encode_txt_query(0xbeef, "_dnsaddr.boot.example.");
  ASSERT_TRUE(q.has_value());
  // After the id come flags 0x0100 (recursion desired) and a question count of 1. The labels have
  // lengths 8, 4 and 7, and the closing 0 ends the name; the trailing dot of the input adds no
  // label of its own. The last four bytes are type 16 (TXT) and class 1 (IN).
  const core::Bytes expected{0xbe, 0xef, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                             0x00, 0x00, 8,    '_',  'd',  'n',  's',  'a',  'd',  'd',
                             'r',  4,    'b',  'o',  'o',  't',  7,    'e',  'x',  'a',
                             'm',  'p',  'l',  'e',  0,    0x00, 0x10, 0x00, 0x01};
  EXPECT_EQ(*q, expected);
}

TEST(DnsaddrMessage, NamesThatAreNoHostNamesAreRefused) {
  // One character over the 63 that DNS allows in a label. The long name below has valid labels but
  // 256 characters, so it fails on its total length alone.
  const std::string long_label(64, 'a');
  std::string long_name;
  for (int i = 0; i < 64; ++i)
    long_name += "abc.";
  // The explicit length 3 keeps the null byte inside the string; without it the name would end at
  // "x" and be valid.
  for (const std::string& name :
       {std::string(""), std::string("."), std::string("a..b"), std::string("a b.test"),
        std::string("a/b.test"), std::string("x\0y", 3), long_label + ".test", long_name}) {
    SCOPED_TRACE(name);
    auto q = encode_txt_query(1, name);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().kind(), ErrorKind::InvalidInput);
  }
}

// The counts are written through their low byte only, so qd and an must stay below 256. The last
// four bytes are the authority and additional counts, both zero.
core::Bytes header(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an) {
  return {static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id),
          static_cast<std::uint8_t>(flags >> 8),
          static_cast<std::uint8_t>(flags),
          0,
          static_cast<std::uint8_t>(qd),
          0,
          static_cast<std::uint8_t>(an),
          0,
          0,
          0,
          0};
}

TEST(DnsaddrMessage, AnswersAreReadWithinTheirBounds) {
  // Question "a" TXT IN, then records whose name is a pointer to it.
  const core::Bytes question{1, 'a', 0, 0, 16, 0, 1};
  // 0xc0 0x0c is a compression pointer to offset 12, the first byte after the header, where the
  // question's name starts. The data length also fills one byte, so rdata must stay below 256
  // bytes.
  auto txt_record = [](std::uint16_t type, core::Bytes rdata) {
    core::Bytes r{0xc0, 0x0c, 0, static_cast<std::uint8_t>(type),        0, 1, 0, 0,
                  0,    60,   0, static_cast<std::uint8_t>(rdata.size())};
    r.insert(r.end(), rdata.begin(), rdata.end());
    return r;
  };
  struct Row {
    const char* name;
    core::Bytes message;
    std::size_t max_records;
    std::optional<std::vector<std::string>> records;  // none: refused
  };
  // The announced count is independent of the records appended, which lets a row promise more
  // answers than it holds.
  auto msg = [&](std::uint16_t flags, std::uint16_t an, std::vector<core::Bytes> records) {
    // Built by appending to one reserved buffer (GCC 12 misreads the bounds of an insert into
    // a freshly built 12-byte vector).
    core::Bytes m;
    m.reserve(512);
    for (auto part : {header(7, flags, 1, an), question})
      m.insert(m.end(), part.begin(), part.end());
    for (auto& r : records)
      m.insert(m.end(), r.begin(), r.end());
    return m;
  };
  const core::Bytes two_strings{3, 'a', 'b', 'c', 2, 'd', 'e'};
  // In the flags, 0x8000 marks a response, 0x0200 truncation, and the low four bits are the result
  // code. Code 3 (no such name) gives an empty list, while code 2 is refused. In the row with a
  // bound of 2, the third record is a lone 0xff that would fail to parse if it were reached.
  const std::vector<Row> rows = {
      {"strings of a record are joined", msg(0x8180, 1, {txt_record(16, two_strings)}), 16,
       std::vector<std::string>{"abcde"}},
      {"other types are skipped",
       msg(0x8180, 2, {txt_record(5, {1, 'x', 0}), txt_record(16, {1, 'y'})}), 16,
       std::vector<std::string>{"y"}},
      {"records past the bound are not read",
       msg(0x8180, 3, {txt_record(16, {1, '1'}), txt_record(16, {1, '2'}), {0xff}}), 2,
       std::vector<std::string>{"1", "2"}},
      {"no such name", msg(0x8183, 0, {}), 16, std::vector<std::string>{}},
      {"server failure", msg(0x8182, 0, {}), 16, std::nullopt},
      {"truncated flag", msg(0x8380, 1, {txt_record(16, {1, 'y'})}), 16, std::nullopt},
      {"a query, not an answer", msg(0x0100, 0, {}), 16, std::nullopt},
      {"another id",
       [] {
         core::Bytes m = header(8, 0x8180, 0, 0);
         return m;
       }(),
       16, std::nullopt},
      {"short header", core::Bytes{0, 7, 0x81}, 16, std::nullopt},
      {"more answers announced than present", msg(0x8180, 2, {txt_record(16, {1, 'y'})}), 16,
       std::nullopt},
      {"string past its record", msg(0x8180, 1, {txt_record(16, {9, 'y'})}), 16, std::nullopt},
      {"record data past the end",
       [&] {
         core::Bytes m = msg(0x8180, 1, {txt_record(16, {1, 'y'})});
         // The record ends with its length byte and two data bytes, so the third byte from the end
         // is the low half of the length.
         m[m.size() - 3] = 0x40;  // rdlength 64, two bytes follow
         return m;
       }(),
       16, std::nullopt},
      {"name running past the end",
       [&] {
         core::Bytes m = header(7, 0x8180, 1, 0);
         // The label announces 5 bytes and only 2 follow.
         m.insert(m.end(), {5, 'a', 'b'});
         return m;
       }(),
       16, std::nullopt},
      {"unknown label type",
       [&] {
         core::Bytes m = header(7, 0x8180, 1, 0);
         // The top two bits of 0x41 are 01, neither a plain label (00) nor a pointer (11).
         m.insert(m.end(), {0x41, 'a', 0, 0, 16, 0, 1});
         return m;
       }(),
       16, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parse_txt_answer(row.message, 7, row.max_records);
    ASSERT_EQ(got.has_value(), row.records.has_value()) << (got ? "" : got.error().message());
    if (got) {
      EXPECT_EQ(*got, *row.records);
    }
  }
}

TEST(DnsaddrMessage, EntriesAndNameservers) {
  // One entry survives: an empty value, an unparsable address, an upper-case key and another key
  // are each skipped without failing the rest.
  const auto entries = dnsaddr_entries({"dnsaddr=/ip4/192.0.2.1/tcp/1", "dnsaddr=", "dnsaddr=junk",
                                        "DNSADDR=/ip4/192.0.2.2/tcp/2", "x=/ip4/192.0.2.3/tcp/3"});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].to_string(), "/ip4/192.0.2.1/tcp/1");

  // The first nameserver line wins, other lines are passed over, and port 53 is filled in because
  // the text names none.
  EXPECT_EQ(nameserver_of("# c\nsearch x\nnameserver 192.0.2.53\nnameserver 192.0.2.54\n"),
            asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.53"), 53));
  EXPECT_EQ(nameserver_of("nameserver 2001:db8::35\n"),
            asio::ip::udp::endpoint(asio::ip::make_address("2001:db8::35"), 53));
  EXPECT_EQ(nameserver_of("nameserver bogus\n"), std::nullopt);
  EXPECT_EQ(nameserver_of(""), std::nullopt);
}

}  // namespace
}  // namespace halvo::libp2p
