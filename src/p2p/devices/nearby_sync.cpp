#include "p2p/devices/nearby_sync.h"

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>

#include "core/log.h"
#include "p2p/base/keyed_session.h"
#include "p2p/devices/device_reads.h"
#include "p2p/devices/device_sync_exchange.h"
#include "storage/device_descriptor_store.h"
#include "storage/devices.h"
#include "storage/settings.h"
#include "storage/store_pool.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo::p2p::nearby_sync"};

// Whether the profile syncs nearby devices by itself and the peer is one of its active devices;
// false also when the store cannot be read.
bool wants_nearby_sync(storage::StorePool* stores, const std::filesystem::path& dir,
                       const std::string& account, const std::string& peer) {
  auto db = storage::borrow_db(stores, dir);
  if (!db) {
    return false;
  }
  auto mode = storage::device_sync_mode(*db);
  if (!mode || *mode != "nearby") {
    return false;
  }
  return is_active_own_device(*db, account, peer);
}

struct NearbyJob {
  std::shared_ptr<const ProfileRuntimeView> profile;
  std::filesystem::path dir;
  PeerId device;
  std::string local_peer_id;
  core::Sender<NodeCommand> commands;
  UiEventSink ui_events;
  const core::Clock* clock;

  void operator()() const {
    const std::string peer_text = device.to_string();
    // Held for the whole exchange: a key change waits until the pages are merged.
    KeyedSession held = hold_session(profile.get());
    if (!held.session) {
      return;
    }
    const storage::UnlockedSession* session = &*held.session;
    auto db = storage::open_db(dir);
    if (!db) {
      return;
    }
    auto descriptor = storage::sign_local_device_descriptor(
        *db, session->signing_key, session->public_key, local_peer_id, *clock);
    if (!descriptor || !*descriptor) {
      return;
    }
    const DeviceSyncLocal local{
        *db, dir, session->storage_key.view(), session->signing_key, session->public_key, *clock};
    const NodeCommandPost post = [commands = commands](NodeCommand command) {
      return commands.send(std::move(command));
    };
    const DeviceSyncTransport send = [&](DeviceSyncRequest request) {
      return request_device_sync_via_node(post, device, std::move(request));
    };
    auto counters = pull_device_sync_pages(send, local, **descriptor);
    if (!counters) {
      core::log_debug(kLog, "nearby auto sync failed",
                      {{"err", counters.error()}, {"peer_id", peer_text}});
      return;
    }
    if (counters->pulled_applied > 0 && ui_events) {
      ui_events("inbox-changed", empty_inbox_changed());
    }
    core::log_info(kLog, "nearby auto sync finished",
                   {{"peer_id", peer_text},
                    {"pulled_applied", counters->pulled_applied},
                    {"pushed_applied", counters->pushed_applied},
                    {"pulled_deferred", counters->pulled_deferred}});
  }
};

}  // namespace

Task<void> start_nearby_own_device_sync(NodeContext& ctx, const PeerId& device) {
  auto& stamps = ctx.state.devices.nearby_sync_stamps;
  const auto now = ctx.clock.monotonic_now();
  if (const auto* started = stamps.find(device); started && now - *started < kNearbySyncPause) {
    co_return;
  }
  std::optional<storage::UnlockedSession> copied = copy_session(ctx.profile.get());
  if (!copied) {
    co_return;
  }
  const std::string peer_text = device.to_string();
  auto check = [stores = ctx.stores, dir = ctx.profile_dir, account = copied->public_key,
                peer_text] { return wants_nearby_sync(stores, dir, account, peer_text); };
  auto checking = on_blocking_pool(ctx, std::move(check));
  const bool wanted = co_await std::move(checking);
  if (!wanted) {
    co_return;
  }
  // A second connection that came while the store was read has started it already.
  if (const auto* started = stamps.find(device);
      started && ctx.clock.monotonic_now() - *started < kNearbySyncPause) {
    co_return;
  }
  (void)stamps.insert_or_assign(device, ctx.clock.monotonic_now());
  core::log_info(kLog, "nearby own device connected; starting auto sync", {{"peer_id", peer_text}});
  boost::asio::post(ctx.blocking_pool,
                    NearbyJob{ctx.profile, ctx.profile_dir, device, ctx.local_peer_id.to_string(),
                              ctx.commands, ctx.ui_events, &ctx.clock});
}

}  // namespace halvo::p2p
