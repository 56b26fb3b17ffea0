/*
 * Reads JSON text into a tree of JsonValue and writes strings back as JSON literals. The parser is
 * a recursive descent over one cursor: parse_value looks at the first character and hands over to
 * the string, number, array or object routine, which call back into it for nested values. The
 * first failure records a message with its position, and false then travels up to parse_document,
 * which returns the message. Numbers stay as their source text until as_uint converts them.
 */
#include "storage/detail/json_lite.h"

#include <charconv>

#include <fmt/format.h>

#include "storage/detail/utf8.h"

namespace halvo::storage::detail {
namespace {

// Bounds the recursion, and so the stack used by hostile or broken input. The root has depth 0, so
// 129 nested arrays parse if the innermost is empty, and a value inside that one is refused.
constexpr int kMaxDepth = 128;

// Serves one document: the cursor is not reset, and the view must outlive the parser. A routine
// that returns false has set error_ itself or called one that did.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<JsonValue, std::string> parse_document() {
    // Checked once up front, so parse_string can copy raw bytes without looking at sequences
    // again.
    if (!is_valid_utf8(text_)) {
      return std::unexpected(std::string("text is not valid UTF-8"));
    }
    JsonValue value;
    if (!parse_value(value, 0)) {
      return std::unexpected(error_);
    }
    skip_ws();
    // Rejects a second value or stray text after the root, such as the 1 in "01".
    if (pos_ != text_.size()) {
      fail("trailing characters");
      return std::unexpected(error_);
    }
    return value;
  }

