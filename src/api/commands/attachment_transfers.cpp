/*
 * Runs the user's decisions on attachment transfers. Six commands share one frame,
 * run_transfer_command, and differ only in a constant that names their store step, the action sent
 * to the other side and a log text. Resending has its own body, since it starts from a message id
 * alone and sends no control note. In both paths the store changes first, the message view is read
 * after it, and the chat found in that view is then woken.
 */
#include "api/commands/attachment_transfers.h"

#include <string>

#include "api/commands/body_frame.h"
#include "api/commands/common_args.h"
#include "api/views/message_views.h"
#include "core/log.h"
#include "storage/attachment_actions.h"
#include "storage/attachment_transfer.h"
#include "storage/delivery_outcomes.h"
#include "storage/inbound_attachment.h"

namespace halvo::api {
namespace {

const core::Logger kLog{"halvo::api::commands"};

using records::AttachmentAction;

struct TransferArgs {
  std::string message_id;
  std::string transfer_id;
  static const codec::RecordTable<TransferArgs>& codec_table() {
    static const codec::RecordTable<TransferArgs> table{
        "TransferArgs",
        {codec::field<&TransferArgs::message_id>("messageId"),
         codec::field<&TransferArgs::transfer_id>("transferId")}};
    return table;
  }
};

// The store step of one command; it checks the state it needs and changes the row.
using StoreStep = core::Result<void> (*)(CommandContext&, storage::Storage&, const TransferArgs&);

struct TransferCommand {
  StoreStep step;
  AttachmentAction action;
  std::string_view wake_failure;  // the debug event of a failed wake
};

// The frame shared by the decision commands: guard, store step, control note, view, wake.
core::Result<storage::MessageView> run_transfer_command(CommandContext& context,
                                                        const TransferArgs& args,
                                                        const TransferCommand& command) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY(command.step(context, db, args));
  // The key is a view into the session, which therefore has to live until the last use below.
  const core::ByteView key = session.storage_key.view();
  HALVO_TRY(storage::send_attachment_control(db, key, session.signing_key, session.public_key,
                                             args.message_id, args.transfer_id, command.action));
  // Read after the step, so the page gets the changed state. It also supplies the chat id, which
  // the arguments don't contain.
  HALVO_TRY_ASSIGN(auto view, storage::get_message_view(db, key, args.message_id));
  // By now the decision is stored and the note handed over, so a failed wake is only logged and
  // the command still succeeds.
  if (auto woken = context.port().wake_outbox_for_chat(view.chat_id); !woken) {
    log_debug(kLog, std::string(command.wake_failure), {{"err", woken.error()}});
  }
  return view;
}

// Space is checked before the row changes, so a refusal leaves the offer as it was and the user
// can accept it later. The shortage is reported as AttachmentTooLarge, the same kind an oversized
// upload gets.
core::Result<void> accept_step(CommandContext& context, storage::Storage& db,
                               const TransferArgs& args) {
  const std::int64_t size = storage::attachment_size_or_zero(db, args.message_id, args.transfer_id);
  if (!storage::has_free_disk_space_for(context.port().active_profile_location(), size)) {
    return core::fail(core::AppErrorKind::AttachmentTooLarge);
  }
  return storage::accept_inbound_attachment(db, args.message_id, args.transfer_id);
}

core::Result<void> decline_step(CommandContext&, storage::Storage& db, const TransferArgs& args) {
  return storage::decline_inbound_attachment(db, args.message_id, args.transfer_id);
}

// Pause and resume set one flag to true or false. Only a failure of the call is passed on; success
// becomes the empty Result that StoreStep requires.
core::Result<void> pause_step(CommandContext&, storage::Storage& db, const TransferArgs& args) {
  HALVO_TRY(storage::set_attachment_paused(db, args.message_id, args.transfer_id, true));
  return {};
}

core::Result<void> resume_step(CommandContext&, storage::Storage& db, const TransferArgs& args) {
  HALVO_TRY(storage::set_attachment_paused(db, args.message_id, args.transfer_id, false));
  return {};
}

core::Result<void> cancel_step(CommandContext&, storage::Storage& db, const TransferArgs& args) {
  return storage::cancel_outbound_transfer(db, args.message_id, args.transfer_id);
}

core::Result<void> request_step(CommandContext&, storage::Storage& db, const TransferArgs& args) {
  return storage::request_inbound_attachment(db, args.message_id, args.transfer_id);
}

constexpr TransferCommand kAccept{&accept_step, AttachmentAction::Accept,
                                  "wake after accept_attachment failed"};
constexpr TransferCommand kDecline{&decline_step, AttachmentAction::Decline,
                                   "wake after decline_attachment failed"};
constexpr TransferCommand kPause{&pause_step, AttachmentAction::Pause,
                                 "wake after attachment pause toggle failed"};
constexpr TransferCommand kResume{&resume_step, AttachmentAction::Resume,
                                  "wake after attachment pause toggle failed"};
constexpr TransferCommand kCancel{&cancel_step, AttachmentAction::Cancel,
                                  "wake after cancel_attachment_transfer failed"};
// Asking for a file sends the same Accept action as accepting an offer; only the store step
// differs. Unlike accept_step, request_step makes no disk space check of its own.
constexpr TransferCommand kRequest{&request_step, AttachmentAction::Accept,
                                   "wake after request_attachment_transfer failed"};

// The command constant is passed by reference through to the frame, so a new decision command
// needs just a step, a constant and a handler that calls this.
void answer_transfer(CommandContext& context, const shell::InvokeRequest& request,
                     shell::Responder& responder, const TransferCommand& command) {
  if (auto args = args_or_reject<TransferArgs>(request, responder)) {
    answer_value(responder, run_transfer_command(context, *args, command), write_message_view);
  }
}

// Restarts by message id, without a transfer id from the page. If the restart fails, neither the
// view is read nor the chat woken.
core::Result<storage::MessageView> resend_body(CommandContext& context, const MessageIdArgs& args) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY(storage::restart_outbound_attachment(db, args.message_id));
  HALVO_TRY_ASSIGN(auto view,
                   storage::get_message_view(db, session.storage_key.view(), args.message_id));
  // The restart is already stored, so a failed wake doesn't fail the command. It is logged as a
  // warning with the chat id, where the decision commands log at debug level.
  if (auto woken = context.port().wake_outbox_for_chat(view.chat_id); !woken) {
    log_warn(kLog, "wake_outbox after resend_attachment failed",
             {{"err", woken.error()}, {"chat_id", view.chat_id}});
  }
  return view;
}

}  // namespace

