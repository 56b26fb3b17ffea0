/*
 * Checks profile cards from normalisation to storage. The first tests run the normaliser on cards
 * built in memory and need no database; the later ones use a conversation database to store the
 * profile's own card, read it as a contact would see it, and store cards received from a contact.
 * Trust status and the pinned chat are set by direct SQL, because they decide what a contact may
 * see and whether a received card is kept. Digests tie the parts together: they identify the
 * filtered card and tell two cards of one version apart.
 */
#include "storage/profile_cards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversation_fixture.h"

namespace halvo::storage {
namespace {

using records::ProfileExtensions;
using records::ProfileField;
using records::ProfileLink;

ProfileExtensions with_email(std::string email) {
  ProfileExtensions card;
  card.email.value = std::move(email);
  return card;
}

ProfileExtensions with_link(ProfileLink link) {
  ProfileExtensions card;
  card.links.push_back(std::move(link));
  return card;
}

// Runs a table of cards on both sides of the limits. An accepted card is normalised a second time,
// a refused one must carry the InvalidProfileExtensions kind.
TEST(ProfileCardNormaliser, AcceptsAndRefuses) {
  ProfileExtensions long_status;
  long_status.status.value = std::string(141, 's');
  ProfileExtensions exact_status;
  exact_status.status.value = std::string(140, 's');
  // The mood is 128 bytes but 64 characters long, so a byte count would measure it at twice its
  // length.
  ProfileExtensions wide_mood;
  for (int i = 0; i < 64; ++i)
    wide_mood.mood.value += "\xC3\xA9";  // 64 two-byte characters
  ProfileExtensions capital;
  capital.about.visibility = "Contacts";
  ProfileExtensions eleven;
  for (int i = 0; i < 11; ++i)
    eleven.links.push_back({"", std::nullopt, "https://a.example", ""});
  // Cut back to ten links, then given an eleventh whose URL is blank. Trimming has to come before
  // counting, or this card would be refused like the one with eleven links.
  ProfileExtensions ten_and_empty = eleven;
  ten_and_empty.links.resize(10);
  ten_and_empty.links.push_back({"", std::nullopt, "   ", ""});  // dropped, not counted
  ProfileExtensions phone;
  phone.phone.value = "+1 (555) 010-99.12";
  ProfileExtensions bad_phone;
  bad_phone.phone.value = "555x";

  struct Case {
    const char* what;
    ProfileExtensions card;
    bool ok;
  };
  // The status cases sit on either side of the limit, 140 and 141. The long URL is 8 characters of
  // scheme plus 2041 letters, 2049 in all. A label alone does not make a link empty: it is
  // refused, where a link with nothing in it is dropped.
  const std::vector<Case> cases = {
      {"the empty card", {}, true},
      {"status of 140 characters", exact_status, true},
      {"status of 141 characters", long_status, false},
      {"64 two-byte characters of mood", wide_mood, true},
      {"a capital visibility", capital, false},
      {"e-mail", with_email("a@b.c"), true},
      {"e-mail without a dot after the at", with_email("a@bc"), false},
      {"e-mail with nothing before the at", with_email("@b.c"), false},
      {"e-mail with two at signs", with_email("a@b@c.d"), false},
      {"e-mail with a space inside", with_email("a b@c.d"), false},
      {"e-mail with a no-break space inside",
       with_email("a\xC2\xA0"
                  "b@c.d"),
       false},
      {"phone", phone, true},
      {"phone with a letter", bad_phone, false},
      {"eleven links", eleven, false},
      {"ten links and an empty one", ten_and_empty, true},
      {"a javascript link", with_link({"", std::nullopt, "javascript:alert(1)", ""}), false},
      {"a scheme in capitals", with_link({"", std::nullopt, "HTTPS://a.example", ""}), true},
      {"a scheme and nothing after it", with_link({"", std::nullopt, "https:", ""}), false},
      {"no scheme", with_link({"", std::nullopt, "a.example", ""}), false},
      {"a label without a URL", with_link({"", "me", "", ""}), false},
      {"an unknown type", with_link({"web", std::nullopt, "https://a.example", ""}), false},
      {"a URL of 2049 characters",
       with_link({"", std::nullopt, "https://" + std::string(2041, 'a'), ""}), false},
  };
  for (const auto& c : cases) {
    auto normalised = normalize_profile_extensions(c.card);
    EXPECT_EQ(normalised.has_value(), c.ok) << c.what;
    if (!normalised) {
      EXPECT_EQ(normalised.error().kind(), core::AppErrorKind::InvalidProfileExtensions) << c.what;
    } else {
      // The output must be a fixed point: a card that changed on a second pass would also get
      // another digest, and an unchanged card would look like a new one.
      auto again = normalize_profile_extensions(*normalised);
      ASSERT_TRUE(again) << c.what;
      EXPECT_EQ(*again, *normalised) << "normalising twice changes nothing: " << c.what;
    }
  }
}

// Blank text trims to empty and an empty visibility becomes "contacts". An empty link type becomes
// "website", and a blank label, as in the dropped link, does not count as content.
TEST(ProfileCardNormaliser, TrimsDefaultsAndKeepsTheUrlsCase) {
  ProfileExtensions card;
  card.about = {"  hi  ", " favorites_only "};
  card.status = {"   ", ""};
  card.links = {{" ", "  ", "", ""},  // empty: dropped
                {"", " Me ", " https://A.example/X ", ""}};
  auto out = normalize_profile_extensions(card);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->about, (ProfileField{"hi", "favorites_only"}));
  EXPECT_EQ(out->status, (ProfileField{"", "contacts"}));
  ASSERT_EQ(out->links.size(), 1U);
  // Only the surrounding spaces go; the capital letters in the host and path stay as typed.
  EXPECT_EQ(out->links[0], (ProfileLink{"website", "Me", "https://A.example/X", "contacts"}));
}

// Adds nothing to the conversation fixture; it gives these tests a suite name of their own beside
// the normaliser's.
class ProfileCardStore : public testing::ConversationDb {};

TEST_F(ProfileCardStore, OwnCardSetReadAndFilteredForAContact) {
  // Before anything is set the read succeeds with a default card and is not an error.
  auto empty = get_my_profile_extensions(storage_, key());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ProfileExtensions{});

