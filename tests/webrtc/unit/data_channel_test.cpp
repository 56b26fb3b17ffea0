/*
 * Checks data channels end to end inside one process, from in-band opening to shutdown. Each test
 * builds a ChannelPair, opens a channel from the client, then acts on one end and waits for what
 * the other reports. Callbacks run outside the test's control, so they only push into mailboxes,
 * and the test waits on a mailbox before it reads a snapshot. Data comes from a repeatable
 * generator, which lets a test rebuild the expected bytes from size and seed.
 */
#include "webrtc/data_channel_transport.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "webrtc/support/mailbox.h"
#include "webrtc/unit/memory_pipe_fixture.h"

namespace halvo::webrtc {
namespace {

using testing::Mailbox;

// What one end owns and what its transport reported. The mailboxes hold a mutex, so a Peer can be
// neither copied nor moved, and the references to it that the callbacks capture stay valid.
struct Peer {
  std::shared_ptr<DataChannelTransport> transport;
  Mailbox<std::shared_ptr<DataChannel>> remote_channels;
  Mailbox<SctpState> states;
};

// Two data-channel transports over SCTP over DTLS over a memory pipe, as two peer connections
// would be after ICE: the DTLS client's side and the DTLS server's side.
struct ChannelPair {
  Peer client;
  Peer server;

  explicit ChannelPair(std::size_t client_limit = kMaxReceiveMessageSize,
                       std::size_t server_limit = kMaxReceiveMessageSize) {
    auto pipe = testing::make_memory_pipe();
    // Both certificates must exist before either transport is created, because each end is given
    // the fingerprint of the other's certificate.
    auto client_cert = *DtlsCertificate::generate();
    auto server_cert = *DtlsCertificate::generate();
    auto client_dtls = *DtlsTransport::create(
        std::move(pipe.a), {DtlsRole::Client, client_cert, server_cert->fingerprint()});
    auto server_dtls = *DtlsTransport::create(
        std::move(pipe.b), {DtlsRole::Server, server_cert, client_cert->fingerprint()});
    // Ownership moves into the data channel transports below, but the handshake has to be started
    // afterwards, so the plain pointers are taken first.
    DtlsTransport* raw_client = client_dtls.get();
    DtlsTransport* raw_server = server_dtls.get();
    // The limits cross over: each end is told what its peer accepts. With a server_limit of 65536
    // it is the client that refuses to send more than that.
    client.transport = make(std::move(client_dtls), DtlsRole::Client, server_limit, client);
    server.transport = make(std::move(server_dtls), DtlsRole::Server, client_limit, server);
    // Started only after both ends have their callbacks and SCTP on top. The server goes first
    // because in DTLS the client sends the first message.
    raw_server->start();
    raw_client->start();
  }
  // The callbacks refer to the mailboxes in client and server, and a Peer destroys its mailboxes
  // before its transport. Both transports are therefore shut down here, while the mailboxes still
  // exist.
  ~ChannelPair() {
    client.transport->shutdown();
    server.transport->shutdown();
  }

