/*
 * Turns JSON text into tokens with a single forward cursor, pos_, and builds no tree. The typed
 * reads peek at the next byte, then either hand over to the shared string and number scanners or
 * describe the value they found instead in an invalid-type error. Opening a container takes one
 * level from depth_ and pushes a flag on first_, and ending it gives both back, so begin and end
 * calls must pair up. skip_value() keeps its own bracket list and leaves those two alone. Errors
 * store no running position: line and column are counted from the start of the text when an error
 * is made. A failed call does not put the cursor back.
 */
#include "codec/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/text.h"
#include "core/try.h"

namespace halvo::codec {

namespace {

// Plain ASCII comparison, so bytes above 0x7F are simply not digits, whether char is signed or
// not.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Shared by both loops of parse_string_body(). The doubled backslashes make the message show the
// escapes as written instead of the characters they stand for.
constexpr const char* kControlInString =
    "control character (\\u0000-\\u001F) found while parsing a string";

}  // namespace

CodecError JsonReader::error_at(std::size_t index, CodecErrorKind kind, std::string message) const {
  // Callers may pass pos_ + 1 at the end of the text; the clamp keeps the loop inside the data.
  index = std::min(index, size_);
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (data_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  CodecError e(kind, std::move(message));
  e.at(line, index - line_start);
  return e;
}

// For errors about a byte already consumed: with pos_ just past it, the column is that byte's own,
// counted from 1. Scanners therefore step over a bad byte before calling this.
CodecError JsonReader::syntax(const char* message) const {
  return error_at(pos_, CodecErrorKind::Syntax, message);
}

// For errors about a byte not yet consumed: the extra 1 counts it as if it had been read. At the
// end of the text it gives the same position as syntax().
CodecError JsonReader::peek_syntax(const char* message) const {
  return error_at(pos_ + 1, CodecErrorKind::Syntax, message);
}

// Positions an error made by the record-level helpers, which know nothing of the text. Errors from
// the scanners already have a position and pass through unchanged.
CodecError JsonReader::positioned(CodecError error) const {
  if (error.has_position()) {
    return error;
  }
  CodecError at = error_at(pos_, error.kind(), error.message());
  return at;
}

CodecResult<void> JsonReader::enter() {
  // Tested before the decrement, so a refused level leaves depth_ as it was and must not be
  // matched by leave(). It also keeps the unsigned counter from wrapping when the allowance is 0.
  if (depth_ <= 1) {
    return codec_fail(peek_syntax("recursion limit exceeded"));
  }
  --depth_;
  return {};
}

// Matches the rest of a literal whose first letter the caller has consumed. It does not look at
// what follows: after "nullx" the cursor stands at the x, and the next call has to refuse it.
CodecResult<void> JsonReader::parse_ident(const char* rest) {
  for (const char* p = rest; *p != 0; ++p) {
    if (pos_ >= size_) {
      return codec_fail(syntax("EOF while parsing a value"));
    }
    if (data_[pos_] != *p) {
      // Steps over the wrong byte so that syntax() reports its column.
      ++pos_;
      return codec_fail(syntax("expected ident"));
    }
    ++pos_;
  }
  return {};
}

CodecResult<std::uint32_t> JsonReader::parse_hex4() {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= size_) {
      return codec_fail(syntax("EOF while parsing a string"));
    }
    char c = data_[pos_++];
    std::uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return codec_fail(syntax("invalid escape"));
    }
    v = (v << 4) | d;
  }
  return v;
}

