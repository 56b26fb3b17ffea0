/*
 * Decodes CBOR items straight from a borrowed byte buffer, keeping only a position and a nesting
 * budget. Integer, string and container reads first peek at the head and step over it once it is
 * accepted, so a refusal reports the item's own offset. Container contents are left to the caller,
 * except in skip(), which walks a whole item with its own stack of frames. Bounds checks compare a
 * length with `size_ - pos_`, which relies on the position never passing the end.
 */
#include "codec/cbor_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "core/try.h"

namespace halvo::codec {

CodecError CborReader::end_of_input(const char* expected) const {
  return {CodecErrorKind::EndOfInput,
          fmt::format("unexpected end of input at offset {}, expected {}", size_, expected)};
}

// Reports `pos_` as the item's offset, so the position must be on the initial byte, or be put back
// there, before this is called.
CodecError CborReader::type_mismatch(std::uint8_t initial, const char* expected) const {
  return {CodecErrorKind::TypeMismatch,
          fmt::format("type mismatch: found initial byte 0x{:02x} at offset {}, expected {}",
                      initial, pos_, expected)};
}

CodecError CborReader::type_mismatch_here(const char* expected) const {
  if (pos_ >= size_) {
    return end_of_input(expected);
  }
  return type_mismatch(data_[pos_], expected);
}

CodecError CborReader::depth_limit() const {
  return {CodecErrorKind::DepthLimit,
          fmt::format("nesting too deep at offset {}: the nesting budget is used up", pos_)};
}

// Decodes the head at `at` without moving the reader; `next` is written only on success. Example:
// 0x19 0x01 0x00 gives major 0, info 25, width 2, argument 256 and `next` = at + 3. Info 31 passes
// for every major type, with width and argument 0, so callers have to test indefinite()
// themselves.
CodecResult<CborHead> CborReader::head_at(std::size_t at, std::size_t& next,
                                          const char* expected) const {
  if (at >= size_) {
    return codec_fail(end_of_input(expected));
  }
  CborHead h;
  h.initial = data_[at];
  h.major = static_cast<std::uint8_t>(h.initial >> 5);
  h.info = static_cast<std::uint8_t>(h.initial & 0x1F);
  std::size_t p = at + 1;
  if (h.info < 24) {
    h.argument = h.info;
  } else if (h.info <= 27) {
    h.width = static_cast<std::uint8_t>(1u << (h.info - 24));
    if (size_ - p < h.width) {
      return codec_fail(end_of_input(expected));
    }
    std::uint64_t v = 0;
    // Big-endian: 0x01 0x00 becomes 1, then 256. Forms longer than needed are accepted, so 0x18
    // 0x05 is 5 with width 1.
    for (std::uint8_t i = 0; i < h.width; ++i) {
      v = (v << 8) | data_[p + i];
    }
    h.argument = v;
    p += h.width;
  } else if (h.info <= 30) {
    // Reserved additional information. For major type 7 these are the unassigned 0xFC-0xFE.
    if (h.major == cbor::kSimple) {
      return codec_fail(
          CodecErrorKind::Unsupported,
          fmt::format("unsupported item: initial byte 0x{:02x} at offset {}", h.initial, at));
    }
    return codec_fail(CodecErrorKind::TypeMismatch,
                      fmt::format("type mismatch: found initial byte 0x{:02x} at offset {}, "
                                  "expected {}",
                                  h.initial, at, expected));
  }
  next = p;
  return h;
}

CodecResult<CborHead> CborReader::read_head(const char* expected) {
  std::size_t next = pos_;
  auto h = head_at(pos_, next, expected);
  if (h) {
    pos_ = next;
  }
  return h;
}

CodecResult<CborHead> CborReader::peek_head(const char* expected) const {
  std::size_t next = pos_;
  return head_at(pos_, next, expected);
}

// Width and value are judged apart: for u16, 0x1A 0x00 0x00 0x00 0x01 is a TypeMismatch although
// it holds 1, because its argument takes four bytes. The fixed-size readers pass the largest value
// of their width, so Overflow arises only for a caller with a smaller `max_value`.
CodecResult<std::uint64_t> CborReader::read_unsigned(std::uint8_t max_width,
                                                     std::uint64_t max_value,
                                                     const char* expected) {
  std::size_t start = pos_;
  HALVO_TRY_ASSIGN(auto h, peek_head(expected));
  if (h.major != cbor::kUnsigned || h.indefinite() || h.width > max_width) {
    return codec_fail(type_mismatch(h.initial, expected));
  }
  if (h.argument > max_value) {
    return codec_fail(CodecErrorKind::Overflow,
                      fmt::format("integer overflow at offset {}: {} does not fit {}", start,
                                  h.argument, expected));
  }
  pos_ += 1 + h.width;
  return h.argument;
}

CodecResult<std::uint32_t> CborReader::read_u32() {
  HALVO_TRY_ASSIGN(auto v, read_unsigned(4, UINT32_MAX, "u32"));
  return static_cast<std::uint32_t>(v);
}

CodecResult<std::uint16_t> CborReader::read_u16() {
  HALVO_TRY_ASSIGN(auto v, read_unsigned(2, UINT16_MAX, "u16"));
  return static_cast<std::uint16_t>(v);
}

CodecResult<std::uint8_t> CborReader::read_u8() {
  HALVO_TRY_ASSIGN(auto v, read_unsigned(1, UINT8_MAX, "u8"));
  return static_cast<std::uint8_t>(v);
}

// Works in two phases: a raw-pointer loop takes the one- and two-byte forms, and whatever stops it
// early goes to read_u8(). After a failure the elements decoded so far stay in `out`.
CodecResult<void> CborReader::read_u8_elements(std::uint64_t count, core::Bytes& out) {
  // Every element takes at least one byte, so the input bounds the room needed.
  std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - pos_));
  std::size_t start = out.size();
  out.resize(start + room);
  std::uint8_t* dst = out.data() + start;
  const std::uint8_t* p = data_ + pos_;
  const std::uint8_t* end = data_ + size_;
  std::uint64_t done = 0;
  for (; done < count && p < end; ++done) {
    std::uint8_t b = *p;
    // Below 24 the byte is the value itself; 24 puts it in the next byte, so 0x18 0xFF gives 255.
    // Asking for two bytes keeps p[1] inside the input.
    if (b < 24) {
      *dst++ = b;
      ++p;
    } else if (b == 24 && end - p >= 2) {
      *dst++ = p[1];
      p += 2;
    } else {
      break;  // not the common form: the general reader reports or accepts it
    }
  }
  // Both must be settled before the general loop: read_u8() reads from `pos_`, and push_back()
  // must land right after the last decoded byte. With count 3 and input 0x01 0x18 0x20, room for 3
  // is made, 2 are filled, the spare byte is cut off and the third read reports end of input.
  pos_ = static_cast<std::size_t>(p - data_);
  out.resize(static_cast<std::size_t>(dst - out.data()));
  for (; done < count; ++done) {
    HALVO_TRY_ASSIGN(auto v, read_u8());
    out.push_back(v);
  }
  return {};
}

