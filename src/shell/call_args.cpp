#include "shell/call_args.h"

#include <cmath>
#include <string>
#include <utility>

#include <boost/json/serialize.hpp>

namespace halvo::shell {

namespace {

// The value the text form of `in` reads back as; false where it would not read back. The
// kinds map as the codec's reader classifies what Boost.JSON writes: integers by their sign
// (a negative one signed, zero and up unsigned), every double a float (it is written with an
// exponent), objects with their members in order (Boost.JSON has already kept the last of a
// repeated key). The recursion is bounded by the call parser's depth limit.
bool to_value(const boost::json::value& in, codec::Value& out) {
  switch (in.kind()) {
    case boost::json::kind::null:
      out = codec::Value::unit();
      return true;
    case boost::json::kind::bool_:
      out = codec::Value(in.get_bool());
      return true;
    case boost::json::kind::int64:
      out = codec::Value::integer(in.get_int64());
      return true;
    case boost::json::kind::uint64:
      out = codec::Value(in.get_uint64());
      return true;
    case boost::json::kind::double_:
      if (!std::isfinite(in.get_double())) {
        return false;
      }
      out = codec::Value(in.get_double());
      return true;
    case boost::json::kind::string:
      out = codec::Value(std::string(in.get_string()));
      return true;
    case boost::json::kind::array: {
      const boost::json::array& array = in.get_array();
      codec::Value::Seq seq;
      seq.reserve(array.size());
      for (const boost::json::value& element : array) {
        if (!to_value(element, seq.emplace_back())) {
          return false;
        }
      }
      out = codec::Value(std::move(seq));
      return true;
    }
    case boost::json::kind::object: {
      const boost::json::object& object = in.get_object();
      codec::Value::Map map;
      map.reserve(object.size());
      for (const auto& member : object) {
        codec::MapEntry& entry = map.emplace_back();
        entry.key = codec::Value(std::string(member.key()));
        if (!to_value(member.value(), entry.value)) {
          return false;
        }
      }
      out = codec::Value(std::move(map));
      return true;
    }
  }
  return false;
}

}  // namespace

InvokeBody call_args_body(std::string_view command, const boost::json::value& args) {
  codec::Value value;
  if (!command.starts_with("shell:") && to_value(args, value)) {
    return value;
  }
  return boost::json::serialize(args);
}

}  // namespace halvo::shell
