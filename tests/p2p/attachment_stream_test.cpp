// The sender's attachment stream over a real profile store and a scripted node: which chunks go
// out, with which lease, how the stream paces itself, how each kind of answer ends it (and what
// it leaves as the resume point), and the row's state afterwards.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base64.h"
#include "crypto/random.h"
#include "p2p/delivery/attachment_stream.h"
#include "p2p/node_fixture.h"
#include "records/envelope_json.h"
#include "storage/attachment_files.h"
#include "storage/db.h"
#include "storage/message_insert.h"

namespace halvo::p2p::testing {
namespace {

using Answer = core::Result<FileChunkSent>;

core::Bytes pattern(std::size_t size) {
  core::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>(i * 13 + 5);
  }
  return out;
}

std::string envelope_text() {
  records::MessageEnvelope envelope;
  envelope.message_id = "msg-1";
  envelope.chat_id = "chat-1";
  envelope.sender_public_key = "own";
  envelope.recipient_public_key = "peer";
  envelope.ciphertext = "Y2lwaGVy";
  envelope.nonce = "bm9uY2U=";
  envelope.signature = "c2ln";
  envelope.created_at = "2026-03-01T10:00:00+00:00";
  envelope.ephemeral_public_key = "ZXBo";
  return records::message_envelope_to_json(envelope);
}

FileChunkRouteLease lease_of(std::uint64_t epoch, std::uint8_t route = kChunkRouteLiveP2p) {
  return FileChunkRouteLease{epoch, route, std::nullopt};
}

Answer answer(const SendFileChunkRequest& sent, std::string status,
              std::optional<std::string> reason = std::nullopt,
              FileChunkRouteLease lease = lease_of(3)) {
  records::FileChunkResponse response{sent.request.message_id, sent.request.transfer_id,
                                      sent.request.chunk_index, std::move(status),
                                      std::move(reason)};
  return FileChunkSent{std::move(response), lease};
}

class AttachmentStream : public ProfileStore {
 protected:
  // A stored outbound attachment of `size` bytes in chunks of `chunk_size`, accepted by the
  // receiver, with its pending outbox row.
  void store_attachment(std::size_t size, std::int64_t chunk_size) {
    exec(
        "INSERT INTO chats(id, chat_type, created_at, updated_at) VALUES "
        "('chat-1', 'direct', 't0', 't0')");
    const core::Bytes content = pattern(size);
    auto manifest = storage::attachment_manifest_from_bytes(
        "clip.mp4", "video/mp4", content, core::base64_encode(crypto::random_bytes(32)),
        chunk_size);
    ASSERT_TRUE(manifest.has_value());
    auto db = storage::open_db(dir_);
    ASSERT_TRUE(db.has_value());
    auto view = storage::insert_outbound_attachment_message(
        *db, dir_, key_, "chat-1", "own", std::string("peer"), "caption", envelope_text(),
        std::nullopt, *manifest, storage::AttachmentBytes{content}, clock_);
    ASSERT_TRUE(view.has_value()) << view.error().message();
    exec("UPDATE message_attachments SET receiver_decision = 'accepted'");
    job_.message_id = view->message_id;
    job_.chat_id = "chat-1";
    job_.recipient_peer = test_peer(5);
    job_.created_at = "2026-03-01T10:00:00+00:00";
    job_.row_id = scalar("SELECT id FROM outbox");
  }

  std::string scalar(const std::string& sql) {
    auto db = storage::open_db(dir_);
    auto statement = db->prepare("SELECT CAST((" + sql + ") AS TEXT)");
    EXPECT_TRUE(statement.has_value());
    auto row = statement->step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    auto text = statement->column_optional_text(0);
    return text && *text ? **text : "<null>";
  }

