// Stored proxies: what user input is accepted and how it is normalised, how a pasted proxy line
// is read, and the rows: sealed credentials, the listing that never shows a password, loading
// for the network stack, the password kept or replaced on update, and the active proxy switched
// off when its row goes.
#include "storage/proxies.h"

#include <gtest/gtest.h>

#include "storage/db.h"
#include "storage/settings.h"
#include "store_fixture.h"

namespace halvo::storage {
namespace {

using testing::RawDb;
using testing::TempDir;
using Fault = ProxyInputFault;

// Builds raw input without checking or trimming anything, so faulty values reach the code under
// test as written. Credentials that are not passed are unset, which is not the same as an empty
// text.
ProxyInput input(std::string label, std::string kind, std::string host, std::uint16_t port,
                 std::optional<std::string> user = std::nullopt,
                 std::optional<std::string> password = std::nullopt) {
  return ProxyInput{std::move(label), std::move(kind),    std::move(host), port,
                    std::move(user),  std::move(password)};
}

// When fault is set the input must be refused for exactly that reason and the members after it are
// not looked at. Otherwise they give the normalised values, and a credential left at its default
// must come out unset.
struct InputCase {
  const char* name;
  ProxyInput in;
  std::optional<Fault> fault;
  std::string host = {};  // the normalised host when accepted
  std::optional<std::string> user = {};
  std::optional<std::string> password = {};
};

TEST(CheckProxyInput, AcceptsAndNormalisesOrNamesTheFault) {
  // The label limit is 64 characters, tested from both sides. The third label takes 2 bytes per
  // character, 128 bytes in all, and must still pass, so counting bytes would be wrong.
  const std::string label64(64, 'x');
  const std::string label65(65, 'x');
  const std::string umlaut64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i)
      s += "\xC3\xA4";
    return s;
  }();
  // The kind is trimmed but must be in lower case. A colon in the host is allowed just in an IPv6
  // address, whose brackets are removed: "[::1]" becomes "::1". A host with a scheme is reported
  // as such, although it also contains a colon and slashes. User and password are treated
  // differently: a user is trimmed and one of spaces counts as none, while a password of spaces is
  // kept as it is. Both are limited in bytes, with 255 accepted for the user and 256 refused for
  // each.
  const std::vector<InputCase> cases = {
      {"plain", input("Home", "socks5", "proxy.example", 1080), std::nullopt, "proxy.example"},
      {"label of 64 chars", input(label64, "socks5", "h", 1), std::nullopt, "h"},
      {"label of 64 two-byte chars", input(umlaut64, "socks5", "h", 1), std::nullopt, "h"},
      {"label of 65 chars", input(label65, "socks5", "h", 1), Fault::LabelTooLong},
      {"label of spaces", input("   ", "socks5", "h", 1), Fault::EmptyLabel},
      {"kind in capitals", input("a", "SOCKS5", "h", 1), Fault::UnknownKind},
      {"kind with spaces", input("a", " socks5 ", "h", 1), std::nullopt, "h"},
      {"kind http", input("a", "http", "h", 1), Fault::UnknownKind},
      {"bracketed IPv6", input("a", "http_connect", "[::1]", 8080), std::nullopt, "::1"},
      {"bare IPv6", input("a", "http_connect", "fd00::7", 8080), std::nullopt, "fd00::7"},
      {"host with port", input("a", "socks5", "proxy.example:1080", 1), Fault::HostNotIpv6},
      {"two words and a colon", input("a", "socks5", "foo:bar", 1), Fault::HostNotIpv6},
      {"host with space", input("a", "socks5", "pro xy", 1), Fault::HostHasWhiteSpace},
      {"host with no-break space", input("a", "socks5", "pro\xC2\xA0xy", 1),
       Fault::HostHasWhiteSpace},
      {"host with at sign", input("a", "socks5", "u@proxy", 1), Fault::HostHasUrlCharacter},
      {"host with path", input("a", "socks5", "proxy/x", 1), Fault::HostHasUrlCharacter},
      {"host with scheme", input("a", "socks5", "socks5://proxy", 1), Fault::HostHasScheme},
      {"empty brackets", input("a", "socks5", "[]", 1), Fault::EmptyHost},
      {"host of 256 bytes", input("a", "socks5", std::string(256, 'h'), 1), Fault::HostTooLong},
      {"port 0", input("a", "socks5", "h", 0), Fault::PortZero},
      {"user of spaces", input("a", "socks5", "h", 1, "  ", "  "), std::nullopt, "h", std::nullopt,
       "  "},
      {"user trimmed", input("a", "socks5", "h", 1, " bob ", ""), std::nullopt, "h", "bob",
       std::nullopt},
      {"user of 255 bytes", input("a", "socks5", "h", 1, std::string(255, 'u')), std::nullopt, "h",
       std::string(255, 'u')},
      {"user of 256 bytes", input("a", "socks5", "h", 1, std::string(256, 'u')),
       Fault::UsernameTooLong},
      {"password of 256 bytes", input("a", "socks5", "h", 1, "u", std::string(256, 'p')),
       Fault::PasswordTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = check_proxy_input(c.in);
    if (c.fault) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.fault) << proxy_input_fault_text(got.error());
      // The second entry point turns the fault into an application error. Whatever the fault was,
      // callers see the same kind.
      EXPECT_EQ(validate_proxy_input(c.in).error().kind(),
                core::AppErrorKind::InvalidProxySettings);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << proxy_input_fault_text(got.error());
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->username, c.user);
    EXPECT_EQ(got->password, c.password);
  }
}

