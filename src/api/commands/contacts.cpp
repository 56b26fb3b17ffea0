/*
 * Carries out the page's contact commands: each entry point reads its arguments into a record,
 * runs a body that yields a core::Result, and hands that result to the responder. Most commands
 * that take just a contact id go through contact_step, which checks the unlock, opens the profile
 * store and runs the operation given to it. Adding and renaming have bodies of their own because
 * they pass the session's storage key on to storage. Accepting and verifying go on to
 * exchange_with_new_contact once the stored change has succeeded.
 */
#include "api/commands/contacts.h"

#include "address/peer_id.h"
#include "api/commands/body_frame.h"
#include "api/commands/common_args.h"
#include "api/tasks/profile_exchange.h"
#include "api/views/contact_views.h"
#include "core/log.h"
#include "core/log_if_failed.h"
#include "core/text.h"
#include "storage/contacts.h"
#include "storage/invites.h"
#include "storage/text_bounds.h"

namespace halvo::api {

namespace {

constexpr std::string_view kDefaultInviteSource = "pasted";
constexpr std::size_t kFallbackNamePeerChars = 6;

// `source` is optional so that add_contact_body can tell a request without one from a request with
// an empty text: the first gets kDefaultInviteSource, while the second is handed to storage as it
// is.
struct AddContactArgs {
  std::string invite_string;
  std::string display_name;
  std::optional<std::string> source;
  // The table is a function-local static, built on the first call and returned by reference after
  // that. The quoted names are the keys of the request's JSON, so changing one breaks the page
  // even though the C++ member keeps its name.
  static const codec::RecordTable<AddContactArgs>& codec_table() {
    static const codec::RecordTable<AddContactArgs> table{
        "AddContactArgs",
        {codec::field<&AddContactArgs::invite_string>("inviteString"),
         codec::field<&AddContactArgs::display_name>("displayName"),
         codec::field<&AddContactArgs::source>("source")}};
    return table;
  }
};

struct RenameContactArgs {
  std::string contact_id;
  std::string display_name;
  static const codec::RecordTable<RenameContactArgs>& codec_table() {
    static const codec::RecordTable<RenameContactArgs> table{
        "RenameContactArgs",
        {codec::field<&RenameContactArgs::contact_id>("contactId"),
         codec::field<&RenameContactArgs::display_name>("displayName")}};
    return table;
  }
};

struct InviteArgs {
  std::string invite_string;
  static const codec::RecordTable<InviteArgs>& codec_table() {
    static const codec::RecordTable<InviteArgs> table{
        "InviteArgs", {codec::field<&InviteArgs::invite_string>("inviteString")}};
    return table;
  }
};

// The name a new contact gets: the one the user typed, else the invite's, else "peer-" and the
// start of its peer id.
core::Result<std::string> contact_name(const AddContactArgs& args) {
  // Blanks alone count as no name: "  " trims to empty and falls through to the invite. `typed` is
  // a view into args.display_name, hence the copy made on return.
  std::string_view typed = core::trim_unicode(args.display_name);
  if (!typed.empty()) {
    // The length check runs on the text as it arrived, so blanks around the name count towards the
    // limit although the returned name lacks them.
    HALVO_TRY(storage::check_display_name_length("contact name", args.display_name));
    return std::string(typed);
  }
  // The invite is parsed here just when no name was typed. An invite that cannot be parsed then
  // fails the whole command before anything is stored.
  HALVO_TRY_ASSIGN(auto card, storage::parse_invite_string(args.invite_string));
  if (card.suggested_display_name) {
    return std::move(*card.suggested_display_name);
  }
  // substr from position 0 copes with an id shorter than kFallbackNamePeerChars by taking all of
  // it. A peer id "abcdefghij" gives "peer-abcdef".
  return "peer-" + card.peer_id.substr(0, kFallbackNamePeerChars);
}

core::Result<storage::ContactView> add_contact_body(CommandContext& context,
                                                    const AddContactArgs& args) {
  // The session, the store and the name are obtained in this order, and the first failure is the
  // one answered. All three come before the insert, so a failure in any of them leaves no contact
  // behind.
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto name, contact_name(args));
  // A view without a copy: it points into `args` or at a constant, and both outlive the storage
  // call below.
  std::string_view source = args.source ? std::string_view(*args.source) : kDefaultInviteSource;
  HALVO_TRY_ASSIGN(auto contact,
                   storage::add_contact_from_invite(db, session.storage_key.view(),
                                                    args.invite_string, name, source));
  // A contact that is online now shows so from its connection, not only after its first answer:
  // the node dials it once (an accepted contact only; it checks).
  if (auto peer = address::PeerId::parse(contact.peer_id)) {
    // Reached only after the contact is stored and its peer id parses. An id that does not parse
    // skips the dial, and the contact is still returned as added.
    context.port().dial_added_contact(std::move(*peer));
  }
  return contact;
}

// A body over the contact id that needs the session as a guard only.
template <class Op>
void contact_step(CommandContext& context, const shell::InvokeRequest& request,
                  shell::Responder& responder, Op op) {
  // When the arguments do not read, this function returns without answering, since args_or_reject
  // was given the responder for that case.
  auto args = args_or_reject<ContactIdArgs>(request, responder);
  if (!args) {
    return;
  }
  // The lambda is called on the spot, which lets the HALVO_TRY macros leave early with an error
  // while the answer is still sent from one place below. `op` also runs inside this call, so
  // callers may capture their locals by reference.
  auto done = [&]() -> core::Result<void> {
    HALVO_TRY(require_unlocked(context));
    HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
    return op(db, args->contact_id);
  }();
  answer_void(responder, done);
}

core::Result<void> rename_body(CommandContext& context, const RenameContactArgs& args) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  // The name goes to storage as it came, without the trimming that contact_name does for a new
  // contact.
  return storage::store_contact_name(db, session.storage_key.view(), args.contact_id,
                                     args.display_name);
}

