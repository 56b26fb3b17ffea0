#include "p2p/https/mailbox_https_workers.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/log.h"
#include "p2p/https/mailbox_https.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::mailbox"};

MailboxHttpsOutcome refused(std::string_view text) {
  return MailboxHttpsOutcome{std::nullopt,
                             std::unexpected(core::AppError::internal(std::string(text))),
                             MailboxJobPath::Refused};
}

// A callback root: what escapes it would end the process.
void finish(MailboxHttpsJob& job, MailboxHttpsOutcome outcome) {
  try {
    job.on_done(std::move(outcome));
  } catch (const std::exception& e) {
    core::log_error(kLog, "mailbox HTTPS job completion failed", {{"err", std::string(e.what())}});
  }
}

}  // namespace

struct MailboxHttpsWorkers::Queue {
  Queue(Sender s, std::size_t cap) : sender(std::move(s)), capacity(cap) {}
  const Sender sender;
  const std::size_t capacity;
  std::mutex mutex;  // guards jobs, closed and taken
  std::condition_variable ready;
  std::deque<MailboxHttpsJob> jobs;
  bool closed = false;
  std::uint64_t taken = 0;  // jobs handed to a worker so far
};

namespace {

void run_worker(const std::shared_ptr<MailboxHttpsWorkers::Queue>& queue) {
  for (;;) {
    std::optional<MailboxHttpsJob> job;
    std::uint64_t sequence = 0;
    {
      std::unique_lock lock(queue->mutex);
      queue->ready.wait(lock, [&] { return queue->closed || !queue->jobs.empty(); });
      if (queue->closed)
        return;
      job.emplace(std::move(queue->jobs.front()));
      queue->jobs.pop_front();
      sequence = queue->taken++;
    }
    core::Result<records::WebRtcMailboxResponse> result =
        std::unexpected(core::AppError::internal("mailbox HTTPS request failed"));
    try {
      result = queue->sender(*job);
    } catch (const std::exception& e) {
      result = std::unexpected(core::AppError::internal(e.what()));
    }
    finish(*job, MailboxHttpsOutcome{sequence, std::move(result), MailboxJobPath::Https});
  }
}

}  // namespace

std::shared_ptr<MailboxHttpsWorkers> MailboxHttpsWorkers::start(HttpsSettings settings,
                                                                std::size_t threads,
                                                                std::size_t capacity) {
  auto sender = [settings =
                     mailbox_https_settings(std::move(settings))](const MailboxHttpsJob& job) {
    return send_mailbox_https_request(job.addresses, job.identity, job.request, settings);
  };
  return start_with(std::move(sender), threads, capacity);
}

std::shared_ptr<MailboxHttpsWorkers> MailboxHttpsWorkers::start_with(Sender sender,
                                                                     std::size_t threads,
                                                                     std::size_t capacity) {
  auto queue = std::make_shared<Queue>(std::move(sender), capacity);
  for (std::size_t i = 0; i < threads; ++i) {
    std::thread worker([queue] { run_worker(queue); });
    const std::string name = std::string(kMailboxHttpsThreadPrefix) + std::to_string(i);
    (void)pthread_setname_np(worker.native_handle(), name.c_str());
    worker.detach();
  }
  return std::shared_ptr<MailboxHttpsWorkers>(new MailboxHttpsWorkers(std::move(queue)));
}

MailboxHttpsWorkers::~MailboxHttpsWorkers() {
  std::deque<MailboxHttpsJob> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    dropped.swap(queue_->jobs);
  }
  queue_->ready.notify_all();
  // Outside the lock: a callback may post to a channel whose lock must not nest in ours.
  for (auto& job : dropped)
    finish(job, refused(kMailboxQueueUnavailable));
}

void MailboxHttpsWorkers::submit(MailboxHttpsJob job) {
  std::string_view refusal;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed) {
      refusal = kMailboxQueueUnavailable;
    } else if (queue_->jobs.size() >= queue_->capacity) {
      refusal = kMailboxQueueFull;
    } else {
      queue_->jobs.push_back(std::move(job));
    }
  }
  if (!refusal.empty()) {
    finish(job, refused(refusal));
    return;
  }
  queue_->ready.notify_one();
}

}  // namespace halvo::p2p
