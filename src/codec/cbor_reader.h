// CBOR pull reader (RFC 8949) over a byte view, with a nesting budget.
//
// The reader walks the input once and hands out items as the caller asks for them; it never
// builds a tree. Heads are exposed with their argument width, so callers can refuse forms their
// members do not accept (an unsigned 32-bit member refuses an 8-byte argument even for 1). Texts of
// definite length are returned as views into the input (checked to be UTF-8) and are valid as long
// as the input is; indefinite-length texts are joined into a caller's scratch string.
//
// Nesting budget: every container a caller enters through enter() costs one level until leave();
// skip() charges one level for every array, map and tag it passes through and gives them back when
// done, so skipping is iterative and bounded by the budget, never by the C++ stack. Callers start
// records with kDefaultBudget (256) levels. A BudgetGuard takes a level and returns it on every
// exit.
//
// Errors: end of input (EndOfInput), an item of another type (TypeMismatch, naming the initial
// byte), simple values and misplaced breaks (Unsupported), integers outside their member's range
// (Overflow), bad UTF-8 (InvalidUtf8), exhausted budget (DepthLimit). After an error the reader's
// position is unspecified; readers stop at the first error.
//
// Not thread-safe; the input must outlive the reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/cbor_writer.h"
#include "codec/error.h"
#include "core/bytes.h"

namespace halvo::codec {

inline constexpr std::uint32_t kDefaultBudget = 256;

// An initial byte and its argument.
struct CborHead {
  std::uint8_t initial = 0;  // the initial byte as read
  std::uint8_t major = 0;    // 0-7
  std::uint8_t info = 0;     // additional information 0-31
  std::uint8_t width = 0;    // argument bytes after the initial byte: 0, 1, 2, 4 or 8
  std::uint64_t argument =
      0;  // value, length or count; for major 7, the float bits or simple value

  [[nodiscard]] bool indefinite() const noexcept { return info == cbor::kIndefiniteInfo; }
};

class CborReader {
 public:
  explicit CborReader(core::ByteView input, std::uint32_t budget = kDefaultBudget) noexcept
      : data_(input.data()), size_(input.size()), budget_(budget) {}

  [[nodiscard]] std::size_t offset() const noexcept { return pos_; }
  [[nodiscard]] bool at_end() const noexcept { return pos_ >= size_; }
  // The bytes not read yet.
  [[nodiscard]] core::ByteView rest() const noexcept { return {data_ + pos_, size_ - pos_}; }
  [[nodiscard]] std::uint32_t budget() const noexcept { return budget_; }

  // The next byte, not consumed.
  [[nodiscard]] CodecResult<std::uint8_t> peek(const char* expected = "an item") const {
    if (pos_ >= size_) {
      return codec_fail(end_of_input(expected));
    }
    return data_[pos_];
  }

  // Reads one head. Refuses additional information 28-30 (reserved) with TypeMismatch. The
  // indefinite marker (31) is returned as is for the caller to judge.
  [[nodiscard]] CodecResult<CborHead> read_head(const char* expected = "an item");
  [[nodiscard]] CodecResult<CborHead> peek_head(const char* expected = "an item") const;

  // Scalars. Each accepts exactly the forms named and refuses anything else with TypeMismatch.
  // Unsigned integers (major 0) whose argument is at most `max_width` bytes wide and whose value
  // fits `max_value`; a wider argument is TypeMismatch, a larger value Overflow.
  [[nodiscard]] CodecResult<std::uint64_t> read_unsigned(std::uint8_t max_width,
                                                         std::uint64_t max_value,
                                                         const char* expected);
  [[nodiscard]] CodecResult<std::uint64_t> read_u64() {
    return read_unsigned(8, UINT64_MAX, "u64");
  }
  [[nodiscard]] CodecResult<std::uint32_t> read_u32();
  [[nodiscard]] CodecResult<std::uint16_t> read_u16();
  [[nodiscard]] CodecResult<std::uint8_t> read_u8();
  // Major 0 up to 2^63-1 or major 1 with an argument up to 2^63-1; anything larger is Overflow.
  [[nodiscard]] CodecResult<std::int64_t> read_i64();
  // Exactly 0xF4 or 0xF5.
  [[nodiscard]] CodecResult<bool> read_bool();

  // A text string, definite or indefinite (definite text chunks closed by 0xFF), valid UTF-8.
  // A definite text is a view into the input; an indefinite one is joined into `scratch`.
  [[nodiscard]] CodecResult<std::string_view> read_text(std::string& scratch);
  // A byte string, definite or indefinite; appended to `out`.
  [[nodiscard]] CodecResult<void> read_bytes(core::Bytes& out);

  // Consumes 0xF6 or 0xF7 and returns true; returns false for any other byte (not consumed).
  [[nodiscard]] CodecResult<bool> read_null_or_undefined();

  // A map or array head: the count, or std::nullopt for an indefinite length. The budget is
  // not touched; callers enter() around the contents.
  [[nodiscard]] CodecResult<std::optional<std::uint64_t>> read_map_header();
  [[nodiscard]] CodecResult<std::optional<std::uint64_t>> read_array_header();

  // Steps through a container: with a count, true while some are left (and counts one down);
  // without, true until the break byte, which it consumes.
  [[nodiscard]] CodecResult<bool> has_next(std::optional<std::uint64_t>& left) {
    if (left) {
      if (*left == 0) {
        return false;
      }
      --*left;
      return true;
    }
    if (pos_ >= size_) {
      return codec_fail(end_of_input("an item or break"));
    }
    if (data_[pos_] == cbor::kBreak) {
      ++pos_;
      return false;
    }
    return true;
  }

  // Reads `count` array elements that must be unsigned integers 0-255 with at most one argument
  // byte (the byte-vector form), appending them to `out`. Errors as read_u8().
  [[nodiscard]] CodecResult<void> read_u8_elements(std::uint64_t count, core::Bytes& out);

  // Skips one complete item of any type and nesting.
  [[nodiscard]] CodecResult<void> skip();

  // Takes one level of the budget (DepthLimit when none is left) / gives it back.
  [[nodiscard]] CodecResult<void> enter() {
    if (budget_ == 0) {
      return codec_fail(depth_limit());
    }
    --budget_;
    return {};
  }
  void leave() noexcept { ++budget_; }

  // Consumes `n` raw bytes.
  [[nodiscard]] CodecResult<core::ByteView> read_raw(std::size_t n, const char* expected);

  // Error builders with the reader's position, for callers that refuse an item.
  [[nodiscard]] CodecError end_of_input(const char* expected) const;
  [[nodiscard]] CodecError type_mismatch(std::uint8_t initial, const char* expected) const;
  [[nodiscard]] CodecError type_mismatch_here(const char* expected) const;
  [[nodiscard]] CodecError depth_limit() const;

 private:
  CodecResult<CborHead> head_at(std::size_t at, std::size_t& next, const char* expected) const;
  CodecResult<void> skip_indefinite_string(std::uint8_t major);

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::uint32_t budget_;
};

// Holds one level of a reader's budget for a scope.
class BudgetGuard {
 public:
  explicit BudgetGuard(CborReader& reader) noexcept : reader_(&reader) {}
  BudgetGuard(const BudgetGuard&) = delete;
  BudgetGuard& operator=(const BudgetGuard&) = delete;
  ~BudgetGuard() {
    if (held_) {
      reader_->leave();
    }
  }
  [[nodiscard]] CodecResult<void> take() {
    auto r = reader_->enter();
    held_ = r.has_value();
    return r;
  }

 private:
  CborReader* reader_;
  bool held_ = false;
};

}  // namespace halvo::codec