  // Runs the stream to its end; `script` answers each posted chunk (none: no answer comes).
  StreamEnd run(std::function<std::optional<Answer>(const SendFileChunkRequest&)> script,
                bool closed = false) {
    ChunkStreamInputs in;
    in.profile_dir = dir_;
    in.clock = &clock_;
    in.ui_events = [this](std::string_view event, std::string payload) {
      events_.emplace_back(event, std::move(payload));
    };
    in.links.post = [&, closed](SendFileChunkRequest command) {
      if (closed) {
        return false;
      }
      sent_.push_back(command.request.chunk_index);
      leases_.push_back(command.lease);
      if (auto reply = script(command)) {
        (void)command.reply.send(std::move(*reply));
      }
      return true;
    };
    in.links.wait.clock = &clock_;
    in.links.sleep = [this](std::chrono::milliseconds pause) -> Task<void> {
      pauses_before_.push_back(sent_.size());
      EXPECT_EQ(pause, std::chrono::milliseconds(100));
      co_return;
    };
    boost::asio::io_context io;
    std::optional<StreamEnd> end;
    boost::asio::co_spawn(
        io,
        [&]() -> Task<void> {
          auto streaming = stream_attachment_chunks(in, job_, key_);
          end = co_await std::move(streaming);
          finish_attachment_stream(in, job_, *end);
        },
        boost::asio::detached);
    io.run();
    EXPECT_TRUE(end.has_value());
    return end.value_or(StreamEnd::PausedTransport);
  }

