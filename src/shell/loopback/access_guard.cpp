/*
 * Makes the per-run token and checks the parts of a request that show where it comes from: Host,
 * Origin and the token in the query. Host and Origin share one check of name and port, Origin once
 * its scheme is cut off. The query helpers work on the raw text without percent-decoding, and a
 * value found is a view into the caller's target, which must outlive it.
 */
#include "shell/loopback/access_guard.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/base64.h"

namespace halvo::shell {

std::string new_access_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without a random source there is no safe token; refuse to run rather than guessable.
    std::abort();
  }
  return core::base64url_encode(bytes);
}

bool token_equals(std::string_view presented, std::string_view expected) noexcept {
  // An empty expected token matches nothing, not even an empty presented one. Equal sizes also
  // keep the comparison below within both buffers.
  if (presented.size() != expected.size() || expected.empty()) {
    return false;
  }
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

// "name:port" with name one of the loopback spellings and port exactly ours.
bool authority_allowed(std::string_view authority, std::uint16_t port) noexcept {
  // Splits at the last colon; an authority that names no port is refused.
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  std::string_view name = authority.substr(0, colon);
  std::string_view port_text = authority.substr(colon + 1);
  std::array<char, 8> expected{};
  int n = std::snprintf(expected.data(), expected.size(), "%u", static_cast<unsigned>(port));
  // The port is compared as text: for port 8080 neither "08080" nor "8080/" passes.
  if (port_text != std::string_view(expected.data(), static_cast<std::size_t>(n))) {
    return false;
  }
  return name == "127.0.0.1" || iequals(name, "localhost");
}

}  // namespace

bool host_allowed(std::string_view host, std::uint16_t port) noexcept {
  return authority_allowed(host, port);
}

bool origin_allowed(std::string_view origin, std::uint16_t port) noexcept {
  constexpr std::string_view kPrefix = "http://";
  if (origin.size() <= kPrefix.size() || !iequals(origin.substr(0, kPrefix.size()), kPrefix)) {
    return false;
  }
  return authority_allowed(origin.substr(kPrefix.size()), port);
}

std::optional<std::string_view> query_param(std::string_view target,
                                            std::string_view name) noexcept {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    std::size_t eq = part.find('=');
    // The first match wins and a bare name without '=' is passed over: in "/p?t&t=x" the value of
    // t is "x".
    if (eq != std::string_view::npos && part.substr(0, eq) == name) {
      return part.substr(eq + 1);
    }
    if (amp == std::string_view::npos) {
      break;
    }
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string strip_query_param(std::string_view target, std::string_view name) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) {
    return std::string(target);
  }
  std::string out(target.substr(0, q));
  std::string_view query = target.substr(q + 1);
  std::string kept;
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    std::size_t eq = part.find('=');
    // Without '=' the whole part is the key, so a bare "t" is dropped too. Every match goes, and
    // so do empty parts: "/p?a=1&&t=x&b=2" without t becomes "/p?a=1&b=2".
    std::string_view key = part.substr(0, eq);
    if (!part.empty() && key != name) {
      if (!kept.empty()) {
        kept += '&';
      }
      kept += part;
    }
    if (amp == std::string_view::npos) {
      break;
    }
    query.remove_prefix(amp + 1);
  }
  // With nothing kept the '?' goes as well, so "/ipc?t=x" becomes exactly "/ipc".
  if (!kept.empty()) {
    out += '?';
    out += kept;
  }
  return out;
}

}  // namespace halvo::shell