CodecResult<std::int64_t> CborReader::read_i64() {
  std::size_t start = pos_;
  HALVO_TRY_ASSIGN(auto h, peek_head("i64"));
  if ((h.major != cbor::kUnsigned && h.major != cbor::kNegative) || h.indefinite()) {
    return codec_fail(type_mismatch(h.initial, "i64"));
  }
  // A negative item stores -1 minus its value, so one limit serves both signs: 0x38 0x63 has
  // argument 99 and gives -100, and argument 2^63-1 gives INT64_MIN without overflow.
  if (h.argument > static_cast<std::uint64_t>(INT64_MAX)) {
    return codec_fail(CodecErrorKind::Overflow,
                      fmt::format("integer overflow at offset {}: {}{} does not fit i64", start,
                                  h.major == cbor::kNegative ? "-1-" : "", h.argument));
  }
  pos_ += 1 + h.width;
  auto a = static_cast<std::int64_t>(h.argument);
  return h.major == cbor::kUnsigned ? a : -1 - a;
}

CodecResult<bool> CborReader::read_bool() {
  if (pos_ >= size_) {
    return codec_fail(end_of_input("a boolean"));
  }
  std::uint8_t b = data_[pos_];
  if (b != cbor::kFalse && b != cbor::kTrue) {
    return codec_fail(type_mismatch(b, "a boolean"));
  }
  ++pos_;
  return b == cbor::kTrue;
}

