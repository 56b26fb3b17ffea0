/*
 * Reads and writes the error object in both formats. Writing emits the two members by hand in a
 * fixed order; reading goes through the local mirror record, whose contents are then moved into
 * the core type. A new member therefore has to be added to the mirror, to the move and to both
 * writers.
 */
#include "codec/app_error_json.h"

#include "core/try.h"

namespace halvo::codec {

namespace {

// A record with the same members, so that reading uses the member-table rules.
struct Body {
  std::string code;
  std::string message;
  static const RecordTable<Body>& codec_table() {
    static const RecordTable<Body> table{
        "AppErrorBody", {field<&Body::code>("code"), field<&Body::message>("message")}};
    return table;
  }
};

// `read` carries the outcome of filling `body`. A failed read returns before `out` is touched, so
// the caller's object keeps its old contents.
CodecResult<void> take(CodecResult<void> read, Body& body, core::AppErrorBody& out) {
  HALVO_TRY(std::move(read));
  out.code = std::move(body.code);
  out.message = std::move(body.message);
  return {};
}

}  // namespace

void write_app_error_body(JsonWriter& writer, const core::AppErrorBody& body) {
  writer.begin_object();
  writer.key("code");
  writer.write_string(body.code);
  writer.key("message");
  writer.write_string(body.message);
  writer.end_object();
}

std::string app_error_body_json(const core::AppErrorBody& body) {
  std::string out;
  JsonWriter writer(out);
  write_app_error_body(writer, body);
  return out;
}

CodecResult<void> Codec<core::AppErrorBody>::read_cbor(CborReader& r, core::AppErrorBody& out) {
  Body body;
  return take(read_record_cbor(r, body), body, out);
}

CodecResult<void> Codec<core::AppErrorBody>::read_json(JsonReader& r, core::AppErrorBody& out) {
  Body body;
  return take(read_record_json(r, body), body, out);
}

CodecResult<void> Codec<core::AppErrorBody>::read_value(const Value& v, core::AppErrorBody& out) {
  Body body;
  return take(read_record_value(v, body), body, out);
}

void Codec<core::AppErrorBody>::write_cbor(CborWriter& w, const core::AppErrorBody& v) {
  // The writer does not track entries: this count must equal the key and value pairs written
  // below.
  w.begin_map(2);
  w.write_text("code");
  w.write_text(v.code);
  w.write_text("message");
  w.write_text(v.message);
}

}  // namespace halvo::codec