// Returns the text up to the closing quote and consumes the quote. Without escapes the result
// points into the input; with one it points into scratch_, which the next escaped string
// overwrites, so a caller that needs the text longer must copy it.
CodecResult<std::string_view> JsonReader::parse_string_body() {
  std::size_t start = pos_;
  // Fast path: no escape, the text is a view into the input.
  while (pos_ < size_) {
    char c = data_[pos_];
    if (c == '"') {
      std::string_view text(data_ + start, pos_ - start);
      ++pos_;
      if (!core::is_valid_utf8(text)) {
        return codec_fail(syntax("invalid unicode code point"));
      }
      return text;
    }
    if (c == '\\') {
      break;
    }
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and count
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      ++pos_;
      return codec_fail(syntax(kControlInString));
    }
    ++pos_;
  }
  if (pos_ >= size_) {
    return codec_fail(syntax("EOF while parsing a string"));
  }
  // An escape was met: keep the text before it and go on in the buffer. The cursor still stands at
  // the backslash, so the first run below is empty.
  scratch_.assign(data_ + start, pos_ - start);
  for (;;) {
    std::size_t run = pos_;
    while (pos_ < size_) {
      char c = data_[pos_];
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
        break;
      }
      ++pos_;
    }
    scratch_.append(data_ + run, pos_ - run);
    if (pos_ >= size_) {
      return codec_fail(syntax("EOF while parsing a string"));
    }
    // The run stopped at a quote, a backslash or a control character; whichever it is gets
    // consumed here and told apart below.
    char c = data_[pos_++];
    if (c == '"') {
      // Checked on the decoded text as a whole, so raw bytes and characters that came from escapes
      // are covered by one test.
      if (!core::is_valid_utf8(scratch_)) {
        return codec_fail(syntax("invalid unicode code point"));
      }
      return std::string_view(scratch_);
    }
    if (c != '\\') {
      return codec_fail(syntax(kControlInString));
    }
    if (pos_ >= size_) {
      return codec_fail(syntax("EOF while parsing a string"));
    }
    char e = data_[pos_++];
    switch (e) {
      case '"':
        scratch_.push_back('"');
        break;
      case '\\':
        scratch_.push_back('\\');
        break;
      case '/':
        scratch_.push_back('/');
        break;
      case 'b':
        scratch_.push_back('\b');
        break;
      case 'f':
        scratch_.push_back('\f');
        break;
      case 'n':
        scratch_.push_back('\n');
        break;
      case 'r':
        scratch_.push_back('\r');
        break;
      case 't':
        scratch_.push_back('\t');
        break;
      case 'u': {
        HALVO_TRY_ASSIGN(auto n, parse_hex4());
        std::uint32_t cp = n;
        // A low surrogate is valid only as the second half of a pair, and that half is read
        // further down, so one met here has no partner.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return codec_fail(syntax("lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // RFC 8259 section 7: a character outside the BMP is a surrogate pair of escapes.
          if (pos_ + 1 >= size_ || data_[pos_] != '\\' || data_[pos_ + 1] != 'u') {
            // Moves one byte on so that the reported column counts the byte where the second
            // escape should have begun; the clamp covers the end of the text.
            pos_ = std::min(pos_ + 1, size_);
            return codec_fail(syntax("unexpected end of hex escape"));
          }
          pos_ += 2;
          HALVO_TRY_ASSIGN(auto low, parse_hex4());
          if (low < 0xDC00 || low > 0xDFFF) {
            return codec_fail(syntax("lone leading surrogate in hex escape"));
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        core::append_utf8(scratch_, cp);
        break;
      }
      default:
        return codec_fail(syntax("invalid escape"));
    }
  }
}