  static std::shared_ptr<DataChannelTransport> make(std::unique_ptr<DtlsTransport> dtls,
                                                    DtlsRole role, std::size_t peer_limit,
                                                    Peer& peer) {
    DataChannelTransport::Options options;
    options.dtls_role = role;
    options.remote_max_message_size = peer_limit;
    DataChannelTransport::Callbacks callbacks;
    callbacks.remote_channel = [&peer](std::shared_ptr<DataChannel> c) {
      peer.remote_channels.push(std::move(c));
    };
    callbacks.state = [&peer](SctpState s) { peer.states.push(s); };
    auto transport = DataChannelTransport::create(std::move(dtls), options, std::move(callbacks));
    EXPECT_TRUE(transport.has_value());
    EXPECT_TRUE((*transport)->start());
    return *transport;
  }
};

// What a channel's handlers saw. The handlers share the mailboxes, so a channel that outlives the
// test's Inbox (it is closed when the pair shuts down) never writes to freed memory.
struct Inbox {
  std::shared_ptr<Mailbox<DataChannelMessage>> messages =
      std::make_shared<Mailbox<DataChannelMessage>>();
  std::shared_ptr<Mailbox<bool>> closed = std::make_shared<Mailbox<bool>>();
  void attach(DataChannel& channel) {
    channel.set_on_message(
        [m = messages](DataChannelMessage message) { m->push(std::move(message)); });
    channel.set_on_close([c = closed] { c->push(true); });
  }
};

// The same size and seed give the same bytes, and size 0 gives an empty buffer. The 32-bit
// arithmetic wraps on purpose. Seed 0 starts x at 1, the first step makes it 1103527590, and bits
// 16 to 23 of that give 198.
core::Bytes pattern(std::size_t size, std::uint32_t seed) {
  core::Bytes b(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& byte : b) {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a few steps, so the byte is taken from higher
    // up.
    byte = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

// Opens "halvo-msg-v1" from the client and returns both ends, Open.
std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<DataChannel>> open_channel(
    ChannelPair& pair, Mailbox<bool>& opened) {
  auto local = pair.client.transport->create_channel("halvo-msg-v1");
  EXPECT_TRUE(local.has_value());
  (*local)->set_on_open([&opened] { opened.push(true); });  // runs once, before the test ends
  EXPECT_TRUE(pair.server.remote_channels.wait_size(1));
  EXPECT_TRUE(opened.wait_size(1));
  // Index 0 is the channel opened here only if the server has seen no other, so this helper must
  // be the first to open a channel on the pair.
  return {*local, pair.server.remote_channels.snapshot()[0]};
}

TEST(DataChannel, OpensInBandWithLabelAndRoleStreamIds) {
  ChannelPair pair;
  Mailbox<bool> opened;
  auto [local, remote] = open_channel(pair, opened);
  EXPECT_EQ(local->state(), DataChannelState::Open);
  EXPECT_EQ(remote->state(), DataChannelState::Open);
  EXPECT_EQ(remote->label(), "halvo-msg-v1");
  EXPECT_EQ(remote->protocol(), "");
  EXPECT_EQ(local->stream_id(), remote->stream_id());
  EXPECT_EQ(local->stream_id() % 2, 0);  // DTLS client: even ids

  // Both sides open channels at once: the ids never collide, each side sees the other's.
  auto from_server = pair.server.transport->create_channel("s", "proto");
  auto from_client = pair.client.transport->create_channel("c");
  ASSERT_TRUE(from_server && from_client);
  EXPECT_EQ((*from_server)->stream_id() % 2, 1);
  EXPECT_NE((*from_server)->stream_id(), (*from_client)->stream_id());
  ASSERT_TRUE(pair.client.remote_channels.wait_size(1));
  // The server already holds the channel from open_channel, so the new one is its second, at index
  // 1. For the client the server's channel is the first.
  ASSERT_TRUE(pair.server.remote_channels.wait_size(2));
  EXPECT_EQ(pair.client.remote_channels.snapshot()[0]->protocol(), "proto");
  EXPECT_EQ(pair.server.remote_channels.snapshot()[1]->label(), "c");
}

TEST(DataChannel, CarriesMessagesOfEverySizeAndKindBothWays) {
  ChannelPair pair;
  Mailbox<bool> opened;
  auto [local, remote] = open_channel(pair, opened);
  Inbox at_server;
  Inbox at_client;
  at_server.attach(*remote);
  at_client.attach(*local);

  struct Row {
    bool binary;
    std::size_t size;
  };
  // Both kinds include an empty message. SCTP cannot carry an empty user message, so these need a
  // special marking on the wire and must still arrive with zero bytes. The largest row is a little
  // over 1 MiB.
  const Row rows[] = {{true, 0},       {true, 1},     {true, 1199},  {true, 1200},
                      {true, 1201},    {true, 16384}, {true, 61440}, {true, 65536},
                      {true, 1053700}, {false, 0},    {false, 5},    {false, 61440}};
  std::vector<DataChannelMessage> expected;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // The row index is the seed, so the binary and the text message of 61440 bytes differ in
    // content as well as in kind.
    DataChannelMessage m{rows[i].binary, pattern(rows[i].size, static_cast<std::uint32_t>(i))};
    if (!m.binary) {
      for (auto& b : m.data) {
        // Text has to be valid UTF-8, so each byte becomes a lowercase letter: 198 % 26 is 16,
        // which gives 'q'.
        b = static_cast<std::uint8_t>('a' + b % 26);
      }
    }
    for (auto& channel : {local, remote}) {
      auto sent = m.binary ? channel->send(m.data) : channel->send_text(core::as_text(m.data));
      ASSERT_TRUE(sent) << sent.error().detail();
    }
    // Moved only after both sends, which read m.data.
    expected.push_back(std::move(m));
  }
  for (Inbox* inbox : {&at_server, &at_client}) {
    ASSERT_TRUE(inbox->messages->wait_size(expected.size()));
    auto got = inbox->messages->snapshot();
    // wait_size is satisfied by more messages than asked for, so the exact count is checked
    // separately.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].binary, expected[i].binary) << i;
      EXPECT_TRUE(got[i].data == expected[i].data)
          << "message " << i << " size " << expected[i].data.size();
    }
  }
}

TEST(DataChannel, KeepsOrderAcrossAMebibyteOfMixedSizes) {
  ChannelPair pair;
  Mailbox<bool> opened;
  auto [local, remote] = open_channel(pair, opened);
  Inbox at_server;
  at_server.attach(*remote);
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> size(1, 61440);
  std::vector<core::Bytes> sent;
  std::size_t total = 0;
  // The total ends between 1 MiB and 1 MiB plus 61439 bytes. Nothing waits for the receiver, so
  // every send must be accepted while earlier ones may still be under way.
  while (total < 1024 * 1024) {
    sent.push_back(pattern(size(rng), static_cast<std::uint32_t>(sent.size())));
    total += sent.back().size();
    ASSERT_TRUE(local->send(sent.back()));
  }
  ASSERT_TRUE(at_server.messages->wait_size(sent.size()));
  auto got = at_server.messages->snapshot();
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Stops at the first mismatch, because one lost or swapped message would make those after it
    // fail too.
    ASSERT_TRUE(got[i].data == sent[i]) << "message " << i;
  }
}

TEST(DataChannel, MessagesWaitForALateHandler) {
  ChannelPair pair;
  Mailbox<bool> opened;
  auto local = *pair.client.transport->create_channel("halvo-msg-v1");
  for (std::uint32_t i = 0; i < 20; ++i) {
    // Length and seed both change with i, so a lost, repeated or swapped message shows up in the
    // comparison.
    ASSERT_TRUE(local->send(pattern(100 + i, i)));  // before the channel is even open
  }
  ASSERT_TRUE(pair.server.remote_channels.wait_size(1));
  auto remote = pair.server.remote_channels.snapshot()[0];
  ASSERT_TRUE(local->send(pattern(1, 99)));
  // Attach only now: everything that came in the meantime is delivered, in order.
  Inbox at_server;
  at_server.attach(*remote);
  // The 20 early messages and the one sent after the server saw the channel.
  ASSERT_TRUE(at_server.messages->wait_size(21));
  auto got = at_server.messages->snapshot();
  for (std::uint32_t i = 0; i < 20; ++i) {
    EXPECT_TRUE(got[i].data == pattern(100 + i, i)) << i;
  }
  EXPECT_TRUE(got[20].data == pattern(1, 99));
}

TEST(DataChannel, ClosingIsSeenOnBothSides) {
  for (bool client_closes : {true, false}) {
    SCOPED_TRACE(client_closes ? "client closes" : "server closes");
    ChannelPair pair;
    Mailbox<bool> opened;
    auto [local, remote] = open_channel(pair, opened);
    Inbox at_client;
    Inbox at_server;
    at_client.attach(*local);
    at_server.attach(*remote);
    // Goes from client to server in both runs, so the second run checks that a message survives
    // even when its receiver is the one that closes.
    ASSERT_TRUE(local->send(pattern(10, 1)));
    (client_closes ? local : remote)->close();
    // The close handler must run on both ends, including the one that called close().
    ASSERT_TRUE(at_client.closed->wait_size(1));
    ASSERT_TRUE(at_server.closed->wait_size(1));
    EXPECT_EQ(local->state(), DataChannelState::Closed);
    EXPECT_EQ(remote->state(), DataChannelState::Closed);
    ASSERT_TRUE(at_server.messages->wait_size(1));  // sent before the close, still delivered
    EXPECT_FALSE(local->send(pattern(10, 2)));
    EXPECT_FALSE(remote->send_text("late"));

    // The association lives on: a new channel opens after the closed one.
    Mailbox<bool> reopened;
    auto again = *pair.client.transport->create_channel("again");
    again->set_on_open([&reopened] { reopened.push(true); });
    EXPECT_TRUE(reopened.wait_size(1));
  }
}

TEST(DataChannel, StreamIdsRunOutOnlyWhileAllAreInUse) {
  // Even ids below 1024 belong to the DTLS client: 512 channels at once, then none more until one
  // closes, whose id is then taken again.
  ChannelPair pair;
  Mailbox<bool> opened;
  auto [first, first_remote] = open_channel(pair, opened);
  std::vector<std::shared_ptr<DataChannel>> open;
  std::set<std::uint16_t> ids{first->stream_id()};
  // Starts at 1 because the first channel already uses one of the 512 ids.
  for (int i = 1; i < 512; ++i) {
    auto channel = pair.client.transport->create_channel("c");
    ASSERT_TRUE(channel.has_value()) << i;
    EXPECT_EQ((*channel)->stream_id() % 2, 0);
    ids.insert((*channel)->stream_id());
    open.push_back(*channel);
  }
  // A set drops duplicates, so 512 entries mean that no id was given out twice.
  EXPECT_EQ(ids.size(), 512u);
  auto refused = pair.client.transport->create_channel("one too many");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "native WebRTC: no free data channel stream id");