 private:
  bool fail(std::string_view what) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    error_ = fmt::format("{} at line {} column {}", what, line, column);
    return false;
  }

  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    // Near the end substr returns fewer characters, which simply do not match. Letters directly
    // after the word are left for the caller to reject.
    if (text_.substr(pos_, word.size()) != word) {
      return fail("expected value");
    }
    pos_ += word.size();
    return true;
  }

  // Expects a fresh value, because array items and object members are appended to what it holds.
  // On failure it may be partly filled.
  bool parse_value(JsonValue& out, int depth) {
    if (depth > kMaxDepth) {
      return fail("nesting too deep");
    }
    skip_ws();
    if (pos_ >= text_.size()) {
      return fail("EOF while parsing a value");
    }
    const char c = text_[pos_];
    switch (c) {
      case 'n':
        out.kind = JsonValue::Kind::Null;
        return literal("null");
      case 't':
        out.kind = JsonValue::Kind::Bool;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = JsonValue::Kind::Bool;
        out.boolean = false;
        return literal("false");
      case '"':
        out.kind = JsonValue::Kind::String;
        return parse_string(out.text);
      case '[':
        out.kind = JsonValue::Kind::Array;
        return parse_array(out, depth);
      case '{':
        out.kind = JsonValue::Kind::Object;
        return parse_object(out, depth);
      // Any other character lands here too; parse_number then reports "expected value" for it.
      default:
        out.kind = JsonValue::Kind::Number;
        return parse_number(out.text);
    }
  }

  bool parse_number(std::string& out) {
    const std::size_t start = pos_;
    auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    if (pos_ < text_.size() && text_[pos_] == '-') {
      ++pos_;
    }
    if (!digit()) {
      return fail("expected value");
    }
    // A leading zero ends the integer part, so "01" stops after the 0 and the caller meets an
    // unexpected 1.
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) {
        ++pos_;
      }
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digit()) {
        return fail("invalid number");
      }
      while (digit()) {
        ++pos_;
      }
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
        ++pos_;
      }
      if (!digit()) {
        return fail("invalid number");
      }
      while (digit()) {
        ++pos_;
      }
    }
    // Kept verbatim, so long integers and fractions lose no precision.
    out.assign(text_.substr(start, pos_ - start));
    return true;
  }

  // Reads four hex digits, most significant first, shifting four bits for each: "00e9" gives 0xE9.
  bool hex4(std::uint32_t& out) {
    if (pos_ + 4 > text_.size()) {
      return fail("EOF while parsing a string");
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      out <<= 4;
      if (h >= '0' && h <= '9') {
        out |= static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        out |= static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        out |= static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        return fail("invalid escape");
      }
    }
    return true;
  }

  // The caller has already combined or refused surrogates, so what arrives is a valid code point.
  // Example: 0xE9 takes the two-byte branch and becomes C3 A9.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Entered with the cursor on the opening quote; leaves it just after the closing one. The output
  // holds the unescaped text.
  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    for (;;) {
      if (pos_ >= text_.size()) {
        return fail("EOF while parsing a string");
      }
      const char c = text_[pos_++];
      if (c == '"') {
        return true;
      }
      // The cast matters where char is signed: bytes of a multi-byte character would be negative
      // and look like control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail("control character while parsing a string");
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) {
        return fail("EOF while parsing a string");
      }
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) {
            return false;
          }
          // A code point above 0xFFFF is written as two escapes, each carrying ten bits. Example:
          // D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (text_.substr(pos_, 2) != "\\u") {
              return fail("lone leading surrogate in hex escape");
            }
            pos_ += 2;
            if (!hex4(low)) {
              return false;
            }
            if (low < 0xDC00 || low > 0xDFFF) {
              return fail("invalid surrogate pair in hex escape");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("lone trailing surrogate in hex escape");
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  bool parse_array(JsonValue& out, int depth) {
    ++pos_;
    skip_ws();
    // The empty array is handled before the loop, because after a comma a value is required:
    // "[1,]" fails with "expected value".
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      JsonValue item;
      if (!parse_value(item, depth + 1)) {
        return false;
      }
      out.items.push_back(std::move(item));
      skip_ws();
      if (pos_ >= text_.size()) {
        return fail("EOF while parsing a list");
      }
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return fail("expected `,` or `]`");
    }
  }

  bool parse_object(JsonValue& out, int depth) {
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (pos_ >= text_.size() || text_[pos_] != '"') {
        return fail("key must be a string");
      }
      std::string name;
      if (!parse_string(name)) {
        return false;
      }
      if (out.member(name) != nullptr) {
        return fail(fmt::format("duplicate field `{}`", name));
      }
      skip_ws();
      if (pos_ >= text_.size() || text_[pos_] != ':') {
        return fail("expected `:`");
      }
      ++pos_;
      JsonValue value;
      if (!parse_value(value, depth + 1)) {
        return false;
      }
      out.members.emplace_back(std::move(name), std::move(value));
      skip_ws();
      if (pos_ >= text_.size()) {
        return fail("EOF while parsing an object");
      }
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return fail("expected `,` or `}`");
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// Linear search in source order; null when the name is absent or the value is not an object. The
// pointer refers into this value and lasts as long as its member list is unchanged.
const JsonValue* JsonValue::member(std::string_view name) const noexcept {
  for (const auto& [key, value] : members) {
    if (key == name) {
      return &value;
    }
  }
  return nullptr;
}

std::optional<std::uint64_t> JsonValue::as_uint() const noexcept {
  if (kind != Kind::Number || text.empty() || text[0] == '-') {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requires the whole text to be digits that fit 64 bits. "1.0" and "1e3" stop early and give
  // none, as does 18446744073709551616, which overflows.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::expected<JsonValue, std::string> parse_json(std::string_view text) {
  return Parser(text).parse_document();
}

// Inverse of parse_string for valid UTF-8: quotes, backslashes and control characters are escaped,
// while other bytes pass through unchanged.
std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// All or nothing: one item that is not a string discards the rest. "[]" gives an empty list, which
// differs from none; the parser's error text is dropped.
std::optional<std::vector<std::string>> parse_json_string_array(std::string_view text) {
  auto value = parse_json(text);
  if (!value || value->kind != JsonValue::Kind::Array) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(value->items.size());
  for (auto& item : value->items) {
    if (item.kind != JsonValue::Kind::String) {
      return std::nullopt;
    }
    out.push_back(std::move(item.text));
  }
  return out;
}

}  // namespace halvo::storage::detail
