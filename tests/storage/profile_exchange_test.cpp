// Both sides of the card and avatar exchanges over one real profile store: the profile's
// contact (a second identity with its own keys) pushes and queries, the profile answers; every
// refusal code of a received card or picture, and what a valid one changes.
#include "storage/profile_exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversation_fixture.h"
#include "core/base64.h"
#include "crypto/sha256.h"
#include "picture_fixture.h"

namespace halvo::storage {
namespace {

using records::ProfileAvatarPush;
using records::ProfileCardPush;
using records::ProfileExtensions;

// Sets up one profile with one verified contact, friend_, and a second identity, stranger_, that
// is never added as a contact. The helpers build pushes signed by either, so a test can hand the
// profile a correct message or one altered after signing.
class ProfileExchange : public testing::ConversationDb {
 protected:
  // The contact has to exist before verify runs, since add_contact_chat fills in the id that its
  // UPDATE looks for. The identities are members built before the body, so they are ready for use
  // here.
  ProfileExchange() : friend_(testing::make_identity(2)), stranger_(testing::make_identity(3)) {
    add_contact_chat(friend_, &contact_id_);
    verify(true);
  }

  void verify(bool verified) {
    exec("UPDATE contacts SET trust_status = '" +
         std::string(verified ? "verified" : "unverified") + "' WHERE id = '" + contact_id_ + "'");
  }

  // The signer points at the identity's keys and does not own them, so the identity must outlive
  // it. The members of the fixture do.
  ProfileSigner signer(const testing::TestIdentity& who) const {
    return ProfileSigner{who.public_key, &who.keys};
  }

  // The friend's push of a card with the given version.
  ProfileCardPush card_push(const ProfileExtensions& card, std::uint64_t version,
                            const testing::TestIdentity* who = nullptr) {
    // Digest and version are filled in from the card itself, so the push is consistent when
    // signed; the tests break it afterwards, one field at a time.
    OwnProfileCard view{card, profile_card_digest(card), version};
    auto push = build_signed_profile_card_push(signer(who ? *who : friend_), view, clock_);
    EXPECT_TRUE(push);
    // If building fails, the expectation records it and an empty push is returned, so the test
    // goes on without reading a missing value.
    return push.value_or(ProfileCardPush{});
  }

  // Fills the avatar state by hand and does not go through set_my_avatar, so it can sign bytes
  // that are no picture or are too large. Empty bytes mean a cleared avatar and leave the digest
  // unset.
  ProfileAvatarPush avatar_push(const core::Bytes& picture, std::uint64_t version) {
    MyAvatarState state;
    state.content_version = version;
    state.cleared = picture.empty();
    state.jpeg = picture;
    if (!picture.empty()) {
      const auto digest = crypto::sha256(picture);
      state.sha256_b64 = core::base64_encode(core::ByteView(digest.data(), digest.size()));
    }
    return build_profile_avatar_push(signer(friend_), state, clock_);
  }

