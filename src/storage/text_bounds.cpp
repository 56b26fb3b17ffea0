#include "storage/text_bounds.h"

namespace halvo::storage {

namespace {

bool starts_scalar(char c) noexcept {
  // Every byte but a continuation byte (10xxxxxx) starts one scalar value.
  return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

}  // namespace

std::size_t count_scalar_values(std::string_view text) noexcept {
  std::size_t count = 0;
  for (const char c : text) {
    count += starts_scalar(c) ? 1 : 0;
  }
  return count;
}

core::Result<void> check_display_name_length(std::string_view what, std::string_view name) {
  // A name of more bytes than four per allowed character is too long whatever it holds.
  if (name.size() > 4 * kMaxDisplayNameChars || count_scalar_values(name) > kMaxDisplayNameChars) {
    return core::fail(core::AppError::internal(std::string(what) + " is too long (at most " +
                                               std::to_string(kMaxDisplayNameChars) +
                                               " characters)"));
  }
  return {};
}

core::Result<void> check_note_length(std::string_view text) {
  if (text.size() > kMaxNoteTextBytes) {
    return core::fail(core::AppError::internal("note is too long (at most " +
                                               std::to_string(kMaxNoteTextBytes) + " bytes)"));
  }
  return {};
}

std::string clip_display_name(std::string_view name) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (starts_scalar(name[i])) {
      if (chars == kMaxDisplayNameChars) {
        return std::string(name.substr(0, i));
      }
      ++chars;
    }
  }
  return std::string(name);
}

}  // namespace halvo::storage
