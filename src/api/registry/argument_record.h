// A record argument of a command, read from the call's parsed JSON value: a JSON object by
// member names, or a JSON array of the members in declaration order, as every record value is.
// An array longer than the record fails, once its elements have been read in order, with
// "invalid length N, expected fewer elements in array", the text of a parsed JSON value; the
// buffered values of tagged records keep their own "expected K elements in sequence".
//
//   codec::field<&UiPrefsArgs::prefs, ArgumentRecord<UiPrefs>>("prefs")
#pragma once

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

}  // namespace halvo::api
