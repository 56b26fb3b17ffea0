// The codec kit in one include: byte-exact CBOR (RFC 8949) and JSON (RFC 8259).
//
//   cbor_writer.h    CborWriter: shortest heads, texts, byte strings, byte arrays, containers
//   cbor_reader.h    CborReader: pull reader with header widths, skip(), a nesting budget
//   json_writer.h    JsonWriter: compact or pretty, minimal escaping, shortest floats
//   json_reader.h    JsonReader: pull reader, nesting allowance 128, positioned error texts
//   value.h          Value: the buffered value and generic JSON value; parse/write in both forms
//   codec_traits.h   Codec<T>: how each member kind is read and written in every form
//   members.h        RecordTable, field<>(): declare a record once; from_cbor/from_json/
//                    from_value, to_cbor/to_json/append_*
//   enums.h          EnumNames<E>: body-less enumerations written as names
//   tagged.h         find_kind_tag(), SumTraits<std::variant<...>>: "kind"-tagged and
//                    externally tagged sums
//   error.h          CodecError and the fixed record-level texts
//   app_error_json.h core::AppErrorBody as {"code":...,"message":...}
//
// Typical use, for a record declared as members.h shows:
//   core::Bytes wire = codec::to_cbor(request);                        // request-response body
//   auto back = codec::from_cbor<DirectRequest>(wire);                 // budget 256
//   std::string json = codec::to_json(request);                        // compact JSON
//   auto parsed = codec::from_json<DirectRequest>(json);               // whole document
//   auto value = codec::parse_json_value(text);                        // generic JSON value
//   auto nested = codec::from_value<DirectRequest>(value->as_map()[0].value);
// Errors: std::expected<T, CodecError>; CodecError::text() is the text to report.
#pragma once

#include "codec/app_error_json.h"
#include "codec/cbor_reader.h"
#include "codec/cbor_writer.h"
#include "codec/codec_traits.h"
#include "codec/enums.h"
#include "codec/error.h"
#include "codec/json_reader.h"
#include "codec/json_writer.h"
#include "codec/members.h"
#include "codec/tagged.h"
#include "codec/value.h"
