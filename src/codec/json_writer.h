// JSON writer (RFC 8259) with byte-exact output.
//
// Compact style: no whitespace anywhere. Pretty style: each member or element on its own line,
// indented by two spaces per level, ": " after names, "[]" and "{}" for empty containers, no final
// newline. Members are written in the order the caller writes them.
//
// Strings: the quotation mark and reverse solidus are escaped with a reverse solidus; U+0008,
// U+0009, U+000A, U+000C, U+000D as \b \t \n \f \r; every other character below U+0020 as \u00
// and two lowercase hex digits; everything else, "/" and non-ASCII included, as it stands (the
// writer does not check UTF-8: callers pass valid text). Integers in decimal; floats in the
// shortest form that reads back exactly ("1.5", "1.0", "1e300", "1e-7"), non-finite floats as null.
//
// The writer inserts commas and (pretty) line breaks itself; the caller must balance begin/end
// calls and write exactly one value after each key(). The buffer must outlive the writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace halvo::codec {

enum class JsonStyle : std::uint8_t { Compact, Pretty };

// Appends `text` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);
// The float text of the writer ("1.5", "1e300"), for finite values.
[[nodiscard]] std::string json_float_text(double value);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, JsonStyle style = JsonStyle::Compact)
      : out_(&out), style_(style) {}

  [[nodiscard]] std::string& buffer() noexcept { return *out_; }
  [[nodiscard]] JsonStyle style() const noexcept { return style_; }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // A member name; the next call writes its value.
  void key(std::string_view name);

  void write_string(std::string_view text) {
    before_value();
    append_json_string(*out_, text);
  }
  void write_int(std::int64_t value);
  void write_uint(std::uint64_t value);
  void write_double(double value);
  void write_bool(bool value) {
    before_value();
    out_->append(value ? "true" : "false");
  }
  void write_null() {
    before_value();
    out_->append("null");
  }
  // Bytes as an array of numbers.
  void write_byte_array(core::ByteView bytes);
  // A complete JSON value already in the writer's style.
  void write_raw(std::string_view json) {
    before_value();
    out_->append(json);
  }

 private:
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ > 0) {
      element_separator();
    }
  }
  // Marks the innermost container as holding an item; true when it held one before.
  bool mark_item();
  void element_separator();
  void open(char bracket);
  void close(char bracket);
  void newline_indent();

  static constexpr std::size_t kFlagBits = 64;

  std::string* out_;
  JsonStyle style_;
  bool after_key_ = false;
  // Whether each open container holds an item yet: bit i of shallow_ for the container at depth
  // i, the ones deeper than kFlagBits in deep_, so that an answer's writer allocates nothing of
  // its own.
  std::size_t depth_ = 0;
  std::uint64_t shallow_ = 0;
  std::vector<bool> deep_;
};

}  // namespace halvo::codec
