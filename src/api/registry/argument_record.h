// A record argument of a command, read from the call's parsed JSON value: a JSON object by
// member names, or a JSON array of the members in declaration order, as every record value is.
// An array longer than the record fails, once its elements have been read in order, with
// "invalid length N, expected fewer elements in array", the text of a parsed JSON value; the
// buffered values of tagged records keep their own "expected K elements in sequence".
//
//   codec::field<&UiPrefsArgs::prefs, ArgumentRecord<UiPrefs>>("prefs")
#pragma once

#include <optional>

#include "codec/members.h"
#include "codec/value.h"

namespace halvo::api {

template <codec::Record R>
struct ArgumentRecord : codec::Codec<R> {
  static codec::CodecResult<void> read_value(const codec::Value& v, R& out) {
    const std::size_t members = R::codec_table().members().size();
    if (!v.is_seq() || v.as_seq().size() <= members) {
      return codec::Codec<R>::read_value(v, out);
    }
    // The elements the record has are read first: a wrong one is reported before the length.
    codec::Value head = codec::Value::sequence();
    for (std::size_t i = 0; i < members; ++i) {
      head.push(v.as_seq()[i]);
    }
    R read{};
    HALVO_TRY(codec::Codec<R>::read_value(head, read));
    return codec::codec_fail(codec::invalid_length(v.as_seq().size(), "fewer elements in array"));
  }
};

// The error of a record read from a parsed JSON value with any "invalid length N, expected K
// elements in sequence" (a buffered value's text for an array too long) turned into "invalid
// length N, expected fewer elements in array"; every other error as it is.
[[nodiscard]] codec::CodecError as_parsed_value_error(codec::CodecError error);

// A record argument none of whose members, at any depth, holds a tagged record: read as
// ArgumentRecord reads it, and an array too long anywhere inside it (a nested record, a list of
// records) fails as a parsed JSON value's does, after the elements before it were read.
template <codec::Record R>
struct NestedArgumentRecord : codec::Codec<R> {
  static codec::CodecResult<void> read_value(const codec::Value& v, R& out) {
    auto read = ArgumentRecord<R>::read_value(v, out);
    if (!read) {
      return codec::codec_fail(as_parsed_value_error(std::move(read.error())));
    }
    return {};
  }
};

// The same for an optional record argument (null or absent: none).
template <codec::Record R>
struct OptionalNestedArgumentRecord : codec::Codec<std::optional<R>> {
  static codec::CodecResult<void> read_value(const codec::Value& v, std::optional<R>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    R value{};
    HALVO_TRY(NestedArgumentRecord<R>::read_value(v, value));
    out = std::move(value);
    return {};
  }
};

}  // namespace halvo::api
