#include "shell/call_args.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

namespace halvo::shell {
namespace {

// The parsed arguments a back end hands on read exactly as the text it used to hand on: for
// every row, the value equals what the codec reads from Boost.JSON's text of the same arguments
// (and writes back to the same text, which tells -0.0 from 0.0), and where that text does not
// read back the body is the text itself. Shell commands always get the text.
TEST(CallArgsBodyTest, TheParsedArgumentsReadAsTheirWrittenText) {
  const char* const rows[] = {
      "{}",
      R"({"text":"socks5://127.0.0.1:1080"})",
      "[]",
      "null",
      "true",
      R"("a text")",
      "[1,-1,0,-0,18446744073709551615,9223372036854775807,-9223372036854775808]",
      "[1.0,-0.0,0.1,1e-400,5e-324,1.7976931348623157e308,2.5E+3]",
      // Integers beyond 64 bits, which both read as doubles.
      "[18446744073709551616,-9223372036854775809,123456789012345678901234567890]",
      R"({"s":"\u0000\"\\\n\t\u001f\u00e9\ud83d\ude00 / \u2028 \u00ff"})",
      R"(["\uffff\ufffe\udbff\udfff\u0080\u07ff\u0800"])",
      // A repeated key: the last one stands, as in the text Boost.JSON writes.
      R"({"a":1,"a":2,"b":{"a":[null,true,false],"a":{}}})",
      R"({"outer":{"list":[[[{"deep":[[["x"]]]}]]],"n":-7},"empty":"","k\"ey":0})",
      // Beyond a double: Boost.JSON parses an infinity and writes "Infinity", which does not
      // read back; the arguments stay that text.
      R"({"x":1e400})",
      "[-1e400]",
      R"({"a":{"b":[1,2,1e999]}})",
  };
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    const boost::json::value args = boost::json::parse(row);
    const std::string text = boost::json::serialize(args);
    const auto read = codec::parse_json_value(text);
    // A shell command reads its arguments as the text, whatever they are.
    const InvokeBody shell_body = call_args_body("shell:open_external", args);
    ASSERT_TRUE(std::holds_alternative<std::string>(shell_body));
    EXPECT_EQ(std::get<std::string>(shell_body), text);
    const InvokeBody body = call_args_body("get_app_status", args);
    if (!read) {
      ASSERT_TRUE(std::holds_alternative<std::string>(body));
      EXPECT_EQ(std::get<std::string>(body), text);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<codec::Value>(body));
    const codec::Value& value = std::get<codec::Value>(body);
    EXPECT_EQ(value, *read);
    const auto written =
        codec::to_json_string(value, codec::JsonStyle::Compact, codec::MapOrder::AsStored);
    const auto written_read =
        codec::to_json_string(*read, codec::JsonStyle::Compact, codec::MapOrder::AsStored);
    ASSERT_TRUE(written && written_read);
    EXPECT_EQ(*written, *written_read);
  }
}

}  // namespace
}  // namespace halvo::shell
