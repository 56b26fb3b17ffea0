/*
 * Turns a version text into numbers and pre-release identifiers, and orders two parsed versions.
 * The parser cuts the text down in steps: white space, then everything from the first "+", then
 * everything from the first "-", until three dotted decimals must remain. One strict digit reader
 * serves both the three numbers and the identifiers, and its verdict decides whether an identifier
 * is stored as a number or as text. The comparison relies on that choice, because the variant
 * orders by alternative before it looks at values.
 */
#include "api/commands/release_version.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "core/text.h"

namespace halvo::api {
namespace {

// Digits only, at least one, no overflow.
std::optional<std::uint64_t> decimal(std::string_view text) {
  // An empty part, as in "1..2", must not pass for zero.
  if (text.empty()) {
    return std::nullopt;
  }
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  std::uint64_t value = 0;
  // The text holds digits alone by now, so what can still fail is the range: 18446744073709551615
  // parses, one more gives nullopt.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  text = core::trim_ascii(text);
  // Cut before the dash search, so that in "1.2.3+a-b" the dash stays in the metadata and starts
  // no pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    text = text.substr(0, plus);
  }
  std::string_view core_text = text;
  std::optional<std::string_view> pre;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    core_text = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre->empty()) {
      return std::nullopt;
    }
  }
  std::uint64_t* numbers[3];
  ReleaseVersion version;
  numbers[0] = &version.major;
  numbers[1] = &version.minor;
  numbers[2] = &version.patch;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = core_text.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) {
      return std::nullopt;  // fewer or more than three parts
    }
    const auto value = decimal(core_text.substr(0, dot));
    if (!value) {
      return std::nullopt;
    }
    *numbers[i] = *value;
    core_text = last ? std::string_view() : core_text.substr(dot + 1);
  }
  if (pre) {
    std::string_view rest = *pre;
    for (;;) {
      const auto dot = rest.find('.');
      const std::string_view identifier = rest.substr(0, dot);
      // "rc.10" becomes the text "rc" and the number 10, so it ranks above "rc.9"; as texts, "10"
      // would sort below "9".
      if (const auto number = decimal(identifier)) {
        version.pre_release.emplace_back(*number);
      } else {
        version.pre_release.emplace_back(std::string(identifier));
      }
      if (dot == std::string_view::npos) {
        break;
      }
      rest = rest.substr(dot + 1);
    }
  }
  return version;
}

std::strong_ordering compare_release_versions(const ReleaseVersion& a, const ReleaseVersion& b) {
  if (const auto c = a.major <=> b.major; c != 0) {
    return c;
  }
  if (const auto c = a.minor <=> b.minor; c != 0) {
    return c;
  }
  if (const auto c = a.patch <=> b.patch; c != 0) {
    return c;
  }
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A release ranks above its pre-releases.
    return b.pre_release.size() == a.pre_release.size() ? std::strong_ordering::equal
           : a.pre_release.empty()                      ? std::strong_ordering::greater
                                                        : std::strong_ordering::less;
  }
  const std::size_t shared = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < shared; ++i) {
    // The variant's order is the identifiers' order: by index first (a number below a text),
    // then numbers by value and texts by bytes.
    if (const auto c = a.pre_release[i] <=> b.pre_release[i]; c != 0) {
      return c;
    }
  }
  // All shared identifiers tied, so 1.0.0-rc ranks below 1.0.0-rc.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace halvo::api
