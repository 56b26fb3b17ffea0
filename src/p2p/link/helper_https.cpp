/*
 * Signs a presence or route-query record, POSTs it to a helper and decodes the reply into the
 * answer record of that kind. The address-taking functions resolve a URL through to_endpoint and
 * then call their "_to" counterpart, which serializes the record and hands it to post_signed. No
 * state is kept here between calls: the caller's context brings the settings, the clock, which
 * must not be null, and the optional skew store.
 */
#include "p2p/link/helper_https.h"

#include "codec/members.h"
#include "p2p/link/signed_helper_request.h"

namespace halvo::p2p {
namespace {

template <class Answer>
core::Result<Answer> post_signed(const std::string& url, HelperRequestKind kind,
                                 const libp2p::Keypair& identity, std::string inner_json,
                                 const HelperHttpsContext& context) {
  // One wall-clock reading serves both the signature and the skew sample, so both refer to the
  // same instant.
  const auto sent_at = context.clock->wall_now();
  HALVO_TRY_ASSIGN(auto signed_request,
                   sign_helper_request(kind, identity, std::move(inner_json), sent_at));
  // Started after signing, so the elapsed time covers the POST without the signing work. The
  // monotonic clock keeps a wall-clock step during the request out of it: started at 10.0 s and
  // answered at 10.3 s gives 300 ms.
  const auto started = context.clock->monotonic_now();
  HALVO_TRY_ASSIGN(auto answer,
                   https_post_json(url, signed_request.serialize_json(), context.settings));
  // Sampled before the body is decoded, so an answer with an unreadable body still yields its
  // Date. A failed POST has already returned and yields none.
  if (context.clock_skew != nullptr && answer.date) {
    context.clock_skew->clock_skew_source_label(
        url, sent_at, context.clock->monotonic_now() - started, std::string_view(*answer.date));
  }
  auto decoded = codec::from_json<Answer>(answer.body);
  if (!decoded)
    return core::fail(core::AppError::internal(decoded.error().message()));
  return std::move(*decoded);
}

template <class Answer, class Send>
core::Result<Answer> to_endpoint(std::span<const address::Multiaddr> addrs, HelperRequestKind kind,
                                 Send send) {
  // The kind picks only the path here; the function called by `send` names the kind again for
  // signing, so the two must agree.
  auto url = helper_https_url(addrs, helper_request_kind_info(kind).path);
  if (!url)
    return core::fail(core::AppErrorKind::PeerNotReachable);
  return send(*url);
}

}  // namespace

core::Result<records::PresenceAnnouncementResponse> send_presence_https_to(
    const std::string& url, const libp2p::Keypair& identity,
    const records::PresenceAnnouncementRequest& announcement, const HelperHttpsContext& context) {
  return post_signed<records::PresenceAnnouncementResponse>(
      url, HelperRequestKind::Presence, identity, announcement.to_json(), context);
}

core::Result<records::RouteQueryResponse> send_route_query_https_to(
    const std::string& url, const libp2p::Keypair& identity,
    const records::RouteQueryRequest& query, const HelperHttpsContext& context) {
  return post_signed<records::RouteQueryResponse>(url, HelperRequestKind::RouteQuery, identity,
                                                  query.to_json(), context);
}

core::Result<records::PresenceAnnouncementResponse> send_presence_https(
    std::span<const address::Multiaddr> helper_addrs, const libp2p::Keypair& identity,
    const records::PresenceAnnouncementRequest& announcement, const HelperHttpsContext& context) {
  return to_endpoint<records::PresenceAnnouncementResponse>(
      helper_addrs, HelperRequestKind::Presence, [&](const std::string& url) {
        // Capturing by reference holds because to_endpoint calls the lambda before it returns and
        // does not keep it.
        return send_presence_https_to(url, identity, announcement, context);
      });
}

core::Result<records::RouteQueryResponse> send_route_query_https(
    std::span<const address::Multiaddr> helper_addrs, const libp2p::Keypair& identity,
    const records::RouteQueryRequest& query, const HelperHttpsContext& context) {
  return to_endpoint<records::RouteQueryResponse>(
      helper_addrs, HelperRequestKind::RouteQuery, [&](const std::string& url) {
        return send_route_query_https_to(url, identity, query, context);
      });
}

}  // namespace halvo::p2p
