// Upper bounds on the free texts the user stores: profile and contact display names, and the
// text of a note in the own notes chat. A name travels in the own invite (which keeps at most 64
// characters of it) and in every status answer and in "profiles.json", so names share that
// bound; a note never leaves the device, and 64 KiB is far more than a typed note needs while
// keeping every answer that carries notes small.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/app_error.h"

namespace halvo::storage {

// In Unicode scalar values, counted on the text as given (white space included).
inline constexpr std::size_t kMaxDisplayNameChars = 64;
// In UTF-8 bytes.
inline constexpr std::size_t kMaxNoteTextBytes = 64 * 1024;

// The number of Unicode scalar values of a valid UTF-8 text.
[[nodiscard]] std::size_t count_scalar_values(std::string_view text) noexcept;

// Internal "<what> is too long (at most 64 characters)" for a longer name; `what` names the
// text for the page ("display name", "contact name").
[[nodiscard]] core::Result<void> check_display_name_length(std::string_view what,
                                                           std::string_view name);
// Internal "note is too long (at most 65536 bytes)" for a longer note text.
[[nodiscard]] core::Result<void> check_note_length(std::string_view text);

// The name cut to its first kMaxDisplayNameChars scalar values (for names stored before the
// bound existed).
[[nodiscard]] std::string clip_display_name(std::string_view name);

}  // namespace halvo::storage
