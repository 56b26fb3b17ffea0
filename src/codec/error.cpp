#include "codec/error.h"

#include "codec/json_writer.h"
#include "core/debug_quote.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace halvo::codec {

std::string CodecError::text() const {
  if (!has_position()) {
    return message_;
  }
  return fmt::format("{} at line {} column {}", message_, line_, column_);
}

std::string float_display(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (out.find('.') == std::string::npos) {
    out += ".0";
  }
  return out;
}

std::string describe(const Unexpected& found) {
  using K = Unexpected::Kind;
  switch (found.kind) {
    case K::Bool:
      return found.b ? "boolean `true`" : "boolean `false`";
    case K::Unsigned:
      return fmt::format("integer `{}`", found.u);
    case K::Signed:
      return fmt::format("integer `{}`", found.i);
    case K::Float:
      return fmt::format("floating point `{}`", float_display(found.f));
    case K::JsonFloat:
      if (!std::isfinite(found.f)) {
        return fmt::format("floating point `{}`", float_display(found.f));
      }
      return fmt::format("floating point `{}`", json_float_text(found.f));
    case K::Str: {
      std::string out = "string ";
      core::append_debug_quoted(out, found.s);
      return out;
    }
    case K::Bytes:
      return "byte array";
    case K::Unit:
      return "unit value";
    case K::Null:
      return "null";
    case K::Option:
      return "Option value";
    case K::Seq:
      return "sequence";
    case K::Map:
      return "map";
    case K::UnitVariant:
      return "unit variant";
  }
  return "value";
}

std::string join_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) {
    return fmt::format("`{}`", names[0]);
  }
  if (names.size() == 2) {
    return fmt::format("`{}` or `{}`", names[0], names[1]);
  }
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      out += ", ";
    }
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

CodecError missing_field(std::string_view member) {
  return {CodecErrorKind::Message, fmt::format("missing field `{}`", member)};
}

CodecError duplicate_field(std::string_view member) {
  return {CodecErrorKind::Message, fmt::format("duplicate field `{}`", member)};
}

CodecError unknown_variant(std::string_view given, std::span<const std::string_view> names) {
  if (names.empty()) {
    return {CodecErrorKind::Message,
            fmt::format("unknown variant `{}`, there are no variants", given)};
  }
  return {CodecErrorKind::Message,
          fmt::format("unknown variant `{}`, expected {}", given, join_names(names))};
}

CodecError unknown_field(std::string_view given, std::span<const std::string_view> names) {
  if (names.empty()) {
    return {CodecErrorKind::Message, fmt::format("unknown field `{}`, there are no fields", given)};
  }
  return {CodecErrorKind::Message,
          fmt::format("unknown field `{}`, expected {}", given, join_names(names))};
}

CodecError invalid_type(const Unexpected& found, std::string_view expected) {
  return {CodecErrorKind::Message,
          fmt::format("invalid type: {}, expected {}", describe(found), expected)};
}

CodecError invalid_value(const Unexpected& found, std::string_view expected) {
  return {CodecErrorKind::Message,
          fmt::format("invalid value: {}, expected {}", describe(found), expected)};
}

CodecError invalid_length(std::uint64_t count, std::string_view expected) {
  return {CodecErrorKind::Message, fmt::format("invalid length {}, expected {}", count, expected)};
}

std::string elements_in_sequence(std::size_t count) {
  if (count == 1) {
    return "1 element in sequence";
  }
  return fmt::format("{} elements in sequence", count);
}

}  // namespace halvo::codec
