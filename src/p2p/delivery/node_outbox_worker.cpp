#include "p2p/delivery/node_outbox_worker.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>
#include <string>
#include <vector>

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/spawn_logged.h"
#include "p2p/delivery/attachment_stream_tasks.h"
#include "p2p/delivery/job_collection.h"
#include "p2p/delivery/route_ladder.h"
#include "p2p/delivery/worker_connection.h"
#include "storage/db.h"
#include "storage/outbox.h"
#include "storage/outbox_selection.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo::p2p::outbox_worker"};

// Runs `work` on `pool` and resumes the awaiting coroutine on its own executor.
template <class Work>
auto on_pool(boost::asio::thread_pool& pool, Work work) -> Task<decltype(work())> {
  using R = decltype(work());
  auto job = [work = std::move(work)]() mutable -> Task<R> { co_return work(); };
  auto running =
      boost::asio::co_spawn(pool.get_executor(), std::move(job), boost::asio::use_awaitable);
  co_return co_await std::move(running);
}

// Runs one of the worker's store steps: in place when the worker has a thread of its own, else
// on the blocking pool.
template <class Work>
auto store_step(const NodeOutboxWorkerInputs& in, Work work) -> Task<decltype(work())> {
  if (in.store_steps_in_place)
    co_return work();
  auto running = on_pool(*in.blocking_pool, std::move(work));
  co_return co_await std::move(running);
}

// A copy of the node's listen addresses in text order; empty when there is no set or its lock is
// poisoned (the jobs then announce no own addresses, as before the node listened).
std::vector<std::string> own_listen_addresses(ListenAddressSet* set) {
  std::vector<std::string> out;
  if (set == nullptr)
    return out;
  if (auto locked = set->lock())
    out.assign((*locked)->begin(), (*locked)->end());
  return out;
}

}  // namespace

