/*
 * Completes the joining side of device pairing: it turns a pairing code into a signed request,
 * sends it to the device named in the code and records that device once its answer checks out.
 * complete_device_pairing reads the argument and leaves the work to complete_device_pairing_body.
 * Checks that need neither store nor network come first, and the account's device list is written
 * only after the returned descriptor has passed its check, so a refused pairing leaves no new
 * device behind.
 */
#include "api/tasks/device_pairing.h"

#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/commands/body_frame.h"
#include "api/route_filters.h"
#include "core/log.h"
#include "core/log_if_failed.h"
#include "core/text.h"
#include "core/time.h"
#include "p2p/devices/pair_request_checks.h"
#include "records/device_pairing.h"
#include "storage/device_descriptor_store.h"
#include "storage/devices.h"
#include "storage/local_device.h"
#include "storage/pairing_codes.h"

namespace halvo::api {
namespace {

const core::Logger kLog{"halvo::api::commands"};

struct CodeArgs {
  std::string code;
  static const codec::RecordTable<CodeArgs>& codec_table() {
    // Built on the first call and shared by later ones; initialisation of a function-local static
    // is thread-safe in C++.
    static const codec::RecordTable<CodeArgs> table{"CodeArgs",
                                                    {codec::field<&CodeArgs::code>("code")}};
    return table;
  }
};

// Keeps the refusal reason as the error's text, so the caller can tell one refused pairing from
// another.
core::AppError rejected(std::string_view reason) {
  return core::AppError(core::AppErrorKind::PairingRejected, std::string(reason));
}

}  // namespace

core::Result<void> complete_device_pairing_body(CommandContext& context, std::string_view text) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  // One reading serves both the code's time check and the request's created_at.
  const auto now = std::chrono::system_clock::now();
  auto decoded = storage::decode_pairing_code(text, now);
  if (const auto* refusal = std::get_if<std::string_view>(&decoded)) {
    return core::fail(rejected(*refusal));
  }
  auto code = std::get<records::DevicePairingCode>(std::move(decoded));
  auto peer = address::PeerId::parse(code.peer_id);
  if (!peer) {
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  const auto own_peer = context.port().node().peer_id;
  // Compares the parsed id's own text form rather than the code's raw string, so both sides are in
  // the form the parser gives.
  if (own_peer && *own_peer == peer->to_string()) {
    return core::fail(rejected("self_pairing"));
  }
  if (!own_peer) {
    return core::fail(core::AppErrorKind::IllegalState);
  }

  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto descriptor, storage::sign_local_device_descriptor(
                                        *db, session.signing_key, session.public_key, *own_peer));
  if (!descriptor) {
    return core::fail(core::AppErrorKind::IllegalState);
  }
  HALVO_TRY_ASSIGN(auto local, storage::get_local_device(*db));

  records::DevicePairRequest request;
  request.pairing_id = code.pairing_id;
  request.psk_b64 = code.psk_b64;
  request.descriptor = std::move(*descriptor);
  // The label is optional: without one the request goes out unlabelled.
  request.device_label = local ? local->label : std::nullopt;
  request.created_at = core::format_rfc3339(now);

  std::vector<address::Multiaddr> addresses;
  for (const auto& address : code.addresses) {
    // Addresses that do not parse are dropped, and the pairing goes on with the rest.
    if (auto parsed = parse_route_address(address)) {
      addresses.push_back(std::move(*parsed));
    }
  }
  HALVO_TRY_ASSIGN(auto answer,
                   context.port().pair_device(*peer, std::move(addresses), std::move(request)));
  if (answer.status != records::kDevicePaired) {
    return core::fail(rejected(answer.reason.value_or("rejected")));
  }
  // A "paired" status alone is not enough, because without a descriptor there is nothing to check
  // or store.
  if (!answer.descriptor) {
    return core::fail(core::AppErrorKind::InvalidSignature);
  }
  // The answer must fit this account and the peer id from the code. The time is read anew, since
  // the exchange may have taken a while since the first reading.
  if (auto refusal = p2p::check_pairing_descriptor(
          *answer.descriptor, session.public_key, code.peer_id, std::chrono::system_clock::now())) {
    core::log_warn(kLog, "pairing response descriptor rejected", {{"reason", *refusal}});
    return core::fail(rejected(*refusal));
  }
  HALVO_TRY(storage::upsert_account_device(*db, *answer.descriptor,
                                           core::format_rfc3339(std::chrono::system_clock::now())));
  if (answer.device_label) {
    const std::string_view label = core::trim_unicode(*answer.device_label);
    // A label of blanks trims to nothing and is not stored; " Laptop " is stored as "Laptop".
    if (!label.empty()) {
      // The device is already recorded at this point, so a label that cannot be stored is logged
      // and the pairing still succeeds.
      core::log_if_failed(kLog, "paired device label not stored",
                          storage::set_account_device_label(*db, answer.descriptor->account_id,
                                                            answer.descriptor->device_id, label));
    }
  }
  core::log_info(kLog, "device pairing completed (joiner side)",
                 {{"peer_id", code.peer_id}, {"device_id", answer.descriptor->device_id}});
  return {};
}

void complete_device_pairing(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder) {
  if (auto args = args_or_reject<CodeArgs>(request, responder)) {
    answer_void(responder, complete_device_pairing_body(context, args->code));
  }
}

}  // namespace halvo::api
