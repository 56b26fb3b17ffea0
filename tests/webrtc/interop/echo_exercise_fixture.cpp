/*
 * Sends a run of reproducible messages over an open channel, compares the echoes one by one, then
 * requests a single big message. The inbox must be attached beforehand and still empty, since
 * echoes are matched by position.
 */
#include "webrtc/interop/echo_exercise_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace halvo::webrtc::testing {

namespace {

// Takes bits 16 to 23 of each step, because the low bits of such a generator repeat quickly.
core::Bytes pattern(std::size_t size, std::uint32_t seed) {
  core::Bytes b(size);
  std::uint32_t x = seed + 1;
  for (auto& byte : b) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

}  // namespace

// Each callback shares ownership of its mailbox, so it may run after the inbox is gone.
void ChannelInbox::attach(DataChannel& channel) {
  channel.set_on_message([m = messages](DataChannelMessage msg) { m->push(std::move(msg)); });
  channel.set_on_open([o = opened] { o->push(true); });
  channel.set_on_close([c = closed] { c->push(true); });
}

void exercise_echo(DataChannel& channel, ChannelInbox& inbox, std::size_t big_size) {
  std::vector<DataChannelMessage> sent;
  std::size_t total = 0;
  for (std::uint32_t i = 0; total < 1024 * 1024; ++i) {
    // Both extremes come first, then scattered sizes: i = 2 gives 15838 % 61440 + 1 = 15839.
    std::size_t size = i == 0 ? 1 : (i == 1 ? 61440 : (i * 7919u) % 61440 + 1);
    DataChannelMessage m{true, pattern(size, i)};
    if (i % 5 == 4) {
      m.binary = false;
      // Text must be valid UTF-8, so the bytes are mapped to a..z.
      for (auto& b : m.data) {
        b = static_cast<std::uint8_t>('a' + b % 26);
      }
    }
    auto ok = m.binary ? channel.send(m.data) : channel.send_text(core::as_text(m.data));
    ASSERT_TRUE(ok) << ok.error().detail();
    total += size;
    sent.push_back(std::move(m));
  }
  ASSERT_TRUE(inbox.messages->wait_size(sent.size(), std::chrono::seconds(30)));
  auto echoed = inbox.messages->snapshot();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(echoed[i].binary, sent[i].binary) << i;
    ASSERT_TRUE(echoed[i].data == sent[i].data) << "message " << i;
  }

  ASSERT_TRUE(channel.send_text("send-big:" + std::to_string(big_size)));
  ASSERT_TRUE(inbox.messages->wait_size(sent.size() + 1, std::chrono::seconds(30)));
  auto big = inbox.messages->snapshot().back();
  ASSERT_TRUE(big.binary);
  ASSERT_EQ(big.data.size(), big_size);
  for (std::size_t i = 0; i < big.data.size(); ++i) {
    ASSERT_EQ(big.data[i], i % 251) << i;
  }
}

}  // namespace halvo::webrtc::testing
