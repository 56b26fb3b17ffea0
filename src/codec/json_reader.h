// JSON pull reader (RFC 8259) over a text, with a nesting allowance and positioned errors.
//
// The reader hands out tokens as the caller asks for them and never builds a tree (see value.h
// for that). Whitespace is space, tab, line feed and carriage return only.
//
// Nesting: a document starts with an allowance of kJsonDepthLimit (128); opening an array or
// object while only one level is left fails with "recursion limit exceeded", so at most 127 may
// be open at once. skip_value() passes over a whole value iteratively and is not bounded by the
// allowance (it needs no stack).
//
// Errors carry " at line L column C" (lines from 1; the column counts the bytes of the line read
// so far, or the byte looked at for syntax errors). Syntax texts: "EOF while parsing a value",
// "EOF while parsing a list", "EOF while parsing an object", "EOF while parsing a string",
// "expected value", "expected ident", "expected `:`", "expected `,` or `}`", "expected `,` or
// `]`", "key must be a string", "trailing comma", "trailing characters", "invalid escape",
// "invalid number", "number out of range", "invalid unicode code point", "lone leading surrogate
// in hex escape", "control character (\u0000-\u001F) found while parsing a string",
// "recursion limit exceeded". Wrong kinds of values give "invalid type: <found>, expected <exp>",
// integers out of range "invalid value: integer `n`, expected <exp>".
//
// Containers are read as:
//   begin_object(exp); while (auto k = next_key(); k && *k) { ...value... } end_object();
//   begin_array(exp);  while (next_element() == true) { ...value... }     end_array();
// next_key()/next_element() stop before the closing bracket; end_*() consumes it.
//
// Not thread-safe; the text must outlive the reader and the views it returns are valid only
// until the next call (they may point into a scratch buffer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/error.h"

namespace halvo::codec {

inline constexpr std::uint32_t kJsonDepthLimit = 128;

class JsonReader {
 public:
  explicit JsonReader(std::string_view text, std::uint32_t depth = kJsonDepthLimit) noexcept
      : data_(text.data()), size_(text.size()), depth_(depth) {}

  [[nodiscard]] std::size_t offset() const noexcept { return pos_; }
  [[nodiscard]] std::string_view text() const noexcept { return {data_, size_}; }

  // Skips whitespace and returns the next byte without consuming it, or -1 at the end.
  int peek() noexcept {
    skip_ws();
    return pos_ < size_ ? static_cast<unsigned char>(data_[pos_]) : -1;
  }

  // Objects. begin_object fails with "invalid type: <found>, expected <expected>" when the
  // next value is not an object.
  [[nodiscard]] CodecResult<void> begin_object(std::string_view expected);
  // The next member name (unescaped) with its colon consumed, or std::nullopt before '}'.
  [[nodiscard]] CodecResult<std::optional<std::string_view>> next_key();
  [[nodiscard]] CodecResult<void> end_object();

  // Arrays, in the same way; next_element() is true when a value follows.
  [[nodiscard]] CodecResult<void> begin_array(std::string_view expected);
  [[nodiscard]] CodecResult<bool> next_element();
  // Consumes ']'; "trailing characters" (or "trailing comma") when more elements follow.
  [[nodiscard]] CodecResult<void> end_array();

  // Scalars; `expected` is the expectation text of invalid-type errors.
  [[nodiscard]] CodecResult<std::string_view> read_string(std::string_view expected = "a string");
  [[nodiscard]] CodecResult<bool> read_bool(std::string_view expected = "a boolean");
  [[nodiscard]] CodecResult<std::int64_t> read_i64(std::string_view expected = "i64");
  // An integer from 0 to `max` ("u8", "u16", "u32", "u64" in the errors).
  [[nodiscard]] CodecResult<std::uint64_t> read_unsigned(std::uint64_t max,
                                                         std::string_view expected);
  [[nodiscard]] CodecResult<std::uint64_t> read_u64() { return read_unsigned(UINT64_MAX, "u64"); }
  [[nodiscard]] CodecResult<double> read_f64(std::string_view expected = "f64");
  // Consumes the literal null and returns true; returns false (consuming nothing) when the next
  // character is not 'n'. "nul}" fails with "expected ident", "nu" with "EOF while parsing a
  // value".
  [[nodiscard]] CodecResult<bool> read_null();

  // A number as the reader classifies it: integers without fraction or exponent are unsigned
  // (>= 0) or signed (< 0) when they fit 64 bits; everything else, "-0" included, is a float.
  struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  [[nodiscard]] CodecResult<Number> read_number(std::string_view expected);

  // The byte-vector form: an array of integers 0-255, appended to `out`. Accepts and refuses
  // exactly what begin_array/next_element/read_unsigned(255, "u8") would, only faster.
  [[nodiscard]] CodecResult<void> read_byte_array(std::vector<std::uint8_t>& out,
                                                  std::string_view expected = "a sequence");

  // Passes over one complete, well-formed value of any kind.
  [[nodiscard]] CodecResult<void> skip_value();
  // Only whitespace may follow the document ("trailing characters").
  [[nodiscard]] CodecResult<void> finish();

  // The invalid-type error for the value at the reader (consumed for scalars), positioned.
  [[nodiscard]] CodecError invalid_type_here(std::string_view expected);
  // Attaches the reader's current position to an error that has none.
  [[nodiscard]] CodecError positioned(CodecError error) const;
  [[nodiscard]] CodecError syntax(const char* message) const;       // at the position read
  [[nodiscard]] CodecError peek_syntax(const char* message) const;  // at the byte looked at

  // Opens a nesting level for an array or object the caller parses itself.
  [[nodiscard]] CodecResult<void> enter();
  void leave() noexcept { ++depth_; }

 private:
  void skip_ws() noexcept {
    while (pos_ < size_) {
      char c = data_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
        break;
      }
      ++pos_;
    }
  }
  CodecError error_at(std::size_t index, CodecErrorKind kind, std::string message) const;
  CodecResult<void> parse_ident(const char* rest);
  CodecResult<std::string_view> parse_string_body();  // after the opening quote
  CodecResult<void> skip_string_body();
  CodecResult<Number> parse_number();
  CodecResult<std::uint32_t> parse_hex4();
  // The opening bracket `open` of an array or object, or the invalid-type error.
  CodecResult<void> begin_container(char open, std::string_view expected);
  // Before a member of the innermost container: false at its closing bracket `close` (left
  // unread), else true past the separating comma; `eof` and `separator` are the errors' texts.
  CodecResult<bool> next_member(char close, const char* eof, const char* separator);
  // An object key with its colon, at the key's opening quote.
  CodecResult<std::string_view> read_key();

  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::uint32_t depth_;
  std::vector<bool> first_;  // per open container: no element read yet
  std::string scratch_;
};

// The error map of HALVO_TRY_MAP that attaches the reader's current position to an error
// (JsonReader::positioned). The reader must outlive the returned function.
[[nodiscard]] inline auto positioned_at(const JsonReader& reader) {
  return [&reader](CodecError error) { return reader.positioned(std::move(error)); };
}

}  // namespace halvo::codec