void accept_attachment(CommandContext& context, const shell::InvokeRequest& request,
                       shell::Responder& responder) {
  answer_transfer(context, request, responder, kAccept);
}

void decline_attachment(CommandContext& context, const shell::InvokeRequest& request,
                        shell::Responder& responder) {
  answer_transfer(context, request, responder, kDecline);
}

void pause_attachment_transfer(CommandContext& context, const shell::InvokeRequest& request,
                               shell::Responder& responder) {
  answer_transfer(context, request, responder, kPause);
}

void resume_attachment_transfer(CommandContext& context, const shell::InvokeRequest& request,
                                shell::Responder& responder) {
  answer_transfer(context, request, responder, kResume);
}

void cancel_attachment_transfer(CommandContext& context, const shell::InvokeRequest& request,
                                shell::Responder& responder) {
  answer_transfer(context, request, responder, kCancel);
}

void request_attachment_transfer(CommandContext& context, const shell::InvokeRequest& request,
                                 shell::Responder& responder) {
  answer_transfer(context, request, responder, kRequest);
}

// Doesn't go through answer_transfer, because its arguments hold only the message id; the answer
// has the same form, a message view.
void resend_attachment(CommandContext& context, const shell::InvokeRequest& request,
                       shell::Responder& responder) {
  if (auto args = args_or_reject<MessageIdArgs>(request, responder)) {
    answer_value(responder, resend_body(context, *args), write_message_view);
  }
}

}  // namespace halvo::api