// Works like InputCase, for a pasted line: with a fault set, the remaining members are ignored.
// Without one, a user or password that is not listed must be absent from the result.
struct LineCase {
  const char* line;
  std::optional<Fault> fault;
  std::string kind = {};
  std::string host = {};
  std::uint16_t port = 0;
  std::optional<std::string> user = {};
  std::optional<std::string> password = {};
};

TEST(ParseProxyLine, ReadsEachPartOrNamesTheFault) {
  const std::vector<LineCase> cases = {
      {"proxy.example:1080", std::nullopt, "socks5", "proxy.example", 1080},
      {"  SOCKS5H://proxy.example:1080/ignored?q#f  ", std::nullopt, "socks5", "proxy.example",
       1080},
      {"socks://h:1", std::nullopt, "socks5", "h", 1},
      {"HTTPS://h:3128", std::nullopt, "http_connect", "h", 3128},
      {"connect://h:3128", std::nullopt, "http_connect", "h", 3128},
      {"://h:1", std::nullopt, "socks5", "h", 1},
      {"http://alice:s%3Acret@h:8080", std::nullopt, "http_connect", "h", 8080, "alice", "s:cret"},
      {"socks5://a%40b:p:q@r@h:9", std::nullopt, "socks5", "h", 9, "a@b", "p:q@r"},
      {"socks5://alice@h:9", std::nullopt, "socks5", "h", 9, "alice"},
      {"socks5://:pw@h:9", std::nullopt, "socks5", "h", 9, std::nullopt, "pw"},
      {"socks5://a%zz%4@h:9", std::nullopt, "socks5", "h", 9, "a%zz%4"},
      {"socks5://%FF@h:9", std::nullopt, "socks5", "h", 9, "\xEF\xBF\xBD"},
      {"socks5://[::1]:1080", std::nullopt, "socks5", "::1", 1080},
      {"socks5://[fd00::1]:+1080", std::nullopt, "socks5", "fd00::1", 1080},
      {"2001:db8::1:1080", std::nullopt, "socks5", "2001:db8::1", 1080},
      {"", Fault::EmptyLine},
      {"   ", Fault::EmptyLine},
      {"ftp://h:21", Fault::UnknownScheme},
      {"socks4://h:1080", Fault::UnknownScheme},
      {"h", Fault::MissingPort},
      {"socks5://h/1080", Fault::MissingPort},
      {"h:", Fault::InvalidPort},
      {"h:+", Fault::InvalidPort},
      {"h:-1", Fault::InvalidPort},
      {"h:65536", Fault::InvalidPort},
      {"h:99999999999999999999", Fault::InvalidPort},
      {"h:80a", Fault::InvalidPort},
      {"h:0", Fault::PortZero},
      {"[::1", Fault::UnclosedBracket},
      {"[::1]", Fault::UnclosedBracket},
      {"[::1]1080", Fault::UnclosedBracket},
      {"[not-ip]:1080", Fault::HostNotIpv6},
      {"foo:bar:1080", Fault::HostNotIpv6},
      {"pro xy:1080", Fault::HostHasWhiteSpace},
      {":1080", Fault::EmptyHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = parse_proxy_line(c.line);
    if (c.fault) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.fault) << proxy_input_fault_text(got.error());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << proxy_input_fault_text(got.error());
    EXPECT_EQ(got->kind, c.kind);
    // The last colon separates the port, so "2001:db8::1:1080" is host "2001:db8::1" with port
    // 1080. "foo:bar:1080" splits the same way and leaves "foo:bar", which is refused as it is no
    // IPv6 address.
    EXPECT_EQ(got->host, c.host);
    // A pasted line has no label of its own, so the host serves as one. This holds for the short
    // hosts of the table; a long host is cut, as the next test shows.
    EXPECT_EQ(got->label, c.host);
    // A plus sign is accepted, a minus sign is not. 65536 is out of range, and a number too long
    // for any integer type gives the same fault. 0 parses as a number but has a fault of its own.
    EXPECT_EQ(got->port, c.port);
    // The last "@" ends the credentials and their first colon ends the user: "a%40b:p:q@r@h:9"
    // gives user "a@b", password "p:q@r" and host "h". Percent codes are decoded after the split,
    // so an encoded colon or at sign does not divide anything. Incomplete codes such as "%zz" stay
    // as typed, and a byte that is not UTF-8 becomes the replacement character U+FFFD.
    EXPECT_EQ(got->username, c.user);
    EXPECT_EQ(got->password, c.password);
  }
}

