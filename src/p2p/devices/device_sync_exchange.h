// One device-sync exchange as the asking device runs it: pull the other device's journal page
// by page and merge each page here, then (for a full sync) push this device's journal page by
// page. A conversation key restricts it to the pull of one chat (a history restore).
//
// At most 200 pulls and 200 pushes of at most 200 events and 262144 payload bytes each. The
// pull cursors start empty and move past a page only once the page is merged (a page that fails
// to merge leaves nothing of it behind, so the next exchange asks for it again). Errors: the
// transport's own (PeerNotReachable when the device does not answer); a Rejected answer is
// Internal with its reason; an answer of the wrong kind is Internal "unexpected_response"; the
// merge's and the store's errors. Blocks: run it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "crypto/signature.h"
#include "p2p/base/commands.h"
#include "p2p/devices/device_sync_records.h"
#include "storage/db.h"

namespace halvo::p2p {

inline constexpr std::uint32_t kDeviceSyncMaxRounds = 200;
// How long one request waits for the device's answer.
inline constexpr std::chrono::seconds kDeviceSyncReplyLimit{35};

struct DeviceSyncCounters {
  std::uint32_t pulled_applied = 0;
  std::uint32_t pulled_duplicate = 0;
  std::uint32_t pulled_deferred = 0;
  std::uint32_t pushed_applied = 0;
  std::uint32_t pushed_duplicate = 0;
  std::uint32_t pushed_deferred = 0;
  friend bool operator==(const DeviceSyncCounters&, const DeviceSyncCounters&) = default;
};

// Sends one request to the device and gives its answer.
using DeviceSyncTransport = std::function<core::Result<DeviceSyncResponse>(DeviceSyncRequest)>;

// The local side of an exchange: the open store and the unlocked profile's keys.
struct DeviceSyncLocal {
  storage::Storage& db;
  std::filesystem::path profile_dir;
  core::ByteView storage_key;
  const crypto::Ed25519KeyPair& identity;
  std::string own_public_key;
  const core::Clock& clock = core::SystemClock::instance();
};

[[nodiscard]] core::Result<DeviceSyncCounters> pull_device_sync_pages(
    const DeviceSyncTransport& send, const DeviceSyncLocal& local,
    const records::DeviceDescriptor& descriptor,
    std::optional<std::string> conversation_key = std::nullopt);

// Hands a command to the node (false: the node has stopped).
using NodeCommandPost = std::function<bool(NodeCommand)>;

// The transport through the node: posts SendDeviceSyncRequest and waits up to `limit` for the
// answer. PeerNotReachable when the node has stopped, drops the request or does not answer in
// time; an answer that does not read is Internal.
[[nodiscard]] core::Result<DeviceSyncResponse> request_device_sync_via_node(
    const NodeCommandPost& post, const PeerId& device, DeviceSyncRequest request,
    std::chrono::milliseconds limit = kDeviceSyncReplyLimit);

}  // namespace halvo::p2p
