/*
 * Checks how deliver_page fills the nonce placeholders of a page and builds the
 * Content-Security-Policy header that goes with it, and what the fixed directives admit. Nonces
 * come from a callable passed in, so most page tests use a counter or a constant and compare exact
 * text, while one takes system_nonce to see real values differ. The header is split back into a
 * map by parse, so expectations go by directive name and not by position. The last two tests read
 * base_csp_directives directly, without a page.
 */
#include "shell/csp.h"

#include <gtest/gtest.h>

#include <set>

namespace halvo::shell {
namespace {

// Cuts at "; " and then at the first space of each part, so "a b c; d e" gives a = "b c" and d =
// "e". emplace keeps the first of two directives with the same name.
std::map<std::string, std::string> parse(std::string_view header) {
  std::map<std::string, std::string> out;
  while (!header.empty()) {
    std::size_t end = header.find("; ");
    std::string_view part = header.substr(0, end);
    std::size_t space = part.find(' ');
    out.emplace(std::string(part.substr(0, space)), std::string(part.substr(space + 1)));
    if (end == std::string_view::npos) {
      break;
    }
    header.remove_prefix(end + 2);
  }
  return out;
}

TEST(CspTest, BootPageGetsAllHashesAndOneNoncePerStyleElement) {
  std::vector<std::string_view> globals = {"'sha256-g1'", "'sha256-g2'"};
  std::vector<std::string_view> page_hashes = {"'sha256-boot'"};
  std::uint64_t next = 100;
  // Counting up from 100 shows which element got which nonce and that the header lists them in
  // page order.
  auto nonce = [&] { return next++; };
  std::string html =
      "<style nonce=\"__HALVO_STYLE_NONCE__\">a{}</style><style "
      "nonce=\"__HALVO_STYLE_NONCE__\">b{}</style>";
  DeliveredPage page = deliver_page(html, globals, page_hashes, nonce);
  EXPECT_EQ(page.body, "<style nonce=\"100\">a{}</style><style nonce=\"101\">b{}</style>");
  auto directives = parse(page.csp_header);
  EXPECT_EQ(directives.at("script-src"), "'self' 'sha256-g1' 'sha256-g2' 'sha256-boot'");
  EXPECT_EQ(directives.at("style-src"), "'self' 'unsafe-inline' 'nonce-100' 'nonce-101'");
  // Everything else is the fixed set, untouched.
  for (const auto& [name, sources] : base_csp_directives()) {
    if (name != "script-src" && name != "style-src") {
      EXPECT_EQ(directives.at(name), sources) << name;
    }
  }
  // The loop walks the fixed set only, so an added directive would show up just here, in the
  // count.
  EXPECT_EQ(directives.size(), base_csp_directives().size());
}

TEST(CspTest, PageWithoutHashesOrScriptPlaceholderKeepsScriptSrcSelf) {
  std::vector<std::string_view> globals = {"'sha256-g1'"};
  DeliveredPage plain = deliver_page("<p>hi</p>", globals, {}, [] { return 1; });
  // The global hash is passed in but stays out: this page has neither hashes of its own nor a
  // script placeholder.
  EXPECT_EQ(parse(plain.csp_header).at("script-src"), "'self'");
  EXPECT_EQ(parse(plain.csp_header).at("style-src"), "'self' 'unsafe-inline'");

  DeliveredPage with_script_nonce = deliver_page(
      "<script nonce=\"__HALVO_SCRIPT_NONCE__\"></script>", globals, {}, [] { return 9; });
  EXPECT_EQ(with_script_nonce.body, "<script nonce=\"9\"></script>");
  // The script placeholder alone brings in the global hashes, even with an empty list of page
  // hashes.
  EXPECT_EQ(parse(with_script_nonce.csp_header).at("script-src"), "'self' 'sha256-g1' 'nonce-9'");
}

TEST(CspTest, SystemNoncesDifferBetweenResponses) {
  std::set<std::string> headers;
  for (int i = 0; i < 8; ++i) {
    headers.insert(
        deliver_page("<style nonce=\"__HALVO_STYLE_NONCE__\"></style>", {}, {}, system_nonce)
            .csp_header);
  }
  // All inputs but the nonce are the same, and the set merges equal headers, so eight entries mean
  // eight different nonces.
  EXPECT_EQ(headers.size(), 8u);
}

TEST(CspTest, FixedDirectivesAdmitTheMediaServerForMediaOnly) {
  const CspDirectives& d = base_csp_directives();
  EXPECT_NE(d.at("media-src").find("http://127.0.0.1:*"), std::string::npos);
  EXPECT_EQ(d.at("img-src").find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(d.at("connect-src").find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(d.at("frame-ancestors"), "'none'");
  EXPECT_EQ(d.at("object-src"), "'none'");
}

TEST(CspTest, NoDirectiveAdmitsADevelopmentServer) {
  for (const auto& [name, sources] : base_csp_directives()) {
    // With the colon, localhost matches only where something like a port follows it.
    EXPECT_EQ(sources.find("localhost:"), std::string::npos) << name << ": " << sources;
    EXPECT_EQ(sources.find("ws:"), std::string::npos) << name << ": " << sources;
  }
}

}  // namespace
}  // namespace halvo::shell