// Has its own body instead of using contact_step because it ends in a call to the port, which
// needs the peer id looked up here and not the contact id.
core::Result<void> refresh_presence_body(CommandContext& context, const ContactIdArgs& args) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  // The trust condition is part of the query, so an unknown id and a contact that is not verified
  // look the same to the caller: both end as ContactNotFound.
  auto statement = db->prepare_cached(
      "SELECT peer_id FROM contacts WHERE id = ?1 AND trust_status = 'verified'");
  if (!statement) {
    return core::fail(core::AppErrorKind::ContactNotFound);
  }
  auto peer = storage::query_row_verified_contact_peer(*statement, args.contact_id);
  if (!peer) {
    return core::fail(core::AppErrorKind::ContactNotFound);
  }
  return context.port().refresh_peer_presence(*peer);
}

}  // namespace

void add_contact(CommandContext& context, const shell::InvokeRequest& request,
                 shell::Responder& responder) {
  if (auto args = args_or_reject<AddContactArgs>(request, responder)) {
    answer_value(responder, add_contact_body(context, *args), write_contact_view);
  }
}

namespace {

const core::Logger kLog{"halvo::api::commands"};

// After the trust change, the own avatar and card go to every verified contact and the newly
// verified contact is asked for its own. Those are posted to the node and nobody waits for them:
// a failure to post them is logged, the trust change stands and is answered.
void exchange_with_new_contact(CommandContext& context, storage::Storage& db,
                               const std::string& id) {
  // The two pushes are independent: each result is logged by itself, so a failed avatar push does
  // not keep the profile card from being sent.
  core::log_if_failed(kLog, "push avatar to verified contacts",
                      push_avatar_to_verified_contacts(context));
  core::log_if_failed(kLog, "push profile card to verified contacts",
                      push_profile_card_to_verified_contacts(context));
  // contact_step checks the unlock but passes no session on, so it is fetched again here. Without
  // one the two queries are skipped, while the pushes above have already been attempted.
  auto session = require_session(context);
  if (!session) {
    return;
  }
  // An accepted request that is not verified yet is asked nothing.
  for (auto [what, asked] :
       {std::pair{"query contact avatar", query_contact_avatar(context, db, *session, id)},
        std::pair{"query contact profile card",
                  query_contact_profile_card(context, db, *session, id)}}) {
    // Both queries have run by the time the loop starts, because the list is built first, so an
    // error from one cannot stop the other. ContactNotFound is the expected outcome for a contact
    // that is not verified yet and is left out of the log.
    if (!asked && asked.error().kind() != core::AppErrorKind::ContactNotFound) {
      core::log_if_failed(kLog, what, asked);
    }
  }
}

}  // namespace

