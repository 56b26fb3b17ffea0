#include "codec/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace halvo::codec {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: written as is; otherwise the short escape letter, or 'u' for \u00XX.
constexpr auto kEscape = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) {
    table[c] = 'u';
  }
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && kEscape[static_cast<unsigned char>(*p)] == 0) {
    ++p;
  }
  if (p == end) {
    // Most texts need no escape: the quotes and the text in one write.
    const std::size_t at = out.size();
    const std::size_t size = at + text.size() + 2;
    // The size is ours, not the second argument: GCC 12's resize_and_overwrite passes the grown
    // capacity there when it reallocates.
    out.resize_and_overwrite(size, [at, size, text](char* buf, std::size_t) {
      buf[at] = '"';
      std::memcpy(buf + at + 1, text.data(), text.size());
      buf[size - 1] = '"';
      return size;
    });
    return;
  }
  // Room for the quotes and the text as it is, so the runs below are appended without
  // regrowing; appended by length, not as an iterator range, which takes the string's slower
  // replace path.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const char* run = text.data();
  const auto append_run = [&out](const char* from, const char* to) {
    out.append(from, static_cast<std::size_t>(to - from));
  };
  while (p < end) {
    char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) {
      ++p;
      continue;
    }
    append_run(run, p);
    if (e == 'u') {
      char buf[6] = {'\\', 'u', '0', '0', kHex[(*p >> 4) & 0xF], kHex[*p & 0xF]};
      out.append(buf, 6);
    } else {
      char buf[2] = {'\\', e};
      out.append(buf, 2);
    }
    ++p;
    run = p;
  }
  append_run(run, end);
  out.push_back('"');
}

std::string json_float_text(double value) {
  // Shortest round-trip digits and decimal exponent, then laid out as: integers below 1e16
  // with ".0", plain decimals for exponents -5 to 16, scientific otherwise (no "+" sign).
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
  std::string out;
  if (!s.empty() && s[0] == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  auto e_at = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e_at)) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  int exp10 = 0;
  std::from_chars(s.data() + e_at + 1 + (s[e_at + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // position of the decimal point relative to the digits
  int k = kk - length;
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out.push_back('e');
    out += std::to_string(kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out.append(digits, 1);
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

void JsonWriter::newline_indent() {
  out_->push_back('\n');
  out_->append(depth_ * 2, ' ');
}

bool JsonWriter::mark_item() {
  const std::size_t level = depth_ - 1;
  if (level < kFlagBits) {
    const std::uint64_t bit = std::uint64_t{1} << level;
    const bool had = (shallow_ & bit) != 0;
    shallow_ |= bit;
    return had;
  }
  const bool had = deep_[level - kFlagBits];
  deep_[level - kFlagBits] = true;
  return had;
}

void JsonWriter::element_separator() {
  if (mark_item()) {
    out_->push_back(',');
  }
  if (style_ == JsonStyle::Pretty) {
    newline_indent();
  }
}

void JsonWriter::key(std::string_view name) {
  const bool comma = mark_item();
  if (style_ == JsonStyle::Compact && std::ranges::all_of(name, [](char c) {
        return kEscape[static_cast<unsigned char>(c)] == 0;
      })) {
    // The names answers are written with need no escape: the separator, the quoted name and
    // its colon in one write.
    const std::size_t at = out_->size();
    const std::size_t from = at + (comma ? 1 : 0);
    const std::size_t size = from + name.size() + 3;
    out_->resize_and_overwrite(size, [at, from, size, name](char* buf, std::size_t) {
      buf[at] = ',';  // overwritten by the quote when there is no separator
      buf[from] = '"';
      std::memcpy(buf + from + 1, name.data(), name.size());
      buf[size - 2] = '"';
      buf[size - 1] = ':';
      return size;
    });
    after_key_ = true;
    return;
  }
  if (comma) {
    out_->push_back(',');
  }
  if (style_ == JsonStyle::Pretty) {
    newline_indent();
  }
  append_json_string(*out_, name);
  if (style_ == JsonStyle::Pretty) {
    out_->append(": ");
  } else {
    out_->push_back(':');
  }
  after_key_ = true;
}

void JsonWriter::open(char bracket) {
  before_value();
  out_->push_back(bracket);
  if (depth_ >= kFlagBits) {
    deep_.push_back(false);
  } else {
    shallow_ &= ~(std::uint64_t{1} << depth_);
  }
  ++depth_;
}

void JsonWriter::close(char bracket) {
  --depth_;
  bool had = false;
  if (depth_ >= kFlagBits) {
    had = deep_.back();
    deep_.pop_back();
  } else {
    had = (shallow_ & (std::uint64_t{1} << depth_)) != 0;
  }
  if (style_ == JsonStyle::Pretty && had) {
    newline_indent();
  }
  out_->push_back(bracket);
}

void JsonWriter::write_int(std::int64_t value) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_->append(buf, res.ptr);
}

void JsonWriter::write_uint(std::uint64_t value) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_->append(buf, res.ptr);
}

void JsonWriter::write_double(double value) {
  if (!std::isfinite(value)) {
    write_null();
    return;
  }
  before_value();
  out_->append(json_float_text(value));
}

void JsonWriter::write_byte_array(core::ByteView bytes) {
  if (style_ == JsonStyle::Pretty || bytes.empty()) {
    begin_array();
    for (std::uint8_t b : bytes) {
      write_uint(b);
    }
    end_array();
    return;
  }
  before_value();
  // Compact fast path: at most four characters per byte ("255,").
  std::size_t at = out_->size();
  out_->resize(at + 2 + bytes.size() * 4);
  char* p = out_->data() + at;
  *p++ = '[';
  for (std::uint8_t b : bytes) {
    if (b >= 100) {
      *p++ = static_cast<char>('0' + b / 100);
      *p++ = static_cast<char>('0' + (b / 10) % 10);
    } else if (b >= 10) {
      *p++ = static_cast<char>('0' + b / 10);
    }
    *p++ = static_cast<char>('0' + b % 10);
    *p++ = ',';
  }
  p[-1] = ']';
  out_->resize(static_cast<std::size_t>(p - out_->data()));
}

}  // namespace halvo::codec
