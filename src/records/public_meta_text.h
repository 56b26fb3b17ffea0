// The cleaning of a helper node's public description before anything shows it. The text comes
// from whoever published a catalogue, a bundle or a peer's answer, so it is untrusted: each
// member is brought to Unicode NFKC form (ICU), stripped of control, zero-width and
// bidirectional formatting characters, trimmed of Unicode white space and bounded in length,
// and the whole description is refused when any member breaks a rule or when its text spells
// a script address or an event-handler attribute. There is no partial cleaning: a description
// is either returned whole (cleaned) or not at all.
//
// Pure functions, any thread. Text that is not well-formed UTF-8 is refused.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "records/bootstrap_node_record.h"

namespace halvo::records {

inline constexpr std::size_t kMetaNameMax = 48;
inline constexpr std::size_t kMetaTitleMax = 80;
inline constexpr std::size_t kMetaInfoMax = 240;
inline constexpr std::size_t kMetaUrlMaxBytes = 256;
inline constexpr std::uint32_t kMetaOrderMax = 10000;

// Whether the character is removed from shown text wherever it occurs: C0 and C1 controls
// (tab and line breaks included), DEL, the zero-width characters U+200B-U+200D, U+2060, U+FEFF,
// and the bidirectional formatting characters (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069) that could reorder what the user reads.
[[nodiscard]] bool is_dropped_meta_char(char32_t c) noexcept;

// NFKC, the dropped characters removed, then leading and trailing Unicode white space
// trimmed. Absent for text that is not well-formed UTF-8.
[[nodiscard]] std::optional<std::string> normalize_trimmed_text(std::string_view text);

// normalize_trimmed_text, absent when the result has fewer than `min` or more than `max`
// Unicode scalar values.
[[nodiscard]] std::optional<std::string> normalize_text_bounded(std::string_view text,
                                                                std::size_t min, std::size_t max);

// The cleaned description, or absent when it must not be shown.
[[nodiscard]] std::optional<PublicNodeMeta> sanitize_public_meta(const PublicNodeMeta& meta);

}  // namespace halvo::records
