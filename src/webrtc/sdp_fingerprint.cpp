#include "webrtc/sdp_fingerprint.h"

#include <cctype>

#include "core/text.h"
#include "webrtc/sdp_lines.h"

namespace halvo::webrtc {

namespace {

constexpr std::string_view kFingerprintPrefix = "a=fingerprint:";

char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_upper_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) {
      return false;
    }
  }
  return true;
}

// Upper-cased value when it is 64 hex digits and colons only, else empty.
std::string checked_upper_value(std::string_view value) {
  std::string upper;
  upper.reserve(value.size());
  std::size_t digits = 0;
  for (char c : value) {
    char u = ascii_upper(c);
    if (is_upper_hex(u)) {
      ++digits;
    } else if (u != ':') {
      return {};
    }
    upper.push_back(u);
  }
  if (digits != 64) {
    return {};
  }
  return upper;
}

}  // namespace

core::Result<std::string> sdp_sha256_fingerprint(std::string_view sdp) {
  for (std::string_view raw : detail::split_sdp_lines(sdp)) {
    std::string_view line = core::trim_ascii(raw);
    if (!line.starts_with(kFingerprintPrefix)) {
      continue;
    }
    auto pieces = detail::split_ascii_space(line.substr(kFingerprintPrefix.size()));
    if (pieces.size() < 2 || !iequals(pieces[0], "sha-256")) {
      return core::fail(core::AppErrorKind::InvalidSignature);
    }
    std::string value = checked_upper_value(pieces[1]);
    if (value.empty()) {
      return core::fail(core::AppErrorKind::InvalidSignature);
    }
    return value;
  }
  return core::fail(core::AppErrorKind::InvalidSignature);
}

std::string normalize_sha256_fingerprint(std::string_view value) {
  std::string upper = checked_upper_value(value);
  std::erase(upper, ':');
  return upper;
}

}  // namespace halvo::webrtc
