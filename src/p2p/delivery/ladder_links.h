// How the route ladder reaches the node: the answers of every rung, the links that post one
// request per rung with a fresh one-shot reply, and the wait for that reply with its limit.
//
// The live libp2p rungs post real node commands (SendDirectMessageIfConnected,
// SendDirectMessage), and so do the WebRTC rung and its route query (SendWebRtcDirect,
// QueryWebRtcRoute), the first two rungs together (SendOverOpenRoute), the mailbox rungs
// (DepositMailboxMessage, QueryHttpsMailboxRoute) and the realtime-bridge rung
// (SendViaRealtimeBridge). The LAN question is answered from the routes the node publishes. Tests
// script every link.
//
// Threading: links are called on the worker's strand; a link only queues work and answers
// through the reply sender, from any thread, at most once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/channel.h"
#include "core/clock.h"
#include "core/reply_slot.h"
#include "p2p/base/commands.h"
#include "p2p/base/context.h"
#include "p2p/base/published_tables.h"
#include "p2p/delivery/delivery_outcome.h"
#include "p2p/delivery/reply_wake.h"
#include "records/small_records.h"

namespace halvo::p2p {

// ---- answers of the rungs that come with later subsystems ----

[[nodiscard]] std::string_view webrtc_defer_reason_name(WebRtcDeferReason reason) noexcept;

// The bridge's refusal reasons are the record's own enumeration; the name is its wire text.
using records::BridgeDeliveryError;
[[nodiscard]] std::string_view bridge_delivery_error_name(BridgeDeliveryError error) noexcept;

[[nodiscard]] std::string_view mailbox_mode_name(MailboxMode mode) noexcept;

// A mailbox's acceptance (base/commands.h).
using MailboxDepositAnswer = MailboxDepositAck;

// The transit window of the peer's chat transport is open.
inline constexpr std::uint8_t kWebRtcRouteStateHttpsTransit = 3;

// ---- what each rung posts ----

struct WebRtcDirectAsk {
  std::vector<Multiaddr> addrs;
  records::DirectRequest request;
  PeerId peer;
  bool existing_only = false;
};
// Both first rungs in one ask (SendOverOpenRoute).
struct OpenRouteAsk {
  records::DirectRequest request;
  PeerId peer;
};
struct BridgeSendAsk {
  records::DirectRequest request;
  PeerId peer;
};
struct MailboxDepositAsk {
  std::string message_id;
  records::DirectRequest request;
  PeerId peer;
  std::uint64_t drain_number = 0;
  std::uint32_t attempt = 0;
  MailboxMode mode = MailboxMode::OfflineStoreAndForward;
};

// Each link posts one request and returns false, dropping the sender, when the node takes no
// more commands.
struct LadderLinks {
  std::function<bool(NodeCommand)> post;
  std::function<bool(WebRtcDirectAsk, core::ReplySender<WebRtcDirectOutcome>)> send_webrtc_direct;
  // The open WebRTC session, else the existing connection, in one ask: the open session answers
  // on the first reply, the connection on the second, and the node drops the other unanswered.
  // None: the two rungs are asked one after the other (send_webrtc_direct with existing_only,
  // then SendDirectMessageIfConnected through `post`).
  std::function<bool(OpenRouteAsk, core::ReplySender<WebRtcDirectOutcome>,
                     core::ReplySender<core::Result<DirectSendOutcome>>)>
      send_over_open_route;
  std::function<bool(BridgeSendAsk, core::ReplySender<BridgeSendOutcome>)> send_via_realtime_bridge;
  std::function<bool(PeerId, core::ReplySender<bool>)> query_live_lan_route;
  // The route state of the peer's chat transport.
  std::function<bool(PeerId, core::ReplySender<std::uint8_t>)> query_webrtc_route;
  std::function<bool(core::ReplySender<bool>)> query_https_mailbox_route;
  std::function<bool(MailboxDepositAsk, core::ReplySender<core::Result<MailboxDepositAnswer>>)>
      deposit_mailbox_message;
};

// The links of this node: the live libp2p, WebRTC, realtime-bridge and mailbox rungs on
// `commands`; the LAN question from `published` (no LAN route without tables). Each answers
// false once the node has stopped.
[[nodiscard]] LadderLinks node_ladder_links(
    core::Sender<NodeCommand> commands, std::shared_ptr<const NodePublishedTables> published = {});

// ---- waiting for one answer ----

// How a reply wait runs. With `woken_by_answer` set (the program), the wait sleeps on a timer of
// the awaiting strand for the real time of its limit, and the reply's sender wakes it as it
// answers or is dropped (reply_wake.h): no thread is held and no hop is added. Without it, the
// wait checks the reply every millisecond on the awaiting strand and reads the limit on `clock`
// (tests on virtual time).
struct AnswerWait {
  const core::Clock* clock = &core::SystemClock::instance();
  bool woken_by_answer = false;
};

// The answer, or none when it is missing: the limit passed, or the node dropped the reply. Runs
// on a strand (or a one-thread context).
//
// GCC 12 reports the coroutine frame's own operator delete as mismatched when this coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class T>
Task<std::optional<T>> await_answer(core::ReplySlot<T> slot, std::chrono::nanoseconds limit,
                                    const AnswerWait& wait) {
  // A rung that answers within its post (the rungs without a route yet, a stopped node) needs
  // no wait at all.
  {
    auto ready = slot.try_take();
    if (ready)
      co_return std::optional<T>(std::move(*ready));
    if (ready.error() != core::ReplyError::TimedOut)
      co_return std::nullopt;  // dropped without an answer
  }
  if (wait.woken_by_answer) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(
        executor, std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
    auto wake = std::make_shared<ReplyWake>(timer);
    // Disarmed however the wait ends, the frame's destruction with its context included.
    struct Disarm {
      std::shared_ptr<ReplyWake> wake;
      ~Disarm() { wake->disarm(); }
    } disarm{wake};
    slot.notify_when_done([wake] { wake->ring(); });
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    auto answer = slot.try_take();
    if (!answer)
      co_return std::nullopt;  // the limit passed, or dropped without an answer
    co_return std::optional<T>(std::move(*answer));
  }
  const auto deadline = wait.clock->monotonic_now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer pause(executor);
  for (;;) {
    auto answer = slot.try_take();
    if (answer)
      co_return std::optional<T>(std::move(*answer));
    if (answer.error() != core::ReplyError::TimedOut)
      co_return std::nullopt;  // dropped without an answer
    if (wait.clock->monotonic_now() >= deadline)
      co_return std::nullopt;
    pause.expires_after(std::chrono::milliseconds(1));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

#pragma GCC diagnostic pop

// What one ask came to: `posted` false when the node takes no more commands; otherwise the
// answer, or none when it is missing.
template <class T>
struct Asked {
  bool posted = false;
  std::optional<T> answer;
};

// Posts through `post` (which takes the reply sender) and waits up to `limit`.
template <class T, class Post>
Task<Asked<T>> ask(Post post, std::chrono::nanoseconds limit, const AnswerWait& wait) {
  auto [sender, slot] = core::make_reply_slot<T>();
  if (!post(std::move(sender)))
    co_return Asked<T>{false, std::nullopt};
  auto waiting = await_answer<T>(std::move(slot), limit, wait);
  std::optional<T> answer = co_await std::move(waiting);
  co_return Asked<T>{true, std::move(answer)};
}

}  // namespace halvo::p2p