// Must be called with the cursor at a '-' or a digit, since the first byte is read without a
// bounds check. It walks the JSON number grammar once, gathering the integer value on the way, and
// converts to double only when the number is no 64-bit integer.
CodecResult<JsonReader::Number> JsonReader::parse_number() {
  std::size_t start = pos_;
  bool negative = false;
  if (data_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= size_) {
    return codec_fail(syntax("EOF while parsing a value"));
  }
  char first = data_[pos_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // JSON allows no leading zeros: "0" and "0.5" pass, "01" fails at the 1.
    if (pos_ < size_ && is_digit(data_[pos_])) {
      return codec_fail(peek_syntax("invalid number"));
    }
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (pos_ < size_ && is_digit(data_[pos_])) {
      auto d = static_cast<std::uint64_t>(data_[pos_] - '0');
      constexpr std::uint64_t kTenth = UINT64_MAX / 10;  // 1844674407370955161, last digit 5
      // Tests before multiplying, because unsigned arithmetic would wrap silently.
      // 18446744073709551615 still fits; with a last digit of 6 it sets overflow. The remaining
      // digits are still consumed, but the significand no longer counts.
      if (significand > kTenth || (significand == kTenth && d > UINT64_MAX % 10)) {
        overflow = true;
      } else {
        significand = significand * 10 + d;
      }
      ++pos_;
    }
  } else {
    return codec_fail(syntax("invalid number"));
  }
  // An integer too large for 64 bits is not an error here; it is read as a double, so
  // 18446744073709551616 becomes a Float.
  bool is_float = overflow;
  // At least one digit has to follow a decimal point or an exponent sign, so "1." and "1e+" fail.
  // The digits are only passed over, as from_chars reads them again from the text.
  auto need_digit = [&]() -> CodecResult<void> {
    if (pos_ < size_ && is_digit(data_[pos_])) {
      while (pos_ < size_ && is_digit(data_[pos_])) {
        ++pos_;
      }
      return {};
    }
    if (pos_ < size_) {
      return codec_fail(peek_syntax("invalid number"));
    }
    return codec_fail(peek_syntax("EOF while parsing a value"));
  };
  if (pos_ < size_ && data_[pos_] == '.') {
    ++pos_;
    is_float = true;
    HALVO_TRY(need_digit());
  }
  if (pos_ < size_ && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
    ++pos_;
    is_float = true;
    if (pos_ < size_ && (data_[pos_] == '+' || data_[pos_] == '-')) {
      ++pos_;
    }
    HALVO_TRY(need_digit());
  }
  Number n{};
  if (!is_float) {
    if (!negative) {
      n.kind = Number::Kind::Unsigned;
      n.u = significand;
      return n;
    }
    // "-0" and values below -2^63 do not fit a signed integer and are read as floats.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      n.kind = Number::Kind::Signed;
      // Negates in unsigned arithmetic, where 2^63 causes no signed overflow: 5 becomes 2^64 - 5,
      // which converts to -5, and 2^63 becomes INT64_MIN.
      n.i = static_cast<std::int64_t>(~significand + 1);
      return n;
    }
  }
  n.kind = Number::Kind::Float;
  double v = 0;
  // Reads the whole token, sign included, independently of the locale. The grammar was checked
  // above, so forms that from_chars would accept but JSON does not, such as "inf", never get here.
  auto res = std::from_chars(data_ + start, data_ + pos_, v);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; only overflow is an error.
    std::string_view text(data_ + start, pos_ - start);
    auto e = text.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    if (!tiny) {
      return codec_fail(syntax("number out of range"));
    }
    v = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || std::isinf(v)) {
    return codec_fail(syntax("number out of range"));
  }
  n.f = v;
  return n;
}

// Consumes a scalar to name it in the error, but leaves an array or object at its bracket. A
// malformed scalar yields its own syntax error instead, so "nul}" is reported as a bad literal and
// not as a null of the wrong type.
CodecError JsonReader::invalid_type_here(std::string_view expected) {
  int c = peek();
  if (c < 0) {
    return peek_syntax("EOF while parsing a value");
  }
  auto found = Unexpected::of(Unexpected::Kind::Map);
  switch (c) {
    case 'n':
      ++pos_;
      if (auto r = parse_ident("ull"); !r) {
        return r.error();
      }
      found = Unexpected::of(Unexpected::Kind::Null);
      break;
    case 't':
    case 'f': {
      ++pos_;
      if (auto r = parse_ident(c == 't' ? "rue" : "alse"); !r) {
        return r.error();
      }
      found = Unexpected::boolean(c == 't');
      break;
    }
    case '"': {
      ++pos_;
      auto s = parse_string_body();
      if (!s) {
        return s.error();
      }
      // The message is formatted at once, while the view, which may point into scratch_, still
      // holds the text.
      return positioned(invalid_type(Unexpected::str(*s), expected));
    }
    case '[':
      found = Unexpected::of(Unexpected::Kind::Seq);
      break;
    case '{':
      found = Unexpected::of(Unexpected::Kind::Map);
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = parse_number();
        if (!n) {
          return n.error();
        }
        switch (n->kind) {
          case Number::Kind::Unsigned:
            found = Unexpected::unsigned_int(n->u);
            break;
          case Number::Kind::Signed:
            found = Unexpected::signed_int(n->i);
            break;
          case Number::Kind::Float:
            found = Unexpected::json_float(n->f);
            break;
        }
        break;
      }
      return peek_syntax("expected value");
  }
  return positioned(invalid_type(found, expected));
}

// Shared opening of arrays and objects. The level is taken before the bracket is consumed, so a
// depth error points at the bracket and first_ gets no entry for a container that was not opened.
CodecResult<void> JsonReader::begin_container(char open, std::string_view expected) {
  int c = peek();
  if (c < 0) {
    return codec_fail(peek_syntax("EOF while parsing a value"));
  }
  if (c != open) {
    return codec_fail(invalid_type_here(expected));
  }
  HALVO_TRY(enter());
  ++pos_;
  first_.push_back(true);
  return {};
}

