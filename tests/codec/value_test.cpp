#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/value.h"
#include "codec_test_util.h"

namespace halvo::codec {
namespace {

using test::hex;
using test::to_hex;

std::string cbor_to_json(std::string_view hex_text) {
  auto bytes = hex(hex_text);
  auto v = parse_cbor_value(bytes);
  if (!v) {
    return "error: " + v.error().text();
  }
  auto j = to_json_string(*v);
  return j ? *j : "error: " + j.error().text();
}

TEST(Value, CborItemsFillTheMatchingKinds) {
  struct Row {
    const char* cbor;
    Value::Kind kind;
    const char* json;
  };
  const Row rows[] = {
      {"00", Value::Kind::Unsigned, "0"},
      {"1bffffffffffffffff", Value::Kind::Unsigned, "18446744073709551615"},
      {"3b7fffffffffffffff", Value::Kind::Signed, "-9223372036854775808"},
      {"f6", Value::Kind::None, "null"},
      {"f7", Value::Kind::None, "null"},
      {"f5", Value::Kind::Bool, "true"},
      {"fa3fc00000", Value::Kind::Float, "1.5"},
      {"fb3ff8000000000000", Value::Kind::Float, "1.5"},
      {"7f6161ff", Value::Kind::Text, "\"a\""},
      {"420102", Value::Kind::Bytes, "[1,2]"},
      {"9f01ff", Value::Kind::Seq, "[1]"},
      {"bf616201616101ff", Value::Kind::Map, R"({"a":1,"b":1})"},
      {"a201610a0b610b", Value::Kind::Map, R"({"1":"\n","11":"\u000b"})"},
  };
  for (const auto& row : rows) {
    auto bytes = hex(row.cbor);
    auto v = parse_cbor_value(bytes);
    ASSERT_TRUE(v.has_value()) << row.cbor << ": " << v.error().text();
    EXPECT_EQ(v->kind(), row.kind) << row.cbor;
    EXPECT_EQ(cbor_to_json(row.cbor), row.json) << row.cbor;
  }
}

TEST(Value, CborItemsThatAreRefused) {
  struct Row {
    const char* cbor;
    CodecErrorKind kind;
  };
  const Row rows[] = {
      {"f93c00", CodecErrorKind::Unsupported},  // half float
      {"f810", CodecErrorKind::Unsupported},
      {"e0", CodecErrorKind::Unsupported},
      {"ff", CodecErrorKind::Unsupported},
      {"c100", CodecErrorKind::TypeMismatch},
      {"3b8000000000000000", CodecErrorKind::Overflow},
      {"62c328", CodecErrorKind::InvalidUtf8},
      {"a1 6161", CodecErrorKind::EndOfInput},
      {"9b ffffffffffffffff 00", CodecErrorKind::EndOfInput},  // a huge count reserves nothing
  };
  for (const auto& row : rows) {
    auto bytes = hex(row.cbor);
    auto v = parse_cbor_value(bytes);
    ASSERT_FALSE(v.has_value()) << row.cbor;
    EXPECT_EQ(v.error().kind(), row.kind) << row.cbor << ": " << v.error().text();
  }
}

TEST(Value, CborNestingBudget) {
  auto nested = [](std::size_t depth) {
    core::Bytes out(depth, 0x81);
    out.push_back(0x00);
    return out;
  };
  auto fits = nested(256);
  EXPECT_TRUE(parse_cbor_value(fits).has_value());
  auto deep = nested(257);
  auto r = parse_cbor_value(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CodecErrorKind::DepthLimit);
}

TEST(Value, JsonDocumentsAndTheirGenericForm) {
  struct Row {
    const char* text;
    const char* sorted;  // compact, keys in bytewise order; "" when refused
  };
  const Row rows[] = {
      {R"({"b": 1, "a": [true, null, -2, 2.5, "x"], "A": {}})",
       R"({"A":{},"a":[true,null,-2,2.5,"x"],"b":1})"},
      {R"({"\u00e9": 1, "z": 2, "é2": 3})", R"({"z":2,"é":1,"é2":3})"},
      {R"({"k": 1, "k": 2})", R"({"k":2})"},
      {"-0", "-0.0"},
      {"1e2", "100.0"},
      {"[1, 2] x", ""},
  };
  for (const auto& row : rows) {
    auto v = parse_json_value(row.text);
    if (*row.sorted == 0) {
      EXPECT_FALSE(v.has_value()) << row.text;
      continue;
    }
    ASSERT_TRUE(v.has_value()) << row.text << ": " << v.error().text();
    EXPECT_EQ(to_json_string(*v).value(), row.sorted) << row.text;
  }
  // Duplicates are kept in the buffer, in input order.
  auto dup = parse_json_value(R"({"k": 1, "k": 2})").value();
  ASSERT_EQ(dup.as_map().size(), 2u);
  EXPECT_EQ(dup.find("k")->as_unsigned(), 1u);
  EXPECT_EQ(to_json_string(dup, JsonStyle::Compact, MapOrder::AsStored).value(),
            R"({"k":1,"k":2})");
  EXPECT_EQ(parse_json_value("null")->kind(), Value::Kind::Unit);
}

TEST(Value, JsonNestingAllowance) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json_value(nested(127)).has_value());
  auto r = parse_json_value(nested(128));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 128");
}