  core::Bytes key_ = crypto::random_bytes(32);
  OutboxJob job_{.recipient_peer = test_peer(5)};
  std::vector<std::int64_t> sent_;
  std::vector<std::optional<FileChunkRouteLease>> leases_;
  std::vector<std::size_t> pauses_before_;  // chunks sent before each pause
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(AttachmentStream, ResumesFromTheAcknowledgedChunkOnTheFirstLease) {
  store_attachment(10 * 1000 + 1, 1000);  // 11 chunks
  exec("UPDATE message_attachments SET chunks_acked = 1");
  const auto end = run([](const SendFileChunkRequest& sent) { return answer(sent, "received"); });
  EXPECT_EQ(end, StreamEnd::Finished);
  EXPECT_EQ(sent_, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // The first chunk has no lease; every later one carries the lease of the first answer.
  EXPECT_FALSE(leases_.front().has_value());
  for (std::size_t i = 1; i < leases_.size(); ++i) {
    EXPECT_EQ(leases_[i], lease_of(3));
  }
  EXPECT_EQ(scalar("SELECT chunks_acked FROM message_attachments"), "11");
  // Progress at every eighth index and the last, then the row is delivered.
  std::size_t progress = 0;
  for (const auto& [event, payload] : events_) {
    progress += event == "attachment-transfer-changed";
  }
  EXPECT_EQ(progress, 2u);  // indices 8 and 10
  EXPECT_EQ(scalar("SELECT status FROM outbox"), "delivered");
  EXPECT_EQ(scalar("SELECT status FROM messages"), "delivered");
  EXPECT_TRUE(pauses_before_.empty());
}

TEST_F(AttachmentStream, PausesAfterAboutFourMebibytes) {
  store_attachment(4 * 1048576, 1048576);  // four chunks of about 1.4 MB on the wire each
  const auto end = run([](const SendFileChunkRequest& sent) { return answer(sent, "received"); });
  EXPECT_EQ(end, StreamEnd::Finished);
  EXPECT_EQ(sent_.size(), 4u);
  // Two chunks fit into one window; the third and the fifth would not.
  EXPECT_EQ(pauses_before_, (std::vector<std::size_t>{2}));
}

TEST_F(AttachmentStream, EachAnswerEndsTheStreamItsWay) {
  struct Case {
    const char* name;
    std::function<std::optional<Answer>(const SendFileChunkRequest&)> reply;
    StreamEnd end;
    std::string acked;       // chunks_acked afterwards
    std::string row_status;  // the outbox row afterwards
  };
  // A transport pause counts an attempt on the retry ladder; a network change makes the row
  // due at once without counting one.
  const auto retries_after = [](StreamEnd end) {
    return end == StreamEnd::PausedTransport ? "1" : "0";
  };
  const auto at_chunk_2 = [](auto then) {
    return [then](const SendFileChunkRequest& sent) -> std::optional<Answer> {
      if (sent.request.chunk_index < 2) {
        return answer(sent, "received");
      }
      return then(sent);
    };
  };
  const Case cases[] = {
      {"rewind to a named chunk",
       at_chunk_2([](const auto& s) { return answer(s, "retry_later", "resume_from:1"); }),
       StreamEnd::PausedTransport, "1", "pending"},
      {"rewind without a number starts over",
       at_chunk_2([](const auto& s) { return answer(s, "retry_later", "resume_from:"); }),
       StreamEnd::PausedTransport, "0", "pending"},
      {"rewind to a negative chunk starts over",
       at_chunk_2([](const auto& s) { return answer(s, "retry_later", "resume_from:-4"); }),
       StreamEnd::PausedTransport, "0", "pending"},
      {"paused by the receiver",
       at_chunk_2([](const auto& s) { return answer(s, "retry_later", "paused"); }),
       StreamEnd::PausedTransport, "2", "pending"},
      {"declined mid-stream",
       at_chunk_2([](const auto& s) { return answer(s, "rejected", "declined"); }),
       StreamEnd::Declined, "2", "delivered"},
      {"another route inside the lease", at_chunk_2([](const auto& s) {
         return answer(s, "received", std::nullopt, lease_of(3, kChunkRouteRealtimeBridge));
       }),
       StreamEnd::PausedTransport, "2", "pending"},
      {"network changed", at_chunk_2([](const auto&) -> std::optional<Answer> {
         return std::unexpected(core::AppError(core::AppErrorKind::NetworkEpochChanged));
       }),
       StreamEnd::PausedEpoch, "2", "pending"},
      {"send failed", at_chunk_2([](const auto&) -> std::optional<Answer> {
         return std::unexpected(core::AppError(core::AppErrorKind::PeerNotReachable));
       }),
       StreamEnd::PausedTransport, "2", "pending"},
      {"no answer", at_chunk_2([](const auto&) -> std::optional<Answer> { return std::nullopt; }),
       StreamEnd::PausedTransport, "2", "pending"},
  };
  store_attachment(5000, 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(
        "UPDATE message_attachments SET chunks_acked = 0, receiver_decision = 'accepted', "
        "terminal_reason = NULL; UPDATE outbox SET status = 'pending', retry_count = 0, "
        "next_retry_at = NULL; UPDATE messages SET status = 'sent'");
    sent_.clear();
    EXPECT_EQ(run(c.reply), c.end);
    EXPECT_EQ(sent_.back(), 2);
    EXPECT_EQ(scalar("SELECT chunks_acked FROM message_attachments"), c.acked);
    EXPECT_EQ(scalar("SELECT status FROM outbox"), c.row_status);
    EXPECT_EQ(scalar("SELECT retry_count FROM outbox"), retries_after(c.end));
    // The envelope was accepted: the message reads delivered whatever became of the chunks.
    EXPECT_EQ(scalar("SELECT status FROM messages"), "delivered");
  }
}

TEST_F(AttachmentStream, NothingIsSentForATransferThatNeedsNoChunks) {
  store_attachment(3000, 1000);
  for (const char* state : {"receiver_paused = 1", "sender_paused = 1",
                            "receiver_decision = 'declined'", "chunks_acked = 3"}) {
    SCOPED_TRACE(state);
    exec(std::string("UPDATE message_attachments SET receiver_paused = 0, sender_paused = 0, "
                     "receiver_decision = 'accepted', chunks_acked = 0; "
                     "UPDATE message_attachments SET ") +
         state);
    sent_.clear();
    EXPECT_EQ(run([](const auto& s) { return answer(s, "received"); }), StreamEnd::Finished);
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(scalar("SELECT status FROM outbox"), "delivered");
  }
  // A node that takes no more commands pauses the stream.
  exec("UPDATE message_attachments SET receiver_decision = 'accepted', chunks_acked = 0");
  EXPECT_EQ(run([](const auto& s) { return answer(s, "received"); }, /*closed=*/true),
            StreamEnd::PausedTransport);
}

TEST(ResumeFrom, ReadsOnlyADecimalIndex) {
  EXPECT_EQ(parse_resume_from("resume_from:12"), 12);
  EXPECT_EQ(parse_resume_from("resume_from:-3"), -3);
  for (const char* text : {"resume_from:", "resume_from:1x", "resume_from: 1", "paused", ""}) {
    EXPECT_EQ(parse_resume_from(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace halvo::p2p::testing