// Lets a caller probe for an absent value: on false the position has not moved, so the same item
// can be read as its real type. End of input is an error, not false.
CodecResult<bool> CborReader::read_null_or_undefined() {
  if (pos_ >= size_) {
    return codec_fail(end_of_input("an item"));
  }
  std::uint8_t b = data_[pos_];
  if (b == cbor::kNull || b == cbor::kUndefined) {
    ++pos_;
    return true;
  }
  return false;
}

CodecResult<core::ByteView> CborReader::read_raw(std::size_t n, const char* expected) {
  if (size_ - pos_ < n) {
    return codec_fail(end_of_input(expected));
  }
  core::ByteView v{data_ + pos_, n};
  pos_ += n;
  return v;
}

// The caller cannot tell which kind of text was read, so the view should be used before `scratch`
// changes again.
CodecResult<std::string_view> CborReader::read_text(std::string& scratch) {
  std::size_t start = pos_;
  HALVO_TRY_ASSIGN(auto h, peek_head("a text string"));
  if (h.major != cbor::kText) {
    return codec_fail(type_mismatch(h.initial, "a text string"));
  }
  pos_ += 1 + h.width;
  auto bad_utf8 = [&](std::size_t at) {
    return codec_fail(CodecErrorKind::InvalidUtf8,
                      fmt::format("invalid UTF-8 in text string at offset {}", at));
  };
  if (!h.indefinite()) {
    if (size_ - pos_ < h.argument) {
      return codec_fail(end_of_input("text string content"));
    }
    std::string_view text(reinterpret_cast<const char*>(data_ + pos_),
                          static_cast<std::size_t>(h.argument));
    if (!core::is_valid_utf8(text)) {
      return bad_utf8(start);
    }
    pos_ += text.size();
    return text;
  }
  // Indefinite length: definite-length text chunks until the break byte; each chunk must be
  // valid UTF-8 on its own (RFC 8949 section 3.2.3).
  scratch.clear();
  for (;;) {
    if (pos_ >= size_) {
      return codec_fail(end_of_input("a text chunk or break"));
    }
    if (data_[pos_] == cbor::kBreak) {
      ++pos_;
      return std::string_view(scratch);
    }
    std::size_t chunk_at = pos_;
    HALVO_TRY_ASSIGN(auto c, read_head("a text chunk"));
    if (c.major != cbor::kText || c.indefinite()) {
      // The chunk's head is already consumed; going back makes the error name the chunk's own
      // offset.
      pos_ = chunk_at;
      return codec_fail(type_mismatch(c.initial, "a definite-length text chunk"));
    }
    if (size_ - pos_ < c.argument) {
      return codec_fail(end_of_input("text string content"));
    }
    std::string_view chunk(reinterpret_cast<const char*>(data_ + pos_),
                           static_cast<std::size_t>(c.argument));
    if (!core::is_valid_utf8(chunk)) {
      return bad_utf8(chunk_at);
    }
    scratch.append(chunk);
    pos_ += chunk.size();
  }
}

