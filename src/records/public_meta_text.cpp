/*
 * Cleans the public description of a node, or refuses it as a whole. Each text is checked as
 * UTF-8, stripped of invisible characters, brought to NFKC and trimmed, and only then measured, so
 * limits apply to what is kept. The URL and cluster get their own format checks on top. Last, the
 * cleaned texts are joined and screened for script-like words on a more strongly folded copy,
 * which is thrown away; the caller receives the cleaned texts.
 */
#include "records/public_meta_text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>

#include "core/text.h"

namespace halvo::records {
namespace {

// The NFKC form of well-formed UTF-8; absent when ICU fails (it does not for valid input).
std::optional<icu::UnicodeString> nfkc(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || normalizer == nullptr) {
    return std::nullopt;
  }
  icu::UnicodeString out = normalizer->normalize(text, status);
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  return out;
}

icu::UnicodeString without_dropped(const icu::UnicodeString& text) {
  icu::UnicodeString out;
  for (std::int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    if (!is_dropped_meta_char(static_cast<char32_t>(c))) {
      out.append(c);
    }
    // ICU strings hold UTF-16, so a character above U+FFFF takes two units and the step must be 2
    // to land on the next one.
    i += U16_LENGTH(c);
  }
  return out;
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::size_t scalar_count(std::string_view utf8) {
  std::size_t count = 0;
  for (const char byte : utf8) {
    // Counts the bytes that are not continuation bytes (10xxxxxx), which is one per character in
    // valid UTF-8: "é" is C3 A9 and counts as 1.
    count += (static_cast<unsigned char>(byte) & 0xC0U) != 0x80U ? 1 : 0;
  }
  return count;
}

bool has_unicode_white_space(const icu::UnicodeString& text) {
  for (std::int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    if (u_isUWhiteSpace(c) != 0) {
      return true;
    }
    i += U16_LENGTH(c);
  }
  return false;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool is_ascii_alnum(UChar32 c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::optional<std::string> clean_url(std::string_view raw) {
  auto url = normalize_trimmed_text(raw);
  // The limit is in bytes and applies after normalising, which can lengthen a text.
  if (!url || url->size() > kMetaUrlMaxBytes ||
      has_unicode_white_space(icu::UnicodeString::fromUTF8(*url))) {
    return std::nullopt;
  }
  // Used for the scheme test alone; the URL is returned with its capitals as given.
  const std::string lower = ascii_lower(*url);
  if (!lower.starts_with("https://") && !lower.starts_with("http://")) {
    return std::nullopt;
  }
  // The scheme test above guarantees that "://" is found. If "host/p?q" follows it, the authority
  // is "host"; an "@" further on, in the path or query, is accepted.
  const std::string_view after = std::string_view(*url).substr(url->find("://") + 3);
  const std::string_view authority = after.substr(0, after.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return std::nullopt;
  }
  return url;
}

std::optional<std::string> clean_cluster(std::string_view raw) {
  auto cluster = normalize_trimmed_text(raw);
  if (!cluster) {
    return std::nullopt;
  }
  // Capitals are folded rather than refused, so one cluster id has a single spelling: 64 lowercase
  // hex digits.
  std::string lower = ascii_lower(*cluster);
  if (lower.size() != 64) {
    return std::nullopt;
  }
  for (const char c : lower) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::nullopt;
    }
  }
  return lower;
}

// The text a reader would see with case, repeated symbols and spacing folded away, so that
// the forbidden words cannot hide behind capitals, fullwidth forms, doubled slashes or
// invisible characters.
bool spells_script(const std::string& text) {
  auto folded = nfkc(icu::UnicodeString::fromUTF8(text));
  if (!folded) {
    // A text that cannot be folded counts as a match, so the caller refuses it.
    return true;
  }
  folded->toLower(icu::Locale::getRoot());
  icu::UnicodeString screened;
  // No character has the value -1, so the first one is never taken for a repeat.
  UChar32 previous = -1;
  for (std::int32_t i = 0; i < folded->length();) {
    UChar32 c = folded->char32At(i);
    i += U16_LENGTH(c);
    // Skipped without touching previous, so an invisible character between two equal symbols does
    // not stop them from being merged.
    if (is_dropped_meta_char(static_cast<char32_t>(c))) {
      continue;
    }
    if (u_isUWhiteSpace(c) != 0) {
      c = ' ';
    }
    // Repeated spaces and symbols shrink to one, but ASCII letters and digits stay: "<<script"
    // becomes "<script", while "tt" is kept.
    if (c == previous && (c == ' ' || !is_ascii_alnum(c))) {
      continue;
    }
    screened.append(c);
    previous = c;
  }
  const std::string screened_utf8 = to_utf8(screened);
  // Entries must be written as the folding leaves text, in lower case and without doubled symbols,
  // or they could never match. They are found anywhere, even inside a longer word.
  static constexpr std::array<std::string_view, 8> kForbidden = {
      "javascript:", "vbscript:", "data:",    "<script",
      "</script",    "onerror=",  "onclick=", "onload="};
  for (const auto word : kForbidden) {
    if (screened_utf8.find(word) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_dropped_meta_char(char32_t c) noexcept {
  // Tabs and line breaks fall in the first range, so they vanish instead of becoming spaces: "a",
  // a line break and "b" give "ab".
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || c == 0x2060 ||
         c == 0xFEFF || c == 0x061C || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::optional<std::string> normalize_trimmed_text(std::string_view text) {
  if (!core::is_valid_utf8(text)) {
    return std::nullopt;
  }
  // Dropping before and after the normalisation lets characters that an invisible one kept
  // apart compose, and removes anything the normalisation itself produced.
  auto normal = nfkc(without_dropped(icu::UnicodeString::fromUTF8(text)));
  if (!normal) {
    return std::nullopt;
  }
  const std::string out = to_utf8(without_dropped(*normal));
  // A text with nothing left comes back as an empty string; an absent result means that the input
  // was not valid UTF-8 or ICU failed.
  return std::string(core::trim_unicode(out));
}

std::optional<std::string> normalize_text_bounded(std::string_view text, std::size_t min,
                                                  std::size_t max) {
  auto out = normalize_trimmed_text(text);
  if (!out) {
    return std::nullopt;
  }
  // Both bounds are inclusive and apply to the normalised text: the single ligature "ﬁ" becomes
  // "fi" and counts as 2.
  const std::size_t count = scalar_count(*out);
  if (count < min || count > max) {
    return std::nullopt;
  }
  return out;
}

std::optional<PublicNodeMeta> sanitize_public_meta(const PublicNodeMeta& meta) {
  PublicNodeMeta out;
  auto name = normalize_text_bounded(meta.name, 1, kMetaNameMax);
  auto title = normalize_text_bounded(meta.title, 1, kMetaTitleMax);
  auto info = normalize_text_bounded(meta.info, 0, kMetaInfoMax);
  if (!name || !title || !info) {
    return std::nullopt;
  }
  out.name = std::move(*name);
  out.title = std::move(*title);
  out.info = std::move(*info);
  // A blank URL is treated as not given and left out, whereas one with content that fails the
  // checks refuses the whole record. The cluster below follows the same rule.
  if (meta.url && !core::trim_unicode(*meta.url).empty()) {
    out.url = clean_url(*meta.url);
    if (!out.url) {
      return std::nullopt;
    }
  }
  // Too large an order is refused, not cut down to the limit.
  if (meta.order && *meta.order > kMetaOrderMax) {
    return std::nullopt;
  }
  out.order = meta.order;
  if (meta.cluster && !core::trim_unicode(*meta.cluster).empty()) {
    out.cluster = clean_cluster(*meta.cluster);
    if (!out.cluster) {
      return std::nullopt;
    }
  }
  // The spaces keep the end of one text and the start of the next from forming a forbidden word
  // together. The cluster is not included, as it can hold nothing but hex digits.
  std::string screen = out.name + " " + out.title + " " + out.info;
  if (out.url) {
    screen += " " + *out.url;
  }
  if (spells_script(screen)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace halvo::records
