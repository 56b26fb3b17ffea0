// The UI's error object: core::AppErrorBody as the JSON object {"code":...,"message":...}, with
// the members in that order. It lives here because core cannot depend on the codec.
//
// Codec<core::AppErrorBody> also makes it usable as a record member and with to_json/from_json;
// reading follows the member-table rules (both members required, unknown members skipped).
#pragma once

#include <string>

#include "codec/members.h"
#include "core/app_error.h"

namespace halvo::codec {

// Appends {"code":"...","message":"..."} (compact or pretty, as the writer says).
void write_app_error_body(JsonWriter& writer, const core::AppErrorBody& body);
// The compact JSON text of the body.
[[nodiscard]] std::string app_error_body_json(const core::AppErrorBody& body);

template <>
struct Codec<core::AppErrorBody> {
  static constexpr std::string_view expecting = "struct AppErrorBody";
  static CodecResult<void> read_cbor(CborReader& r, core::AppErrorBody& out);
  static CodecResult<void> read_json(JsonReader& r, core::AppErrorBody& out);
  static CodecResult<void> read_value(const Value& v, core::AppErrorBody& out);
  static void write_cbor(CborWriter& w, const core::AppErrorBody& v);
  static void write_json(JsonWriter& w, const core::AppErrorBody& v) { write_app_error_body(w, v); }
};

}  // namespace halvo::codec