// Nothing is cleared first: chunks go after what `out` already holds, and those read before a
// failure stay there.
CodecResult<void> CborReader::read_bytes(core::Bytes& out) {
  HALVO_TRY_ASSIGN(auto h, peek_head("a byte string"));
  if (h.major != cbor::kBytes) {
    return codec_fail(type_mismatch(h.initial, "a byte string"));
  }
  pos_ += 1 + h.width;
  auto append = [&](std::uint64_t n) -> CodecResult<void> {
    // Checked before the insert, so a length beyond the input fails without growing `out`.
    if (size_ - pos_ < n) {
      return codec_fail(end_of_input("byte string content"));
    }
    out.insert(out.end(), data_ + pos_, data_ + pos_ + n);
    pos_ += static_cast<std::size_t>(n);
    return {};
  };
  if (!h.indefinite()) {
    return append(h.argument);
  }
  for (;;) {
    if (pos_ >= size_) {
      return codec_fail(end_of_input("a byte string chunk or break"));
    }
    if (data_[pos_] == cbor::kBreak) {
      ++pos_;
      return {};
    }
    std::size_t chunk_at = pos_;
    HALVO_TRY_ASSIGN(auto c, read_head("a byte string chunk"));
    if (c.major != cbor::kBytes || c.indefinite()) {
      pos_ = chunk_at;
      return codec_fail(type_mismatch(c.initial, "a definite-length byte string chunk"));
    }
    HALVO_TRY(append(c.argument));
  }
}

// The count is what the head claims, not compared with the bytes left, so it is no basis for
// reserving memory. 0xA2 gives 2, meaning two pairs; 0xBF gives nullopt, which differs from an
// empty map's 0.
CodecResult<std::optional<std::uint64_t>> CborReader::read_map_header() {
  HALVO_TRY_ASSIGN(auto h, peek_head("a map"));
  if (h.major != cbor::kMap) {
    return codec_fail(type_mismatch(h.initial, "a map"));
  }
  pos_ += 1 + h.width;
  if (h.indefinite()) {
    return std::optional<std::uint64_t>{};
  }
  return std::optional<std::uint64_t>{h.argument};
}

CodecResult<std::optional<std::uint64_t>> CborReader::read_array_header() {
  HALVO_TRY_ASSIGN(auto h, peek_head("an array"));
  if (h.major != cbor::kArray) {
    return codec_fail(type_mismatch(h.initial, "an array"));
  }
  pos_ += 1 + h.width;
  if (h.indefinite()) {
    return std::optional<std::uint64_t>{};
  }
  return std::optional<std::uint64_t>{h.argument};
}

// Entered with the position just past the string's head. Chunks must share its major type and be
// definite, so they cannot nest and no budget is needed. Only lengths are checked, not whether
// text is UTF-8.
CodecResult<void> CborReader::skip_indefinite_string(std::uint8_t major) {
  for (;;) {
    if (pos_ >= size_) {
      return codec_fail(end_of_input("a string chunk or break"));
    }
    if (data_[pos_] == cbor::kBreak) {
      ++pos_;
      return {};
    }
    std::size_t chunk_at = pos_;
    HALVO_TRY_ASSIGN(auto c, read_head("a string chunk"));
    if (c.major != major || c.indefinite()) {
      pos_ = chunk_at;
      return codec_fail(type_mismatch(c.initial, "a definite-length string chunk"));
    }
    if (size_ - pos_ < c.argument) {
      return codec_fail(end_of_input("string content"));
    }
    pos_ += static_cast<std::size_t>(c.argument);
  }
}

namespace {

// One array, map or tag that skip() is still inside; a tag counts as a container of one item.
struct SkipFrame {
  std::uint64_t left;  // items still to come (definite only)
  bool indefinite;
  bool map;
  bool odd;  // indefinite map: a key was read, its value is pending
};

}  // namespace

