#include "records/envelope_json.h"

#include <array>
#include <bitset>

#include "codec/json_writer.h"

namespace halvo::records {
namespace {

constexpr std::array<std::string_view, kMessageEnvelopeMemberCount> kNames = {
    "protocol_version",
    "message_envelope_version",
    "crypto_suite_version",
    "envelope_type",
    "message_id",
    "chat_id",
    "sender_public_key",
    "recipient_public_key",
    "ciphertext",
    "nonce",
    "signature",
    "created_at",
    "ephemeral_public_key"};

constexpr std::size_t kVersion = 1;
constexpr std::size_t kRecipient = 7;
constexpr std::size_t kEphemeral = 12;
constexpr std::string_view kRecordName = "struct MessageEnvelope";

std::string* string_member(MessageEnvelope& e, std::size_t index) {
  switch (index) {
    case 0:
      return &e.protocol_version;
    case 2:
      return &e.crypto_suite_version;
    case 3:
      return &e.envelope_type;
    case 4:
      return &e.message_id;
    case 5:
      return &e.chat_id;
    case 6:
      return &e.sender_public_key;
    case 8:
      return &e.ciphertext;
    case 9:
      return &e.nonce;
    case 10:
      return &e.signature;
    case 11:
      return &e.created_at;
    default:
      return nullptr;
  }
}

codec::CodecResult<void> read_optional_text(codec::JsonReader& reader,
                                            std::optional<std::string>& out) {
  auto is_null = reader.read_null();
  if (!is_null) {
    return codec::codec_fail(is_null.error());
  }
  if (*is_null) {
    out.reset();
    return {};
  }
  auto text = reader.read_string();
  if (!text) {
    return codec::codec_fail(text.error());
  }
  out = std::string(*text);
  return {};
}

codec::CodecResult<void> read_member(codec::JsonReader& reader, MessageEnvelope& e,
                                     std::size_t index) {
  if (index == kVersion) {
    auto version = reader.read_i64();
    if (!version) {
      return codec::codec_fail(version.error());
    }
    e.message_envelope_version = *version;
    return {};
  }
  if (index == kRecipient) {
    return read_optional_text(reader, e.recipient_public_key);
  }
  if (index == kEphemeral) {
    return read_optional_text(reader, e.ephemeral_public_key);
  }
  auto text = reader.read_string();
  if (!text) {
    return codec::codec_fail(text.error());
  }
  *string_member(e, index) = *text;
  return {};
}

codec::CodecResult<MessageEnvelope> read_object(codec::JsonReader& reader) {
  MessageEnvelope envelope;
  if (auto r = reader.begin_object(kRecordName); !r) {
    return codec::codec_fail(r.error());
  }
  std::bitset<kMessageEnvelopeMemberCount> seen;
  for (;;) {
    auto key = reader.next_key();
    if (!key) {
      return codec::codec_fail(key.error());
    }
    if (!*key) {
      break;
    }
    const auto index = message_envelope_member(**key);
    if (!index) {
      if (auto r = reader.skip_value(); !r) {
        return codec::codec_fail(r.error());
      }
      continue;
    }
    if (seen.test(*index)) {
      return codec::codec_fail(reader.positioned(codec::duplicate_field(kNames[*index])));
    }
    seen.set(*index);
    if (auto r = read_member(reader, envelope, *index); !r) {
      return codec::codec_fail(r.error());
    }
  }
  if (auto r = reader.end_object(); !r) {
    return codec::codec_fail(r.error());
  }
  for (std::size_t i = 0; i < kMessageEnvelopeMemberCount; ++i) {
    if (!seen.test(i) && i != kRecipient && i != kEphemeral) {
      return codec::codec_fail(reader.positioned(codec::missing_field(kNames[i])));
    }
  }
  return envelope;
}

codec::CodecResult<MessageEnvelope> read_array(codec::JsonReader& reader) {
  MessageEnvelope envelope;
  if (auto r = reader.begin_array(kRecordName); !r) {
    return codec::codec_fail(r.error());
  }
  for (std::size_t i = 0; i < kMessageEnvelopeMemberCount; ++i) {
    auto more = reader.next_element();
    if (!more) {
      return codec::codec_fail(more.error());
    }
    if (!*more) {
      return codec::codec_fail(
          reader.positioned(codec::invalid_length(i, "struct MessageEnvelope with 13 elements")));
    }
    if (auto r = read_member(reader, envelope, i); !r) {
      return codec::codec_fail(r.error());
    }
  }
  if (auto r = reader.end_array(); !r) {
    return codec::codec_fail(r.error());
  }
  return envelope;
}

}  // namespace

std::optional<std::size_t> message_envelope_member(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i].size() == name.size() && kNames[i] == name) {
      return i;
    }
  }
  return std::nullopt;
}

void write_message_envelope_json(const MessageEnvelope& e, std::string& out) {
  codec::JsonWriter w(out);
  w.begin_object();
  w.key(kNames[0]);
  w.write_string(e.protocol_version);
  w.key(kNames[1]);
  w.write_int(e.message_envelope_version);
  w.key(kNames[2]);
  w.write_string(e.crypto_suite_version);
  w.key(kNames[3]);
  w.write_string(e.envelope_type);
  w.key(kNames[4]);
  w.write_string(e.message_id);
  w.key(kNames[5]);
  w.write_string(e.chat_id);
  w.key(kNames[6]);
  w.write_string(e.sender_public_key);
  w.key(kNames[7]);
  if (e.recipient_public_key) {
    w.write_string(*e.recipient_public_key);
  } else {
    w.write_null();
  }
  w.key(kNames[8]);
  w.write_string(e.ciphertext);
  w.key(kNames[9]);
  w.write_string(e.nonce);
  w.key(kNames[10]);
  w.write_string(e.signature);
  w.key(kNames[11]);
  w.write_string(e.created_at);
  if (e.ephemeral_public_key) {
    w.key(kNames[12]);
    w.write_string(*e.ephemeral_public_key);
  }
  w.end_object();
}

std::string message_envelope_to_json(const MessageEnvelope& envelope) {
  std::string out;
  out.reserve(512 + envelope.ciphertext.size());
  write_message_envelope_json(envelope, out);
  return out;
}

codec::CodecResult<MessageEnvelope> read_message_envelope(codec::JsonReader& reader) {
  if (reader.peek() == '[') {
    return read_array(reader);
  }
  return read_object(reader);
}

codec::CodecResult<MessageEnvelope> parse_message_envelope_json(std::string_view text) {
  codec::JsonReader reader(text);
  auto envelope = read_message_envelope(reader);
  if (!envelope) {
    return envelope;
  }
  if (auto r = reader.finish(); !r) {
    return codec::codec_fail(r.error());
  }
  return envelope;
}

}  // namespace halvo::records