CodecResult<bool> JsonReader::next_member(char close, const char* eof, const char* separator) {
  skip_ws();
  if (pos_ >= size_) {
    return codec_fail(peek_syntax(eof));
  }
  if (data_[pos_] == close) {
    return false;
  }
  // In "[1,2]" the first call stops at the 1, the second steps over the comma and stops at the 2,
  // the third returns false at the bracket. True means only that something follows: a closing
  // bracket after a comma is left for read_key() and next_element() to refuse.
  if (!first_.back()) {
    if (data_[pos_] != ',') {
      return codec_fail(peek_syntax(separator));
    }
    ++pos_;
    skip_ws();
  }
  first_.back() = false;
  return true;
}

// The returned key may lie in scratch_. Passing the colon does not disturb it, but reading a
// string value with escapes does, so the key has to be used or copied before its value is read.
CodecResult<std::string_view> JsonReader::read_key() {
  if (pos_ >= size_) {
    return codec_fail(peek_syntax("EOF while parsing a value"));
  }
  // A closing brace can stand here only after a comma, because both callers deal with an empty or
  // finished object beforehand.
  if (data_[pos_] == '}') {
    return codec_fail(peek_syntax("trailing comma"));
  }
  if (data_[pos_] != '"') {
    return codec_fail(peek_syntax("key must be a string"));
  }
  ++pos_;
  HALVO_TRY_ASSIGN(auto key, parse_string_body());
  skip_ws();
  if (pos_ >= size_) {
    return codec_fail(peek_syntax("EOF while parsing an object"));
  }
  if (data_[pos_] != ':') {
    return codec_fail(peek_syntax("expected `:`"));
  }
  ++pos_;
  return key;
}

CodecResult<void> JsonReader::begin_object(std::string_view expected) {
  return begin_container('{', expected);
}

CodecResult<std::optional<std::string_view>> JsonReader::next_key() {
  HALVO_TRY_ASSIGN(bool more,
                   next_member('}', "EOF while parsing an object", "expected `,` or `}`"));
  if (!more) {
    return std::optional<std::string_view>{};
  }
  HALVO_TRY_ASSIGN(auto key, read_key());
  return std::optional<std::string_view>{key};
}

// Also checks that the caller has read all members: anything but the closing brace is an error,
// and the container then stays open.
CodecResult<void> JsonReader::end_object() {
  skip_ws();
  if (pos_ >= size_) {
    return codec_fail(peek_syntax("EOF while parsing an object"));
  }
  char c = data_[pos_];
  if (c == '}') {
    ++pos_;
    first_.pop_back();
    leave();
    return {};
  }
  if (c == ',') {
    return codec_fail(peek_syntax("trailing comma"));
  }
  return codec_fail(peek_syntax("trailing characters"));
}

CodecResult<void> JsonReader::begin_array(std::string_view expected) {
  return begin_container('[', expected);
}

CodecResult<bool> JsonReader::next_element() {
  HALVO_TRY_ASSIGN(bool more, next_member(']', "EOF while parsing a list", "expected `,` or `]`"));
  if (!more) {
    return false;
  }
  if (pos_ >= size_) {
    return codec_fail(peek_syntax("EOF while parsing a value"));
  }
  // next_member() returns false at a bracket it meets first, so one found here follows a comma, as
  // in "[1,]".
  if (data_[pos_] == ']') {
    return codec_fail(peek_syntax("trailing comma"));
  }
  return true;
}

CodecResult<void> JsonReader::end_array() {
  skip_ws();
  if (pos_ >= size_) {
    return codec_fail(peek_syntax("EOF while parsing a list"));
  }
  char c = data_[pos_];
  if (c == ']') {
    ++pos_;
    first_.pop_back();
    leave();
    return {};
  }
  // Looks past the comma to tell two cases apart for a caller that stops after a fixed number of
  // elements: "[1,]" has a trailing comma, while "[1,2]" with the 2 unread has trailing
  // characters.
  if (c == ',') {
    ++pos_;
    skip_ws();
    if (pos_ < size_ && data_[pos_] == ']') {
      return codec_fail(peek_syntax("trailing comma"));
    }
  }
  return codec_fail(peek_syntax("trailing characters"));
}