  testing::TestIdentity friend_;
  testing::TestIdentity stranger_;
  std::string contact_id_;
};

ProfileExtensions card_with_about(std::string about) {
  ProfileExtensions card;
  card.about.value = std::move(about);
  return card;
}

// Each case breaks a push and names the code expected for it. Several cases have more than one
// fault, so the table also fixes the order of the checks.
TEST_F(ProfileExchange, ACardPushIsRefusedForEachFault) {
  // Five links of 8 + 2000 * 4 = 8008 bytes make 40040 bytes of URLs, past the 32768 of 32 KiB.
  // Each URL has just 2008 characters and there are fewer than ten links, so the card is too large
  // as a whole without breaking the limits on its links.
  ProfileExtensions huge;
  for (int i = 0; i < 5; ++i) {
    std::string url = "https://";
    for (int j = 0; j < 2000; ++j)
      url += "\xF0\x9F\x98\x80";  // four bytes each
    huge.links.push_back({"website", std::nullopt, url, "contacts"});
  }
  struct Case {
    const char* what;
    ProfileCardPush push;
    const char* reason;
  };
  std::vector<Case> cases;
  auto base = card_push(card_with_about("hi"), 1);
  cases.push_back({"another record version", base, "unsupported_protocol"});
  cases.back().push.protocol_version = "halvo-p2pmsg/1.2";
  cases.push_back(
      {"a stranger", card_push(card_with_about("hi"), 1, &stranger_), "unknown_contact"});
  // The digest and signature still belong to the original card, yet the expected code is about the
  // content: validity is checked before the digest. The same holds for the size in the next case.
  cases.push_back({"an invalid card", base, "invalid_profile_card"});
  cases.back().push.profile_extensions.links.push_back(
      {"website", std::nullopt, "javascript:alert(1)", "contacts"});
  cases.push_back({"a card past 32 KiB", base, "oversize_profile_card"});
  cases.back().push.profile_extensions = huge;
  cases.push_back({"the digest in hex", base, "sha256_mismatch"});
  // 64 characters is the length of a SHA-256 in hex, while the records carry it in base64, so the
  // two texts cannot match.
  cases.back().push.sha256 = std::string(64, 'a');
  cases.push_back({"a changed card", base, "sha256_mismatch"});
  cases.back().push.profile_extensions.about.value = "changed";
  cases.push_back({"another version than signed", base, "invalid_signature"});
  // The card and its digest still agree, so the fault shows up first at the signature, which
  // covers the version as well.
  cases.back().push.content_version = 2;
  cases.push_back({"a signature that is no base64", base, "invalid_signature"});
  cases.back().push.sender_signature = "!!";
  for (const auto& c : cases) {
    auto answer = check_profile_card_push(storage_, key(), c.push, clock_);
    EXPECT_EQ(answer.response.status, "rejected") << c.what;
    EXPECT_EQ(answer.response.reason.value_or(""), c.reason) << c.what;
    EXPECT_FALSE(answer.changed) << c.what;
  }
  // The fallback of 9 stands for a failed read, so the check passes just when a version was read
  // and it is 0.
  EXPECT_EQ(peer_profile_version_by_public_key(storage_, friend_.public_key).value_or(9), 0U)
      << "no refusal stored anything";
}

// Every step is answered with "ack", even when nothing is stored; whether the card was taken shows
// in the changed field alone.
TEST_F(ProfileExchange, AValidCardIsStoredOnceAndOnlyMovesForward) {
  struct Step {
    const char* what;
    std::uint64_t version;
    std::string about;
    bool verified;
    bool changes;
  };
  // The first two steps send the same card at the same version. Had the unverified one been
  // stored, the second would count as a repeat and report no change.
  const std::vector<Step> steps = {
      {"an unverified contact's card is acknowledged, not stored", 5, "v5", false, false},
      {"a verified contact's card is stored", 5, "v5", true, true},
      {"the same card again", 5, "v5", true, false},
      {"an older card", 4, "v4", true, false},
      {"the same version with another card", 5, "v5b", true, true},
      {"a newer card", 6, "v6", true, true},
  };
  for (const auto& step : steps) {
    // Trust is set again before each push, because the check reads it from the contact's row.
    verify(step.verified);
    auto answer = check_profile_card_push(
        storage_, key(), card_push(card_with_about(step.about), step.version), clock_);
    EXPECT_EQ(answer.response.status, "ack") << step.what;
    EXPECT_EQ(answer.changed.has_value(), step.changes) << step.what;
    if (answer.changed) {
      EXPECT_EQ(*answer.changed, (PeerProfileChanged{contact_id_, friend_.public_key}));
    }
  }
  auto stored = peer_profile_card(storage_, key(), contact_id_);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->about.value, "v6");
  // The JSON is compared as text, so the order of its keys and the lack of spaces count too.
  EXPECT_EQ(peer_profile_changed_json({contact_id_, "K"}),
            R"({"contact_id":")" + contact_id_ + R"(","public_key":"K"})");
}

// Plays the profile's side of a card query: what it answers to the friend, when it says that
// nothing changed, and which code each wrong asker gets.
TEST_F(ProfileExchange, QueriesAreAnsweredOnlyToTheContactsOwnPeer) {
  ASSERT_TRUE(set_profile_extensions(storage_, key(), card_with_about("mine")));
  const ProfileSigner me = signer(own_);
  const auto query = [&](std::optional<std::string> known, std::uint64_t version) {
    return records::ProfileCardRequest(
        build_profile_card_query(signer(friend_), version, std::move(known), clock_));
  };
  // A locked profile is modelled by withholding both the storage key and the signer. The helper
  // returns the response alone; the cause meant for the log is dropped.
  const auto ask = [&](const records::ProfileCardRequest& request, std::string_view peer,
                       bool unlocked = true) {
    return handle_profile_card_request(profile_, unlocked ? std::optional(key()) : std::nullopt,
                                       unlocked ? &me : nullptr, peer, request, clock_)
        .response;
  };
  auto first = ask(query(std::nullopt, 0), friend_.peer_id);
  ASSERT_EQ(first.status, "ok");
  EXPECT_EQ(first.profile_extensions->about.value, "mine");
  // The answer is a push in all but name: the friend's side verifies it with this key.
  ASSERT_TRUE(first.sha256 && first.content_version);
  // Digest and version both match what was just sent, so there is nothing to send again. With
  // another digest the next query gets the full card, even though it claims a version five higher.
  EXPECT_EQ(ask(query(first.sha256, *first.content_version), friend_.peer_id).status,
            "not_modified");
  EXPECT_EQ(ask(query(std::string("other"), *first.content_version + 5), friend_.peer_id).status,
            "ok");

  struct Case {
    const char* what;
    records::ProfileCardRequest request;
    std::string peer;
    bool unlocked;
    const char* reason;
  };
  auto self = build_profile_card_query(me, 0, std::nullopt, clock_);
  auto old = build_profile_card_query(signer(friend_), 0, std::nullopt, clock_);
  old.protocol_version = "halvo-p2pmsg/1.2";
  // The peer id and the key in the request must belong together: the first case pairs the friend's
  // key with the stranger's peer id. The second pairs the stranger's key with its own peer id, so
  // there the missing contact is the reason.
  const std::vector<Case> cases = {
      {"another peer asking with the friend's key", query(std::nullopt, 0), stranger_.peer_id, true,
       "unknown_contact"},
      {"a stranger's key", build_profile_card_query(signer(stranger_), 0, std::nullopt, clock_),
       stranger_.peer_id, true, "unknown_contact"},
      {"the own key", self, own_.peer_id, true, "self_query"},
      {"another record version", old, friend_.peer_id, true, "unsupported_protocol"},
      {"a locked profile", query(std::nullopt, 0), friend_.peer_id, false, "profile_locked"},
  };
  for (const auto& c : cases) {
    auto answer = ask(c.request, c.peer, c.unlocked);
    EXPECT_EQ(answer.status, "rejected") << c.what;
    EXPECT_EQ(answer.reason.value_or(""), c.reason) << c.what;
  }
  // Done last among the friend's queries, since the ones above need a verified contact.
  verify(false);
  // Calls the handler directly, because ask would throw away the cause that is checked below.
  const auto unverified = handle_profile_card_request(profile_, key(), &me, friend_.peer_id,
                                                      query(std::nullopt, 0), clock_);
  EXPECT_EQ(unverified.response.reason.value_or(""), "storage_error")
      << "an unverified contact gets no card";
  // The code is what peers expect; the log is told what happened.
  EXPECT_EQ(unverified.cause, "asker_not_verified");
  const auto stranger = handle_profile_card_request(profile_, key(), &me, stranger_.peer_id,
                                                    query(std::nullopt, 0), clock_);
  EXPECT_EQ(stranger.response.reason.value_or(""), "unknown_contact");
  EXPECT_EQ(stranger.cause, "") << "the code says it all";
}

// Wraps a signed push as an "ok" response and lets the asking side verify it. Each refusal is
// tried before the valid answer, so none of them can be explained by a card already taken.
TEST_F(ProfileExchange, AnOkAnswerIsCheckedAsAPushFromTheContactAsked) {
  const auto push = card_push(card_with_about("answered"), 3);
  auto ok = records::ProfileCardResponse::ok(push);
  EXPECT_FALSE(verify_profile_card_response(storage_, key(), stranger_.public_key, ok, clock_))
      << "checked against the key of the contact asked";
  // A copy loses its signature, so ok itself stays whole for the valid check at the end.
  auto unsigned_ok = ok;
  unsigned_ok.sender_signature.reset();
  EXPECT_FALSE(
      verify_profile_card_response(storage_, key(), friend_.public_key, unsigned_ok, clock_));
  // A "not_modified" answer carries no card, so there is nothing to verify and no change to
  // report.
  EXPECT_FALSE(verify_profile_card_response(storage_, key(), friend_.public_key,
                                            records::ProfileCardResponse::simple("not_modified"),
                                            clock_));
  auto changed = verify_profile_card_response(storage_, key(), friend_.public_key, ok, clock_);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->contact_id, contact_id_);
}