  ProfileExtensions card;
  card.about = {"public", "contacts"};
  card.phone = {"+1 555", "favorites_only"};
  card.links = {{"website", std::nullopt, "https://public.example", "contacts"},
                {"telegram", "me", "tg://resolve?domain=me", "favorites_only"}};
  ASSERT_TRUE(set_profile_extensions(storage_, key(), card));
  // The same card is set twice on purpose: the version counts the writes and not the changes, so
  // it reads 2 below.
  ASSERT_TRUE(set_profile_extensions(storage_, key(), card));
  auto read = get_my_profile_extensions(storage_, key());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, card);
  EXPECT_EQ(scalar("SELECT profile_extensions_content_version FROM identities"), "2");
  // The card is sealed: no field is in the clear.
  EXPECT_EQ(scalar("SELECT instr(profile_extensions_encrypted, 'public') FROM identities"), "0");

  const auto friend_id = testing::make_identity(2);
  std::string contact_id;
  const std::string chat = add_contact_chat(friend_id, &contact_id);
  EXPECT_FALSE(my_profile_card_for_contact(storage_, key(), friend_id.public_key))
      << "an unverified contact gets no card";
  // From here the contact may see the card, but its chat is not pinned, so the favorites_only
  // phone and telegram link are held back.
  exec("UPDATE contacts SET trust_status = 'verified' WHERE id = '" + contact_id + "'");
  auto seen = my_profile_card_for_contact(storage_, key(), friend_id.public_key);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->content_version, 2U);
  EXPECT_EQ(seen->profile_extensions.about.value, "public");
  EXPECT_EQ(seen->profile_extensions.phone.value, "");
  ASSERT_EQ(seen->profile_extensions.links.size(), 1U);
  // The digest covers the filtered card, the one the contact gets, and not the whole card in
  // storage. Its 44 characters are the base64 length of a 32-byte SHA-256.
  EXPECT_EQ(seen->sha256, profile_card_digest(seen->profile_extensions));
  EXPECT_EQ(seen->sha256.size(), 44U);

  // Pinning the chat makes the contact a favourite, so the fields marked favorites_only appear and
  // the whole card comes back.
  exec("UPDATE chats SET pinned_at = '2026-03-01T10:00:00+00:00' WHERE id = '" + chat + "'");
  auto favourite = my_profile_card_for_contact(storage_, key(), friend_id.public_key);
  ASSERT_TRUE(favourite);
  EXPECT_EQ(favourite->profile_extensions, card);
}

// Stores a sequence of cards from one contact and follows which of them replace the last.
TEST_F(ProfileCardStore, AContactsCardOnlyMovesForward) {
  const auto friend_id = testing::make_identity(3);
  std::string contact_id;
  add_contact_chat(friend_id, &contact_id);
  ProfileExtensions card;
  card.about.value = "v5";
  const std::string digest = profile_card_digest(card);
  EXPECT_EQ(store_peer_profile_card(storage_, key(), friend_id.public_key, 5, digest, card, clock_),
            false)
      << "not stored for an unverified contact";
  exec("UPDATE contacts SET trust_status = 'verified' WHERE id = '" + contact_id + "'");

  struct Step {
    std::uint64_t version;
    std::string about;
    bool stored;
  };
  // The steps share one row, so their order matters. Version 5 with a new digest replaces "v5", 4
  // is below 5 and is ignored, and 6 moves on, which leaves version 6 with "v6".
  const std::vector<Step> steps = {
      {5, "v5", true},  {5, "v5", false},  // the same card again
      {5, "v5b", true},                    // the same version with another digest
      {4, "v4", false}, {6, "v6", true},
  };
  for (const auto& step : steps) {
    ProfileExtensions next;
    next.about.value = step.about;
    auto stored = store_peer_profile_card(storage_, key(), friend_id.public_key, step.version,
                                          profile_card_digest(next), next, clock_);
    // Two separate answers: whether the call succeeded, and then whether it stored the card.
    // Ignoring an old or repeated card is a success that stored nothing.
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, step.stored) << step.version << " " << step.about;
  }
  auto version = peer_profile_version_by_contact_id(storage_, contact_id);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->first, 6U);
  auto by_key = peer_profile_version_by_public_key(storage_, friend_id.public_key);
  ASSERT_TRUE(by_key);
  EXPECT_EQ(*by_key, 6U);
  auto stored_card = peer_profile_card(storage_, key(), contact_id);
  ASSERT_TRUE(stored_card && *stored_card);
  EXPECT_EQ((*stored_card)->about.value, "v6");
  // An unknown contact id yields no value, where a known contact without a card would have a
  // version to report.
  EXPECT_FALSE(peer_profile_version_by_contact_id(storage_, "no-such-contact"));
}

}  // namespace
}  // namespace halvo::storage