// Each turn takes a break or one head; a finished item is then counted in the frames around it.
// Example: 0x82 0x01 0x81 0x02 opens a frame of 2, 0x01 leaves 1, 0x81 opens a frame of 1, and
// 0x02 fills that one and with it the outer one. The empty stack ends the call.
CodecResult<void> CborReader::skip() {
  std::vector<SkipFrame> frames;
  std::uint32_t taken = 0;
  // Gives back every level this call took, on success and on failure alike.
  struct Restore {
    CborReader* r;
    std::uint32_t* taken;
    ~Restore() { r->budget_ += *taken; }
  } restore{this, &taken};

  auto open = [&](SkipFrame f) -> CodecResult<void> {
    if (budget_ == 0) {
      return codec_fail(depth_limit());
    }
    --budget_;
    ++taken;
    frames.push_back(f);
    return {};
  };
  auto close = [&] {
    frames.pop_back();
    ++budget_;
    --taken;
  };

  for (;;) {
    bool completed = false;
    // A break counts as the end of a container only here; where an item is due, 0xFF is read as a
    // head and refused as Unsupported.
    if (!frames.empty() && frames.back().indefinite) {
      if (pos_ >= size_) {
        return codec_fail(end_of_input("an item or break"));
      }
      if (data_[pos_] == cbor::kBreak) {
        // After 0xBF 0x01 a key is waiting for its value, so a break now would leave half a pair.
        if (frames.back().map && frames.back().odd) {
          return codec_fail(CodecErrorKind::Unsupported,
                            fmt::format("unsupported item: break in place of a map value at "
                                        "offset {}",
                                        pos_));
        }
        ++pos_;
        close();
        completed = true;
      }
    }
    if (!completed) {
      std::size_t at = pos_;
      HALVO_TRY_ASSIGN(auto h, read_head("an item"));
      auto mismatch = [&] {
        pos_ = at;
        return codec_fail(type_mismatch(h.initial, "an item"));
      };
      switch (h.major) {
        case cbor::kUnsigned:
        case cbor::kNegative:
          if (h.indefinite()) {
            return mismatch();
          }
          completed = true;
          break;
        case cbor::kBytes:
        case cbor::kText:
          if (h.indefinite()) {
            HALVO_TRY(skip_indefinite_string(h.major));
          } else {
            if (size_ - pos_ < h.argument) {
              return codec_fail(end_of_input("string content"));
            }
            pos_ += static_cast<std::size_t>(h.argument);
          }
          completed = true;
          break;
        case cbor::kArray:
        case cbor::kMap: {
          bool map = h.major == cbor::kMap;
          pos_ = at;  // so that a depth failure names this item
          HALVO_TRY(open({0, h.indefinite(), map, false}));
          pos_ = at + 1 + h.width;
          if (!h.indefinite()) {
            std::uint64_t n = h.argument;
            // A count beyond the input fails at the end of input; saturating keeps 2n defined.
            frames.back().left = map ? (n > UINT64_MAX / 2 ? UINT64_MAX : n * 2) : n;
            // No inner item will ever close an empty container, so it closes here, though it still
            // needed a free level to open.
            if (frames.back().left == 0) {
              close();
              completed = true;
            }
          }
          break;
        }
        case cbor::kTag:
          if (h.indefinite()) {
            return mismatch();
          }
          pos_ = at;
          // The frame waits for the tagged item, so a chain of tags costs one level per tag.
          HALVO_TRY(open({1, false, false, false}));
          pos_ = at + 1 + h.width;
          break;
        default:  // major type 7
          // Info below 20, 24 (the two-byte simple form) and 31 (a misplaced break) match neither
          // range and are refused.
          if (h.info >= 20 && h.info <= 23) {
            completed = true;  // false, true, null, undefined
          } else if (h.info >= 25 && h.info <= 27) {
            completed = true;  // half, single and double floats; their bytes are read
          } else {
            pos_ = at;
            return codec_fail(
                CodecErrorKind::Unsupported,
                fmt::format("unsupported item: initial byte 0x{:02x} at offset {}", h.initial, at));
          }
      }
    }
    if (!completed) {
      continue;  // entered a container with contents
    }
    // Count the completed item in its containers, closing the ones it fills.
    while (!frames.empty()) {
      // Filling a container completes it as an item of its parent, so the loop moves outward until
      // a frame still expects more. `f` points into the vector and is dead after close().
      SkipFrame& f = frames.back();
      if (f.indefinite) {
        f.odd = !f.odd;
        break;
      }
      if (--f.left > 0) {
        break;
      }
      close();
    }
    if (frames.empty()) {
      return {};
    }
  }
}

}  // namespace halvo::codec
