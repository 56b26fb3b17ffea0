// The attachment commands between two profiles in one process: a file sent from base64 and from
// a chunked upload reaches the other side as an offer, the receiver accepts, declines, pauses
// and resumes with control notes queued for the sender, files come out through export and save,
// and each command's refusals give their exact answers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "api/commands/attachment_files.h"
#include "api/commands/attachment_share.h"
#include "api/main_road_fixture.h"
#include "api/registry/answer.h"
#include "api/tasks/interrupted_uploads.h"
#include "core/base64.h"
#include "crypto/sha256.h"
#include "storage/db.h"

namespace halvo::api {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using test::body;
using test::error_json;
using test::Party;

// The value is copied out, so the string stays valid after a temporary answer is gone. A missing
// key, or a value that is not a string (a null attachment, say), makes Boost.JSON throw, which
// ends the test rather than passing as empty text.
std::string text_of(const json::value& value, std::string_view key) {
  return std::string(value.at(key).as_string());
}

// Views the text in place with its explicit length, so a zero byte inside the content does not cut
// it short.
std::string b64(std::string_view text) {
  return core::base64_encode(
      core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Expected answers for internal errors are built through error_answer and compared as whole JSON,
// so the wording and the shape of the answer both have to match.
std::string internal_json(std::string_view text) {
  return error_answer(core::AppError::internal(std::string(text)));
}

// Opened in binary mode so the bytes compare exactly. A file that cannot be opened reads as an
// empty string, so a comparison with non-empty content then fails instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Encodes the raw 32 digest bytes rather than their hex form, which gives 44 characters; this is
// the form the sha256_b64 field is compared with.
std::string sha256_b64(std::string_view text) {
  auto digest = crypto::sha256(
      core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return core::base64_encode(digest);
}

// Two contacts with a direct chat each, as after the invite exchange.
struct Pair {
  Party alice{"Alice", 1};
  Party bob{"Bob", 2};
  // Each side reads its chat id from its own answers, so a command sent to one party must get that
  // party's id and not the other's.
  std::string alice_chat;
  std::string bob_chat;
  // Bob's id in Alice's contact list, which is what her per-contact commands take.
  std::string bob_contact_at_alice;

  // The order matters: Bob turns Alice's invite into a contact, opens a chat and writes first.
  // Alice reads her contact list only after that message is delivered, accepts the request, and
  // then reads her chat list. Taking element 0 of both lists relies on her having started with an
  // empty profile.
  Pair() {
    std::string invite = alice.ok("generate_invite_string").as_string().c_str();
    json::value contact =
        bob.ok("add_contact", body({{"inviteString", invite}, {"displayName", "Alice"}}));
    bob_chat = text_of(
        bob.ok("create_direct_chat", body({{"contactId", text_of(contact, "local_id")}})), "id");
    bob.ok("send_message", body({{"chatId", bob_chat}, {"text", "hi"}}));
    test::deliver(bob, alice);
    json::value contacts = alice.ok("list_contacts");
    bob_contact_at_alice = text_of(contacts.at(0), "local_id");
    alice.ok("accept_contact_request", body({{"contactId", bob_contact_at_alice}}));
    alice_chat = text_of(alice.ok("list_chats").at(0), "id");
  }

  // Bob sends `content` as a file; Alice stores the message. Returns Alice's view of it.
  json::value bob_sends(const std::string& content, const std::string& mime) {
    // The caption is padded on purpose: the stored text must come back as "look", without the
    // outer spaces. The answer here is Bob's view, and its message_id is then used to find the
    // same message in Alice's chat.
    json::value sent = bob.ok("send_attachment_message", body({{"chatId", bob_chat},
                                                               {"fileName", "clip.bin"},
                                                               {"mimeType", mime},
                                                               {"bytesB64", b64(content)},
                                                               {"caption", "  look  "}}));
    EXPECT_EQ(text_of(sent, "text"), "look");
    test::deliver(bob, alice);
    return find_message(alice, alice_chat, text_of(sent, "message_id"));
  }

  // Looks through one page of at most 50 messages, enough for the few a test sends. The body is
  // joined by hand so that limit goes as a JSON number, which means the chat id must need no
  // escaping. A miss is recorded with ADD_FAILURE, since the fatal macros cannot be used in a
  // function that returns a value; the null returned then makes a later field lookup throw.
  static json::value find_message(Party& party, const std::string& chat,
                                  const std::string& message_id) {
    json::value page =
        party.ok("get_chat_messages_page", R"({"chatId":")" + chat + R"(","limit":50})");
    for (const auto& message : page.as_array()) {
      if (text_of(message, "message_id") == message_id) {
        return message;
      }
    }
    ADD_FAILURE() << "no message " << message_id;
    return nullptr;
  }
};

TEST(AttachmentCommandsTest, OfferAcceptPauseResumeAndDeclineQueueControlNotes) {
  Pair pair;
  // Other files wait for the user's decision by default; media is accepted at once.
  json::value offered = pair.bob_sends("report body", "application/pdf");
  const json::value& attachment = offered.at("attachment");
  EXPECT_EQ(text_of(attachment, "receiver_decision"), "awaiting");
  EXPECT_EQ(text_of(attachment, "media_kind"), "file");
  const std::string message_id = text_of(offered, "message_id");
  const std::string transfer_id = text_of(attachment, "transfer_id");
  // The message id and the transfer id go together in each of the receiver's commands below, so
  // one body serves them all.
  const std::string ids = body({{"messageId", message_id}, {"transferId", transfer_id}});

  // A pause before the decision names no accepted transfer.
  EXPECT_EQ(pair.alice.call("pause_attachment_transfer", ids).json,
            error_json(core::AppErrorKind::MessageNotFound));
  // The outbox is compared with this count and not with zero, so rows left from the pairing do not
  // disturb the checks.
  const auto rows_before = test::outbox_rows(pair.alice, "pending");
  json::value accepted = pair.alice.ok("accept_attachment", ids);
  EXPECT_EQ(text_of(accepted.at("attachment"), "receiver_decision"), "accepted");
  EXPECT_EQ(test::outbox_rows(pair.alice, "pending"), rows_before + 1);  // the "accept" note
  // Accepting twice changes nothing and queues nothing.
  EXPECT_EQ(pair.alice.call("accept_attachment", ids).json,
            error_json(core::AppErrorKind::MessageNotFound));
  EXPECT_EQ(test::outbox_rows(pair.alice, "pending"), rows_before + 1);
  // Once accepted, the offer cannot be turned down any more: the decline gets the same answer as a
  // message that does not exist.
  EXPECT_EQ(pair.alice.call("decline_attachment", ids).json,
            error_json(core::AppErrorKind::MessageNotFound));

  json::value paused = pair.alice.ok("pause_attachment_transfer", ids);
  EXPECT_TRUE(paused.at("attachment").at("receiver_paused").as_bool());
  json::value resumed = pair.alice.ok("resume_attachment_transfer", ids);
  EXPECT_FALSE(resumed.at("attachment").at("receiver_paused").as_bool());
  // Only the sender cancels.
  EXPECT_EQ(pair.alice.call("cancel_attachment_transfer", ids).json,
            error_json(core::AppErrorKind::MessageNotFound));
  // Three notes in all: accept, pause and resume add one each, while the repeated accept, the late
  // decline and the refused cancel add none.
  EXPECT_EQ(test::outbox_rows(pair.alice, "pending"), rows_before + 3);

  // The notes reach Bob and change his row of the transfer.
  test::deliver(pair.alice, pair.bob);
  // All three notes arrive in one delivery, so Bob's row shows their combined result: accepted,
  // and no longer paused because the resume came after the pause.
  json::value at_bob = Pair::find_message(pair.bob, pair.bob_chat, message_id);
  EXPECT_EQ(text_of(at_bob.at("attachment"), "receiver_decision"), "accepted");
  EXPECT_FALSE(at_bob.at("attachment").at("receiver_paused").as_bool());

  // A second offer is declined: terminal, and it can no longer be requested.
  json::value second = pair.bob_sends("other body", "application/zip");
  const std::string second_ids =
      body({{"messageId", text_of(second, "message_id")},
            {"transferId", text_of(second.at("attachment"), "transfer_id")}});
  // A decline is stored as status "failed"; terminal_reason is what tells it from other failures,
  // such as the "upload_interrupted" of a page that closed.
  json::value declined = pair.alice.ok("decline_attachment", second_ids);
  EXPECT_EQ(text_of(declined.at("attachment"), "status"), "failed");
  EXPECT_EQ(text_of(declined.at("attachment"), "terminal_reason"), "manual_decline");
  EXPECT_EQ(pair.alice.call("request_attachment_transfer", second_ids).json,
            error_json(core::AppErrorKind::MessageNotFound));
  // Bob may send the declined file again as a new message with a new transfer.
  test::deliver(pair.alice, pair.bob);
  // The decline note is delivered before this call, so Bob resends from a row that has already
  // heard the refusal. The new message keeps the caption in its trimmed form.
  json::value again =
      pair.bob.ok("resend_attachment_as_new", body({{"messageId", text_of(second, "message_id")}}));
  EXPECT_NE(text_of(again.at("attachment"), "transfer_id"),
            text_of(second.at("attachment"), "transfer_id"));
  EXPECT_EQ(text_of(again, "text"), "look");
}

TEST(AttachmentCommandsTest, DeniedKindIsDeclinedWithoutAsking) {
  Pair pair;
  // Of the five entries, "Video" is dropped because matching is case-sensitive and "pdf" because
  // it is not a known kind. The rest keep their order and their duplicates, so the read below
  // gives video, file, file.
  EXPECT_EQ(pair.alice
                .call("set_contact_attachment_denied_kinds",
                      R"({"contactId":")" + pair.bob_contact_at_alice +
                          R"(","denied":["Video","video","pdf","file","file"]})")
                .json,
            "null");
  // The parentheses around the expected array are needed: the preprocessor would otherwise take
  // the commas inside the braces as separators of macro arguments.
  EXPECT_EQ(pair.alice.ok("get_contact_attachment_denied_kinds",
                          body({{"contactId", pair.bob_contact_at_alice}})),
            (json::array{"video", "file", "file"}));
  // Alice makes no decision here; the stored list answers for her as the message arrives. The
  // image that follows is not on the list, so the default for media applies and it is accepted at
  // once.
  json::value video = pair.bob_sends("frames", "video/mp4");
  EXPECT_EQ(text_of(video.at("attachment"), "receiver_decision"), "declined");
  json::value image = pair.bob_sends("pixels", "image/png");
  EXPECT_EQ(text_of(image.at("attachment"), "receiver_decision"), "accepted");

  EXPECT_EQ(pair.alice
                .call("set_contact_attachment_denied_kinds",
                      R"({"contactId":"no-such-contact","denied":["image"]})")
                .json,
            error_json(core::AppErrorKind::ContactNotFound));
  // An empty list is a valid value that clears the earlier choice, and the read below then gives
  // an empty array rather than null.
  EXPECT_EQ(pair.alice
                .call("set_contact_attachment_denied_kinds",
                      R"({"contactId":")" + pair.bob_contact_at_alice + R"(","denied":[]})")
                .json,
            "null");
  EXPECT_EQ(pair.alice.ok("get_contact_attachment_denied_kinds",
                          body({{"contactId", pair.bob_contact_at_alice}})),
            json::array{});
}

TEST(AttachmentCommandsTest, ReceiveSettingsReadAndWrite) {
  Party alice("Alice", 1);
  // These defaults are what the offer tests rely on: media is accepted without asking, other files
  // wait.
  EXPECT_EQ(alice.ok("get_attachment_receive_settings"),
            (json::object{{"media", true}, {"other", false}}));
  // Both values are flipped, so a write that ignored or swapped a field would show in the read
  // that follows.
  EXPECT_EQ(alice.call("set_attachment_receive_settings", R"({"media":false,"other":true})").json,
            "null");
  EXPECT_EQ(alice.ok("get_attachment_receive_settings"),
            (json::object{{"media", false}, {"other", true}}));
}

TEST(AttachmentCommandsTest, ChunkedUploadBecomesOneMessageAndIsConsumed) {
  Pair pair;
  // The returned upload id is also the name of the temp file, and that file exists from the start,
  // before any chunk has come.
  const std::string upload = std::string(pair.bob.ok("begin_attachment_upload").as_string());
  const fs::path temp =
      pair.bob.h.port.active_profile_location() / "attachment-upload-temp" / upload;
  ASSERT_TRUE(fs::exists(temp));
  std::string whole;
  // Each piece has its own letter, so a lost, repeated or reordered chunk changes the hash checked
  // below. 100000 is not a multiple of 3, so each piece's base64 ends in padding and has to be
  // decoded on its own, not joined as text first.
  for (int i = 0; i < 3; ++i) {
    std::string piece(100000, static_cast<char>('a' + i));
    whole += piece;
    EXPECT_EQ(pair.bob
                  .call("append_attachment_upload",
                        body({{"uploadId", upload}, {"chunkB64", b64(piece)}}))
                  .json,
              "null");
  }
  // The temp file holds the decoded bytes: 3 chunks of 100000 make 300000, not the longer base64
  // length.
  EXPECT_EQ(fs::file_size(temp), whole.size());
  // The blank mimeType is deliberate: it must be replaced by application/octet-stream. On success
  // the temp file is used up as well.
  json::value sent = pair.bob.ok("finalize_attachment_upload", body({{"uploadId", upload},
                                                                     {"chatId", pair.bob_chat},
                                                                     {"fileName", "letters.txt"},
                                                                     {"mimeType", "  "}}));
  EXPECT_FALSE(fs::exists(temp));
  const json::value& attachment = sent.at("attachment");
  EXPECT_EQ(text_of(attachment, "mime_type"), "application/octet-stream");
  // Size and hash are compared with the joined pieces, which shows that the message covers the
  // whole upload and not just its last chunk.
  EXPECT_EQ(attachment.at("size_bytes").as_int64(), static_cast<std::int64_t>(whole.size()));
  EXPECT_EQ(text_of(attachment, "sha256_b64"), sha256_b64(whole));
  EXPECT_EQ(pair.bob.h.port.chat_wakes().back(), pair.bob_chat);

  // The sender's own copy comes back out whole through export, and only its export is removable.
  std::string exported = std::string(
      pair.bob.ok("export_attachment_to_temp", body({{"attachmentId", text_of(attachment, "id")}}))
          .as_string());
  EXPECT_EQ(read_file(exported), whole);
  EXPECT_EQ(fs::path(exported).filename().string().substr(0, 3), "dl-");
  // The exported path is handed back exactly as it was given out; the delete command takes paths
  // in the temp directory and refuses others, as the keep.txt case below shows.
  EXPECT_EQ(pair.bob.call("delete_attachment_temp_file", body({{"path", exported}})).json, "null");
  EXPECT_FALSE(fs::exists(exported));
  const fs::path outside = pair.bob.h.base / "keep.txt";
  // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the command runs.
  std::ofstream(outside) << "keep";
  EXPECT_EQ(pair.bob.call("delete_attachment_temp_file", body({{"path", outside.string()}})).json,
            internal_json("attachment temp path is outside the temp directory"));
  EXPECT_TRUE(fs::exists(outside));
}

TEST(AttachmentCommandsTest, SweepRemovesDecryptedCopiesAndKeepsUploads) {
  Pair pair;
  json::value sent = pair.bob.ok("send_attachment_message", body({{"chatId", pair.bob_chat},
                                                                  {"fileName", "a.txt"},
                                                                  {"mimeType", "text/plain"},
                                                                  {"bytesB64", b64("plain")}}));
  const fs::path exported =
      std::string(pair.bob
                      .ok("export_attachment_to_temp",
                          body({{"attachmentId", text_of(sent.at("attachment"), "id")}}))
                      .as_string());
  // An upload is begun next to the exported copy so that both kinds of temp file are present when
  // the sweep runs. An upload may still be in progress, so this sweep must leave it alone;
  // sweep_attachment_uploads is the one that removes it.
  const std::string upload = std::string(pair.bob.ok("begin_attachment_upload").as_string());
  const fs::path profile = pair.bob.h.port.active_profile_location();
  ASSERT_TRUE(fs::exists(exported));
  sweep_attachment_temp_copies(profile);
  EXPECT_FALSE(fs::exists(exported));
  EXPECT_TRUE(fs::exists(profile / "attachment-upload-temp" / upload));
  sweep_attachment_temp_copies(pair.bob.h.base / "no-such-profile");  // nothing to sweep
}

// An upload the program ended in the middle of (the page closed, the program quit or crashed)
// leaves no plain byte of the file behind once the next start or the exit has swept it.
TEST(AttachmentCommandsTest, TheUploadSweepLeavesNoPlainBytesOfAnUnfinishedUpload) {
  Pair pair;
  const std::string secret = "plain words of a file being sent";
  const std::string upload = std::string(pair.bob.ok("begin_attachment_upload").as_string());
  ASSERT_EQ(
      pair.bob
          .call("append_attachment_upload", body({{"uploadId", upload}, {"chunkB64", b64(secret)}}))
          .json,
      "null");
  const fs::path profile = pair.bob.h.port.active_profile_location();
  // Counts the files that contain the secret, not how often it occurs. It walks the whole profile
  // folder rather than the upload folder alone, so a plain copy written anywhere else in the
  // profile is found too.
  const auto plain_bytes_left = [&] {
    std::size_t found = 0;
    for (const auto& entry : fs::recursive_directory_iterator(profile)) {
      if (!entry.is_regular_file()) {
        continue;
      }
      std::ifstream in(entry.path(), std::ios::binary);
      // The extra parentheses around the first iterator keep this line from being parsed as a
      // function declaration.
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      found += bytes.find(secret) != std::string::npos ? 1 : 0;
    }
    return found;
  };
  // Exactly one hit before the sweep shows that the search can find the text and that the upload
  // file is the only plain copy; without this, the zero below would prove nothing.
  ASSERT_EQ(plain_bytes_left(), 1U);
  sweep_attachment_uploads(profile);
  EXPECT_EQ(plain_bytes_left(), 0U);
  EXPECT_FALSE(fs::exists(profile / "attachment-upload-temp" / upload));
  // The upload is gone for good: finalising it now fails and stores nothing.
  EXPECT_FALSE(pair.bob
                   .call("finalize_attachment_upload", body({{"uploadId", upload},
                                                             {"chatId", pair.bob_chat},
                                                             {"fileName", "a.txt"},
                                                             {"mimeType", "text/plain"}}))
                   .ok);
  sweep_attachment_uploads(pair.bob.h.base / "no-such-profile");  // nothing to sweep
}

TEST(AttachmentCommandsTest, UploadRefusals) {
  Party bob("Bob", 2);
  const std::string upload = std::string(bob.ok("begin_attachment_upload").as_string());
  const std::string invalid_id = internal_json("invalid upload id");
  // Each id breaks the rule in its own way: empty, a parent path, a dot, a space, a backslash and
  // a non-ASCII letter. The id becomes a file name, so such ids must be refused before any path is
  // built from them. The chunk sent along is valid, so the id is the only cause of the refusal.
  for (const std::string id : {"", "../x", "a.b", "a b", "a\\b", "\xc3\xa9"}) {
    EXPECT_EQ(
        bob.call("append_attachment_upload", body({{"uploadId", id}, {"chunkB64", "AA=="}})).json,
        invalid_id)
        << id;
  }
  // The id is good here and the base64 lacks its padding, so this answer comes from decoding the
  // chunk.
  EXPECT_EQ(
      bob.call("append_attachment_upload", body({{"uploadId", upload}, {"chunkB64", "AA"}})).json,
      error_json(core::AppErrorKind::MessageDecryptionFailed));
  // Aborting twice gives the same answer, so a caller may repeat it without knowing whether the
  // upload is still there.
  EXPECT_EQ(bob.call("abort_attachment_upload", body({{"uploadId", upload}})).json, "null");
  EXPECT_EQ(bob.call("abort_attachment_upload", body({{"uploadId", upload}})).json, "null");
  // Appending never creates the file.
  EXPECT_FALSE(
      bob.call("append_attachment_upload", body({{"uploadId", upload}, {"chunkB64", "AA=="}})).ok);
  EXPECT_FALSE(
      fs::exists(bob.h.port.active_profile_location() / "attachment-upload-temp" / upload));

  // An upload that would pass 1 GiB is removed before the chunk is written.
  const std::string big = std::string(bob.ok("begin_attachment_upload").as_string());
  const fs::path temp = bob.h.port.active_profile_location() / "attachment-upload-temp" / big;
  // Growing the file directly avoids sending a gigabyte in chunks. The limit has to be judged by
  // the length on disk: the first one-byte append brings 1073741823 to exactly 1073741824 and is
  // accepted, the second would make 1073741825 and is refused.
  fs::resize_file(temp, 1073741824 - 1);
  EXPECT_EQ(
      bob.call("append_attachment_upload", body({{"uploadId", big}, {"chunkB64", "AA=="}})).json,
      "null");
  EXPECT_EQ(
      bob.call("append_attachment_upload", body({{"uploadId", big}, {"chunkB64", "AA=="}})).json,
      error_json(core::AppErrorKind::AttachmentTooLarge));
  EXPECT_FALSE(fs::exists(temp));

  // The chat does not exist either, yet the answer is about the base64: the bytes are decoded
  // before the chat is looked up. The next call sends valid base64 and so gets as far as
  // ChatNotFound.
  EXPECT_EQ(bob.call("send_attachment_message", body({{"chatId", "none"},
                                                      {"fileName", "a"},
                                                      {"mimeType", "text/plain"},
                                                      {"bytesB64", "AA"}}))
                .json,
            error_json(core::AppErrorKind::MessageDecryptionFailed));
  EXPECT_EQ(bob.call("send_attachment_message", body({{"chatId", "none"},
                                                      {"fileName", "a"},
                                                      {"mimeType", "text/plain"},
                                                      {"bytesB64", "AA=="}}))
                .json,
            error_json(core::AppErrorKind::ChatNotFound));
  EXPECT_EQ(
      bob.call("set_attachment_poster", body({{"attachmentId", "x"}, {"posterB64", "A"}})).json,
      internal_json("invalid poster base64"));
}

TEST(AttachmentShareTest, CandidateNamesKeepTheExtension) {
  struct Case {
    const char* name;
    int i;
    const char* expected;
  };
  // Attempt 0 is the name unchanged; later attempts put the number before the last dot, so
  // "a.tar.gz" becomes "a.tar (999).gz". A dot at the very start or the very end begins no
  // extension, so for ".profile" and "name." the number goes at the end.
  const Case cases[] = {
      {"report.pdf", 0, "report.pdf"},     {"report.pdf", 1, "report (1).pdf"},
      {"a.tar.gz", 999, "a.tar (999).gz"}, {".profile", 1, ".profile (1)"},
      {"name.", 2, "name. (2)"},           {"plain", 3, "plain (3)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(share_candidate_name(c.name, c.i), c.expected) << c.name << " " << c.i;
  }
}

TEST(AttachmentShareTest, CopiesUnderAFreeNameAndOpensIt) {
  Pair pair;
  pair.bob_sends("picture bytes", "image/jpeg");
  // bob_sends returns Alice's view, so Bob's own page is read to get the attachment id on his
  // side. The newest message comes last in the page, hence back().
  json::value sent_list =
      pair.bob.ok("get_chat_messages_page", R"({"chatId":")" + pair.bob_chat + R"(","limit":50})");
  const std::string id = text_of(sent_list.as_array().back().at("attachment"), "id");
  const std::string share = body({{"attachmentId", id}});
  const fs::path shared = pair.bob.h.port.active_profile_location() / "shared";

  EXPECT_EQ(pair.bob.call("share_attachment", share).json, "null");
  EXPECT_EQ(pair.bob.call("share_attachment", share).json, "null");
  // Fatal on purpose, since the lines below index both entries. The first share takes the plain
  // name, and the second finds it in use and moves on to "clip (1).bin".
  ASSERT_EQ(pair.bob.h.port.opened_files.size(), 2u);
  EXPECT_EQ(pair.bob.h.port.opened_files[0], shared / "clip.bin");
  EXPECT_EQ(pair.bob.h.port.opened_files[1], shared / "clip (1).bin");
  for (const auto& copy : pair.bob.h.port.opened_files) {
    EXPECT_EQ(read_file(copy), "picture bytes");
    // Masking with perms::all leaves just the permission bits, which must be exactly read and
    // write for the owner: the copy is decrypted, so no other user may read it.
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }

  // A copy that cannot be opened is removed (no decrypted file is left behind), and the
  // failure says why.
  pair.bob.h.port.open_failure = core::AppError::internal("no handler");
  EXPECT_EQ(pair.bob.call("share_attachment", share).json,
            internal_json("failed to open attachment: no handler"));
  // "clip (2).bin" is the next free name, so that is where the third copy would have stayed if the
  // failed open had not removed it.
  EXPECT_FALSE(fs::exists(shared / "clip (2).bin"));
  pair.bob.h.port.open_failure.reset();

  // Nothing to share: no copy, no staging file, nothing opened.
  EXPECT_EQ(pair.bob.call("share_attachment", body({{"attachmentId", "none"}})).json,
            error_json(core::AppErrorKind::MessageNotFound));
  // The harness records the failed open as well: two successes and that failure make three, and
  // the unknown attachment adds none.
  EXPECT_EQ(pair.bob.h.port.opened_files.size(), 3u);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(shared)) {
    EXPECT_FALSE(entry.path().string().ends_with(".staging")) << entry.path();
    ++files;
  }
  // Only the two copies that were opened remain, which covers leftovers of any other name too.
  EXPECT_EQ(files, 2u);

  // Locked: refused before anything is written.
  pair.bob.call("lock_profile");
  EXPECT_FALSE(pair.bob.call("share_attachment", share).ok);
  EXPECT_EQ(pair.bob.h.port.opened_files.size(), 3u);
}

TEST(AttachmentCommandsTest, SaveOnlyToDialogPathAndDeleteLocalCopy) {
  Pair pair;
  pair.bob_sends("picture bytes", "image/jpeg");
  // The sender's copy is available at once.
  json::value sent_list =
      pair.bob.ok("get_chat_messages_page", R"({"chatId":")" + pair.bob_chat + R"(","limit":50})");
  // This is a reference into sent_list, which must stay alive and unchanged while own is in use.
  const json::value& own = sent_list.as_array().back();
  const std::string own_id = text_of(own.at("attachment"), "id");

  json::value bytes = pair.bob.ok("get_attachment_bytes", body({{"attachmentId", own_id}}));
  EXPECT_EQ(text_of(bytes, "bytes_b64"), b64("picture bytes"));
  EXPECT_EQ(text_of(bytes, "file_name"), "clip.bin");
  // A missing poster is a null answer and not an error; once set, the same command returns the
  // base64 text.
  EXPECT_TRUE(pair.bob.ok("get_attachment_poster", body({{"attachmentId", own_id}})).is_null());
  EXPECT_EQ(pair.bob
                .call("set_attachment_poster",
                      body({{"attachmentId", own_id}, {"posterB64", b64("jpeg")}}))
                .json,
            "null");
  EXPECT_EQ(pair.bob.ok("get_attachment_poster", body({{"attachmentId", own_id}})),
            json::value(b64("jpeg")));

  const fs::path chosen = pair.bob.h.base / "saved.jpg";
  const std::string save = body({{"attachmentId", own_id}, {"destinationPath", chosen.string()}});
  // The destination has not been picked in the dialog yet, so the save is refused and must not
  // create the file.
  EXPECT_FALSE(pair.bob.call("save_attachment", save).ok);
  EXPECT_FALSE(fs::exists(chosen));
  // An existing executable file keeps no exec bit once the copy is written over it.
  std::ofstream(chosen) << "old";
  fs::permissions(chosen, fs::perms::owner_all);
  // Stands for the user choosing this path in the save dialog; with it recorded, the same request
  // body that was refused above succeeds.
  pair.bob.h.port.chosen_paths.insert(chosen.string());
  EXPECT_EQ(pair.bob.call("save_attachment", save).json, "null");
  EXPECT_EQ(read_file(chosen), "picture bytes");
  // The file had all owner bits before the save, so equality with read and write alone shows that
  // overwriting also resets the mode.
  EXPECT_EQ(fs::status(chosen).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Deleting the local copy keeps the message, drops the file, and repeats cleanly.
  const std::string own_message = text_of(own, "message_id");
  json::value deleted = pair.bob.ok("delete_attachment_local", body({{"messageId", own_message}}));
  EXPECT_EQ(text_of(deleted.at("attachment"), "status"), "deleted");
  EXPECT_EQ(pair.bob.call("get_attachment_bytes", body({{"attachmentId", own_id}})).json,
            error_json(core::AppErrorKind::MessageNotFound));
  // The repeat must give the same JSON as the first deletion, so a retry cannot be told from the
  // original call.
  EXPECT_EQ(pair.bob.ok("delete_attachment_local", body({{"messageId", own_message}})), deleted);
  // Resending needs the local bytes, which are gone, so it is refused although the message itself
  // still exists.
  EXPECT_EQ(pair.bob.call("resend_attachment", body({{"messageId", own_message}})).json,
            error_json(core::AppErrorKind::MessageNotFound));
  EXPECT_EQ(pair.bob.call("delete_attachment_local", body({{"messageId", "none"}})).json,
            error_json(core::AppErrorKind::MessageNotFound));
}

TEST(AttachmentCommandsTest, LockedProfileRefusesGuardedCommands) {
  Party bob("Bob", 2);
  // Begun before the lock because a locked profile refuses to begin one; the abort at the end
  // needs a real upload to drop.
  const std::string upload = std::string(bob.ok("begin_attachment_upload").as_string());
  bob.ok("lock_profile");
  const std::string locked = error_json(core::AppErrorKind::ProfileLocked);
  EXPECT_EQ(bob.call("begin_attachment_upload").json, locked);
  EXPECT_EQ(bob.call("get_attachment_receive_settings").json, locked);
  // The ids are made up, so the locked answer also shows that the session is checked before any
  // lookup.
  EXPECT_EQ(bob.call("accept_attachment", body({{"messageId", "m"}, {"transferId", "t"}})).json,
            locked);
  EXPECT_EQ(bob.call("get_attachment_bytes", body({{"attachmentId", "a"}})).json, locked);
  // Aborting needs no session.
  EXPECT_EQ(bob.call("abort_attachment_upload", body({{"uploadId", upload}})).json, "null");
}

}  // namespace
}  // namespace halvo::api

namespace halvo::api {
namespace {

// A call as the page with the number `page` makes it, answered.
test::Answer page_call(Party& party, std::uint64_t page, const std::string& command,
                       const std::string& args) {
  // The page number travels in the request itself and not in the JSON arguments. An upload begun
  // this way belongs to that page, which is what settle_closed_page goes by.
  shell::InvokeRequest request;
  request.command = command;
  request.body = args;
  request.page = page;
  return party.h.call_with(party.h.registry, std::move(request));
}

// Begins an upload, appends one chunk and leaves it unfinished, so the caller chooses how it ends:
// finalise, abort or the page closing. The arguments of the begin may describe the message to be
// sent, or be an empty object.
std::string page_upload(Party& party, std::uint64_t page, const std::string& args) {
  auto begun = page_call(party, page, "begin_attachment_upload", args);
  EXPECT_TRUE(begun.ok) << begun.json;
  std::string id = json::parse(begun.json).as_string().c_str();
  EXPECT_TRUE(page_call(party, page, "append_attachment_upload",
                        body({{"uploadId", id}, {"chunkB64", b64("the first bytes")}}))
                  .ok);
  return id;
}

TEST(AttachmentCommandsTest, AClosedPageLeavesNoUploadFileAndKeepsItsMessagesAsFailed) {
  Pair pair;
  Party& bob = pair.bob;
  const fs::path folder = bob.h.port.active_profile_location() / "attachment-upload-temp";
  // Describes the message an upload is meant to become. The declared size is 40000000 although
  // page_upload appends only a few bytes, so the failed message can be seen to show the declared
  // size; the spaces around the MIME type must be trimmed. Joined by hand because it holds a
  // number and a null.
  auto intent = [&](const std::string& name, const std::string& caption) {
    return R"({"chatId":")" + pair.bob_chat + R"(","fileName":")" + name +
           R"(","mimeType":" video/mp4 ","sizeBytes":40000000,"caption":")" + caption +
           R"(","quotedMessageId":null})";
  };
  const std::int64_t pending_before = test::outbox_rows(bob, "pending");
  // Five uploads cover the cases: page 7 with and without a described message, page 8 still open,
  // and page 7 finished and aborted. Closing page 7 may leave a failed message for the first
  // alone.
  const std::string with_intent = page_upload(bob, 7, intent("film.mp4", "  the film  "));
  const std::string without_intent = page_upload(bob, 7, "{}");
  const std::string other_page = page_upload(bob, 8, intent("other.mp4", "other"));
  const std::string finished = page_upload(bob, 7, intent("done.mp4", "done"));
  auto final = page_call(bob, 7, "finalize_attachment_upload",
                         body({{"uploadId", finished},
                               {"chatId", pair.bob_chat},
                               {"fileName", "done.mp4"},
                               {"mimeType", "video/mp4"}}));
  ASSERT_TRUE(final.ok) << final.json;
  const std::string aborted = page_upload(bob, 7, intent("dropped.mp4", "dropped"));
  ASSERT_TRUE(page_call(bob, 7, "abort_attachment_upload", body({{"uploadId", aborted}})).ok);

