// Inputs that were answered ok with nothing done, or with an error that named the wrong fault:
// each is answered with its own clear error, and what the profile holds is unchanged.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "api/main_road_fixture.h"

namespace halvo::api {
namespace {

namespace json = boost::json;
using test::body;
using test::error_json;
using test::Party;
using test::text_json;

// Joins the message in without escaping, so it must hold no quote or backslash; the expected text
// would otherwise stop being valid JSON.
std::string internal_json(const std::string& message) {
  return R"({"code":"internal","message":")" + message + "\"}";
}

// One row is a single bad call, the exact answer it must get, and a read taken before and after
// it. The rows share one profile and run in table order, so a row that changed something would
// also leave that change for the rows after it.
struct Refusal {
  const char* what;
  std::string command;
  std::string args;
  // Compared as raw answer text, so key order and spacing count as well as the message.
  std::string answer;
  // A read whose answer the refused call must leave as it was.
  std::string unchanged;
  // The reads named in the table take no arguments, so the rows leave this member out and get the
  // empty object.
  std::string unchanged_args = "{}";
};

TEST(RefusedInputsTest, EachBadInputGetsItsClearErrorAndChangesNothing) {
  Party alice("Alice", 81);
  Party bob("Bob", 82);
  // Bob is needed just for this invite. It gives Alice a stored contact, so the blank-name row is
  // refused for its name and not because the contact is unknown.
  const std::string invite = bob.ok("generate_invite_string").as_string().c_str();
  const std::string contact =
      std::string(alice.ok("add_contact", body({{"inviteString", invite}, {"displayName", "Bob"}}))
                      .at("local_id")
                      .as_string());
  // The locale and the policy are given known values before the table runs, since the checks after
  // the loop compare with exactly these two.
  alice.ok("set_ui_locale", body({{"locale", "de"}}));
  alice.ok("set_connect_policy", body({{"policy", "lan_only"}}));
  // Well formed as a UUID but never handed out by a call here, so the proxy, device and contact
  // rows test a missing record and not a malformed id.
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  const std::string card_args =
      "invalid args `profileExtensions` for command "
      "`set_my_profile_extensions`: ";
  const std::string proxy_args = "invalid args `input` for command `test_proxy`: ";
  const std::string long_name(257, 'n');

  // The near misses matter most. The first locale is the valid "de" followed by 10 << 20 =
  // 10,485,760 more characters, so matching by prefix would accept it; "LAN_ONLY", " standard" and
  // "Nearby" would pass if case or spaces were ignored. The array rows each have more elements
  // than the command takes, and their error states the length that was sent, such as 7 for the
  // card of seven members.
  const std::vector<Refusal> rows = {
      {"a 10 MB locale", "set_ui_locale", body({{"locale", "de" + std::string(10 << 20, 'x')}}),
       internal_json("unknown interface language"), "get_ui_locale"},
      {"a locale of no interface language", "set_ui_locale", body({{"locale", "fr"}}),
       internal_json("unknown interface language"), "get_ui_locale"},
      {"an empty locale", "set_ui_locale", body({{"locale", ""}}),
       internal_json("unknown interface language"), "get_ui_locale"},
      {"a policy in capitals", "set_connect_policy", body({{"policy", "LAN_ONLY"}}),
       internal_json("unknown connect policy"), "get_connect_policy"},
      {"a policy with a space", "set_connect_policy", body({{"policy", " standard"}}),
       internal_json("unknown connect policy"), "get_connect_policy"},
      {"an unknown proxy", "remove_proxy", body({{"proxyId", unknown}}),
       error_json(core::AppErrorKind::ProxyNotFound), "list_proxies"},
      {"an unknown own device", "set_own_device_enabled",
       R"({"deviceId":")" + unknown + R"(","enabled":false})", internal_json("device not found"),
       "list_own_devices"},
      {"an unknown contact's denied kinds", "get_contact_attachment_denied_kinds",
       body({{"contactId", unknown}}), error_json(core::AppErrorKind::ContactNotFound),
       "list_contacts"},
      {"a blank contact name", "rename_contact",
       body({{"contactId", contact}, {"displayName", " \t "}}),
       internal_json("contact name is empty"), "list_contacts"},
      {"an own-device label of 61 characters", "rename_own_device",
       body({{"label", std::string(61, 'd')}}), internal_json("invalid_device_label"),
       "list_own_devices"},
      {"a sync mode in another case", "set_device_sync_mode", body({{"mode", "Nearby"}}),
       internal_json("invalid_sync_mode"), "get_device_sync_mode"},
      {"a card of seven members", "set_my_profile_extensions",
       R"({"profileExtensions":[{},{},{},{},{},[],"x"]})",
       text_json(card_args + "invalid length 7, expected fewer elements in array"),
       "get_my_profile"},
      {"a card field of three elements", "set_my_profile_extensions",
       R"({"profileExtensions":{"about":["hi","contacts","x"]}})",
       text_json(card_args + "invalid length 3, expected fewer elements in array"),
       "get_my_profile"},
      {"a card link of five elements", "set_my_profile_extensions",
       R"({"profileExtensions":{"links":[["web",null,"https://a.example","contacts",1]]}})",
       text_json(card_args + "invalid length 5, expected fewer elements in array"),
       "get_my_profile"},
      {"a proxy input of seven elements", "test_proxy",
       R"({"input":["p","socks5","127.0.0.1",1080,null,null,"x"]})",
       text_json(proxy_args + "invalid length 7, expected fewer elements in array"),
       "list_proxies"},
      {"a display name of 257 characters", "rename_profile", body({{"displayName", long_name}}),
       internal_json("display name is too long (at most 64 characters)"), "get_my_profile"},
  };
  for (const Refusal& row : rows) {
    // Names the row in a failure message, as the three lines below are the same for every row.
    SCOPED_TRACE(row.what);
    // Read afresh for each row, so that a change is reported at the row that made it and not again
    // at the later ones.
    const std::string before = alice.call(row.unchanged, row.unchanged_args).json;
    EXPECT_EQ(alice.call(row.command, row.args).json, row.answer);
    EXPECT_EQ(alice.call(row.unchanged, row.unchanged_args).json, before);
  }
  // What the rows left alone is still what was set.
  EXPECT_EQ(alice.call("get_ui_locale").json, R"("de")");
  // The loop shows just that a read did not change across a call. These two checks also show that
  // it returns the value that was set; the quotes belong to the JSON string.
  EXPECT_EQ(alice.call("get_connect_policy").json, R"("lan_only")");
}

}  // namespace
}  // namespace halvo::api
