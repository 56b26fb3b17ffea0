// The signed update check: the version order, the download-address allow-list, the canonical
// text and the manifest reader as tables, then the commands against a loopback HTTPS server with
// a throw-away CA serving manifests signed by a test key (a newer release, tampered members,
// ETag answers of 304, oversized bodies, failures of the quiet check and a server that is gone),
// a build without a release key, a replayed older manifest, and a release signed with the
// shipped tools scripts/release-key and scripts/sign-manifest.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/api_fixture.h"
#include "api/update_check.h"
#include "core/base64.h"
#include "crypto/signature.h"
#include "p2p/captured_log.h"
#include "p2p/https_server_fixture.h"
#include "storage/db.h"

namespace halvo::api {
namespace {

using test::Answer;
using test::ApiHarness;

// The ascending table is checked in both directions, so a comparison that answers true for any two
// versions fails on the reversed call.
TEST(UpdateVersionTest, ParsingAndOrderFollowReleaseVersionRules) {
  struct Unparsed {
    const char* text;
    bool parses;
  };
  // Outer blanks, build metadata and leading zeros parse; a leading "v" or "+", a missing or
  // fourth number and an empty pre-release do not. 18446744073709551616 is 2^64, one more than an
  // unsigned 64-bit number holds, so a number that overflows must refuse the version instead of
  // wrapping round to 0.0.0.
  for (const auto& c : std::vector<Unparsed>{{"1.27.0", true},
                                             {" 1.27.0+build.5 ", true},
                                             {"001.02.3", true},
                                             {"v1.27.0", false},
                                             {"1.27", false},
                                             {"1.27.0.1", false},
                                             {"1.27.0-", false},
                                             {"1..0", false},
                                             {"1.x.0", false},
                                             {"+1.2.3", false},
                                             {"18446744073709551616.0.0", false},
                                             {"", false}}) {
    EXPECT_EQ(parse_release_version(c.text).has_value(), c.parses) << c.text;
  }
  // Each pair ranks strictly ascending.
  const std::vector<std::pair<const char*, const char*>> ascending = {
      {"1.26.60", "1.26.61"},
      {"1.26.60", "1.27.0-beta.1"},
      {"1.26.60", "2.0.0"},
      {"1.26.60-rc.1", "1.26.60"},
      {"1.26.60-alpha", "1.26.60-alpha.1"},
      {"1.26.60-alpha.1", "1.26.60-alpha.beta"},
      {"1.26.60-2", "1.26.60-11"},
      {"1.26.60-11", "1.26.60-a"},
      {"1.26.60-alpha.beta", "1.26.60-beta"},
      {"9.99.99", "10.0.0"},
  };
  // Numbers compare by value, not as text: 2 ranks below 11 and 9.99.99 below 10.0.0, where a text
  // comparison would turn both round. In a pre-release a number ranks below a word (11 before
  // "a"), and a longer list ranks above its own beginning ("alpha" before "alpha.1").
  for (const auto& [low, high] : ascending) {
    EXPECT_TRUE(update_is_newer(high, low)) << low << " < " << high;
    EXPECT_FALSE(update_is_newer(low, high)) << low << " < " << high;
  }
  EXPECT_FALSE(update_is_newer("1.26.60", "1.26.60"));
  // Build metadata takes no part in the order, so these two versions rank equal and neither is an
  // update.
  EXPECT_FALSE(update_is_newer("1.27.0+build.5", "1.27.0+build.4"));
  // A version that does not parse is no update, even where the text after the "v" would rank
  // higher.
  EXPECT_FALSE(update_is_newer("v1.26.61", "1.26.60"));
}

TEST(UpdateUrlTest, OnlyHttpsAddressesOnAllowedHostsPass) {
  const std::vector<std::string> hosts = {"halvo.app", "flathub.org"};
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {"https://halvo.app/download", true},
           {"https://HALVO.app/download", true},
           {"https://www.halvo.app/x?y=1", true},
           {"https://flathub.org/apps/app.halvo", true},
           {"http://halvo.app/download", false},
           {"https://user@halvo.app/", false},
           {"https://user:pw@halvo.app/", false},
           {"https://evilhalvo.app/", false},
           {"https://halvo.app.evil.example/", false},
           {"ftp://halvo.app/", false},
           {"halvo.app/download", false},
           {"", false},
       }) {
    auto out = update_url_allowed(c.url, hosts);
    EXPECT_EQ(out.has_value(), c.allowed) << c.url;
    if (out) {
      // The address comes back exactly as given; HALVO.app keeps its capitals, since case is
      // ignored for the comparison alone.
      EXPECT_EQ(*out, c.url);
    }
  }
}

