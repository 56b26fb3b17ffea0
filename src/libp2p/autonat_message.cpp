/*
 * Translates between the client's plain structs and the protobuf messages, and applies the
 * client's rules to the decoded values. Decoding keeps an unknown status as an empty optional
 * instead of failing, so that judge_dial_response() can name the problem. The functions hold no
 * state: what depends on a running test, the number of addresses asked and whether the nonce came
 * back, is passed in by the caller.
 */
#include "libp2p/autonat_message.h"

#include <fmt/format.h>

#include "autonat_v2.pb.h"

namespace halvo::libp2p {
namespace {

namespace wire = ::halvo::libp2p::pb::autonat;

// Takes an int because proto3 enums are open: a number outside the list still parses, and becomes
// an empty optional here.
std::optional<DialResponseStatus> response_status(int value) {
  switch (value) {
    case wire::DialResponse::E_INTERNAL_ERROR:
      return DialResponseStatus::InternalError;
    case wire::DialResponse::E_REQUEST_REJECTED:
      return DialResponseStatus::RequestRejected;
    case wire::DialResponse::E_DIAL_REFUSED:
      return DialResponseStatus::DialRefused;
    case wire::DialResponse::OK:
      return DialResponseStatus::Ok;
    default:
      return std::nullopt;
  }
}

// These constants sit directly in the wire namespace, so OK here is not the DialResponse::OK used
// above.
std::optional<DialStatus> dial_status(int value) {
  switch (value) {
    case wire::UNUSED:
      return DialStatus::Unused;
    case wire::E_DIAL_ERROR:
      return DialStatus::DialError;
    case wire::E_DIAL_BACK_ERROR:
      return DialStatus::DialBackError;
    case wire::OK:
      return DialStatus::Ok;
    default:
      return std::nullopt;
  }
}

core::Bytes to_bytes(const std::string& s) {
  return core::Bytes(s.begin(), s.end());
}

}  // namespace

core::Bytes encode_autonat_message(const AutonatOutbound& message) {
  wire::Message m;
  if (const auto* request = std::get_if<DialRequest>(&message)) {
    auto* out = m.mutable_dialrequest();
    for (const auto& addr : request->addresses)
      out->add_addrs(std::string(addr.bytes().begin(), addr.bytes().end()));
    out->set_nonce(request->nonce);
  } else {
    // data_bytes counts the zero bytes of the data field alone; the encoded message is slightly
    // longer.
    const auto& data = std::get<DialDataResponse>(message);
    m.mutable_dialdataresponse()->set_data(std::string(data.data_bytes, '\0'));
  }
  return to_bytes(m.SerializeAsString());
}

Expected<AutonatInbound> decode_autonat_message(core::ByteView body) {
  wire::Message m;
  // The cast to int relies on short bodies; AutonatClient reads them under kMaxAutonatMessage,
  // 8192 bytes.
  if (!m.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return fail(ErrorKind::Protocol, "autonat message is not a valid protobuf");
  switch (m.msg_case()) {
    case wire::Message::kDialResponse: {
      const auto& r = m.dialresponse();
      return DialResponse{response_status(r.status()), r.addridx(), dial_status(r.dialstatus())};
    }
    case wire::Message::kDialDataRequest:
      return DialDataRequest{m.dialdatarequest().addridx(), m.dialdatarequest().numbytes()};
    // A body with no message set ends here too, such as an empty one, which is a valid protobuf.
    default:
      return fail(ErrorKind::Protocol, "autonat server sent a message only a client sends");
  }
}

Expected<std::uint64_t> decode_dial_back(core::ByteView body) {
  wire::DialBack m;
  if (!m.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return fail(ErrorKind::Protocol, "autonat dial back is not a valid protobuf");
  // A dial-back without the field gives 0 rather than an error; the caller's lookup among running
  // nonces decides.
  return m.nonce();
}

core::Bytes encode_dial_back_response() {
  wire::DialBackResponse m;
  m.set_status(wire::DialBackResponse::OK);
  // proto3 leaves the zero status out: the response is an empty message, as servers expect.
  return to_bytes(m.SerializeAsString());
}

Expected<std::uint64_t> dial_data_to_send(const DialDataRequest& request,
                                          std::size_t address_count) {
  // Indexes count from zero: with one address, 0 passes and 1 fails.
  if (request.address_index >= address_count)
    return fail(ErrorKind::Protocol,
                fmt::format("autonat server asked dial data for address {} of {}",
                            request.address_index, address_count));
  // The limit is inclusive: 100000 bytes are paid, 100001 refused. A request for 0 bytes passes.
  if (request.num_bytes > kMaxDialDataBytes)
    return fail(ErrorKind::LimitExceeded,
                fmt::format("autonat server asked {} bytes of dial data, over {}",
                            request.num_bytes, kMaxDialDataBytes));
  return request.num_bytes;
}

// The order of checks is request status, address index, dial status, nonce. Index and dial status
// are looked at only after an Ok status, so a refusal is reported as such whatever they hold.
Expected<void> judge_dial_response(const DialResponse& response, std::size_t address_count,
                                   bool nonce_returned) {
  if (!response.status)
    return fail(ErrorKind::Protocol, "autonat response has a status this client does not know");
  switch (*response.status) {
    case DialResponseStatus::Ok:
      break;
    case DialResponseStatus::RequestRejected:
      return fail(ErrorKind::NotAvailable, "autonat server rejected the request");
    case DialResponseStatus::DialRefused:
      return fail(ErrorKind::NotAvailable, "autonat server refused to dial the address");
    case DialResponseStatus::InternalError:
      return fail(ErrorKind::NotAvailable, "autonat server failed with an internal error");
  }
  if (response.address_index >= address_count)
    return fail(ErrorKind::Protocol, "autonat server dialled an address it was not given");
  if (!response.dial_status)
    return fail(ErrorKind::Protocol,
                "autonat response has a dial status this client does not know");
  switch (*response.dial_status) {
    case DialStatus::Ok:
      // nonce_returned counts in this branch only; a reported dial error stays a failure even if
      // the nonce did come back.
      if (!nonce_returned)
        return fail(ErrorKind::Protocol,
                    "autonat server reported a dial back that never arrived with the nonce");
      return {};
    case DialStatus::DialError:
      return fail(ErrorKind::NotAvailable, "address is not reachable from the autonat server");
    case DialStatus::DialBackError:
      return fail(ErrorKind::Io, "autonat server reached the address but the dial back failed");
    case DialStatus::Unused:
      break;
  }
  return fail(ErrorKind::Protocol, "autonat response completed without a dial status");
}

}  // namespace halvo::libp2p