CodecResult<std::string_view> JsonReader::read_string(std::string_view expected) {
  int c = peek();
  if (c < 0) {
    return codec_fail(peek_syntax("EOF while parsing a value"));
  }
  if (c != '"') {
    return codec_fail(invalid_type_here(expected));
  }
  ++pos_;
  return parse_string_body();
}

CodecResult<bool> JsonReader::read_bool(std::string_view expected) {
  int c = peek();
  if (c < 0) {
    return codec_fail(peek_syntax("EOF while parsing a value"));
  }
  if (c != 't' && c != 'f') {
    return codec_fail(invalid_type_here(expected));
  }
  ++pos_;
  HALVO_TRY(parse_ident(c == 't' ? "rue" : "alse"));
  return c == 't';
}

// Lets a caller test for an absent value first and then read the real type. At the end of the text
// it returns false too, so the read that follows reports the missing value.
CodecResult<bool> JsonReader::read_null() {
  int c = peek();
  if (c != 'n') {
    return false;
  }
  ++pos_;
  HALVO_TRY(parse_ident("ull"));
  return true;
}

CodecResult<JsonReader::Number> JsonReader::read_number(std::string_view expected) {
  int c = peek();
  if (c < 0) {
    return codec_fail(peek_syntax("EOF while parsing a value"));
  }
  // Establishes what parse_number() needs: a '-' or a digit under the cursor.
  if (c != '-' && !(c >= '0' && c <= '9')) {
    return codec_fail(invalid_type_here(expected));
  }
  return parse_number();
}

CodecResult<std::int64_t> JsonReader::read_i64(std::string_view expected) {
  HALVO_TRY_ASSIGN(auto n, read_number(expected));
  switch (n.kind) {
    case Number::Kind::Unsigned:
      // A whole number beyond the range is an invalid value, while a float is an invalid type,
      // even 1.0 or "-0". Integers that do not fit 64 bits count as floats, so they give the type
      // error.
      if (n.u > static_cast<std::uint64_t>(INT64_MAX)) {
        return codec_fail(positioned(invalid_value(Unexpected::unsigned_int(n.u), expected)));
      }
      return static_cast<std::int64_t>(n.u);
    case Number::Kind::Signed:
      return n.i;
    case Number::Kind::Float:
      break;
  }
  return codec_fail(positioned(invalid_type(Unexpected::json_float(n.f), expected)));
}

CodecResult<std::uint64_t> JsonReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  HALVO_TRY_ASSIGN(auto n, read_number(expected));
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u > max) {
        return codec_fail(positioned(invalid_value(Unexpected::unsigned_int(n.u), expected)));
      }
      return n.u;
    case Number::Kind::Signed:
      // Signed holds only numbers below zero, so it never fits: -1 for a "u8" is reported as an
      // invalid value.
      return codec_fail(positioned(invalid_value(Unexpected::signed_int(n.i), expected)));
    case Number::Kind::Float:
      break;
  }
  return codec_fail(positioned(invalid_type(Unexpected::json_float(n.f), expected)));
}

CodecResult<double> JsonReader::read_f64(std::string_view expected) {
  HALVO_TRY_ASSIGN(auto n, read_number(expected));
  switch (n.kind) {
    case Number::Kind::Unsigned:
      // Integers are accepted as doubles and rounded above 2^53: 9007199254740993 becomes
      // 9007199254740992.
      return static_cast<double>(n.u);
    case Number::Kind::Signed:
      return static_cast<double>(n.i);
    case Number::Kind::Float:
      break;
  }
  return n.f;
}