// As with cards, the table fixes the order of the checks: presence, base64 and size come before
// the signature, and decoding the image comes after it.
TEST_F(ProfileExchange, AnAvatarPushIsRefusedForEachFault) {
  const core::Bytes picture = testing::jpeg(256, 256);
  const auto base = avatar_push(picture, 2);
  struct Case {
    const char* what;
    ProfileAvatarPush push;
    const char* reason;
  };
  std::vector<Case> cases;
  cases.push_back({"no picture", base, "missing_jpeg"});
  cases.back().push.jpeg_bytes.reset();
  cases.push_back({"a picture that is no base64", base, "invalid_jpeg"});
  cases.back().push.jpeg_bytes = "not base64!";
  // 65537 is 64 * 1024 + 1, one byte past the limit. These bytes are no picture either, but the
  // size is reported, so an oversized body is turned away before it is decoded.
  cases.push_back(
      {"a picture past 64 KiB", avatar_push(core::Bytes(65537, 0xFF), 2), "oversize_jpeg"});
  // The digest no longer fits the picture, yet the code is invalid_signature, where a changed card
  // is answered with sha256_mismatch.
  cases.push_back({"a changed picture", base, "invalid_signature"});
  cases.back().push.jpeg_bytes = core::base64_encode(testing::jpeg(200, 200));
  cases.push_back({"the digest in hex", base, "invalid_signature"});  // the digest is signed too
  cases.back().push.sha256 = std::string(64, 'a');
  // Signed over these very bytes, so digest and signature hold and the image decoder is what
  // refuses them.
  cases.push_back({"bytes that are no picture", avatar_push(core::Bytes(100, 0x42), 2),
                   "invalid_avatar_image"});
  for (const auto& c : cases) {
    auto answer = check_profile_avatar_push(storage_, key(), c.push, clock_);
    EXPECT_EQ(answer.response.status, "rejected") << c.what;
    EXPECT_EQ(answer.response.reason.value_or(""), c.reason) << c.what;
    EXPECT_FALSE(answer.changed) << c.what;
  }
}

