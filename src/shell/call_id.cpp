/*
 * Walks the top level of a JSON object by hand to find its call id. The scanner holds one
 * forward-moving position over the caller's text; recover_call_id alternates key, colon and value
 * until it meets the id or something it cannot step over. Each scanner method picks up where the
 * last one stopped, so white space has to be skipped explicitly between them.
 */
#include "shell/call_id.h"

#include <charconv>
#include <cstddef>

namespace halvo::shell {

namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  [[nodiscard]] bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  [[nodiscard]] bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // A string's raw bytes between its quotes (escapes left as written); none when unterminated.
  [[nodiscard]] std::optional<std::string_view> string() {
    if (!take('"')) {
      return std::nullopt;
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\\') {
        // Skips the escaped character too, so \" does not end the string. A backslash as the last
        // byte moves the position past the end, which the loop condition catches.
        pos_ += 2;
      } else if (c == '"') {
        return text_.substr(start, pos_++ - start);
      } else {
        ++pos_;
      }
    }
    return std::nullopt;
  }

  // Skips one value of any kind; false when the text ends inside it.
  [[nodiscard]] bool skip_value() {
    if (at('"')) {
      return string().has_value();
    }
    // Brackets are counted without comparing their kinds, so "[}" passes as closed. The first
    // character is an opener, so depth is at least 1 before any decrement.
    if (at('{') || at('[')) {
      std::size_t depth = 0;
      while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c == '"') {
          if (!string()) {
            return false;
          }
          continue;
        }
        ++pos_;
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return true;
        }
      }
      return false;
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !ends_scalar(text_[pos_])) {
      ++pos_;
    }
    // An empty scalar is refused, as in {"a":,"id":1}.
    return pos_ > start;
  }

  // A plain integer followed by the end of its value; none for a fraction, an exponent or a
  // value out of range.
  [[nodiscard]] std::optional<std::int64_t> integer() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !ends_scalar(text_[pos_])) {
      ++pos_;
    }
    std::string_view token = text_.substr(start, pos_ - start);
    std::string_view digits = token.starts_with('-') ? token.substr(1) : token;
    // from_chars would read "007" as 7, so leading zeros are refused here, as is a lone "-". For
    // "1.5" it stops at the dot, and the end check below rejects the token.
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) {
      return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end != token.data() + token.size()) {
      return std::nullopt;
    }
    return value;
  }

 private:
  static bool ends_scalar(char c) {
    return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::int64_t> recover_call_id(std::string_view text) noexcept {
  Scanner scan(text);
  scan.skip_space();
  if (!scan.take('{')) {
    return std::nullopt;
  }
  for (;;) {
    scan.skip_space();
    std::optional<std::string_view> key = scan.string();
    if (!key) {
      return std::nullopt;
    }
    scan.skip_space();
    if (!scan.take(':')) {
      return std::nullopt;
    }
    scan.skip_space();
    // The first "id" settles the result: if its value is not an integer, later members are not
    // tried.
    if (*key == "id") {
      return scan.integer();
    }
    if (!scan.skip_value()) {
      return std::nullopt;
    }
    scan.skip_space();
    if (!scan.take(',')) {
      return std::nullopt;
    }
  }
}

}  // namespace halvo::shell