  const std::uint16_t freed = open[100]->stream_id();
  Inbox inbox;
  inbox.attach(*open[100]);
  open[100]->close();
  // The id becomes available through the close, so the test waits for it to finish before asking
  // for a channel again.
  ASSERT_TRUE(inbox.closed->wait_size(1));
  auto again = pair.client.transport->create_channel("again");
  ASSERT_TRUE(again.has_value());
  // All other ids are still in use, so the freed one is the only possible answer, in whatever
  // order ids are searched.
  EXPECT_EQ((*again)->stream_id(), freed);
  EXPECT_EQ(first->state(), DataChannelState::Open);
}

TEST(DataChannel, EnforcesMessageSizeLimits) {
  // The sender refuses what the peer's SDP says it cannot take...
  {
    // The client learns the server's limit of 65536: a message of exactly that size passes and one
    // byte more is refused.
    ChannelPair pair(kMaxReceiveMessageSize, 65536);
    Mailbox<bool> opened;
    auto [local, remote] = open_channel(pair, opened);
    EXPECT_TRUE(local->send(pattern(65536, 1)));
    auto refused = local->send(pattern(65537, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail(),
              "native WebRTC: message of 65537 bytes exceeds the peer's limit of 65536");
  }
  // ...and a receiver that gets more than its own limit closes the channel instead of
  // delivering a truncated message.
  {
    // A peer limit of 0 means no limit, as in SDP, so the client's own check lets the oversized
    // message out and the server's receive limit is what gets tested.
    ChannelPair pair(kMaxReceiveMessageSize, 0);
    Mailbox<bool> opened;
    auto [local, remote] = open_channel(pair, opened);
    Inbox at_server;
    Inbox at_client;
    at_server.attach(*remote);
    at_client.attach(*local);
    ASSERT_TRUE(local->send(pattern(kMaxReceiveMessageSize + 1, 3)));
    ASSERT_TRUE(at_server.closed->wait_size(1));
    ASSERT_TRUE(at_client.closed->wait_size(1));
    // Read after both ends have closed, so a message delivered before the close would be in the
    // list.
    EXPECT_TRUE(at_server.messages->snapshot().empty());
  }
}

TEST(DataChannel, ShutdownClosesEveryChannel) {
  ChannelPair pair;
  Mailbox<bool> opened;
  auto [local, remote] = open_channel(pair, opened);
  Inbox at_client;
  at_client.attach(*local);
  // The destructor of the pair calls shutdown() on this transport again, so a second call must be
  // harmless.
  pair.client.transport->shutdown();
  ASSERT_TRUE(at_client.closed->wait_size(1));
  EXPECT_FALSE(local->send(pattern(1, 1)));
  EXPECT_FALSE(pair.client.transport->create_channel("x"));
}

}  // namespace
}  // namespace halvo::webrtc