TEST(UpdateManifestTest, CanonicalTextSortsPlatformsAndRefusesSeparators) {
  // The members stand in a different order here than in the canonical text, and windows comes
  // before linux, so the expected text below can only match if the order comes from the format and
  // not from the JSON.
  auto manifest = records::Manifest::deserialize(
      R"({"sig":"x","platforms":{"windows":{"store_url":"https://s"},)"
      R"("linux":{"file":"h.flatpak","size":0,"sha256":"ab"}},"version":"1.27.0","schema":1})");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  // A size of 0 gives "size=0" while an absent one gives "size=", so the two sign differently.
  // Absent text members still leave their empty field, and `sig` is left out because a signature
  // cannot cover itself.
  EXPECT_EQ(update_manifest_text(*manifest),
            "halvo-update-manifest-v1\nschema=1\nversion=1.27.0\npublished_at=\ndownload_url=\n"
            "platform=linux\tfile=h.flatpak\tsize=0\tsha256=ab\tstore_url=\n"
            "platform=windows\tfile=\tsize=\tsha256=\tstore_url=https://s\n");
  // Tabs part the fields and newlines the lines of the canonical text. A value holding one could
  // make two different manifests yield the same signed text, so the function gives no text at all
  // instead of escaping it.
  manifest->published_at = "2026-12-29\t10:00";
  EXPECT_FALSE(update_manifest_text(*manifest).has_value());
  manifest->published_at = "with a\rcarriage return";
  EXPECT_TRUE(update_manifest_text(*manifest).has_value());
  // The carriage return set above is still in place and was just accepted, so this refusal comes
  // from the platform name: map keys are checked like values.
  manifest->platforms["lin\nux"] = {};
  EXPECT_FALSE(update_manifest_text(*manifest).has_value());

  // The rows come out sorted by name, "bare" before "big". The size is the largest unsigned 64-bit
  // value; a detour through a signed number or a double would change its digits.
  auto rows = records::manifest_platform_rows(
      {{"big", {std::nullopt, 18446744073709551615ULL, std::nullopt, std::nullopt}}, {"bare", {}}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].platform, "bare");
  EXPECT_EQ(rows[0].size, "");
  EXPECT_EQ(rows[1].size, "18446744073709551615");
}