OutboxWorkerHooks node_outbox_worker_hooks(const NodeOutboxWorkerInputs& in) {
  auto ladder = std::make_shared<LadderContext>();
  ladder->profile_dir = in.profile_dir;
  ladder->clock = in.clock;
  ladder->links = node_ladder_links(in.commands, in.published);
  ladder->wait = AnswerWait{in.clock, /*woken_by_answer=*/true};
  ladder->ui_events = in.ui_events;
  ladder->stores = in.stores;
  ladder->pacing = std::make_shared<PeerPacing>(*in.clock);
  // The collections and the outcomes borrow from the node's pool (see worker_connection.h);
  // without one, each holds a connection of its own.
  auto connection = std::make_shared<WorkerConnection>(in.profile_dir, in.stores);
  ladder->connection = in.stores ? connection : std::make_shared<WorkerConnection>(in.profile_dir);
  auto descriptors = std::make_shared<SignedDescriptorCache>();
  if (in.stream_executor) {
    ChunkStreamInputs stream_inputs{in.profile_dir, in.clock, in.ui_events, {}, in.blocking_pool};
    stream_inputs.links.post = [commands = in.commands](SendFileChunkRequest command) {
      return commands.send(NodeCommand{std::move(command)});
    };
    stream_inputs.links.wait = ladder->wait;
    ladder->chunk_streams = std::make_shared<AttachmentStreamTasks>(
        *in.stream_executor, std::move(stream_inputs),
        [profile = in.profile]() -> std::optional<storage::UnlockedSession> {
          if (!profile)
            return std::nullopt;
          auto read = profile->session();
          if (!read || !*read)
            return std::nullopt;
          return std::move(**read);
        });
  }

  OutboxWorkerHooks hooks;
  hooks.pacing = ladder->pacing;
  // The node's own peer id text (base58), made once for every collection's jobs.
  hooks.collect_jobs = [in, connection, descriptors, own_peer = in.local_peer.to_string()](
                           OutboxDrainKind kind) -> Task<core::Result<std::vector<OutboxJob>>> {
    // A locked profile (or a poisoned runtime lock) has nothing to send.
    std::optional<storage::UnlockedSession> session;
    if (in.profile) {
      auto read = in.profile->session();
      if (read && *read)
        session = std::move(**read);
    }
    if (!session)
      co_return std::vector<OutboxJob>{};
    JobCollectionInputs inputs{in.profile_dir, nullptr, own_peer, {}, kind, in.clock};
    inputs.descriptors = descriptors.get();
    // The listen addresses are copied when the collection runs, so the jobs carry the node's
    // addresses as they are then.
    auto collecting =
        store_step(in, [&inputs, &session, &connection, listen = in.listen_addresses] {
          inputs.session = &*session;
          inputs.listen_addresses = own_listen_addresses(listen.get());
          core::Result<std::vector<OutboxJob>> jobs{};
          auto ran = connection->run([&](storage::Storage& db) {
            inputs.db = &db;
            jobs = collect_outbox_jobs(inputs);
            return jobs.has_value();
          });
          if (!ran)
            return core::Result<std::vector<OutboxJob>>(std::unexpected(std::move(ran.error())));
          return jobs;
        });
    co_return co_await std::move(collecting);
  };
  hooks.deliver = [ladder](OutboxJob job, DeliveryAttempt attempt) -> Task<void> {
    auto delivering = deliver_outbox_row(ladder, std::move(job), std::move(attempt));
    co_await std::move(delivering);
  };
  hooks.pending_peers = [in]() -> Task<std::vector<std::string>> {
    auto reading = store_step(in, [dir = in.profile_dir, stores = in.stores] {
      std::vector<std::string> peers;
      auto db = storage::borrow_db(stores.get(), dir);
      if (!db)
        return peers;
      auto summary = storage::pending_outbox_per_peer(**db);
      if (!summary)
        return peers;
      for (auto& entry : *summary)
        peers.push_back(std::move(entry.peer_id));
      return peers;
    });
    co_return co_await std::move(reading);
  };
  // False once the node has stopped, which ends the pass.
  hooks.request_route_hints = [commands = in.commands](const PeerId& peer) {
    return commands.send(NodeCommand{RequestRouteHints{peer}});
  };
  hooks.unpark_peer = [in](const PeerId& peer) -> Task<void> {
    auto waking = store_step(
        in, [dir = in.profile_dir, stores = in.stores, clock = in.clock, text = peer.to_string()] {
          auto db = storage::borrow_db(stores.get(), dir);
          if (!db)
            return std::int64_t{0};
          auto woken = storage::wake_parked_outbox_rows_of_peer(**db, text, *clock);
          return woken ? *woken : std::int64_t{0};
        });
    const std::int64_t woken = co_await std::move(waking);
    if (woken > 0) {
      core::log_info(kLog, "parked outbox rows due again after a wake during their attempt",
                     {{"peer_id", peer.to_string()}, {"row_count", woken}});
    }
  };
  hooks.peer_reachable = [streams = ladder->chunk_streams](const PeerId& peer) {
    if (streams)
      streams->note_peer_reachable(peer);
  };
  return hooks;
}

void OutboxWorkerThread::start(boost::asio::io_context& io, NodeOutboxWorkerInputs inputs,
                               core::Receiver<OutboxPeerWake> wakes) {
  if (!inputs.stream_executor) {
    inputs.stream_executor = io.get_executor();
  }
  inputs.store_steps_in_place = true;
  const auto executor = context_.get_executor();
  OutboxWorkerConfig config{
      executor, inputs.clock, node_outbox_worker_hooks(inputs), make_drain_counter(), {}};
  auto worker = run_outbox_worker(std::move(config), std::move(wakes));
  core::spawn_logged(executor, std::move(worker), kLog, "outbox worker");
  thread_ = std::thread([this] {
    try {
      context_.run();
    } catch (const std::exception& e) {
      core::log_error(kLog, "outbox worker thread failed", {{"err", std::string(e.what())}});
    }
  });
  (void)pthread_setname_np(thread_.native_handle(), "halvo-outbox");
}

void OutboxWorkerThread::stop() {
  context_.stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

OutboxWorkerThread::~OutboxWorkerThread() {
  stop();
}

}  // namespace halvo::p2p
