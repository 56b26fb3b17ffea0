/*
 * Compares the CBOR writer's output with hex strings byte for byte, and drives the reader over
 * hand-written input, both valid and refused. Most tests are tables: a row's hex becomes bytes, a
 * fresh reader takes one item, and then the value or the error kind is compared. Where a row
 * succeeds, many tests also check that the reader stopped exactly at the item's end, since a wrong
 * length would otherwise only upset the next read. The later tests cover skipping, the nesting
 * budget, truncated input and container headers.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "codec/cbor_reader.h"
#include "codec/cbor_writer.h"
#include "codec_test_util.h"

namespace halvo::codec {
namespace {

using test::hex;
using test::to_hex;

struct IntRow {
  std::int64_t value;
  const char* encoded;
};

TEST(CborWriter, IntegersUseTheShortestHead) {
  // The rows sit on both sides of each size step. Up to 23 the value lies in the first byte;
  // beyond that one, two, four or eight bytes follow. A negative n is stored as -1 - n under the
  // next major type, so -24 becomes 23 and fits in 0x37, while -25 becomes 24 and needs 38 18.
  const IntRow rows[] = {
      {0, "00"},
      {23, "17"},
      {24, "1818"},
      {255, "18ff"},
      {256, "190100"},
      {65535, "19ffff"},
      {65536, "1a00010000"},
      {4294967295, "1affffffff"},
      {4294967296, "1b0000000100000000"},
      {std::numeric_limits<std::int64_t>::max(), "1b7fffffffffffffff"},
      {-1, "20"},
      {-24, "37"},
      {-25, "3818"},
      {-256, "38ff"},
      {-257, "390100"},
      {-4294967296, "3affffffff"},
      {-4294967297, "3b0000000100000000"},
      {std::numeric_limits<std::int64_t>::min(), "3b7fffffffffffffff"},
  };
  for (const auto& row : rows) {
    core::Bytes out;
    CborWriter(out).write_int(row.value);
    EXPECT_EQ(to_hex(out), row.encoded) << row.value;
    CborReader reader(out);
    auto back = reader.read_i64();
    ASSERT_TRUE(back.has_value()) << row.value << ": " << back.error().text();
    EXPECT_EQ(*back, row.value);
    EXPECT_TRUE(reader.at_end());
  }
  core::Bytes out;
  // This value does not fit the signed parameter of write_int, so the top of the unsigned range is
  // checked apart from the table.
  CborWriter(out).write_uint(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(to_hex(out), "1bffffffffffffffff");
}

TEST(CborWriter, ContainerAndStringHeads) {
  core::Bytes out;
  CborWriter w(out);
  w.write_text(std::string(23, 'a'));
  // A text head is 0x60 plus the length while that is at most 23: 0x60 + 0x17 = 0x77. One
  // character more moves the length into a byte of its own, giving 78 18.
  EXPECT_EQ(out[0], 0x77);
  out.clear();
  w.write_text(std::string(24, 'a'));
  EXPECT_EQ(to_hex(core::ByteView(out).first(2)), "7818");
  out.clear();
  w.write_text(std::string(256, 'a'));
  EXPECT_EQ(to_hex(core::ByteView(out).first(3)), "790100");
  out.clear();
  // Only heads are written here, without the entries they announce, so the output is not a
  // well-formed item and is compared as raw bytes. It splits into a4, b7, b8 18, 80, 9a 00010000,
  // 42 0102 and the four simple values f4 to f7.
  w.begin_map(4);
  w.begin_map(23);
  w.begin_map(24);
  w.begin_array(0);
  w.begin_array(65536);
  w.write_bytes(core::Bytes{1, 2});
  w.write_bool(false);
  w.write_bool(true);
  w.write_null();
  w.write_undefined();
  EXPECT_EQ(to_hex(out), "a4b7b818809a00010000420102f4f5f6f7");
}

TEST(CborWriter, ByteArrayWritesOneIntegerPerByte) {
  core::Bytes out;
  // The result is an array of four integers, head 0x84, not a byte string, whose head would be
  // 0x44. Elements of 24 and above take two bytes, so 24 becomes 18 18 and 255 becomes 18 ff.
  CborWriter(out).write_byte_array(core::Bytes{0, 23, 24, 255});
  EXPECT_EQ(to_hex(out), "840017181818ff");
}

// The first byte splits into major (top three bits) and info (low five bits); width is the number
// of argument bytes that follow it. A width of 0 means the argument is in info itself or, with
// info 31, that the length is indefinite.
struct HeadRow {
  const char* encoded;
  std::uint8_t major;
  std::uint8_t info;
  std::uint8_t width;
  std::uint64_t argument;
};

TEST(CborReader, HeadsExposeTheirArgumentWidth) {
  // The argument is the raw number from the head, without interpretation: 3b with eight ff bytes
  // gives UINT64_MAX rather than a negative value, and the half float f9 3c00 gives its bits
  // 0x3c00. Indefinite heads such as 7f and bf report 0.
  const HeadRow rows[] = {
      {"00", 0, 0, 0, 0},
      {"1801", 0, 24, 1, 1},
      {"190001", 0, 25, 2, 1},
      {"1a00000001", 0, 26, 4, 1},
      {"1b0000000000000001", 0, 27, 8, 1},
      {"3bffffffffffffffff", 1, 27, 8, UINT64_MAX},
      {"7f", 3, 31, 0, 0},
      {"bf", 5, 31, 0, 0},
      {"f93c00", 7, 25, 2, 0x3c00},
  };
  for (const auto& row : rows) {
    auto bytes = hex(row.encoded);
    CborReader reader(bytes);
    auto h = reader.read_head();
    ASSERT_TRUE(h.has_value()) << row.encoded;
    EXPECT_EQ(h->major, row.major) << row.encoded;
    EXPECT_EQ(h->info, row.info) << row.encoded;
    EXPECT_EQ(h->width, row.width) << row.encoded;
    EXPECT_EQ(h->argument, row.argument) << row.encoded;
    EXPECT_TRUE(reader.at_end()) << row.encoded;
  }
}

// The row's ok decides which of the last two fields is compared; the other one holds a filler.
struct ScalarRow {
  const char* encoded;
  bool ok;
  std::int64_t value;   // when ok
  CodecErrorKind kind;  // when not ok
};

TEST(CborReader, SignedIntegersCoverTheWholeRangeAndNoMore) {
  // The limits are tested one step apart. 1b8000000000000000 is 2^63, one above the maximum, and
  // 3b8000000000000000 stands for -1 - 2^63, one below the minimum; both are integers of the right
  // type, hence Overflow. Info 28 and 31, as in 1c and 1f, are no integer heads and count as
  // TypeMismatch.
  const ScalarRow rows[] = {
      {"1b7fffffffffffffff", true, std::numeric_limits<std::int64_t>::max(), {}},
      {"3b7fffffffffffffff", true, std::numeric_limits<std::int64_t>::min(), {}},
      {"1b0000000000000001", true, 1, {}},  // any width is accepted
      {"3800", true, -1, {}},
      {"1b8000000000000000", false, 0, CodecErrorKind::Overflow},
      {"3b8000000000000000", false, 0, CodecErrorKind::Overflow},
      {"6131", false, 0, CodecErrorKind::TypeMismatch},
      {"f5", false, 0, CodecErrorKind::TypeMismatch},
      {"f93c00", false, 0, CodecErrorKind::TypeMismatch},
      {"1f", false, 0, CodecErrorKind::TypeMismatch},
      {"1c", false, 0, CodecErrorKind::TypeMismatch},
      {"1b00000000", false, 0, CodecErrorKind::EndOfInput},
      {"", false, 0, CodecErrorKind::EndOfInput},
  };
  for (const auto& row : rows) {
    auto bytes = hex(row.encoded);
    CborReader reader(bytes);
    auto v = reader.read_i64();
    ASSERT_EQ(v.has_value(), row.ok) << row.encoded;
    if (row.ok) {
      EXPECT_EQ(*v, row.value) << row.encoded;
    } else {
      EXPECT_EQ(v.error().kind(), row.kind) << row.encoded << ": " << v.error().text();
    }
  }
}

TEST(CborReader, UnsignedWidthsAreCheckedBeforeValues) {
  // Unlike read_i64, which takes an argument of any width, read_u32 goes by the width in the head.
  // A narrower argument is accepted, a wider one is a TypeMismatch rather than an Overflow,
  // whatever its value.
  const ScalarRow rows[] = {
      {"1801", true, 1, {}},
      {"1affffffff", true, 4294967295, {}},
      {"1b0000000000000001", false, 0, CodecErrorKind::TypeMismatch},  // 8 bytes even for 1
      {"20", false, 0, CodecErrorKind::TypeMismatch},
      {"f4", false, 0, CodecErrorKind::TypeMismatch},
  };
  for (const auto& row : rows) {
    auto bytes = hex(row.encoded);
    CborReader reader(bytes);
    auto v = reader.read_u32();
    ASSERT_EQ(v.has_value(), row.ok) << row.encoded;
    if (row.ok) {
      EXPECT_EQ(*v, static_cast<std::uint32_t>(row.value));
    } else {
      EXPECT_EQ(v.error().kind(), row.kind) << row.encoded;
    }
  }
  // The same rule for the smaller readers: 65536 in four bytes is too wide for read_u16, and 65535
  // in two bytes too wide for read_u8. Nothing is wider than eight bytes, so read_u64 takes the
  // largest value.
  auto wide = hex("1a00010000");
  CborReader r16(wide);
  EXPECT_EQ(r16.read_u16().error().kind(), CodecErrorKind::TypeMismatch);
  auto big = hex("19ffff");
  CborReader r8(big);
  EXPECT_EQ(r8.read_u8().error().kind(), CodecErrorKind::TypeMismatch);
  auto over = hex("1bffffffffffffffff");
  CborReader r64(over);
  EXPECT_EQ(r64.read_u64().value(), UINT64_MAX);
}

TEST(CborReader, BooleansAreOnlyTrueAndFalse) {
  for (const char* ok : {"f4", "f5"}) {
    auto b = hex(ok);
    CborReader r(b);
    EXPECT_EQ(r.read_bool().value(), std::string(ok) == "f5");
  }
  // The integers 0 and 1, null, undefined and the text "true" are not converted to booleans.
  // Because the offset stays at 0, a caller can still try another read on the same item.
  for (const char* bad : {"00", "01", "f6", "f7", "6474727565"}) {
    auto b = hex(bad);
    CborReader r(b);
    auto v = r.read_bool();
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_EQ(v.error().kind(), CodecErrorKind::TypeMismatch) << bad;
    EXPECT_EQ(r.offset(), 0u) << "a refused item is not consumed";
  }
}

struct TextRow {
  const char* encoded;
  const char* text;  // nullptr when refused
  CodecErrorKind kind;
};

TEST(CborReader, TextsDefiniteIndefiniteAndUtf8) {
  // In 7f6161626263ff the chunks "a" and "bc" join to "abc". A chunk must be a definite text that
  // is valid UTF-8 by itself, so a character may not be split between two chunks. A length of zero
  // in a longer head, 7800, is accepted.
  const TextRow rows[] = {
      {"60", "", {}},
      {"6161", "a", {}},
      {"63e282ac", "\xe2\x82\xac", {}},
      {"7f6161626263ff", "abc", {}},
      {"7fff", "", {}},
      {"7800", "", {}},
      {"62c328", nullptr, CodecErrorKind::InvalidUtf8},
      {"63eda080", nullptr, CodecErrorKind::InvalidUtf8},    // surrogate U+D800
      {"62c081", nullptr, CodecErrorKind::InvalidUtf8},      // overlong
      {"64f4908080", nullptr, CodecErrorKind::InvalidUtf8},  // above U+10FFFF
      {"7f61e2ff", nullptr, CodecErrorKind::InvalidUtf8},    // chunks are checked one by one
      {"7f4161ff", nullptr, CodecErrorKind::TypeMismatch},   // byte chunk in a text
      {"7f7f6161ffff", nullptr, CodecErrorKind::TypeMismatch},
      {"4161", nullptr, CodecErrorKind::TypeMismatch},
      {"6361", nullptr, CodecErrorKind::EndOfInput},
      {"7f6161", nullptr, CodecErrorKind::EndOfInput},
      {"7a00000001", nullptr, CodecErrorKind::EndOfInput},
  };
  for (const auto& row : rows) {
    auto bytes = hex(row.encoded);
    CborReader reader(bytes);
    // This is declared before the result and is still alive when the text is compared, so the
    // check holds even if the result refers to it.
    std::string scratch;
    auto t = reader.read_text(scratch);
    if (row.text != nullptr) {
      ASSERT_TRUE(t.has_value()) << row.encoded << ": " << t.error().text();
      EXPECT_EQ(*t, row.text) << row.encoded;
      EXPECT_TRUE(reader.at_end());
    } else {
      ASSERT_FALSE(t.has_value()) << row.encoded;
      EXPECT_EQ(t.error().kind(), row.kind) << row.encoded << ": " << t.error().text();
    }
  }
}

TEST(CborReader, ByteStringsJoinTheirChunks) {
  auto bytes = hex("5f4201024103ff 43040506");
  CborReader reader(bytes);
  core::Bytes out;
  // The second read adds to what the first one left in out: the chunks 0102 and 03 come first,
  // then 040506. A caller that wants only the new bytes must clear the buffer itself.
  ASSERT_TRUE(reader.read_bytes(out).has_value());
  ASSERT_TRUE(reader.read_bytes(out).has_value());
  EXPECT_EQ(to_hex(out), "010203040506");
}

struct SkipRow {
  const char* encoded;  // an item followed by the marker byte 0x00 when it is accepted
  bool ok;
  CodecErrorKind kind;
};

TEST(CborReader, SkipPassesWholeItemsAndRefusesUnsupportedOnes) {
  // Reserved info values give TypeMismatch for integers, strings and maps, but Unsupported under
  // major type 7, as in fc. The rows 9b and bb announce 2^64 - 1 entries with a single byte behind
  // them; they must end as EndOfInput, and for the map twice the count no longer fits in 64 bits.
  const SkipRow rows[] = {
      {"00 00", true, {}},
      {"3bffffffffffffffff 00", true, {}},
      {"43010203 00", true, {}},
      {"5f4101ff 00", true, {}},
      {"7f6161ff 00", true, {}},
      {"83010203 00", true, {}},
      {"9f0102ff 00", true, {}},
      {"9fff 00", true, {}},
      {"a26161016162820102 00", true, {}},
      {"bf616101ff 00", true, {}},
      {"c11a514b67b0 00", true, {}},  // tag 1 and its item
      {"d8208301a1616181bf6161f6ff43010203 00", true, {}},
      {"f4 00", true, {}},
      {"f7 00", true, {}},
      {"f93c00 00", true, {}},
      {"fa47c35000 00", true, {}},
      {"fb3ff199999999999a 00", true, {}},
      {"80 00", true, {}},
      {"a0 00", true, {}},
      {"f8ff", false, CodecErrorKind::Unsupported},
      {"e0", false, CodecErrorKind::Unsupported},
      {"f3", false, CodecErrorKind::Unsupported},
      {"fc", false, CodecErrorKind::Unsupported},
      {"ff", false, CodecErrorKind::Unsupported},
      {"81f8ff", false, CodecErrorKind::Unsupported},
      {"bf6161ff", false, CodecErrorKind::Unsupported},  // break where a value belongs
      {"1c", false, CodecErrorKind::TypeMismatch},
      {"5c", false, CodecErrorKind::TypeMismatch},
      {"bc", false, CodecErrorKind::TypeMismatch},
      {"1f", false, CodecErrorKind::TypeMismatch},
      {"df", false, CodecErrorKind::TypeMismatch},
      {"5f6161ff", false, CodecErrorKind::TypeMismatch},  // text chunk in a byte string
      {"83 0102", false, CodecErrorKind::EndOfInput},
      {"9f01", false, CodecErrorKind::EndOfInput},
      {"c1", false, CodecErrorKind::EndOfInput},
      {"9b ffffffffffffffff 00", false, CodecErrorKind::EndOfInput},
      {"bb ffffffffffffffff 00", false, CodecErrorKind::EndOfInput},
  };
  for (const auto& row : rows) {
    auto bytes = hex(row.encoded);
    CborReader reader(bytes, 16);
    auto r = reader.skip();
    // Checked before the outcome is looked at, so the levels taken on the way down must be
    // returned on failure as well as on success.
    EXPECT_EQ(reader.budget(), 16u) << row.encoded << ": the budget is given back";
    if (row.ok) {
      ASSERT_TRUE(r.has_value()) << row.encoded << ": " << r.error().text();
      // Only the marker may remain. Skipping too little would leave part of the item in front of
      // it, and skipping too much would swallow it.
      EXPECT_EQ(to_hex(reader.rest()), "00") << row.encoded;
    } else {
      ASSERT_FALSE(r.has_value()) << row.encoded;
      EXPECT_EQ(r.error().kind(), row.kind) << row.encoded << ": " << r.error().text();
    }
  }
}

// Builds depth opening bytes around a single 0. Only the indefinite array 0x9F needs closing
// breaks: depth 2 gives 9f 9f 00 ff ff. A one-element array 0x81 or a tag 0xC1 ends with its
// content.
core::Bytes nested_arrays(std::size_t depth, std::uint8_t open) {
  core::Bytes out(depth, open);
  out.push_back(0x00);
  if (open == 0x9F) {
    out.insert(out.end(), depth, 0xFF);
  }
  return out;
}

TEST(CborReader, SkipIsBoundedByTheNestingBudget) {
  // Definite arrays, indefinite arrays and tags each cost one level, while the integer inside
  // costs none. With a budget of 256, depth 256 therefore passes and 257 is refused.
  for (std::uint8_t open : {std::uint8_t{0x81}, std::uint8_t{0x9F}, std::uint8_t{0xC1}}) {
    auto fits = nested_arrays(256, open);
    CborReader ok(fits, 256);
    EXPECT_TRUE(ok.skip().has_value()) << int{open};
    EXPECT_TRUE(ok.at_end());
    auto deep = nested_arrays(257, open);
    CborReader too_deep(deep, 256);
    auto r = too_deep.skip();
    ASSERT_FALSE(r.has_value()) << int{open};
    EXPECT_EQ(r.error().kind(), CodecErrorKind::DepthLimit);
    EXPECT_EQ(too_deep.budget(), 256u);
  }
  // Far deeper than any stack would allow: refused by the budget, not by a crash.
  auto huge = nested_arrays(1'000'000, 0x81);
  CborReader reader(huge, 256);
  EXPECT_EQ(reader.skip().error().kind(), CodecErrorKind::DepthLimit);
}

TEST(CborReader, EveryTruncationOfAnItemIsEndOfInput) {
  // The item is a map of three entries: an indefinite array holding 1 and -1000, a tagged
  // indefinite map under a key made of two chunks, and an indefinite byte string. Cuts thus fall
  // inside heads, arguments, string contents and before breaks.
  auto full =
      hex("a3 6161 9f 01 3903e7 ff 7f 6162 6163 ff d820 bf 6164 fb3ff199999999999a ff 6165 "
          "5f 4101 ff");
  {
    // The uncut item has to pass first; otherwise the failures below could come from a bad sample
    // instead of the cut.
    CborReader whole(full);
    ASSERT_TRUE(whole.skip().has_value());
    ASSERT_TRUE(whole.at_end());
  }
  for (std::size_t n = 0; n < full.size(); ++n) {
    CborReader reader(core::ByteView(full).first(n));
    auto r = reader.skip();
    ASSERT_FALSE(r.has_value()) << "cut at " << n;
    EXPECT_EQ(r.error().kind(), CodecErrorKind::EndOfInput) << "cut at " << n;
  }
}

TEST(CborReader, MapAndArrayHeadersWithIndefiniteForms) {
  auto bytes = hex("bf 6161 01 ff");
  CborReader reader(bytes);
  auto count = reader.read_map_header();
  ASSERT_TRUE(count.has_value());
  // The result holds an optional count, and an empty one marks the indefinite form. The loop test
  // then depends on has_next finding the break, which it also consumes: the reader is at its end
  // right after the last call.
  EXPECT_FALSE(count->has_value());
  std::string scratch;
  ASSERT_TRUE(reader.has_next(*count).value());
  EXPECT_EQ(reader.read_text(scratch).value(), "a");
  EXPECT_EQ(reader.read_u64().value(), 1u);
  EXPECT_FALSE(reader.has_next(*count).value());
  EXPECT_TRUE(reader.at_end());

  auto array = hex("82 01");
  CborReader r2(array);
  // A refused header read leaves the position alone, so the array read that follows still sees the
  // byte 82. It returns the announced 2 although only one element is present; missing elements
  // show up when they are read.
  EXPECT_EQ(r2.read_map_header().error().kind(), CodecErrorKind::TypeMismatch);
  auto n = r2.read_array_header();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(**n, 2u);
}

}  // namespace
}  // namespace halvo::codec

namespace halvo::codec {
namespace {

TEST(CborReader, ByteVectorElements) {
  struct Row {
    const char* encoded;  // the elements only
    std::uint64_t count;
    const char* bytes;  // hex of the result, or nullptr when refused
    CodecErrorKind kind;
  };
  // The count comes from the caller, as if an array head had been read already. An element may
  // have at most one argument byte, so 190005 is refused although 5 fits in a byte. Too few
  // elements for the count give EndOfInput, and a count of 0 reads nothing.
  const Row rows[] = {
      {"00 17 1818 18ff", 4, "001718ff", {}},
      {"01 1801 02", 3, "010102", {}},
      {"", 0, "", {}},
      {"01 190005", 2, nullptr, CodecErrorKind::TypeMismatch},
      {"01 20", 2, nullptr, CodecErrorKind::TypeMismatch},
      {"01 6161", 2, nullptr, CodecErrorKind::TypeMismatch},
      {"01 18", 2, nullptr, CodecErrorKind::EndOfInput},
      {"01", 2, nullptr, CodecErrorKind::EndOfInput},
  };
  for (const auto& row : rows) {
    auto input = hex(row.encoded);
    CborReader reader(input);
    core::Bytes out;
    auto r = reader.read_u8_elements(row.count, out);
    if (row.bytes != nullptr) {
      ASSERT_TRUE(r.has_value()) << row.encoded << ": " << r.error().text();
      EXPECT_EQ(to_hex(out), to_hex(hex(row.bytes))) << row.encoded;
      EXPECT_TRUE(reader.at_end());
    } else {
      ASSERT_FALSE(r.has_value()) << row.encoded;
      EXPECT_EQ(r.error().kind(), row.kind) << row.encoded;
    }
  }
}

}  // namespace
}  // namespace halvo::codec