TEST(ParseProxyLine, ALongHostGivesALabelTheStoreAccepts) {
  // 208 characters: allowed for a host, but more than three times what a label may have.
  const std::string host = std::string(200, 'a') + ".example";
  const auto got = parse_proxy_line(host + ":1080");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->host, host);
  EXPECT_EQ(got->label, host.substr(0, 64));
  // The parsed result has to pass the check used for typed input. With the whole host as label it
  // would fail with LabelTooLong.
  EXPECT_TRUE(check_proxy_input(*got).has_value());
}

// The storage key shared by the tests below, 32 equal bytes. The test for a wrong key uses another
// key of the same length, so the key's content and not its size makes the difference.
const core::Bytes kKey(32, 0x42);

// For input that is known to be good: the row functions take a ValidatedProxy, and
// check_proxy_input() is the way to get one. Normalising has already happened in the result, so
// brackets are gone and empty credentials are unset.
ValidatedProxy validated(ProxyInput in) {
  auto v = check_proxy_input(in);
  EXPECT_TRUE(v.has_value());
  return *v;
}

TEST(StoredProxies, CredentialsAreSealedAndThePasswordIsNeverListed) {
  TempDir dir;
  core::ManualClock clock;
  std::string id;
  {
    // The database lives in its own block and is closed at the end of it. The id is kept outside
    // so that the row can be loaded again from a newly opened database.
    auto db = open_db(dir.path());
    ASSERT_TRUE(db.has_value());
    auto added = insert_proxy(
        *db, kKey, validated(input("Office", "http_connect", "[::1]", 3128, "alice", "hunter2")),
        clock);
    ASSERT_TRUE(added.has_value());
    id = *added;
    auto listed = select_proxies(*db, kKey);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    const auto& view = listed->front();
    EXPECT_EQ(view.label, "Office");
    EXPECT_EQ(view.kind, "http_connect");
    // Given as "[::1]" and stored without the brackets, the form that load_proxy_config() also
    // returns further down.
    EXPECT_EQ(view.host, "::1");
    EXPECT_EQ(view.port, 3128);
    EXPECT_EQ(view.username, "alice");
    // The listing tells that a password exists, not what it is. The JSON form is searched as well,
    // because that would reveal a field that the checks on single members miss.
    EXPECT_TRUE(view.has_password);
    EXPECT_FALSE(view.is_active);
    EXPECT_EQ(view.last_test_ok, std::nullopt);
    const std::string json = codec::to_json(view);
    EXPECT_EQ(json.find("hunter2"), std::string::npos) << json;
  }
  RawDb raw(dir.path() / "halvo.sqlite3");
  // Reads the columns without the storage layer. Joining them with || gives NULL if one is NULL,
  // so the row was inserted with all four values set.
  const std::string row = raw.scalar(
      "SELECT label_encrypted || host_encrypted || username_encrypted || password_encrypted "
      "FROM proxies");
  for (const char* plain : {"Office", "::1", "alice", "hunter2"}) {
    EXPECT_EQ(row.find(plain), std::string::npos) << plain;
  }
  // Opened a second time, so the values below come from the file and the key, not from anything
  // the first handle still held.
  auto db = open_db(dir.path());
  auto loaded = load_proxy_config(*db, kKey, id);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->kind, core::ProxyKind::HttpConnect);
  EXPECT_EQ((*loaded)->host, "::1");
  EXPECT_EQ((*loaded)->username, "alice");
  EXPECT_EQ((*loaded)->password, "hunter2");
  // A wrong key is an error. An unknown id, just below, is a success without a value, so callers
  // can tell a removed proxy from one that cannot be decrypted.
  EXPECT_FALSE(load_proxy_config(*db, core::Bytes(32, 0x43), id).has_value());
  auto missing = load_proxy_config(*db, kKey, "no-such-id");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST(StoredProxies, UpdateKeepsReplacesOrRemovesThePassword) {
  TempDir dir;
  core::ManualClock clock;
  auto db = open_db(dir.path());
  ASSERT_TRUE(db.has_value());
  auto id = insert_proxy(*db, kKey, validated(input("a", "socks5", "h", 1080, "u", "old")), clock);
  ASSERT_TRUE(id.has_value());
  // The steps run in order on one row, and each starts from the password the one before left: old,
  // old, new, none, none. Reordering them changes what is expected.
  struct Step {
    const char* name;
    std::optional<std::string> password;  // as sent: none keeps the stored one
    std::optional<std::string> expected;
  };
  const std::vector<Step> steps = {
      {"absent keeps", std::nullopt, "old"},
      {"given replaces", "new", "new"},
      {"empty removes", "", std::nullopt},
      {"absent keeps none", std::nullopt, std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Label, kind and host differ from the inserted row. The first step therefore also shows that
    // keeping the password does not keep the other values.
    auto in = input("b", "http_connect", "h2", 3128, "u", step.password);
    // Whether to touch the password is read from the raw input. Validation turns an empty password
    // into an unset one, so afterwards "remove it" and "leave it alone" would look the same.
    ASSERT_TRUE(update_proxy_row(*db, kKey, *id, validated(in), in.password.has_value(), clock));
    auto loaded = load_proxy_config(*db, kKey, *id);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->password, step.expected);
    EXPECT_EQ((*loaded)->host, "h2");
    EXPECT_EQ((*loaded)->label, "b");
  }
  // An update does not create a row: an id that is not there is reported.
  auto unknown =
      update_proxy_row(*db, kKey, "nope", validated(input("b", "socks5", "h", 1)), false, clock);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), core::AppErrorKind::ProxyNotFound);
}

