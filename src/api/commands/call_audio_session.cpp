/*
 * Answers the audio-session calls with a plain false and touches neither the profile nor the call.
 * The two commands with arguments still parse them, so a malformed call is rejected as it would be
 * by other commands, while the stop command looks at nothing and cannot fail.
 */
#include "api/commands/call_audio_session.h"

#include "api/commands/body_frame.h"
#include "codec/members.h"

namespace halvo::api {

namespace {

struct SpeakerArgs {
  bool speaker = false;
  static const codec::RecordTable<SpeakerArgs>& codec_table() {
    static const codec::RecordTable<SpeakerArgs> table{
        "SpeakerArgs", {codec::field<&SpeakerArgs::speaker>("speaker")}};
    return table;
  }
};

struct OnArgs {
  bool on = false;
  static const codec::RecordTable<OnArgs>& codec_table() {
    static const codec::RecordTable<OnArgs> table{"OnArgs", {codec::field<&OnArgs::on>("on")}};
    return table;
  }
};

void answer_false(shell::Responder& responder) {
  resolve_with(responder, [](codec::JsonWriter& writer) { writer.write_bool(false); });
}

}  // namespace

void call_audio_session_start(CommandContext& /*context*/, const shell::InvokeRequest& request,
                              shell::Responder& responder) {
  // Only the success of the read matters, not the value: `speaker` true and `speaker` false both
  // answer false. After a failed read the rejection has already been sent, so nothing more may be
  // answered.
  if (args_or_reject<SpeakerArgs>(request, responder)) {
    answer_false(responder);
  }
}

void call_audio_session_set_speaker(CommandContext& /*context*/,
                                    const shell::InvokeRequest& request,
                                    shell::Responder& responder) {
  if (args_or_reject<OnArgs>(request, responder)) {
    answer_false(responder);
  }
}

void call_audio_session_stop(CommandContext& /*context*/, const shell::InvokeRequest& /*request*/,
                             shell::Responder& responder) {
  answer_false(responder);
}

}  // namespace halvo::api
