/*
 * Joins two datagram ends in memory, each with an inbox and a thread of its own. send() copies the
 * datagram, runs the filter on the caller's thread and pushes the result into the peer's inbox;
 * the peer's thread takes it out and calls the receiver. An end owns its inbox but holds the
 * peer's weakly, so the ends can be destroyed in either order.
 */
#include "webrtc/unit/memory_pipe_fixture.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace halvo::webrtc::testing {

namespace {

struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<core::Bytes> queue;
  bool closed = false;

  void push(core::Bytes d) {
    {
      std::lock_guard lock(mutex);
      if (closed) {
        return;
      }
      queue.push_back(std::move(d));
    }
    cv.notify_one();
  }
};

class PipeEnd final : public DatagramTransport {
 public:
  PipeEnd(std::shared_ptr<Inbox> own, std::weak_ptr<Inbox> peer, PipeFilter filter)
      : own_(std::move(own)), peer_(std::move(peer)), filter_(std::move(filter)) {
    // Started in the body, when all members that run() uses have been built.
    thread_ = std::thread([this] { run(); });
  }
  // join() waits for a receiver call in progress, so an end must not be destroyed from inside its
  // own receiver.
  ~PipeEnd() override {
    {
      std::lock_guard lock(own_->mutex);
      own_->closed = true;
    }
    own_->cv.notify_all();
    thread_.join();
  }

  core::Result<void> send(core::ByteView datagram) override {
    core::Bytes copy(datagram.begin(), datagram.end());
    if (filter_ && !filter_(copy)) {
      // A dropped datagram still counts as sent, as does one whose peer is gone: the sender learns
      // nothing of the loss.
      return {};
    }
    if (auto peer = peer_.lock()) {
      peer->push(std::move(copy));
    }
    return {};
  }

  void set_receiver(Receiver receiver) override {
    std::lock_guard lock(receiver_mutex_);
    receiver_ = std::move(receiver);
  }

 private:
  void run() {
    while (true) {
      core::Bytes d;
      {
        std::unique_lock lock(own_->mutex);
        own_->cv.wait(lock, [&] { return own_->closed || !own_->queue.empty(); });
        // Closing wins over waiting data: datagrams still queued are discarded.
        if (own_->closed) {
          return;
        }
        d = std::move(own_->queue.front());
        own_->queue.pop_front();
      }
      // The receiver is copied under the lock and called without it, so it may call set_receiver()
      // itself. A replaced receiver can still get one last datagram. Without a receiver the
      // datagram is lost.
      Receiver receiver;
      {
        std::lock_guard lock(receiver_mutex_);
        receiver = receiver_;
      }
      if (receiver) {
        receiver(d);
      }
    }
  }

  std::shared_ptr<Inbox> own_;
  std::weak_ptr<Inbox> peer_;
  PipeFilter filter_;
  std::mutex receiver_mutex_;  // guards receiver_
  Receiver receiver_;
  std::thread thread_;
};

}  // namespace

PipePair make_memory_pipe(PipeFilter a_to_b, PipeFilter b_to_a) {
  auto inbox_a = std::make_shared<Inbox>();
  auto inbox_b = std::make_shared<Inbox>();
  PipePair pair;
  // The inboxes are passed crosswise: what one end sends to is what the other reads from.
  pair.a = std::make_unique<PipeEnd>(inbox_a, inbox_b, std::move(a_to_b));
  pair.b = std::make_unique<PipeEnd>(inbox_b, inbox_a, std::move(b_to_a));
  return pair;
}

}  // namespace halvo::webrtc::testing