TEST(Value, PrettyGenericJson) {
  auto v = parse_json_value(R"({"b":[1,{}],"a":"x","c":[]})").value();
  EXPECT_EQ(to_json_string(v, JsonStyle::Pretty).value(),
            "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    {}\n  ],\n  \"c\": []\n}");
}

TEST(Value, UnexpectedDescriptions) {
  struct Row {
    Value value;
    const char* text;
  };
  const Row rows[] = {
      {Value(true), "boolean `true`"},
      {Value(std::uint64_t{5}), "integer `5`"},
      {Value::integer(-5), "integer `-5`"},
      {Value(1.0), "floating point `1.0`"},
      {Value(1e20), "floating point `100000000000000000000.0`"},
      {Value("a\"b\n"), "string \"a\\\"b\\n\""},
      {Value(core::Bytes{1}), "byte array"},
      {Value::unit(), "unit value"},
      {Value::none(), "Option value"},
      {Value::sequence(), "sequence"},
      {Value::map(), "map"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(describe(unexpected_of(row.value)), row.text);
  }
}

// ---- cbor2 and json as independent implementations ----

std::string oracle_path() {
  return std::string(HALVO_SOURCE_DIR) + "/tests/oracles/codec_cbor_oracle.py";
}

std::vector<std::string> run_lines(const std::string& command) {
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return lines;
  }
  std::string line;
  int c;
  while ((c = std::fgetc(pipe)) != EOF) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  pclose(pipe);
  return lines;
}

TEST(ValueOracle, Cbor2EncodingsReadAndWriteBackByteForByte) {
  auto lines = run_lines("/usr/bin/python3 " + oracle_path() + " gen 400 7");
  ASSERT_EQ(lines.size(), 400u) << "the oracle script did not run";
  for (const auto& line : lines) {
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    std::string cbor_hex = line.substr(0, tab);
    std::string json = line.substr(tab + 1);
    auto bytes = hex(cbor_hex);
    auto v = parse_cbor_value(bytes);
    ASSERT_TRUE(v.has_value()) << cbor_hex << ": " << v.error().text();
    core::Bytes again;
    CborWriter w(again);
    write_cbor(*v, w);
    EXPECT_EQ(to_hex(again), cbor_hex);
    EXPECT_EQ(to_json_string(*v).value(), json) << cbor_hex;
    auto from_json = parse_json_value(json);
    ASSERT_TRUE(from_json.has_value()) << json << ": " << from_json.error().text();
    EXPECT_EQ(to_json_string(*from_json).value(), json);
  }
}

TEST(ValueOracle, OurEncodingsDecodeWithCbor2) {
  std::vector<Value> values;
  values.push_back(Value(std::numeric_limits<std::uint64_t>::max()));
  values.push_back(Value::integer(std::numeric_limits<std::int64_t>::min()));
  values.push_back(Value::integer(-24));
  values.push_back(Value::integer(-25));
  values.push_back(Value(std::string(300, 'x')));
  values.push_back(Value(core::Bytes{0, 1, 255}));
  Value map = Value::map();
  map.insert("b", Value(1.5)).insert("a", Value::sequence().push(true).push(Value::none()));
  values.push_back(map);
  Value big = Value::sequence();
  for (int i = 0; i < 70000; ++i) {
    big.push(Value(i % 300));
  }
  values.push_back(big);

  std::string path = ::testing::TempDir() + "codec_oracle_decode.txt";
  {
    std::ofstream out(path);
    for (const auto& v : values) {
      core::Bytes bytes;
      CborWriter w(bytes);
      write_cbor(v, w);
      out << to_hex(bytes) << "\n";
    }
  }
  auto lines = run_lines("/usr/bin/python3 " + oracle_path() + " decode " + path);
  ASSERT_EQ(lines.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(lines[i], to_json_string(values[i]).value()) << i;
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace halvo::codec