  settle_closed_page(bob.h.context, 7);
  // Settling goes on in the background, so the files and messages are checked only after that work
  // has ended; without the wait the checks would race with it.
  ASSERT_TRUE(bob.h.context.wait_background_idle(std::chrono::seconds(60)));
  EXPECT_FALSE(fs::exists(folder / with_intent));
  EXPECT_FALSE(fs::exists(folder / without_intent));
  EXPECT_TRUE(fs::exists(folder / other_page)) << "another page's upload goes on";

  std::vector<std::string> failed;
  const json::value page =
      bob.ok("get_chat_messages_page", R"({"chatId":")" + pair.bob_chat + R"(","limit":50})");
  for (const auto& message : page.as_array()) {
    // The attachment may be absent or null, as with a plain text message. Both are tested before
    // the status, since reading fields of a null would throw.
    const json::value* found = message.as_object().if_contains("attachment");
    if (found == nullptr || found->is_null() || text_of(message, "status") != "failed") {
      continue;
    }
    const json::value& attachment = *found;
    failed.push_back(text_of(attachment, "file_name"));
    EXPECT_EQ(text_of(message, "text"), "the film");
    EXPECT_EQ(text_of(message, "direction"), "outbound");
    EXPECT_EQ(attachment.at("size_bytes").as_int64(), 40000000);
    EXPECT_EQ(text_of(attachment, "mime_type"), "video/mp4");
    EXPECT_EQ(text_of(attachment, "terminal_reason"), "upload_interrupted");
  }
  // The checks in the loop pass when nothing matched, so this list is what proves that exactly one
  // failed message was written, and for the right file.
  EXPECT_EQ(failed, std::vector<std::string>{"film.mp4"});
  // The failed message queues nothing for sending, so the count rises by one for the finished
  // upload only.
  EXPECT_EQ(test::outbox_rows(bob, "pending"), pending_before + 1)
      << "only the finished upload waits to go";

