/*
 * Turns a stored node's optional JSON text into single fields. Each public function goes through
 * the same local parse, takes one member out of the parsed record and drops the rest, so a bad
 * text and a missing member give the same empty value and callers cannot tell the two apart.
 */
#include "storage/bootstrap_descriptor.h"

#include "records/public_meta_text.h"

namespace halvo::storage {
namespace {

// The result is a separate record parsed from the text, which is why the projections may move
// members out of it without touching the descriptor.
std::optional<records::BootstrapNodeRecord> read(const Descriptor& descriptor) {
  if (!descriptor) {
    return std::nullopt;
  }
  auto record = records::BootstrapNodeRecord::deserialize(*descriptor);
  if (!record) {
    return std::nullopt;
  }
  return std::move(*record);
}

}  // namespace

std::optional<records::PublicNodeMeta> descriptor_public_meta(const Descriptor& descriptor) {
  auto record = read(descriptor);
  if (!record || !record->public_meta) {
    return std::nullopt;
  }
  return records::sanitize_public_meta(*record->public_meta);
}

std::vector<std::string> descriptor_capabilities(const Descriptor& descriptor) {
  auto record = read(descriptor);
  return record ? std::move(record->capabilities) : std::vector<std::string>{};
}

std::vector<records::TurnEndpoint> descriptor_turn_endpoints(const Descriptor& descriptor) {
  auto record = read(descriptor);
  return record ? std::move(record->turn_endpoints) : std::vector<records::TurnEndpoint>{};
}

std::optional<records::PassportReferenceV2> descriptor_passport_reference(
    const Descriptor& descriptor) {
  auto record = read(descriptor);
  return record ? std::move(record->passport_reference) : std::nullopt;
}

std::optional<std::uint32_t> descriptor_mailbox_message_ttl(const Descriptor& descriptor) {
  auto record = read(descriptor);
  if (!record || !record->mailbox_retention) {
    return std::nullopt;
  }
  return record->mailbox_retention->message_ttl_seconds;
}

}  // namespace halvo::storage
