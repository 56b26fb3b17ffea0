/*
 * Sends one mailbox request over HTTPS and turns the outcome into a decoded response or a single
 * error. The address form finds the URL and calls the URL form, which signs, posts and decodes in
 * that order. Nothing is retried here; the caller chooses what to do after a failure.
 */
#include "p2p/link/mailbox_https.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "p2p/link/signed_helper_request.h"

namespace halvo::p2p {

HttpsSettings mailbox_https_settings(HttpsSettings settings) {
  // The cap works as a floor here and the time limit as a ceiling: settings of 1 MiB, 10 s total
  // and 5 s to connect become 8 MiB, 3 s and 3 s.
  settings.max_answer_bytes = std::max(settings.max_answer_bytes, kMailboxHttpsAnswerCap);
  settings.total_timeout = std::min(settings.total_timeout, kMailboxHttpsTimeLimit);
  // Must follow the line above, as it compares with the total already shortened.
  settings.connect_timeout = std::min(settings.connect_timeout, settings.total_timeout);
  return settings;
}

std::string http_error_text(std::string_view text, const HttpsFailure& failure) {
  return fmt::format("{} [timeout={}, connect={}, status={}]", text, failure.timeout,
                     failure.connect, failure.status);
}

core::Result<records::WebRtcMailboxResponse> send_mailbox_https_request_to(
    const std::string& url, const libp2p::Keypair& identity,
    const records::WebRtcMailboxRequest& request, const HttpsSettings& settings,
    const core::Clock& clock) {
  // A signing error returns from here as it is, without the bracketed suffix.
  HALVO_TRY_ASSIGN(auto signed_request, sign_helper_request(HelperRequestKind::Mailbox, identity,
                                                            request.to_json(), clock.wall_now()));
  HttpsFailure failure;
  auto answer = https_post_json(url, signed_request.serialize_json(), settings, &failure);
  if (!answer)
    return core::fail(core::AppError::internal(http_error_text(answer.error().detail(), failure)));
  auto decoded = records::WebRtcMailboxResponse::deserialize_content(answer->body);
  if (!decoded) {
    return core::fail(core::AppError::internal(http_error_text(
        fmt::format("error decoding response body: {}", decoded.error().message()), failure)));
  }
  return std::move(*decoded);
}

core::Result<records::WebRtcMailboxResponse> send_mailbox_https_request(
    std::span<const address::Multiaddr> helper_addrs, const libp2p::Keypair& identity,
    const records::WebRtcMailboxRequest& request, const HttpsSettings& settings,
    const core::Clock& clock) {
  auto url =
      helper_https_url(helper_addrs, helper_request_kind_info(HelperRequestKind::Mailbox).path);
  // Checked before signing, so a helper without an HTTPS endpoint costs no signature.
  if (!url)
    return core::fail(core::AppErrorKind::PeerNotReachable);
  return send_mailbox_https_request_to(*url, identity, request, settings, clock);
}

}  // namespace halvo::p2p