TEST(StoredProxies, ActiveSettingsTestsAndRemoval) {
  TempDir dir;
  core::ManualClock clock;
  auto db = open_db(dir.path());
  ASSERT_TRUE(db.has_value());
  auto a = insert_proxy(*db, kKey, validated(input("a", "socks5", "h", 1080)), clock);
  // The clock moves just when told to. One second between the inserts gives the rows different
  // times, and the listing below is expected to have the older row first.
  clock.advance(std::chrono::seconds(1));
  auto b = insert_proxy(*db, kKey, validated(input("b", "socks5", "h", 1081)), clock);
  ASSERT_TRUE(a.has_value() && b.has_value());

  // Loading needs both settings, a chosen id and the switch. They are set one at a time here, and
  // the result stays empty without an error until both are right.
  auto none = load_enabled_proxy(*db, kKey);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(set_app_meta(*db, kProxyActiveIdKey, *a));
  none = load_enabled_proxy(*db, kKey);
  EXPECT_FALSE(none->has_value()) << "chosen but not switched on";
  ASSERT_TRUE(set_app_meta(*db, kProxyEnabledKey, "true"));
  none = load_enabled_proxy(*db, kKey);
  EXPECT_FALSE(none->has_value()) << "only \"1\" switches proxies on";
  ASSERT_TRUE(set_app_meta(*db, kProxyEnabledKey, "1"));
  auto on = load_enabled_proxy(*db, kKey);
  ASSERT_TRUE(on.has_value() && on->has_value());
  EXPECT_EQ((*on)->id, *a);

  // A failed test is stored with its error code and a time, and the row stays active: a bad result
  // does not switch the proxy off.
  ASSERT_TRUE(record_proxy_test(*db, *a, false, std::string("proxy_auth_failed"), clock));
  // A result for an unknown id is dropped without an error, unlike an update or a removal. The
  // listing must still have two rows afterwards.
  ASSERT_TRUE(record_proxy_test(*db, "unknown", true, std::nullopt, clock));
  auto listed = select_proxies(*db, kKey);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, *a);
  EXPECT_TRUE((*listed)[0].is_active);
  EXPECT_EQ((*listed)[0].last_test_ok, false);
  EXPECT_EQ((*listed)[0].last_error_code, "proxy_auth_failed");
  EXPECT_TRUE((*listed)[0].last_test_at.has_value());
  EXPECT_FALSE((*listed)[1].is_active);

  // The inactive row goes first, to show that the settings are touched just when the removed row
  // is the active one.
  ASSERT_TRUE(delete_proxy(*db, *b));
  EXPECT_EQ(*db->get_app_meta(kProxyEnabledKey), "1") << "another row's removal keeps the proxy";
  ASSERT_TRUE(delete_proxy(*db, *a));
  // The switch and the chosen id are both reset, so the settings do not go on pointing to a row
  // that no longer exists.
  EXPECT_EQ(*db->get_app_meta(kProxyEnabledKey), "0");
  EXPECT_EQ(*db->get_app_meta(kProxyActiveIdKey), "");
  auto unknown = delete_proxy(*db, "unknown");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), core::AppErrorKind::ProxyNotFound);
}

