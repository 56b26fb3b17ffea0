// Failures of the CBOR and JSON readers, and the fixed texts of record-level failures.
//
// A reader returns std::expected<T, CodecError>. A CodecError carries a kind (what went wrong
// at the level of the codec), a message and, for failures found while scanning JSON text, the
// line and column where the reader stood. text() gives the full text as callers show or log it:
// the message, followed by " at line L column C" when the error has a position.
//
// The record-level texts (missing field, duplicate field, unknown variant, invalid type, invalid
// value, invalid length, unknown field) are built only by the helpers below, so that every record
// reader produces them with the same wording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace halvo::codec {

enum class CodecErrorKind : std::uint8_t {
  Message,       // a record-level text: missing field, duplicate field, invalid type, ...
  EndOfInput,    // the input ended inside an item
  TypeMismatch,  // an item of another type than expected (CBOR)
  Unsupported,   // a CBOR item the reader never accepts (simple values, misplaced break)
  Overflow,      // an integer too large for its member
  InvalidUtf8,   // a text that is not valid UTF-8
  DepthLimit,    // the nesting budget is used up
  Syntax,        // malformed JSON text
};

class CodecError {
 public:
  CodecError(CodecErrorKind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}

  [[nodiscard]] CodecErrorKind kind() const noexcept { return kind_; }
  // The text without the position suffix.
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] bool has_position() const noexcept { return line_ != 0; }
  [[nodiscard]] std::size_t line() const noexcept { return line_; }
  [[nodiscard]] std::size_t column() const noexcept { return column_; }
  // The full text: message, plus " at line L column C" for positioned errors.
  [[nodiscard]] std::string text() const;

  // Attaches a JSON position (lines from 1). An error that already has one keeps it.
  CodecError& at(std::size_t line, std::size_t column) noexcept {
    if (line_ == 0) {
      line_ = line;
      column_ = column;
    }
    return *this;
  }

  friend bool operator==(const CodecError&, const CodecError&) = default;

 private:
  CodecErrorKind kind_;
  std::string message_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

template <class T>
using CodecResult = std::expected<T, CodecError>;

[[nodiscard]] inline std::unexpected<CodecError> codec_fail(CodecErrorKind kind,
                                                            std::string message) {
  return std::unexpected<CodecError>(CodecError(kind, std::move(message)));
}
[[nodiscard]] inline std::unexpected<CodecError> codec_fail(CodecError error) {
  return std::unexpected<CodecError>(std::move(error));
}

// What a reader found where it expected something else, as the record-level texts name it.
struct Unexpected {
  enum class Kind : std::uint8_t {
    Bool,
    Unsigned,
    Signed,
    Float,      // a buffered float: "floating point `1.0`", always with a decimal point
    JsonFloat,  // a float read from JSON text, in the JSON writer's form ("1e300")
    Str,
    Bytes,
    Unit,    // "unit value" (a buffered unit)
    Null,    // "null" (JSON null read from text)
    Option,  // "Option value" (a buffered none)
    Seq,
    Map,
    UnitVariant,  // "unit variant"
  };
  explicit Unexpected(Kind k) noexcept : kind(k) {}

  Kind kind;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view s;  // for Str: the text; must outlive the call that formats it

  static Unexpected boolean(bool v) {
    Unexpected u{Kind::Bool};
    u.b = v;
    return u;
  }
  static Unexpected unsigned_int(std::uint64_t v) {
    Unexpected u{Kind::Unsigned};
    u.u = v;
    return u;
  }
  static Unexpected signed_int(std::int64_t v) {
    Unexpected u{Kind::Signed};
    u.i = v;
    return u;
  }
  static Unexpected floating(double v) {
    Unexpected u{Kind::Float};
    u.f = v;
    return u;
  }
  static Unexpected json_float(double v) {
    Unexpected u{Kind::JsonFloat};
    u.f = v;
    return u;
  }
  static Unexpected str(std::string_view v) {
    Unexpected u{Kind::Str};
    u.s = v;
    return u;
  }
  static Unexpected of(Kind kind) { return Unexpected{kind}; }
};

// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "byte array",
// "unit value", "null", "Option value", "sequence", "map", "unit variant".
[[nodiscard]] std::string describe(const Unexpected& found);

// Names joined as the unknown-variant and unknown-field texts list them: "`a`", "`a` or `b`",
// "one of `a`, `b`, `c`".
[[nodiscard]] std::string join_names(std::span<const std::string_view> names);

// The record-level failures (kind Message).
[[nodiscard]] CodecError missing_field(std::string_view member);
[[nodiscard]] CodecError duplicate_field(std::string_view member);
// "unknown variant `x`, expected ..." or, with no names, "..., there are no variants".
[[nodiscard]] CodecError unknown_variant(std::string_view given,
                                         std::span<const std::string_view> names);
// "unknown field `x`, expected ..." or, with no names, "..., there are no fields".
[[nodiscard]] CodecError unknown_field(std::string_view given,
                                       std::span<const std::string_view> names);
[[nodiscard]] CodecError invalid_type(const Unexpected& found, std::string_view expected);
[[nodiscard]] CodecError invalid_value(const Unexpected& found, std::string_view expected);
[[nodiscard]] CodecError invalid_length(std::uint64_t count, std::string_view expected);

// "1 element in sequence", "N elements in sequence".
[[nodiscard]] std::string elements_in_sequence(std::size_t count);

// Shortest text that reads back as the same double, in plain decimal notation with at least one
// fractional digit ("1.5", "100.0", "0.001"); "NaN", "inf" and "-inf" for non-finite values.
[[nodiscard]] std::string float_display(double value);

}  // namespace halvo::codec