void accept_contact_request(CommandContext& context, const shell::InvokeRequest& request,
                            shell::Responder& responder) {
  contact_step(context, request, responder,
               [&](storage::Storage& db, const std::string& id) -> core::Result<void> {
                 // A failed promotion returns here, before anything is sent to other contacts.
                 HALVO_TRY(storage::promote_contact_request(db, id));
                 exchange_with_new_contact(context, db, id);
                 return {};
               });
}

void reject_contact_request(CommandContext& context, const shell::InvokeRequest& request,
                            shell::Responder& responder) {
  // Fetched before contact_step and captured by reference, which works because the operation has
  // finished by the time contact_step returns.
  auto folder = context.port().active_profile_location();
  contact_step(context, request, responder,
               [&](storage::Storage& db, const std::string& id) -> core::Result<void> {
                 return storage::delete_contact_request(db, folder, id);
               });
}

void verify_contact(CommandContext& context, const shell::InvokeRequest& request,
                    shell::Responder& responder) {
  contact_step(context, request, responder,
               [&](storage::Storage& db, const std::string& id) -> core::Result<void> {
                 // The trust must be stored before the exchange: the pushes go to verified
                 // contacts, and this one would not be among them yet.
                 HALVO_TRY(storage::set_contact_trust(db, id, storage::TrustStatus::Verified));
                 exchange_with_new_contact(context, db, id);
                 return {};
               });
}

void block_contact(CommandContext& context, const shell::InvokeRequest& request,
                   shell::Responder& responder) {
  contact_step(context, request, responder, [](storage::Storage& db, const std::string& id) {
    return storage::set_contact_trust(db, id, storage::TrustStatus::Blocked);
  });
}

void unblock_contact(CommandContext& context, const shell::InvokeRequest& request,
                     shell::Responder& responder) {
  contact_step(context, request, responder, [](storage::Storage& db, const std::string& id) {
    // Unblocking leads to Unverified whatever the trust was before the block. A contact that was
    // verified has to be verified again before refresh_contact_presence finds it.
    return storage::set_contact_trust(db, id, storage::TrustStatus::Unverified);
  });
}

void rename_contact(CommandContext& context, const shell::InvokeRequest& request,
                    shell::Responder& responder) {
  if (auto args = args_or_reject<RenameContactArgs>(request, responder)) {
    answer_void(responder, rename_body(context, *args));
  }
}

void delete_contact(CommandContext& context, const shell::InvokeRequest& request,
                    shell::Responder& responder) {
  auto folder = context.port().active_profile_location();
  contact_step(context, request, responder,
               [&](storage::Storage& db, const std::string& id) -> core::Result<void> {
                 return storage::delete_contact_rows(db, folder, id);
               });
}

void refresh_contact_presence(CommandContext& context, const shell::InvokeRequest& request,
                              shell::Responder& responder) {
  if (auto args = args_or_reject<ContactIdArgs>(request, responder)) {
    answer_void(responder, refresh_presence_body(context, *args));
  }
}

void parse_invite_string(CommandContext&, const shell::InvokeRequest& request,
                         shell::Responder& responder) {
  if (auto args = args_or_reject<InviteArgs>(request, responder)) {
    answer_value(responder, storage::parse_invite_string(args->invite_string), write_contact_card);
  }
}

}  // namespace halvo::api
