/*
 * Checks the JSON writer against exact text and the JSON reader against values and complete error
 * messages, positions included. Writer tests append to a string and compare the whole of it, in
 * compact and pretty style. Reader tests either skip over a document as one value, call one typed
 * read, or step through containers with begin, next and end calls. Two tests build their expected
 * result by a second route: deep nesting is compared with a recursive text builder, and the
 * byte-array reader with a loop over the general element calls.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "codec/json_reader.h"
#include "codec/json_writer.h"

namespace halvo::codec {
namespace {

TEST(JsonWriter, StringsAreEscapedMinimally) {
  struct Row {
    // The text beside it is a std::string because one row begins with a NUL byte, where a C string
    // would end; that row passes its length explicitly.
    std::string text;
    const char* json;
  };
  const Row rows[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"", R"("")"},
  };
  for (const auto& row : rows) {
    std::string out;
    append_json_string(out, row.text);
    EXPECT_EQ(out, row.json);
  }
}

// Texts appended one after another to one buffer, which regrows many times on the way (a
// written answer), keep every byte and nothing else; plain and escaped texts alternate.
TEST(JsonWriter, TextsAppendedAsTheBufferGrowsKeepTheirBytes) {
  std::string out;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 0 to 40 and the letter changes each round, so a lost or misplaced piece
    // shows up in the comparison.
    std::string text(static_cast<std::size_t>(i % 41), static_cast<char>('a' + i % 26));
    std::string json = "\"" + text + "\"";
    if (i % 3 == 0) {
      text += "\n\"";
      // Drops the two raw characters just added and writes their escapes by hand, so that the
      // expected text does not come from the function under test. For i = 0 the text is only a
      // newline and a quote, written as "\n\"".
      json = "\"" + text.substr(0, text.size() - 2) + "\\n\\\"\"";
    }
    append_json_string(out, text);
    expected += json;
    ASSERT_EQ(out, expected) << i;
  }
}

TEST(JsonWriter, NumbersInTheirShortestForms) {
  struct Row {
    double value;
    const char* json;
  };
  // Whole values keep a ".0", so they read back as floating point. Plain notation reaches up to
  // 1e15 and down to 1e-5 in these rows; 1e16 and 1e-6 switch to an exponent. Infinity and NaN
  // have no JSON form and become null.
  const Row rows[] = {
      {1.5, "1.5"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e300, "1e300"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& row : rows) {
    std::string out;
    JsonWriter(out).write_double(row.value);
    EXPECT_EQ(out, row.json) << row.value;
  }
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  w.write_int(std::numeric_limits<std::int64_t>::min());
  w.write_uint(std::numeric_limits<std::uint64_t>::max());
  w.write_int(0);
  w.write_bool(true);
  w.write_null();
  // The values lie at the edges of one, two and three digits. The empty array after them must
  // still get its separating comma.
  w.write_byte_array(core::Bytes{0, 9, 10, 99, 100, 255});
  w.write_byte_array(core::Bytes{});
  w.end_array();
  EXPECT_EQ(out, "[-9223372036854775808,18446744073709551615,0,true,null,[0,9,10,99,100,255],[]]");
}

// Gives both layouts the same sequence of calls. The empty object and empty array inside the list
// are there because pretty style must keep them on one line as {} and [].
void write_sample(JsonWriter& w) {
  w.begin_object();
  w.key("a");
  w.write_int(1);
  w.key("list");
  w.begin_array();
  w.write_string("x");
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.key("o");
  w.begin_object();
  w.key("k");
  w.write_null();
  w.end_object();
  w.end_object();
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  std::string compact;
  JsonWriter c(compact);
  write_sample(c);
  EXPECT_EQ(compact, R"({"a":1,"list":["x",{},[]],"o":{"k":null}})");
  std::string pretty;
  JsonWriter p(pretty, JsonStyle::Pretty);
  write_sample(p);
  EXPECT_EQ(pretty,
            "{\n  \"a\": 1,\n  \"list\": [\n    \"x\",\n    {},\n    []\n  ],\n  \"o\": {\n"
            "    \"k\": null\n  }\n}");
}

// Containers nested past the writer's inline flags (64 levels) keep their separators and layout
// on the way down and back up: every level holds an escaped key, a container and a plain key
// (objects) or a container and a number (arrays), written beside the text a recursive reference
// gives.
TEST(JsonWriter, DeepNestingKeepsEveryLevelsSeparators) {
  // Together with the outer array this opens 151 containers, more than twice the 64 levels kept
  // inline, so the flags are also used well beyond that boundary.
  constexpr int kLevels = 150;
  const auto indent = [](int level) {
    return std::string(static_cast<std::size_t>(level) * 2, ' ');
  };
  std::function<void(JsonWriter&, int)> write = [&](JsonWriter& w, int level) {
    if (level == kLevels) {
      w.write_string("end");
      return;
    }
    // Even levels are objects and odd levels arrays. Each writes one more entry after the
    // recursive call returns; its comma depends on the writer still knowing, after the whole
    // descent, that this level already has an entry.
    if (level % 2 == 0) {
      w.begin_object();
      w.key("k\"" + std::to_string(level));
      write(w, level + 1);
      w.key("n" + std::to_string(level));
      w.write_int(level);
      w.end_object();
    } else {
      w.begin_array();
      write(w, level + 1);
      w.write_int(level);
      w.end_array();
    }
  };
  std::function<std::string(int, bool)> expected = [&](int level, bool pretty) -> std::string {
    if (level == kLevels) {
      return "\"end\"";
    }
    const std::string inner = expected(level + 1, pretty);
    // The container of `level` is one deeper than the array around them all.
    const std::string open = pretty ? "\n" + indent(level + 2) : "";
    // The closing bracket stands one step left of the entries: at level 0 the entries are indented
    // by four spaces and the bracket by two, since the outer array takes the first step.
    const std::string close = pretty ? "\n" + indent(level + 1) : "";
    const std::string comma = pretty ? ",\n" + indent(level + 2) : ",";
    const std::string colon = pretty ? ": " : ":";
    const std::string n = std::to_string(level);
    if (level % 2 == 0) {
      return "{" + open + "\"k\\\"" + n + "\"" + colon + inner + comma + "\"n" + n + "\"" + colon +
             n + close + "}";
    }
    return "[" + open + inner + comma + n + close + "]";
  };
  for (JsonStyle style : {JsonStyle::Compact, JsonStyle::Pretty}) {
    std::string out;
    JsonWriter w(out, style);
    w.begin_array();
    write(w, 0);
    // Written after the deepest point has been left, so the outermost level must have kept its
    // comma state too.
    w.write_null();
    w.end_array();
    const bool pretty = style == JsonStyle::Pretty;
    const std::string want =
        pretty ? "[\n  " + expected(0, true) + ",\n  null\n]" : "[" + expected(0, false) + ",null]";
    EXPECT_EQ(out, want) << (pretty ? "pretty" : "compact");
  }
}

// Reads a whole document as one value of any kind.
std::string whole_document_error(std::string_view text) {
  JsonReader r(text);
  auto v = r.skip_value();
  if (!v) {
    return v.error().text();
  }
  auto f = r.finish();
  return f ? "" : f.error().text();
}

TEST(JsonReader, SyntaxErrorsNameThePlaceWhereReadingStopped) {
  struct Row {
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {R"({"a": [1, 2, {"b": null}], "c": "\u00e9\ud83d\ude00"})", ""},
      {" \t\r\n 5 \n", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"}", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\xc3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"truth", "expected ident at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[\n1,\n2\n,]", "trailing comma at line 4 column 2"},
      {"\n\n  ]", "expected value at line 3 column 3"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(whole_document_error(row.text), row.error) << row.text;
  }
}

TEST(JsonReader, NumbersAreClassifiedExactly) {
  struct Row {
    const char* text;
    // Each row carries its own check, made by one of the three helpers below, since the kind
    // decides which member of the number is valid to compare.
    std::function<void(JsonReader&)> check;
  };
  auto unsigned_is = [](std::uint64_t v) {
    return [v](JsonReader& r) {
      auto n = r.read_number("n");
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(n->kind, JsonReader::Number::Kind::Unsigned);
      EXPECT_EQ(n->u, v);
    };
  };
  auto signed_is = [](std::int64_t v) {
    return [v](JsonReader& r) {
      auto n = r.read_number("n");
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(n->kind, JsonReader::Number::Kind::Signed);
      EXPECT_EQ(n->i, v);
    };
  };
  auto float_is = [](double v) {
    return [v](JsonReader& r) {
      auto n = r.read_number("n");
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(n->kind, JsonReader::Number::Kind::Float);
      EXPECT_EQ(n->f, v);
      // Needed because -0.0 == 0.0 holds; without it a lost minus sign would pass.
      EXPECT_EQ(std::signbit(n->f), std::signbit(v));
    };
  };
  // Non-negative integers are Unsigned and negative ones Signed as long as they fit 64 bits; one
  // step beyond either limit they become Float. "-0" is Float as well, because an integer cannot
  // keep the sign. 1e-400 quietly becomes 0, whereas 1e400 is an error in the syntax table above.
  const Row rows[] = {
      {"0", unsigned_is(0)},
      {"18446744073709551615", unsigned_is(UINT64_MAX)},
      {"18446744073709551616", float_is(18446744073709551616.0)},
      {"-1", signed_is(-1)},
      {"-9223372036854775808", signed_is(INT64_MIN)},
      {"-9223372036854775809", float_is(-9223372036854775809.0)},
      {"-0", float_is(-0.0)},
      {"1.0", float_is(1.0)},
      {"1E2", float_is(100.0)},
      {"2.5e-3", float_is(0.0025)},
      {"1e-400", float_is(0.0)},
  };
  for (const auto& row : rows) {
    // The expectations sit in shared lambdas, so the failing line alone would not tell which row
    // was being read.
    SCOPED_TRACE(row.text);
    JsonReader r(row.text);
    row.check(r);
    EXPECT_TRUE(r.finish().has_value());
  }
}

TEST(JsonReader, TypedReadsReportWhatTheyFound) {
  struct Row {
    const char* text;
    int reader;  // 0 string, 1 i64, 2 u32, 3 u16, 4 bool
    const char* error;
  };
  // A wrong kind gives "invalid type", a right kind out of range "invalid value": 1.0 is the wrong
  // type for i64, while -1 is merely a bad value for u32. Scalars are read before they are
  // refused, so the column is at their end; arrays and maps are refused at the bracket, which
  // leaves column 0.
  const Row rows[] = {
      {"null", 0, "invalid type: null, expected a string at line 1 column 4"},
      {"true", 0, "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {" 5", 0, "invalid type: integer `5`, expected a string at line 1 column 2"},
      {"-5", 0, "invalid type: integer `-5`, expected a string at line 1 column 2"},
      {"1.5", 0, "invalid type: floating point `1.5`, expected a string at line 1 column 3"},
      {"[1]", 0, "invalid type: sequence, expected a string at line 1 column 0"},
      {"{}", 0, "invalid type: map, expected a string at line 1 column 0"},
      {"\"1\"", 1, "invalid type: string \"1\", expected i64 at line 1 column 3"},
      {"9223372036854775808", 1,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"1e300", 1, "invalid type: floating point `1e300`, expected i64 at line 1 column 5"},
      {"1.0", 1, "invalid type: floating point `1.0`, expected i64 at line 1 column 3"},
      {"4294967296", 2, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-1", 2, "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"65536", 3, "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {"1", 4, "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {"\"a\\nb\"", 0, ""},
      {"4294967295", 2, ""},
      {"-9223372036854775808", 1, ""},
      {"false", 4, ""},
  };
  for (const auto& row : rows) {
    JsonReader r(row.text);
    std::string error;
    // Generic because the reads return different result types. Only the error text is kept, so a
    // successful read leaves the empty string that the last rows expect; the values themselves are
    // not compared here.
    auto take = [&](const auto& result) {
      if (!result) {
        error = result.error().text();
      }
    };
    switch (row.reader) {
      case 0:
        take(r.read_string());
        break;
      case 1:
        take(r.read_i64());
        break;
      case 2:
        // The limit is the largest accepted value, and the name is what the message shows after
        // "expected".
        take(r.read_unsigned(UINT32_MAX, "u32"));
        break;
      case 3:
        take(r.read_unsigned(UINT16_MAX, "u16"));
        break;
      default:
        take(r.read_bool());
    }
    EXPECT_EQ(error, row.error) << row.text;
  }
}

TEST(JsonReader, StringsAreUnescaped) {
  JsonReader r(R"(["a\"\\\/\b\f\n\r\t", "\u0041\u00e9\u20ac\ud83d\ude00", "raw é"])");
  ASSERT_TRUE(r.begin_array("a sequence").has_value());
  std::vector<std::string> got;
  while (r.next_element().value()) {
    // Each text is copied into its own std::string before the next read, so the later comparisons
    // do not depend on the reader's storage.
    got.emplace_back(r.read_string().value());
  }
  ASSERT_TRUE(r.end_array().has_value());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(got[1], "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(got[2], "raw \xc3\xa9");
}

TEST(JsonReader, NullLiteralForOptionalMembers) {
  struct Row {
    const char* text;
    bool ok;
    bool null;
    const char* error;
  };
  // There are three outcomes: true when null was read, false when some other value stands there,
  // and an error when the text starts like null but breaks off or goes wrong.
  const Row rows[] = {
      {"null", true, true, ""},
      {" \t\n null", true, true, ""},
      {"nullx", true, true, ""},  // the rest is the enclosing reader's business
      {"\"x\"", true, false, ""},
      {"nul}", false, false, "expected ident at line 1 column 4"},
      {"nu", false, false, "EOF while parsing a value at line 1 column 2"},
  };
  for (const auto& row : rows) {
    JsonReader r(row.text);
    auto v = r.read_null();
    ASSERT_EQ(v.has_value(), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(*v, row.null) << row.text;
    } else {
      EXPECT_EQ(v.error().text(), row.error);
    }
  }
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonReader, NestingAllowanceOf128) {
  // begin_array is the reader's own nesting; 127 open arrays fit, the 128th is refused.
  auto open_all = [](const std::string& text) -> std::string {
    JsonReader r(text);
    std::size_t depth = 0;
    // Goes down while another bracket follows. next_element comes after each begin_array to move
    // on to the inner value, and depth records how many arrays have to be closed afterwards.
    while (r.peek() == '[') {
      auto b = r.begin_array("a sequence");
      if (!b) {
        return b.error().text();
      }
      ++depth;
      (void)r.next_element();
    }
    for (; depth > 0; --depth) {
      if (auto e = r.end_array(); !e) {
        return e.error().text();
      }
    }
    return "";
  };
  EXPECT_EQ(open_all(nested(127)), "");
  // The error column equals the number of the bracket that was refused, which shows that the first
  // 127 were accepted.
  EXPECT_EQ(open_all(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Skipping is iterative and not limited: a very deep unknown value does not overflow the stack.
  const std::string deep_text = nested(100000);  // the reader only views its input
  JsonReader deep(deep_text);
  EXPECT_TRUE(deep.skip_value().has_value());
}

TEST(JsonReader, ObjectsAndArraysStepByStep) {
  JsonReader r(R"( { "a" : [ ] , "b\n" : {"c": true} } )");
  ASSERT_TRUE(r.begin_object("a map").has_value());
  // There are two layers to check: the result fails on bad syntax, and the optional inside it is
  // empty once the object has no more keys.
  auto k = r.next_key();
  ASSERT_TRUE(k.has_value() && k->has_value());
  EXPECT_EQ(**k, "a");
  ASSERT_TRUE(r.begin_array("a sequence").has_value());
  EXPECT_FALSE(r.next_element().value());
  ASSERT_TRUE(r.end_array().has_value());
  k = r.next_key();
  EXPECT_EQ(**k, "b\n");
  // A key's value has to be consumed before the next key is asked for. Skipping takes the inner
  // object in one call, its own key included.
  ASSERT_TRUE(r.skip_value().has_value());
  EXPECT_FALSE(r.next_key().value().has_value());
  ASSERT_TRUE(r.end_object().has_value());
  EXPECT_TRUE(r.finish().has_value());

  JsonReader extra("[1, 2]");
  ASSERT_TRUE(extra.begin_array("a sequence").has_value());
  ASSERT_TRUE(extra.next_element().value());
  ASSERT_TRUE(extra.read_i64().has_value());
  // Closing early is an error, not a way to drop the rest. The reader has passed the comma and the
  // space, so the column is that of the unread 2.
  EXPECT_EQ(extra.end_array().error().text(), "trailing characters at line 1 column 5");
}

}  // namespace
}  // namespace halvo::codec

namespace halvo::codec {
namespace {

// The byte-vector reader takes a fast path for plain elements; it must accept and refuse
// exactly what the general element reader does.
TEST(JsonReader, ByteArrayMatchesTheGeneralReader) {
  // Besides plain lists there are spaces, leading zeros, values just over 255, fractions,
  // exponents and other types. In rows such as "[5,[1]]" and "[3,4.5]" the bad element follows a
  // good one, so a reader that changes paths midway must still report the same position.
  const char* texts[] = {
      "[]",
      "[0,1,255]",
      "[ 0 , 9 ,\n10 ]",
      "[256]",
      "[-1]",
      "[01]",
      "[1.0]",
      "[1e2]",
      "[2,]",
      "[,1]",
      "[1 2]",
      "[1",
      "[\"1\"]",
      "[null]",
      "[0255]",
      "[1000]",
      "[25]x",
      "{}",
      "[18446744073709551616]",
      "[5,[1]]",
      "[3,4.5]",
      "[7]",
      "[00]",
  };
  for (const char* text : texts) {
    JsonReader fast(text);
    std::vector<std::uint8_t> got;
    auto a = fast.read_byte_array(got);

    JsonReader general(text);
    std::vector<std::uint8_t> want;
    CodecResult<void> b = general.begin_array("a sequence");
    // This is the reference: the same steps a caller would write by hand. Success leaves through
    // the break after end_array, and an error from any step is rewrapped into b, because the steps
    // return different value types.
    while (b) {
      auto more = general.next_element();
      if (!more) {
        b = std::unexpected(more.error());
        break;
      }
      if (!*more) {
        b = general.end_array();
        break;
      }
      auto v = general.read_unsigned(255, "u8");
      if (!v) {
        b = std::unexpected(v.error());
        break;
      }
      want.push_back(static_cast<std::uint8_t>(*v));
    }
    ASSERT_EQ(a.has_value(), b.has_value()) << text;
    if (a) {
      EXPECT_EQ(got, want) << text;
      // Equal offsets show that both stopped at the same place. For "[25]x" that is offset 4, just
      // after the bracket, with the x left unread.
      EXPECT_EQ(fast.offset(), general.offset()) << text;
    } else {
      EXPECT_EQ(a.error().text(), b.error().text()) << text;
    }
  }
}

}  // namespace
}  // namespace halvo::codec
