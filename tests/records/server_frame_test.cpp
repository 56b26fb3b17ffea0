#include "records/server_frame.h"

#include <gtest/gtest.h>

namespace halvo::records {
namespace {

codec::CodecResult<ServerFrame> read(std::string_view text) {
  return read_server_frame(core::as_bytes(text));
}

TEST(ServerFrameReader, AcceptedFrames) {
  struct Row {
    const char* text;
    ServerFrame want;
  };
  std::vector<Row> rows = {
      {R"({"kind":"done"})", ServerFrameDone{}},
      {R"({"kind":"done","note":"x","n":1})", ServerFrameDone{}},
      {R"(["done"])", ServerFrameDone{}},
      {R"({"code":"busy","kind":"error"})", ServerFrameError{"busy"}},
      {R"( {"kind":"ack","transfer_id":"t","index":0,"response_chunks":1,"response_len":10,)"
       R"("extra":true} )",
       ServerFrameAck{"t", 0, 1, 10}},
      {R"(["chunk","t",0,1,3,"AAAA"])", ServerFrameChunk{"t", 0, 1, 3, "AAAA"}},
      {R"({"kind":"chunk","transfer_id":"t","index":65535,"count":2048,"total_len":4294967295,)"
       R"("chunk":""})",
       ServerFrameChunk{"t", 65535, 2048, 4294967295u, ""}},
  };
  for (const auto& row : rows) {
    auto r = read(row.text);
    ASSERT_TRUE(r.has_value()) << row.text << ": " << r.error().text();
    EXPECT_EQ(*r, row.want) << row.text;
  }
}

TEST(ServerFrameReader, Refusals) {
  struct Row {
    const char* text;
    const char* error;  // the whole text
  };
  std::vector<Row> rows = {
      {R"(["done",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"kind":"Ack","transfer_id":"t"})",
       "unknown variant `Ack`, expected one of `ack`, `chunk`, `done`, `error` at line 1 column "
       "13"},
      {R"({"kind":"error"})", "missing field `code`"},
      {R"({})", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"done","kind":"done"})", "duplicate field `kind` at line 1 column 22"},
      {R"([])", "missing field `kind` at line 1 column 1"},
      {R"("ack")",
       "invalid type: string \"ack\", expected internally tagged enum ServerFrame at line 1 column "
       "5"},
      {R"({"kind":1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"ack","transfer_id":"t","index":65536,"response_chunks":1,"response_len":1})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"kind":"ack","transfer_id":"t","index":-1,"response_chunks":1,"response_len":1})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"kind":"ack","transfer_id":"t","index":1.0,"response_chunks":1,"response_len":1})",
       "invalid type: floating point `1.0`, expected u16"},
      {R"({"kind":"ack","transfer_id":"t","index":0,"response_chunks":1,"response_len":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"chunk","transfer_id":"t","count":1,"total_len":3})", "missing field `index`"},
      {R"({"kind":"error","code":1})", "invalid type: integer `1`, expected a string"},
      {R"(["ack","t",0,1])",
       "invalid length 3, expected struct variant ServerFrame::Ack with 4 elements"},
      {R"(["chunk","t",0,1,3,"AAAA",1])", "invalid length 6, expected 5 elements in sequence"},
      {R"(["error"])",
       "invalid length 0, expected struct variant ServerFrame::Error with 1 element"},
      {R"({"kind":"done"}{"kind":"done"})", "trailing characters at line 1 column 16"},
  };
  for (const auto& row : rows) {
    auto r = read(row.text);
    ASSERT_FALSE(r.has_value()) << row.text;
    EXPECT_EQ(r.error().text(), row.error) << row.text;
  }
}

}  // namespace
}  // namespace halvo::records