TEST(UpdateManifestTest, ReaderTakesTheRecordStrictly) {
  struct Case {
    const char* body;
    bool reads;
  };
  // A manifest reads as an object or as an array of its members by position, where trailing ones
  // may be left out but a seventh is refused. Null stands for an absent `sig`, yet `platforms` may
  // be absent and not null. Unknown members are skipped. A repeated member is refused even if its
  // first value was null, while a repeated platform name is accepted. The schema must be a plain
  // unsigned integer: 1.0, -1 and "1" all fail.
  for (const auto& c : std::vector<Case>{
           {R"({"schema":1,"version":"1.0.0"})", true},
           {R"({"schema":18446744073709551615,"version":"x","platforms":{}})", true},
           {R"({"schema":1,"version":"1.0.0","sig":null,"extra":{"a":[1,null]}})", true},
           {R"({"schema":1,"version":"1.0.0","platforms":{"linux":{},"linux":{"size":3}}})", true},
           {R"({"schema":1,"version":"1.0.0","platforms":{"l":{"other":true}}})", true},
           {R"([1,"1.0.0"])", true},
           {R"([1,"1.0.0",null,null,{},null])", true},
           {R"( {"schema":1,"version":"1.0.0"} )", true},
           {R"({"schema":1,"version":"1.0.0","platforms":null})", false},
           {R"({"schema":1.0,"version":"1.0.0"})", false},
           {R"({"schema":-1,"version":"1.0.0"})", false},
           {R"({"schema":"1","version":"1.0.0"})", false},
           {R"({"schema":1,"version":null})", false},
           {R"({"version":"1.0.0"})", false},
           {R"({"schema":1,"version":"1.0.0","sig":null,"sig":"a"})", false},
           {R"({"schema":1,"version":"1.0.0","platforms":{"l":{"size":"3"}}})", false},
           {R"({"schema":1,"version":"1.0.0"} x)", false},
           {R"([1])", false},
           {R"([1,"1.0.0",null,null,{},null,null])", false},
           {R"("1.0.0")", false},
       }) {
    EXPECT_EQ(records::Manifest::deserialize(c.body).has_value(), c.reads) << c.body;
  }
  // An empty object lacks both required members; the error has to name `schema`, the first of
  // them.
  auto missing = records::Manifest::deserialize("{}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("`schema`"), std::string::npos);
  // The later entry for a platform replaces the earlier one whole. Merging the two would leave
  // `file` as "a" next to the size of 3.
  auto twice = records::Manifest::deserialize(
      R"({"schema":1,"version":"1.0.0","platforms":{"linux":{"file":"a"},"linux":{"size":3}}})");
  ASSERT_TRUE(twice.has_value());
  EXPECT_FALSE(twice->platforms.at("linux").file.has_value());
  EXPECT_EQ(twice->platforms.at("linux").size, 3u);
}

// A manifest of the fields given, signed (unless `sign` is false) with `key` over its canonical
// text; `tamper` edits the JSON after signing.
struct ManifestSpec {
  // Newer than the 1.26.60 that the program under test reports, so a manifest from a default
  // `ManifestSpec` announces an update.
  std::string version = "1.27.0";
  std::string download_url = "https://halvo.app/download";
  std::string store_url = "https://flathub.org/apps/app.halvo";
  // The tests that tamper with a signed manifest look for the default size and hash as literal
  // text, so a change here has to be made in their search strings too.
  std::uint64_t size = 1048576;
  std::string sha256 = "aa11";
};

// An empty `sig` leaves the member out, while an empty `store_url` is still written as an empty
// string. The values go in without JSON escaping, so they must not hold quotes or backslashes. The
// signature comes last, so a search for a field's text finds the field before it could hit the
// same letters in the signature.
std::string manifest_json(const ManifestSpec& m, const std::string& sig) {
  return fmt::format(
      R"({{"schema":1,"version":"{}","published_at":"2026-12-01T00:00:00Z","download_url":"{}",)"
      R"("platforms":{{"linux":{{"file":"halvo.flatpak","size":{},"sha256":"{}","store_url":"{}"}},)"
      R"("windows":{{"store_url":"https://example.org/win"}}}}{}}})",
      m.version, m.download_url, m.size, m.sha256, m.store_url,
      sig.empty() ? std::string() : R"(,"sig":")" + sig + R"(")");
}

// Builds the JSON twice from the same fields: first without a signature, to read it and derive the
// canonical text, then with the signature over that text. The signature therefore covers the
// values and not the JSON bytes, which is why blanks added afterwards do not break it.
std::string signed_manifest(const crypto::Ed25519KeyPair& key, const ManifestSpec& m) {
  auto unsigned_manifest = records::Manifest::deserialize(manifest_json(m, ""));
  EXPECT_TRUE(unsigned_manifest.has_value());
  auto text = update_manifest_text(*unsigned_manifest);
  EXPECT_TRUE(text.has_value());
  return manifest_json(m, crypto::sign_text_ed25519(key, core::as_bytes(*text)));
}

// Ties an `ApiHarness` to a loopback server and a signing key. A test writes a manifest with
// `serve`, aims the check at it with `point_at`, runs a command and then looks at the answer, at
// the request the server recorded and at the values kept in the profile database. Time and jitter
// are plain members that the update source reads through callbacks, so a test moves the clock by
// assigning to `now_`.
class UpdateCheckCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.ready()) {
      GTEST_SKIP() << "node or openssl is missing";
    }
    // The folder of the CA file is also the one the server takes its manifests from and writes
    // `last_request.json` to, so `serve` and `last_request` both work there.
    dir_ = server_.ca_file().parent_path();
    UpdateSource source;
    source.manifest_url = server_.url("/m/latest.json");
    source.fallback_page = "https://halvo.app";
    source.verification_key = core::base64_encode(key_.public_key());
    source.allowed_hosts = {"halvo.app", "flathub.org"};
    source.platform = "linux";
    source.ca_file = server_.ca_file();
    // The callbacks capture the fixture and not the value, so a later change of `now_` or
    // `jitter_` takes effect at the next command.
    source.now = [this] { return now_; };
    source.jitter = [this] { return jitter_; };
    // From here on the tests change `h_.port.update`; `source` is a local that ends with this
    // function.
    h_.port.update = source;
  }

  void serve(const std::string& name, const std::string& body) {
    // The temporary stream closes at the end of this statement, so the body is completely on disk
    // before the next request. Binary mode keeps the byte count exact for the size limit cases.
    std::ofstream(dir_ / name, std::ios::binary) << body;
  }
  void point_at(const std::string& path) { h_.port.update->manifest_url = server_.url(path); }
  // The headers of the last request the server saw, as JSON text; empty when none came.
  std::string last_request() {
    // If the file does not exist the stream yields nothing and the result is an empty string,
    // which the tests take as proof that no request arrived.
    std::ifstream in(dir_ / "last_request.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // A record stays until the next request overwrites it, so a test that wants to prove silence
  // after an earlier request has to remove it first.
  void forget_requests() { std::filesystem::remove(dir_ / "last_request.json"); }
  std::optional<std::string> stored(std::string_view key) {
    auto db = storage::open_db(h_.port.active_profile_location());
    EXPECT_TRUE(db.has_value());
    // A failed read and a key that was never set both come back as nullopt.
    return db->get_app_meta(key).value_or(std::nullopt);
  }
  void store(std::string_view key, std::string_view value) {
    auto db = storage::open_db(h_.port.active_profile_location());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->set_app_meta(key, value).has_value());
  }
  // The full status answer as exact text, so a comparison with it also fixes the order of the
  // members and catches any extra one.
  std::string status(std::string_view latest, std::string_view url, std::int64_t checked,
                     bool available = true) {
    return fmt::format(
        R"({{"current_version":"1.26.60","latest_version":"{}","update_available":{},)"
        R"("update_url":"{}","last_checked_at":{},"auto_check_enabled":true,)"
        R"("checks_configured":true}})",
        latest, available, url, checked);
  }

  p2p::testing::LocalHttpsServer server_{"../../api/data/update_manifest_server.mjs"};
  std::filesystem::path dir_;
  crypto::Ed25519KeyPair key_ = crypto::Ed25519KeyPair::generate();
  std::int64_t now_ = 1'800'000'000;
  std::int64_t jitter_ = 0;
  // Declared last and so destroyed first, while the members its callbacks read and the server it
  // talks to still exist.
  ApiHarness h_;
};

