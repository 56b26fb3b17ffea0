#include "api/commands/profile_card.h"

#include <chrono>
#include <string>
#include <string_view>

#include "api/commands/body_frame.h"
#include "api/commands/common_args.h"
#include "api/commands/profiles.h"
#include "api/registry/argument_record.h"
#include "api/tasks/profile_exchange.h"
#include "codec/members.h"
#include "core/base64.h"
#include "core/text.h"
#include "crypto/storage_crypto.h"
#include "records/profile_extensions.h"
#include "storage/avatar_image.h"
#include "storage/avatars.h"
#include "storage/profile_cards.h"

namespace halvo::api {
namespace {

struct CardArgs {
  records::ProfileExtensions profile_extensions;
  static const codec::RecordTable<CardArgs>& codec_table() {
    static const codec::RecordTable<CardArgs> table{
        "CardArgs",
        {codec::field<&CardArgs::profile_extensions,
                      NestedArgumentRecord<records::ProfileExtensions>>("profileExtensions")}};
    return table;
  }
};

struct AvatarArgs {
  std::string jpeg_base64;
  static const codec::RecordTable<AvatarArgs>& codec_table() {
    static const codec::RecordTable<AvatarArgs> table{
        "AvatarArgs", {codec::field<&AvatarArgs::jpeg_base64>("jpegBase64")}};
    return table;
  }
};

// Runs `change` on the unlocked profile's store, then answers the rebuilt own profile, logging
// the command's timing event once the change was tried.
template <class Change>
void change_own_profile(CommandContext& context, std::string_view command,
                        shell::Responder& responder, Change change) {
  const auto start = std::chrono::steady_clock::now();
  auto view = [&]() -> core::Result<MyProfileView> {
    HALVO_TRY_ASSIGN(auto session, require_session(context));
    HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
    HALVO_TRY(change(db, session.storage_key.view()));
    return build_my_profile(context, session);
  }();
  if (!(!view && view.error().kind() == core::AppErrorKind::ProfileLocked)) {
    log_timing(command, start, view.has_value());
  }
  if (!view) {
    reject_error(responder, view.error());
    return;
  }
  resolve_with(responder, [&](codec::JsonWriter& writer) { write_my_profile_view(writer, *view); });
}

}  // namespace

void set_my_profile_extensions(CommandContext& context, const shell::InvokeRequest& request,
                               shell::Responder& responder) {
  auto args = read_args<CardArgs>(request);
  if (!args) {
    reject_text(responder, args.error());
    return;
  }
  change_own_profile(
      context, "set_my_profile_extensions", responder,
      [&](storage::Storage& db, core::ByteView key) -> core::Result<void> {
        HALVO_TRY(storage::set_profile_extensions(db, key, args->profile_extensions));
        // A failed push is answered; the card stays stored.
        return push_profile_card_to_verified_contacts(context);
      });
}

void set_my_avatar_jpeg(CommandContext& context, const shell::InvokeRequest& request,
                        shell::Responder& responder) {
  auto args = read_args<AvatarArgs>(request);
  if (!args) {
    reject_text(responder, args.error());
    return;
  }
  change_own_profile(context, "set_my_avatar_jpeg", responder,
                     [&](storage::Storage& db, core::ByteView key) -> core::Result<void> {
                       const std::string_view text = core::trim_unicode(args->jpeg_base64);
                       // More base64 than the largest accepted picture needs is refused before
                       // decoding.
                       if (text.empty() ||
                           text.size() > core::base64_encoded_size(storage::kMaxAvatarInputBytes)) {
                         return core::fail(core::AppErrorKind::InvalidAvatarImage);
                       }
                       auto bytes = crypto::decode_base64_std(text);
                       if (!bytes) {
                         return core::fail(core::AppErrorKind::InvalidAvatarImage);
                       }
                       HALVO_TRY(storage::set_my_avatar(db, key, *bytes));
                       return push_avatar_to_verified_contacts(context);
                     });
}

void clear_my_avatar(CommandContext& context, const shell::InvokeRequest&,
                     shell::Responder& responder) {
  change_own_profile(context, "clear_my_avatar", responder,
                     [&](storage::Storage& db, core::ByteView) -> core::Result<void> {
                       HALVO_TRY(storage::clear_my_avatar(db));
                       // A failed push is answered; the avatar stays removed.
                       return push_avatar_to_verified_contacts(context);
                     });
}

namespace {

// One query of the contact's card or avatar; answers null once it was posted.
template <class Query>
void sync_peer(CommandContext& context, std::string_view command,
               const shell::InvokeRequest& request, shell::Responder& responder, Query query) {
  const auto start = std::chrono::steady_clock::now();
  auto args = read_args<ContactIdArgs>(request);
  if (!args) {
    reject_text(responder, args.error());
    return;
  }
  auto session = require_session(context);
  if (!session) {
    reject_error(responder, session.error());
    return;
  }
  auto db = open_profile_store(context);
  if (!db) {
    reject_error(responder, db.error());
    return;
  }
  const auto done = query(context, *db, *session, args->contact_id);
  log_timing(command, start, done.has_value());
  answer_void(responder, done);
}

}  // namespace

void sync_peer_profile_card_for_contact(CommandContext& context,
                                        const shell::InvokeRequest& request,
                                        shell::Responder& responder) {
  sync_peer(context, "sync_peer_profile_card_for_contact", request, responder,
            &query_contact_profile_card);
}

void sync_peer_avatar_for_contact(CommandContext& context, const shell::InvokeRequest& request,
                                  shell::Responder& responder) {
  sync_peer(context, "sync_peer_avatar_for_contact", request, responder, &query_contact_avatar);
}

}  // namespace halvo::api
