/*
 * Produces a page's final HTML together with the policy header that admits its scripts and styles.
 * Each response starts from a copy of the fixed directives; hashes and freshly drawn nonces are
 * appended to it, and the result is flattened into one header line. The nonces written into the
 * body are the same values listed in the header, so the two belong to a single response.
 */
#include "shell/csp.h"

#include <fmt/format.h>

namespace halvo::shell {

const CspDirectives& base_csp_directives() {
  static const CspDirectives directives = {
      {"base-uri", "'self'"},
      // The release page talks only to its own origin, the IPC bridge and the media scheme; a
      // development server on localhost is never admitted, so a local process listening there
      // cannot serve the page scripts or answer its calls.
      {"connect-src",
       "'self' ipc: http://ipc.localhost halvo-media: http://halvo-media.localhost "
       "https://halvo-media.localhost"},
      {"default-src", "'self'"},
      {"font-src", "'self'"},
      {"form-action", "'self'"},
      {"frame-ancestors", "'none'"},
      {"img-src",
       "'self' data: blob: asset: http://asset.localhost halvo-media: http://halvo-media.localhost "
       "https://halvo-media.localhost"},
      {"media-src",
       "'self' data: blob: asset: http://asset.localhost halvo-media: http://halvo-media.localhost "
       "https://halvo-media.localhost http://127.0.0.1:*"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
  return directives;
}

namespace {

bool has_source(std::string_view sources, std::string_view source) {
  std::size_t pos = 0;
  while (pos <= sources.size()) {
    std::size_t end = sources.find(' ', pos);
    if (end == std::string_view::npos) {
      end = sources.size();
    }
    if (sources.substr(pos, end - pos) == source) {
      return true;
    }
    pos = end + 1;
  }
  return false;
}

void append_source(CspDirectives& directives, std::string_view name, std::string_view source) {
  // A directive missing from the map is created empty here and then starts with 'self', so adding
  // a source does not shut out the page's own origin.
  std::string& sources = directives[std::string(name)];
  if (!has_source(sources, "'self'")) {
    sources = sources.empty() ? "'self'" : "'self' " + sources;
  }
  sources += ' ';
  sources += source;
}

// Replaces each occurrence of the placeholder with its own nonce and returns the nonces used.
std::vector<std::uint64_t> replace_nonces(std::string& body, std::string_view placeholder,
                                          const NonceSource& nonce) {
  std::vector<std::uint64_t> used;
  std::size_t pos = 0;
  while ((pos = body.find(placeholder, pos)) != std::string::npos) {
    std::uint64_t value = nonce();
    std::string text = fmt::format("{}", value);
    body.replace(pos, placeholder.size(), text);
    // Continues behind the inserted digits. Two placeholders therefore get two separate draws,
    // both returned in page order.
    pos += text.size();
    used.push_back(value);
  }
  return used;
}

}  // namespace

// The map keeps names sorted, so the header order is stable: "base-uri 'self'; connect-src ...",
// with no separator at the end.
std::string format_csp(const CspDirectives& directives) {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) {
      out += "; ";
    }
    out += name;
    out += ' ';
    out += sources;
  }
  return out;
}

DeliveredPage deliver_page(std::string_view html, std::span<const std::string_view> global_hashes,
                           std::span<const std::string_view> page_hashes,
                           const NonceSource& nonce) {
  CspDirectives directives = base_csp_directives();
  DeliveredPage page{std::string(html), {}};
  // Has to be read before replace_nonces runs, since that removes the placeholders.
  bool has_script_placeholder = page.body.find(kScriptNoncePlaceholder) != std::string::npos;
  if (has_script_placeholder || !page_hashes.empty()) {
    for (std::string_view hash : global_hashes) {
      append_source(directives, "script-src", hash);
    }
    for (std::string_view hash : page_hashes) {
      append_source(directives, "script-src", hash);
    }
  }
  for (std::uint64_t value : replace_nonces(page.body, kScriptNoncePlaceholder, nonce)) {
    append_source(directives, "script-src", fmt::format("'nonce-{}'", value));
  }
  // Browsers ignore 'unsafe-inline' once a nonce stands in the same list. With a draw of 42,
  // style-src becomes "'self' 'unsafe-inline' 'nonce-42'" and only inline style elements carrying
  // 42 apply; a page without the placeholder keeps the looser rule.
  for (std::uint64_t value : replace_nonces(page.body, kStyleNoncePlaceholder, nonce)) {
    append_source(directives, "style-src", fmt::format("'nonce-{}'", value));
  }
  page.csp_header = format_csp(directives);
  return page;
}

}  // namespace halvo::shell