TEST_F(UpdateCheckCommandsTest, ANewerSignedReleaseIsReportedAndA304KeepsIt) {
  serve("latest.json", signed_manifest(key_, {}));
  Answer first = h_.call("check_app_update");
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(first.json, status("1.27.0", "https://flathub.org/apps/app.halvo", now_));
  // Kept as a copy, because the next check overwrites the server's record.
  const std::string request = last_request();
  EXPECT_NE(request.find(R"x("user-agent":"Halvo/1.26.60 (linux)")x"), std::string::npos)
      << request;
  EXPECT_NE(request.find(R"("x-halvo-client":"1.26.60")"), std::string::npos) << request;
  EXPECT_NE(request.find(R"("accept":"application/json")"), std::string::npos) << request;
  // Nothing has been stored yet, so the first request must be unconditional.
  EXPECT_EQ(request.find("if-none-match"), std::string::npos) << request;
  const auto etag = stored("update_manifest_etag");
  ASSERT_TRUE(etag.has_value());

  // Unchanged on the server: the stored ETag is sent, the answer is 304 and only the time moves.
  now_ += 3600;
  Answer second = h_.call("check_app_update");
  ASSERT_TRUE(second.ok) << second.json;
  EXPECT_EQ(second.json, status("1.27.0", "https://flathub.org/apps/app.halvo", now_));
  EXPECT_NE(last_request().find(R"("if-none-match":")"), std::string::npos) << last_request();
  EXPECT_EQ(stored("update_manifest_etag"), etag);

  // An answer without ETag keeps the stored one.
  serve("same-noetag", signed_manifest(key_, {.store_url = ""}));
  point_at("/m/same-noetag");
  Answer same = h_.call("check_app_update");
  ASSERT_TRUE(same.ok) << same.json;
  // The address moved from the store to the fallback page, which shows that this body was read and
  // applied and not taken for an unchanged one.
  EXPECT_EQ(same.json, status("1.27.0", "https://halvo.app", now_));
  EXPECT_EQ(stored("update_manifest_etag"), etag);
}

// A successful check first leaves a version, an address and a time behind; the bad manifests then
// come one by one, and after each the stored status must still equal `before`.
TEST_F(UpdateCheckCommandsTest, TamperedOrUnacceptableManifestsAreRefusedAndChangeNothing) {
  serve("latest.json", signed_manifest(key_, {}));
  ASSERT_TRUE(h_.call("check_app_update").ok);
  const std::string before = status("1.27.0", "https://flathub.org/apps/app.halvo", now_);

  // Version 1.28.0 is newer than the 1.27.0 already stored, so none of the cases built from it can
  // be refused for its age.
  const std::string good = signed_manifest(key_, {.version = "1.28.0"});
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  auto other_key = crypto::Ed25519KeyPair::generate();
  struct Case {
    const char* name;
    std::string body;
    std::string detail;
  };
  // The expected reasons show the order of the checks. The schema edit also breaks the signature,
  // yet the answer names the schema, so that is looked at first. The version "v1.28.0" is
  // correctly signed and fails only once the signature has passed. "AAAA" in front of the
  // signature decodes to three more bytes, making 67 instead of 64. The last body is padded to
  // 16385 bytes, one over the limit.
  const std::vector<Case> cases = {
      {"size", replace(good, "1048576", "1048577"), "manifest signature does not verify"},
      {"hash", replace(good, "aa11", "bb22"), "manifest signature does not verify"},
      {"store", replace(good, "flathub.org/apps", "flathub.org/evil"),
       "manifest signature does not verify"},
      {"version", replace(good, "1.28.0", "9.0.0"), "manifest signature does not verify"},
      {"other-key", signed_manifest(other_key, {.version = "1.28.0"}),
       "manifest signature does not verify"},
      {"sig-garbage", replace(good, R"("sig":")", R"("sig":"AAAA)"),
       "manifest signature does not verify"},
      {"unsigned", manifest_json({.version = "1.28.0"}, ""), "manifest is not signed"},
      {"schema", replace(good, R"("schema":1)", R"("schema":2)"), "unsupported manifest schema 2"},
      {"bad-version", signed_manifest(key_, {.version = "v1.28.0"}),
       "manifest version unparseable"},
      {"not-json", "<html>", "manifest is not valid json"},
      {"too-large", good + std::string(16385 - good.size(), ' '), "response too large"},
  };
  for (const auto& c : cases) {
    serve(c.name, c.body);
    point_at(std::string("/m/") + c.name);
    // The clock moves before each check, so a refusal that still recorded its time would show up
    // as a different `last_checked_at` in the status.
    now_ += 10;
    Answer answer = h_.call("check_app_update");
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_NE(answer.json.find("update check failed: " + c.detail), std::string::npos)
        << c.name << ": " << answer.json;
    EXPECT_EQ(h_.call("get_update_check_status").json, before) << c.name;
  }

  point_at("/status/404");
  Answer missing = h_.call("check_app_update");
  EXPECT_NE(missing.json.find("update check failed: http status 404 Not Found"), std::string::npos)
      << missing.json;
}

TEST_F(UpdateCheckCommandsTest, TheDownloadAddressFallsBackToTheOwnSite) {
  // A body of exactly 16384 bytes is still read.
  std::string exact = signed_manifest(key_, {.store_url = "https://evilflathub.org/x"});
  // Blanks after the closing brace are valid JSON and not part of the signed text, so the padding
  // leaves the signature good.
  exact.append(16384 - exact.size(), ' ');
  struct Case {
    const char* name;
    std::string body;
    const char* url;
  };
  // A store address that is present but refused leads to the fallback page and not to the
  // manifest's own `download_url`, although that one is on an allowed host. The cases all carry
  // version 1.27.0, which may be accepted again and again, so each check replaces the address of
  // the one before.
  const std::vector<Case> cases = {
      {"store-refused", exact, "https://halvo.app"},
      {"http-store", signed_manifest(key_, {.store_url = "http://flathub.org/x"}),
       "https://halvo.app"},
      {"sub", signed_manifest(key_, {.store_url = "https://dl.flathub.org/x"}),
       "https://dl.flathub.org/x"},
      {"no-store", signed_manifest(key_, {.store_url = ""}), "https://halvo.app"},
  };
  for (const auto& c : cases) {
    serve(c.name, c.body);
    point_at(std::string("/m/") + c.name);
    Answer answer = h_.call("check_app_update");
    ASSERT_TRUE(answer.ok) << c.name << ": " << answer.json;
    EXPECT_EQ(stored("update_latest_url"), c.url) << c.name;
  }
  // Without a store entry for this platform the generic address is used.
  h_.port.update->platform = "other";
  serve("generic", signed_manifest(key_, {}));
  point_at("/m/generic");
  ASSERT_TRUE(h_.call("check_app_update").ok);
  EXPECT_EQ(stored("update_latest_url"), "https://halvo.app/download");
}

TEST_F(UpdateCheckCommandsTest, TheQuietCheckRunsOnlyWhenDueAndFailsQuietly) {
  serve("latest.json", signed_manifest(key_, {}));
  // The status of a profile that has not completed a check: version, address and time are null.
  // `auto_check_enabled` is false because of the "0" stored below.
  const std::string never =
      R"({"current_version":"1.26.60","latest_version":null,"update_available":false,)"
      R"("update_url":null,"last_checked_at":null,"auto_check_enabled":false,)"
      R"("checks_configured":true})";

  store("update_auto_check", "0");
  Answer off = h_.call("auto_check_app_update");
  ASSERT_TRUE(off.ok) << off.json;
  EXPECT_EQ(off.json, never);
  EXPECT_EQ(last_request(), "");

  // "false" and an empty text still count as on; an hour since the last check is not due.
  for (const char* on : {"false", ""}) {
    store("update_auto_check", on);
    store("update_last_check_at", std::to_string(now_ - 3600));
    ASSERT_TRUE(h_.call("auto_check_app_update").ok);
    EXPECT_EQ(last_request(), "") << on;
  }
  // Three days less the widest spread is due; without it it is not.
  store("update_last_check_at", std::to_string(now_ - 259200 + 21600));
  jitter_ = 21600;
  ASSERT_TRUE(h_.call("auto_check_app_update").ok);
  EXPECT_EQ(last_request(), "");
  jitter_ = -21600;
  Answer due = h_.call("auto_check_app_update");
  ASSERT_TRUE(due.ok) << due.json;
  EXPECT_NE(last_request(), "");
  EXPECT_NE(due.json.find(R"("latest_version":"1.27.0")"), std::string::npos) << due.json;

  // A missing or unreadable last check time counts as never; a failing server is only logged.
  forget_requests();
  store("update_last_check_at", "soon");
  point_at("/status/503");
  Answer failed = h_.call("auto_check_app_update");
  EXPECT_TRUE(failed.ok) << failed.json;
  EXPECT_NE(last_request(), "");
  // The null shows two things: "soon" is not read as a time, and the failed check did not store
  // one in its place.
  EXPECT_NE(failed.json.find(R"("last_checked_at":null)"), std::string::npos) << failed.json;
}

TEST_F(UpdateCheckCommandsTest, NoServerFailsTheAskedCheckAndNotTheQuietOne) {
  // A loopback port nobody listens on: the TCP connection is refused at once.
  h_.port.update->manifest_url = "https://127.0.0.1:1/releases/latest.json";
  Answer asked = h_.call("check_app_update");
  EXPECT_FALSE(asked.ok);
  // Only the fixed beginning is compared, as the text after it describes the connection error.
  EXPECT_NE(asked.json.find("update check failed: request failed: "), std::string::npos)
      << asked.json;
  Answer quiet = h_.call("auto_check_app_update");
  EXPECT_TRUE(quiet.ok) << quiet.json;

  // A stored ETag that is no header value fails the request before it is sent.
  point_at("/m/latest.json");
  // The server would answer this address with a good manifest, so the failure below can only come
  // from the stored ETag.
  serve("latest.json", signed_manifest(key_, {}));
  forget_requests();
  store("update_manifest_etag", "\"a\nb\"");
  Answer bad = h_.call("check_app_update");
  EXPECT_NE(bad.json.find("update check failed: request failed: "), std::string::npos) << bad.json;
  EXPECT_EQ(last_request(), "");
}

// A build without a release key trusts no manifest, so it asks for none: the asked check fails
// with its reason before any request, the quiet one at unlock does nothing, and the status
// says that checks are not set up.
TEST_F(UpdateCheckCommandsTest, WithoutAReleaseKeyTheUpdateHostIsNeverContacted) {
  // A valid manifest is ready and waiting, so the refusal comes from the missing key and not from
  // the server.
  serve("latest.json", signed_manifest(key_, {}));
  h_.port.update->verification_key.clear();
  Answer asked = h_.call("check_app_update");
  EXPECT_FALSE(asked.ok);
  EXPECT_NE(asked.json.find("update check failed: update checks are not set up for this build"),
            std::string::npos)
      << asked.json;
  store("update_last_check_at", "0");  // long due
  Answer quiet = h_.call("auto_check_app_update");
  ASSERT_TRUE(quiet.ok) << quiet.json;
  EXPECT_NE(quiet.json.find(R"("checks_configured":false)"), std::string::npos) << quiet.json;
  EXPECT_EQ(last_request(), "") << "no request reached the update host";
  EXPECT_NE(h_.call("get_update_check_status").json.find(R"("checks_configured":false)"),
            std::string::npos);
  EXPECT_EQ(stored("update_latest_version"), std::nullopt);
}

// A 304 says "what you named is still current": without an ETag sent it answers nothing and the
// check fails; after a conditional request it moves only the check time.
TEST_F(UpdateCheckCommandsTest, A304CountsOnlyAsTheAnswerToAConditionalRequest) {
  point_at("/status/304");
  Answer unconditional = h_.call("check_app_update");
  EXPECT_FALSE(unconditional.ok);
  EXPECT_NE(unconditional.json.find("update check failed: http status 304 Not Modified"),
            std::string::npos)
      << unconditional.json;
  EXPECT_EQ(last_request().find("if-none-match"), std::string::npos) << last_request();
  // The failed check leaves no time behind, so it does not put off the next quiet one.
  EXPECT_EQ(stored("update_last_check_at"), std::nullopt);

  // Stored by hand, so the next request is conditional although no manifest was ever accepted in
  // this profile.
  store("update_manifest_etag", "\"abc\"");
  Answer conditional = h_.call("check_app_update");
  ASSERT_TRUE(conditional.ok) << conditional.json;
  EXPECT_NE(last_request().find(R"("if-none-match":"\"abc\"")"), std::string::npos)
      << last_request();
  EXPECT_EQ(stored("update_last_check_at"), std::to_string(now_));
}

// A signed manifest never expires, so a server (or whoever stands in its place) could replay an
// old one: once a version was seen, a verified manifest of an older one is refused and logged,
// and the newer release stays announced. The same version again is still accepted.
TEST_F(UpdateCheckCommandsTest, AReplayedOlderManifestIsRefusedAndLogged) {
  // All four are signed with the right key, so the version alone decides which of them is refused.
  serve("current", signed_manifest(key_, {.version = "1.26.60"}));
  serve("newer", signed_manifest(key_, {.version = "1.28.0"}));
  serve("older", signed_manifest(key_, {.version = "1.27.0"}));
  serve("same", signed_manifest(key_, {.version = "1.28.0", .store_url = ""}));
  // The running release is no update.
  point_at("/m/current");
  Answer current = h_.call("check_app_update");
  ASSERT_TRUE(current.ok) << current.json;
  EXPECT_NE(current.json.find(R"("update_available":false)"), std::string::npos) << current.json;
  point_at("/m/newer");
  ASSERT_TRUE(h_.call("check_app_update").ok);
  const std::string before = status("1.28.0", "https://flathub.org/apps/app.halvo", now_);
  EXPECT_EQ(h_.call("get_update_check_status").json, before);

  // A refused replay must not count as a check; had it stored this later time, the status would no
  // longer equal `before`.
  now_ += 60;
  point_at("/m/older");
  std::string logged;
  {
    // The capture lasts as long as this block, so its text is copied out before the end.
    p2p::testing::CapturedLog log;
    Answer replayed = h_.call("check_app_update");
    EXPECT_FALSE(replayed.ok);
    EXPECT_NE(replayed.json.find("update check failed: manifest older than the newest one seen"),
              std::string::npos)
        << replayed.json;
    logged = log.text();
  }
  EXPECT_NE(logged.find("update manifest older than the newest seen refused"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("1.27.0"), std::string::npos) << logged;
  EXPECT_EQ(h_.call("get_update_check_status").json, before);

  point_at("/m/same");
  ASSERT_TRUE(h_.call("check_app_update").ok);
  EXPECT_EQ(stored("update_latest_version"), "1.28.0");
  EXPECT_EQ(stored("update_latest_url"), "https://halvo.app") << "the same version's new address";
}

// The release tools: scripts/release-key makes the key pair (the public half is what a build
// is configured with) and scripts/sign-manifest signs a manifest; the program trusts what they
// make and nothing edited after signing.
TEST_F(UpdateCheckCommandsTest, AManifestSignedWithTheReleaseToolsIsTrusted) {
  const std::string scripts = HALVO_SOURCE_DIR "/scripts/";
  const auto private_key = dir_ / "release.pem";
  // Gives the exit status and the standard output of a command. The status is -1 if the command
  // could not be started and otherwise what pclose returns, which is 0 for a clean exit.
  const auto run = [](const std::string& command) {
    std::string out;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
      return std::make_pair(-1, out);
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr)
      out += chunk;
    return std::make_pair(::pclose(pipe), out);
  };
  auto [made, public_key] =
      run("/usr/bin/python3 '" + scripts + "release-key' '" + private_key.string() + "'");
  ASSERT_EQ(made, 0) << public_key;
  // The key is used as configuration text, so the line end the tool prints has to go; the 44
  // characters that remain are the base64 form of a 32-byte public key.
  while (!public_key.empty() && public_key.back() == '\n')
    public_key.pop_back();
  ASSERT_EQ(public_key.size(), 44u) << public_key;
  // The private key file must be readable and writable by its owner and by nobody else.
  EXPECT_EQ(std::filesystem::status(private_key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Two platforms out of byte order, a null member and text beyond ASCII.
  std::ofstream(dir_ / "release.json")
      << R"({"schema":1,"version":"1.29.0","published_at":null,)"
         R"("download_url":"https://halvo.app/dl/1.29.0?lang=d\u00e9",)"
         R"("platforms":{"windows":{"store_url":"https://example.org/win"},)"
         R"("linux":{"file":"halvo-1.29.0.flatpak","size":73400320,"sha256":"c0ffee",)"
         R"("store_url":"https://flathub.org/apps/app.halvo"}}})";
  auto [signed_ok, signed_out] =
      run("/usr/bin/python3 '" + scripts + "sign-manifest' '" + private_key.string() + "' '" +
          (dir_ / "release.json").string() + "' -o '" + (dir_ / "tool-signed").string() + "'");
  ASSERT_EQ(signed_ok, 0) << signed_out;

  // Replaces the fixture's test key, so from here on manifests from `signed_manifest` no longer
  // verify.
  h_.port.update->verification_key = public_key;
  point_at("/m/tool-signed");
  Answer checked = h_.call("check_app_update");
  ASSERT_TRUE(checked.ok) << checked.json;
  EXPECT_EQ(checked.json, status("1.29.0", "https://flathub.org/apps/app.halvo", now_));

  // The same file with its size changed no longer verifies; the test key of the fixture's
  // manifests is not the release key.
  std::ifstream in(dir_ / "tool-signed");
  std::stringstream text;
  text << in.rdbuf();
  std::string edited = text.str();
  // Swaps eight digits for eight others, so the JSON stays valid and the signature is the one
  // thing that no longer fits.
  edited.replace(edited.find("73400320"), 8, "73400321");
  serve("tool-edited", edited);
  point_at("/m/tool-edited");
  Answer tampered = h_.call("check_app_update");
  EXPECT_NE(tampered.json.find("manifest signature does not verify"), std::string::npos)
      << tampered.json;
  // Version 1.30.0 is newer than the accepted 1.29.0, so it is refused for its key and not for its
  // age.
  serve("test-key", signed_manifest(key_, {.version = "1.30.0"}));
  point_at("/m/test-key");
  EXPECT_NE(h_.call("check_app_update").json.find("manifest signature does not verify"),
            std::string::npos);
}

}  // namespace
}  // namespace halvo::api