// Tries each element on a fast path that reports no errors itself; whatever it does not recognise
// is rewound and read again by the general calls, which give the exact error. Bytes are appended
// as they are read, so after a failure `out` keeps those before the bad element.
CodecResult<void> JsonReader::read_byte_array(std::vector<std::uint8_t>& out,
                                              std::string_view expected) {
  HALVO_TRY(begin_array(expected));
  for (;;) {
    skip_ws();
    std::size_t save = pos_;
    // Fast path for the common form: optional comma, one to three digits, no fraction.
    if (pos_ < size_ && data_[pos_] != ']') {
      bool ok = true;
      if (!first_.back()) {
        if (data_[pos_] == ',') {
          ++pos_;
          skip_ws();
        } else {
          ok = false;
        }
      }
      std::size_t p = pos_;
      unsigned value = 0;
      // Stops after four digits, enough to see that the number is too long and too few to overflow
      // `value`.
      while (ok && p < size_ && is_digit(data_[p]) && p - pos_ < 4) {
        value = value * 10 + static_cast<unsigned>(data_[p] - '0');
        ++p;
      }
      std::size_t digits = p - pos_;
      // Refuses an empty number, values above 255 and leading zeros. In "[7, 300]" the 7 passes;
      // 300 does not, so the cursor returns to the comma and read_unsigned() reports the invalid
      // value.
      ok = ok && digits >= 1 && digits <= 3 && value <= 255 && !(digits > 1 && data_[pos_] == '0');
      if (ok && p < size_) {
        // "1.5" or "1e0" would otherwise be taken as the byte 1 with the rest left over.
        char next = data_[p];
        ok = !is_digit(next) && next != '.' && next != 'e' && next != 'E';
      }
      if (ok) {
        pos_ = p;
        first_.back() = false;
        out.push_back(static_cast<std::uint8_t>(value));
        continue;
      }
      // Undoes the comma as well. first_ was not touched yet, so next_element() sees the same
      // state as before the attempt.
      pos_ = save;
    }
    HALVO_TRY_ASSIGN(auto more, next_element());
    if (!more) {
      break;
    }
    HALVO_TRY_ASSIGN(auto v, read_unsigned(255, "u8"));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return end_array();
}

// Alternates between two steps: read a scalar or open a container, then close containers until a
// comma leads to the next value. For {"a":[1,2]} it opens both, passes the 1, the comma and the 2,
// then closes both in one run of the inner loop. Skipped text is still checked, so a bad escape or
// 1e400 fails here too.
CodecResult<void> JsonReader::skip_value() {
  std::vector<char> open;  // the brackets of the containers being skipped
  for (;;) {
    int c = peek();
    if (c < 0) {
      return codec_fail(peek_syntax("EOF while parsing a value"));
    }
    bool done = true;
    switch (c) {
      case 'n':
      case 't':
      case 'f': {
        ++pos_;
        HALVO_TRY(parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse"));
        break;
      }
      case '"': {
        ++pos_;
        // The text is dropped, but scratch_ may be overwritten, so a key obtained before the skip
        // can no longer be relied on.
        HALVO_TRY(parse_string_body());
        break;
      }
      case '[':
        ++pos_;
        skip_ws();
        // An empty array is a complete value at once. Otherwise the cursor stays at the first
        // element, which the next round peeks at.
        if (pos_ < size_ && data_[pos_] == ']') {
          ++pos_;
        } else {
          open.push_back('[');
          done = false;
        }
        break;
      case '{':
        ++pos_;
        skip_ws();
        if (pos_ >= size_) {
          return codec_fail(peek_syntax("EOF while parsing an object"));
        }
        if (data_[pos_] == '}') {
          ++pos_;
        } else {
          if (data_[pos_] != '"') {
            return codec_fail(peek_syntax("key must be a string"));
          }
          // Takes the first key and its colon, so that the next round starts at the member's
          // value, just as it does for an array element.
          HALVO_TRY(read_key());
          open.push_back('{');
          done = false;
        }
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          HALVO_TRY(parse_number());
          break;
        }
        return codec_fail(peek_syntax("expected value"));
    }
    if (!done) {
      continue;
    }
    // After a complete value: close containers or move on to their next element.
    for (;;) {
      if (open.empty()) {
        return {};
      }
      skip_ws();
      bool list = open.back() == '[';
      if (pos_ >= size_) {
        return codec_fail(
            peek_syntax(list ? "EOF while parsing a list" : "EOF while parsing an object"));
      }
      char d = data_[pos_];
      if (d == (list ? ']' : '}')) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (d != ',') {
        return codec_fail(peek_syntax(list ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      ++pos_;
      skip_ws();
      if (list) {
        if (pos_ < size_ && data_[pos_] == ']') {
          return codec_fail(peek_syntax("trailing comma"));
        }
      } else {
        // Reads the next key, and refuses a closing brace after the comma, which the branch above
        // has to do itself for lists.
        HALVO_TRY(read_key());
      }
      break;
    }
  }
}

// Looks only at the remaining text and not at open containers, so it belongs after the outermost
// value has been read to its end.
CodecResult<void> JsonReader::finish() {
  skip_ws();
  if (pos_ < size_) {
    return codec_fail(peek_syntax("trailing characters"));
  }
  return {};
}

}  // namespace halvo::codec
