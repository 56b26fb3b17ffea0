// The members of a stored node descriptor (the `descriptor_json` column, a helper-node record in
// compact JSON) that the node listing shows. Each projection reads the text on its own and
// gives its empty value when there is no text or the text is not exactly one record (only
// whitespace may follow it). They never touch the database and never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/bootstrap_node_record.h"

namespace halvo::storage {

using Descriptor = std::optional<std::string>;

// The stored description as the sanitiser cleans it (public_meta_text.h): absent when the
// record has none or the sanitiser refuses it. The stored text stays as it was received.
[[nodiscard]] std::optional<records::PublicNodeMeta> descriptor_public_meta(
    const Descriptor& descriptor);
[[nodiscard]] std::vector<std::string> descriptor_capabilities(const Descriptor& descriptor);
[[nodiscard]] std::vector<records::TurnEndpoint> descriptor_turn_endpoints(
    const Descriptor& descriptor);
[[nodiscard]] std::optional<records::PassportReferenceV2> descriptor_passport_reference(
    const Descriptor& descriptor);
// The `message_ttl_seconds` of the record's mailbox retention.
[[nodiscard]] std::optional<std::uint32_t> descriptor_mailbox_message_ttl(
    const Descriptor& descriptor);

}  // namespace halvo::storage