// Takes one contact's avatar through three versions of events: stored at 2, repeated at 2, cleared
// at 3.
TEST_F(ProfileExchange, AValidAvatarIsStoredReencodedAndClearedByANewerVersion) {
  const core::Bytes picture = testing::jpeg(300, 300, 80);
  // Guards the test picture itself: a larger one would be refused for its size and the test would
  // fail for another reason.
  ASSERT_LE(picture.size(), records::kMaxProfileAvatarJpegBytes);
  auto stored = check_profile_avatar_push(storage_, key(), avatar_push(picture, 2), clock_);
  EXPECT_EQ(stored.response.status, "ack");
  ASSERT_TRUE(stored.changed);
  auto version = peer_avatar_version_by_contact_id(storage_, contact_id_);
  ASSERT_TRUE(version && version->second);
  const auto received = crypto::sha256(picture);
  // The second member is the digest on record. It differs from that of the received bytes, so the
  // received digest cannot be used to look up the stored picture.
  EXPECT_NE(*version->second, core::base64_encode(core::ByteView(received.data(), received.size())))
      << "the stored digest is the re-encoded JPEG's";

  // This differs from cards, where the same version with another digest replaces the stored one.
  auto same =
      check_profile_avatar_push(storage_, key(), avatar_push(testing::jpeg(64, 64), 2), clock_);
  EXPECT_EQ(same.response.status, "ack");
  EXPECT_FALSE(same.changed) << "the same version changes nothing, whatever the picture";

  // Empty bytes make avatar_push build a clearing push. Version 3 is above the stored 2, so it
  // takes effect and the picture column becomes NULL.
  auto cleared = check_profile_avatar_push(storage_, key(), avatar_push({}, 3), clock_);
  EXPECT_EQ(cleared.response.status, "ack");
  EXPECT_TRUE(cleared.changed);
  EXPECT_EQ(
      scalar("SELECT peer_avatar_jpeg_encrypted FROM contacts WHERE id = '" + contact_id_ + "'"),
      "<null>");
}