  // Settled once: the page's uploads are gone from the books. A page that goes while the
  // profile is locked leaves no file and no message.
  settle_closed_page(bob.h.context, 7);
  ASSERT_TRUE(bob.h.context.wait_background_idle(std::chrono::seconds(60)));
  const std::string before_lock = page_upload(bob, 9, intent("late.mp4", "late"));
  bob.ok("lock_profile");
  settle_closed_page(bob.h.context, 9);
  ASSERT_TRUE(bob.h.context.wait_background_idle(std::chrono::seconds(60)));
  EXPECT_FALSE(fs::exists(folder / before_lock));
  // Messages can be read only in an unlocked profile, so it is opened again to see whether the
  // close during the lock left one.
  bob.ok("unlock_profile", R"({"masterPassword":"correct horse battery"})");
  int failed_after = 0;
  const json::value later =
      bob.ok("get_chat_messages_page", R"({"chatId":")" + pair.bob_chat + R"(","limit":50})");
  for (const auto& message : later.as_array()) {
    failed_after += text_of(message, "status") == "failed" ? 1 : 0;
  }
  // Still the single failure from page 7: neither settling that page a second time nor closing
  // page 9 under the lock added another.
  EXPECT_EQ(failed_after, 1);
}

// A begin the page sent just before it went can run after the page's close was settled (the
// shell hands calls to a pool): its upload must not be left behind for the next lock.
TEST(AttachmentCommandsTest, ABeginThatRunsAfterItsPageClosedIsSettledAtOnce) {
  Pair pair;
  Party& bob = pair.bob;
  const fs::path folder = bob.h.port.active_profile_location() / "attachment-upload-temp";
  const std::string args = R"({"chatId":")" + pair.bob_chat +
                           R"(","fileName":"late.mp4","mimeType":"video/mp4","sizeBytes":)"
                           R"(9000000,"caption":"sent as the tab closed","quotedMessageId":null})";
  // An upload of another page, with the same arguments, is begun first, to show that closing page
  // 3 does not touch it.
  const std::string open_page = page_upload(bob, 4, args);
  // Page 3 has no upload yet, so this close finds nothing to settle. It still has to be
  // remembered, because the begin that follows is recognised as late only by its page number.
  settle_closed_page(bob.h.context, 3);
  auto late = page_call(bob, 3, "begin_attachment_upload", args);
  EXPECT_FALSE(late.ok) << late.json;
  ASSERT_TRUE(bob.h.context.wait_background_idle(std::chrono::seconds(60)));

  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(folder)) {
    left.push_back(entry.path().filename());
  }
  // The late begin is refused and its temp file must be gone too, so the folder holds the id of
  // the open page's upload and nothing else.
  EXPECT_EQ(left, std::vector<fs::path>{open_page}) << "only the open page's upload is kept";
  int failed = 0;
  const json::value page =
      bob.ok("get_chat_messages_page", R"({"chatId":")" + pair.bob_chat + R"(","limit":50})");
  for (const auto& message : page.as_array()) {
    if (text_of(message, "status") == "failed") {
      ++failed;
      EXPECT_EQ(text_of(message, "text"), "sent as the tab closed");
    }
  }
  // Although the begin was refused, the message it described is kept once, as failed, so what the
  // user sent does not vanish silently.
  EXPECT_EQ(failed, 1);

  // The open page's upload is untouched by the other page's close and still goes.
  auto final = page_call(bob, 4, "finalize_attachment_upload",
                         body({{"uploadId", open_page},
                               {"chatId", pair.bob_chat},
                               {"fileName", "late.mp4"},
                               {"mimeType", "video/mp4"}}));
  EXPECT_TRUE(final.ok) << final.json;
}

}  // namespace
}  // namespace halvo::api
