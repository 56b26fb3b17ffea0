// The exchange both interop tests run over an open channel to a remote peer that echoes every
// message and answers "send-big:N" with N bytes (byte i = i % 251).
#pragma once

#include <memory>

#include "webrtc/data_channel.h"
#include "webrtc/support/mailbox.h"

namespace halvo::webrtc::testing {

struct ChannelInbox {
  std::shared_ptr<Mailbox<DataChannelMessage>> messages =
      std::make_shared<Mailbox<DataChannelMessage>>();
  std::shared_ptr<Mailbox<bool>> opened = std::make_shared<Mailbox<bool>>();
  std::shared_ptr<Mailbox<bool>> closed = std::make_shared<Mailbox<bool>>();
  void attach(DataChannel& channel);
};

// A mebibyte of messages of sizes across 1..61440 (every fifth one text) must come back intact
// and in order; then one message of `big_size` bytes must arrive from the peer.
void exercise_echo(DataChannel& channel, ChannelInbox& inbox, std::size_t big_size);

}  // namespace halvo::webrtc::testing