// For avatars either match is enough for "not_modified": the same version with an unknown digest,
// or an old version with the right digest. A card query with another digest gets the card again.
TEST_F(ProfileExchange, AvatarQueriesFollowTheAnswerRule) {
  const ProfileSigner me = signer(own_);
  ASSERT_TRUE(set_my_avatar(storage_, key(), testing::jpeg(100, 100)));  // version 1
  auto state = my_avatar_state(storage_, key());
  ASSERT_TRUE(state);
  const auto ask = [&](std::uint64_t version, std::optional<std::string> known) {
    return handle_profile_avatar_request(profile_, key(), &me, friend_.peer_id,
                                         records::ProfileAvatarRequest(build_profile_avatar_query(
                                             signer(friend_), version, std::move(known), clock_)),
                                         clock_)
        .response;
  };
  EXPECT_EQ(ask(0, std::nullopt).status, "ok");
  EXPECT_EQ(ask(1, std::string("other")).status, "not_modified") << "the same version";
  EXPECT_EQ(ask(0, state->sha256_b64).status, "not_modified") << "the same picture";
  // The friend's side takes the answer as a push.
  auto ok = ask(0, std::nullopt);
  // The answer carries the stored JPEG, read back through my_avatar_state, and not the bytes first
  // given to set_my_avatar.
  EXPECT_EQ(ok.jpeg_bytes, core::base64_encode(state->jpeg));
  verify(false);
  // The same refusal has another code for cards: an unverified contact's card query is answered
  // with "storage_error".
  EXPECT_EQ(ask(0, std::nullopt).reason.value_or(""), "unknown_contact")
      << "an unverified contact gets no picture";
  // Asked once more without the helper, which returns only the response: the code here is the one
  // a stranger would get, and the cause is what tells the two apart in the log.
  const auto unverified =
      handle_profile_avatar_request(profile_, key(), &me, friend_.peer_id,
                                    records::ProfileAvatarRequest(build_profile_avatar_query(
                                        signer(friend_), 0, std::nullopt, clock_)),
                                    clock_);
  EXPECT_EQ(unverified.cause, "asker_not_verified");
}

}  // namespace
}  // namespace halvo::storage
