// The own card and avatar through the commands: stored, answered in the own profile, refused
// whole when invalid, and refused while locked.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "api/main_road_fixture.h"

namespace halvo::api {
namespace {

using test::Answer;
using test::Party;

// A 16 x 16 JPEG.
const std::string kTinyJpeg =
    "/9j/4AAQSkZJRgABAQAAAQABAAD/"
    "2wBDAAYEBQYFBAYGBQYHBwYIChAKCgkJChQODwwQFxQYGBcUFhYaHSUfGhsjHBYWICwgIyYnKSopGR8tMC0oMCUoKSj/"
    "2wBDAQcHBwoIChMKChMoGhYaKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCj/"
    "wAARCAAQABADASIAAhEBAxEB/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/"
    "8QAtRAAAgEDAwIEAwUFBAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo"
    "0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmqKjpKWmp6ipqrKztLW2t"
    "7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/"
    "8QAHwEAAwEBAQEBAQEBAQAAAAAAAAECAwQFBgcICQoL/"
    "8QAtREAAgECBAQDBAcFBAQAAQJ3AAECAxEEBSExBhJBUQdhcRMiMoEIFEKRobHBCSMzUvAVYnLRChYkNOEl8RcYGRomJyg"
    "pKjU2Nzg5OkNERUZHSElKU1RVVldYWVpjZGVmZ2hpanN0dXZ3eHl6goOEhYaHiImKkpOUlZaXmJmaoqOkpaanqKmqsrO0t"
    "ba3uLm6wsPExcbHyMnK0tPU1dbX2Nna4uPk5ebn6Onq8vP09fb3+Pn6/"
    "9oADAMBAAIRAxEAPwCGyS3sZDb6LDYxyRXIKpomn/"
    "bJfLIJCmaY+Q4AK5K4OR0HIp+"
    "sbGnmXVhamezuRL5WtXzXUqJJj7tlFhoydyHCEgKOmORNexzSRrHqYu44tQtyqpreoRafbu6Yxi2jOyRVJQnBUknsSDS6U"
    "JbiGNdEWeRZ7dojBouk/Z1VuxaW4/eIWzjdGTjbnAPU2fd/19y0+8NrKP8AX4+f9an/2Q==";

// The body goes through the JSON serializer, not string pasting, because one caller passes base64
// with a trailing newline, which has to be escaped to stay valid inside a JSON string.
std::string avatar_body(const std::string& base64) {
  return boost::json::serialize(boost::json::object{{"jpegBase64", base64}});
}

TEST(OwnProfileCard, TheCardIsStoredNormalisedAndAnsweredInTheOwnProfile) {
  Party alice("Alice", 1);
  const auto empty = alice.ok("get_my_profile");
  // A new profile answers with an empty links array, not with the key left out; at() would throw
  // on a missing key.
  EXPECT_EQ(empty.at("profile_extensions").at("links").as_array().size(), 0U);

  // Three things here get normalised: the padded about text, the padded label, and a second link
  // with an empty url and a null label. Two links go in and one comes out, with the label "site"
  // and the type "website", which the request never sent.
  const std::string card =
      R"({"profileExtensions":{"about":{"value":"  hello  "},"links":[)"
      R"({"url":"https://example.org","label":" site "},{"url":"","label":null}]}})";
  const auto view = alice.ok("set_my_profile_extensions", card);
  // A reference into view, used as the expected card down to the end of the test, so view has to
  // stay alive and unchanged.
  const auto& ext = view.at("profile_extensions");
  EXPECT_EQ(ext.at("about").at("value").as_string(), "hello");
  // This stops the test on a wrong size, since at(0) below would throw on an empty array.
  ASSERT_EQ(ext.at("links").as_array().size(), 1U);
  EXPECT_EQ(ext.at("links").at(0).at("type").as_string(), "website");
  EXPECT_EQ(ext.at("links").at(0).at("label").as_string(), "site");
  EXPECT_EQ(alice.ok("get_my_profile").at("profile_extensions"), ext);

  struct Case {
    const char* what;
    std::string body;
    // Looked for as a substring of the answer's JSON, so the rest of the error text may change
    // freely.
    std::string code;
  };
  // The first body needs the raw string delimiter x: its alert(1) is followed by a quote, and that
  // pair of characters would end a plain raw string early.
  const std::vector<Case> refused = {
      {"a javascript link", R"x({"profileExtensions":{"links":[{"url":"javascript:alert(1)"}]}})x",
       "invalid_profile_extensions"},
      {"a bad e-mail", R"({"profileExtensions":{"email":{"value":"nobody"}}})",
       "invalid_profile_extensions"},
  };
  for (const auto& c : refused) {
    const Answer answer = alice.call("set_my_profile_extensions", c.body);
    EXPECT_FALSE(answer.ok) << c.what;
    EXPECT_NE(answer.json.find(c.code), std::string::npos) << c.what << ": " << answer.json;
  }
  EXPECT_EQ(alice.ok("get_my_profile").at("profile_extensions"), ext)
      << "a refused card leaves the stored one";
}

TEST(OwnProfileCard, TheAvatarIsSetClearedAndRefusedWhole) {
  Party alice("Alice", 1);
  EXPECT_FALSE(alice.ok("get_my_profile").as_object().contains("avatar_jpeg_base64"));
  // The spaces in front and the newline behind are part of the input: base64 with white space
  // around it is accepted.
  const auto set = alice.ok("set_my_avatar_jpeg", avatar_body("  " + kTinyJpeg + "\n"));
  ASSERT_TRUE(set.as_object().contains("avatar_jpeg_base64"));
  // The comparison is with the unpadded constant, so trimming the white space alone would not
  // satisfy it; the picture data itself has to differ.
  EXPECT_NE(set.at("avatar_jpeg_base64").as_string(), kTinyJpeg) << "stored as the normalised JPEG";
  EXPECT_EQ(alice.ok("get_my_profile").at("avatar_jpeg_base64"), set.at("avatar_jpeg_base64"));

  // Different kinds of bad input share one error code: nothing at all, characters outside the
  // base64 alphabet, and sheer length, where 400000 characters stand for 300000 bytes.
  for (const std::string& bad : {std::string(""), std::string("not base64!"),
                                 std::string("aGVsbG8="), std::string(400000, 'A')}) {
    const Answer answer = alice.call("set_my_avatar_jpeg", avatar_body(bad));
    // Cuts the 400000-character input down in a failure message; for the empty string, substr from
    // position 0 is still valid.
    EXPECT_FALSE(answer.ok) << bad.substr(0, 20);
    EXPECT_NE(answer.json.find("invalid_avatar_image"), std::string::npos) << answer.json;
  }
  EXPECT_EQ(alice.ok("get_my_profile").at("avatar_jpeg_base64"), set.at("avatar_jpeg_base64"))
      << "a refused picture leaves the stored one";

  // After a clear the key is absent, as in a new profile, not present with an empty value.
  EXPECT_FALSE(alice.ok("clear_my_avatar").as_object().contains("avatar_jpeg_base64"));
  EXPECT_FALSE(alice.ok("get_my_profile").as_object().contains("avatar_jpeg_base64"));

  // The lock comes last because the checks above need an open profile.
  alice.ok("lock_profile");
  for (const char* command :
       {"set_my_avatar_jpeg", "clear_my_avatar", "set_my_profile_extensions"}) {
    // The std::string makes this a comparison of text; two plain C strings would be compared by
    // address. The avatar command gets a picture that was accepted earlier, so the refusal comes
    // from the lock and not from the input.
    const Answer answer = alice.call(command, command == std::string("set_my_avatar_jpeg")
                                                  ? avatar_body(kTinyJpeg)
                                                  : R"({"profileExtensions":{}})");
    EXPECT_NE(answer.json.find("profile_locked"), std::string::npos) << command << answer.json;
  }
}

// Bob knows Alice as a verified contact and Carol as an unverified one: each change of his card
// or avatar goes to Alice alone, once; a sync asks a verified contact only; verifying Carol
// pushes both to every verified contact and asks Carol for hers; an unlock exchanges both with
// every verified contact.
TEST(OwnProfileCard, ChangesArePushedOncePerVerifiedContactAndSyncsAskOnlyThem) {
  Party bob("Bob", 2);
  Party alice("Alice", 1);
  Party carol("Carol", 3);
  // Adds a party to Bob's contacts by an invite of its own and returns the local_id, the id that
  // later commands take as contactId. The contact starts unverified.
  const auto add = [&](Party& who) {
    const std::string invite = who.ok("generate_invite_string").as_string().c_str();
    const auto contact =
        bob.ok("add_contact", test::body({{"inviteString", invite}, {"displayName", who.name}}));
    return std::string(contact.at("local_id").as_string());
  };
  const std::string alice_id = add(alice);
  const std::string carol_id = add(carol);
  bob.ok("verify_contact", test::body({{"contactId", alice_id}}));

  struct Case {
    const char* command;
    std::string body;
    std::vector<std::string> posted;
  };
  // The order matters: verifying Carol comes last, because from then on she is a verified contact
  // too and a change of Bob's card would be pushed to two peers instead of one.
  const std::vector<Case> cases = {
      {"set_my_profile_extensions",
       R"({"profileExtensions":{"about":{"value":"hi"}}})",
       {"profile-card push " + alice.peer_id}},
      {"set_my_avatar_jpeg", avatar_body(kTinyJpeg), {"profile-avatar push " + alice.peer_id}},
      {"clear_my_avatar", "{}", {"profile-avatar push " + alice.peer_id}},
      {"sync_peer_profile_card_for_contact",
       test::body({{"contactId", alice_id}}),
       {"profile-card query " + alice.peer_id}},
      {"sync_peer_avatar_for_contact",
       test::body({{"contactId", alice_id}}),
       {"profile-avatar query " + alice.peer_id}},
      {"verify_contact",
       test::body({{"contactId", carol_id}}),
       {"profile-avatar push " + alice.peer_id, "profile-avatar push " + carol.peer_id,
        "profile-card push " + alice.peer_id, "profile-card push " + carol.peer_id,
        "profile-avatar query " + carol.peer_id, "profile-card query " + carol.peer_id}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Drops the requests of the setup and of the case before, so each list holds one command's
    // requests.
    bob.h.port.clear_node_calls();
    bob.ok(c.command, c.body);
    std::vector<std::string> posted;
    for (const auto& call : bob.h.port.node_calls()) {
      // Other node requests land in the same list, so the card and avatar ones are picked out by
      // their prefix.
      if (call.starts_with("profile-")) {
        posted.push_back(call);
      }
    }
    // Whole lists are compared, so a repeated push, an extra peer or a changed order fails the
    // case.
    EXPECT_EQ(posted, c.posted);
  }

  // A contact that is not verified is asked nothing.
  Party dave("Dave", 4);
  const std::string dave_id = add(dave);
  // Cleared after the add, so that the final check sees the two sync commands alone.
  bob.h.port.clear_node_calls();
  for (const char* command :
       {"sync_peer_profile_card_for_contact", "sync_peer_avatar_for_contact"}) {
    const Answer answer = bob.call(command, test::body({{"contactId", dave_id}}));
    // Dave is a stored contact with a valid id, yet the answer is the same code as for an unknown
    // one.
    EXPECT_NE(answer.json.find("contact_not_found"), std::string::npos) << command << answer.json;
  }
  // No prefix filter here: a refused sync may make no node request of any kind.
  EXPECT_TRUE(bob.h.port.node_calls().empty());

  // Each unlock pushes to and asks every verified contact, and nobody else.
  bob.ok("lock_profile");
  bob.h.port.clear_node_calls();
  bob.ok("unlock_profile", R"({"masterPassword":"correct horse battery"})");
  std::vector<std::string> posted;
  for (const auto& call : bob.h.port.node_calls()) {
    if (call.starts_with("profile-")) {
      posted.push_back(call);
    }
  }
  // Here the requests run contact by contact, unlike the verify case above, which runs kind by
  // kind. Two contacts with four requests each give eight entries, Alice's before Carol's; Dave,
  // still unverified, has none.
  std::vector<std::string> expected;
  for (const Party* verified : {&alice, &carol}) {
    for (const char* what : {"profile-avatar push ", "profile-avatar query ", "profile-card push ",
                             "profile-card query "}) {
      expected.push_back(what + verified->peer_id);
    }
  }
  EXPECT_EQ(posted, expected);
}

}  // namespace
}  // namespace halvo::api