TEST(StoredProxies, AnUnusableStoredRowIsListedButNotLoaded) {
  TempDir dir;
  core::ManualClock clock;
  std::string id;
  {
    auto db = open_db(dir.path());
    ASSERT_TRUE(db.has_value());
    auto added = insert_proxy(*db, kKey, validated(input("a", "socks5", "h", 1080)), clock);
    ASSERT_TRUE(added.has_value());
    id = *added;
  }
  // These values cannot get in through insert_proxy(), since its input has been checked, so they
  // are written straight into the table.
  RawDb raw(dir.path() / "halvo.sqlite3");
  for (const char* fault : {"port = 70000", "port = -1", "port = 0", "kind = 'socks4'"}) {
    SCOPED_TRACE(fault);
    // Restores both columns first, so each round has a single fault and not those of earlier
    // rounds too.
    raw.exec("UPDATE proxies SET port = 1080, kind = 'socks5'");
    raw.exec(std::string("UPDATE proxies SET ") + fault);
    auto db = open_db(dir.path());
    // One bad row must not make the whole listing fail. Loading it for use is refused with an
    // error, which differs from the empty result for an unknown id.
    auto listed = select_proxies(*db, kKey);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    auto loaded = load_proxy_config(*db, kKey, id);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), core::AppErrorKind::InvalidProxySettings);
  }
  raw.exec("UPDATE proxies SET port = 70000, kind = 'socks5'");
  auto db = open_db(dir.path());
  // A stored port that does not fit is listed as 0. Cutting 70000 to 16 bits would give 70000 -
  // 65536 = 4464, a believable but wrong port.
  EXPECT_EQ(select_proxies(*db, kKey)->front().port, 0);
}

}  // namespace
}  // namespace halvo::storage
