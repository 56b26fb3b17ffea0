/*
 * Reads and writes the two JSON layers of a backup: the outer document with its metadata, salt,
 * nonce and ciphertext, and the payload with the table rows. Decrypting between the two is left to
 * the caller. The record readers share read_record, which matches members against a list of
 * MemberSpec and hands the index to a callback, so the order of each list is tied to the switch
 * that uses it. visit_backup_payload passes rows to a sink as they are read, and
 * read_backup_payload is the same visit with a sink that collects them.
 */
#include "records/backup_format.h"

#include <fmt/format.h>

#include <functional>
#include <span>

#include "codec/json_reader.h"
#include "core/try.h"

namespace halvo::records {
namespace {

using codec::CodecError;
using codec::CodecErrorKind;
using codec::CodecResult;
using codec::JsonReader;

// The place of an entry in its list is both the member's position in array form and the index its
// reader callback gets. A member that is not required keeps the default of its field when absent.
struct MemberSpec {
  std::string_view name;
  bool required;
};

CodecError message_at(const JsonReader& reader, std::string text) {
  return reader.positioned(CodecError(CodecErrorKind::Message, std::move(text)));
}

// Reads one record in object or array form. `read_member(i)` reads the value of member i; a
// member that is never seen keeps what the caller put there (its default).
CodecResult<void> read_record(JsonReader& reader, std::string_view record,
                              std::span<const MemberSpec> members,
                              const std::function<CodecResult<void>(std::size_t)>& read_member) {
  const std::string expected = fmt::format("struct {}", record);
  if (reader.peek() == '[') {
    HALVO_TRY(reader.begin_array(expected));
    for (std::size_t i = 0; i < members.size(); ++i) {
      HALVO_TRY_ASSIGN(bool more, reader.next_element());
      if (!more) {
        // The array ended before member i. That is fine if only optional members remain; otherwise
        // the error names the first required one. For BackupMetadata with 6 elements, members 6
        // and 7 are optional and kdf is not, so it says "invalid length 8, expected struct
        // BackupMetadata with 10 elements".
        for (std::size_t j = i; j < members.size(); ++j) {
          if (members[j].required) {
            return codec::codec_fail(message_at(
                reader, fmt::format("invalid length {}, expected struct {} with {} elements", j,
                                    record, members.size())));
          }
        }
        break;
      }
      HALVO_TRY(read_member(i));
    }
    return reader.end_array();
  }
  HALVO_TRY(reader.begin_object(expected));
  std::vector<bool> seen(members.size(), false);
  while (true) {
    HALVO_TRY_ASSIGN(auto key, reader.next_key());
    if (!key) {
      break;
    }
    // The list's size stands for "no such member" until a name matches.
    std::size_t index = members.size();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].name == *key) {
        index = i;
        break;
      }
    }
    if (index == members.size()) {
      // The value of an unknown member still has to be consumed, or the next key would be looked
      // for in the middle of it.
      HALVO_TRY(reader.skip_value());
      continue;
    }
    // Checked before the value is read, so a repeated member neither overwrites the first value
    // nor sends a table's rows to the sink twice.
    if (seen[index]) {
      return codec::codec_fail(
          message_at(reader, fmt::format("duplicate field `{}`", members[index].name)));
    }
    seen[index] = true;
    HALVO_TRY(read_member(index));
  }
  // The closing brace is read first, so a missing member is reported where the object ends.
  HALVO_TRY(reader.end_object());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].required && !seen[i]) {
      return codec::codec_fail(
          message_at(reader, fmt::format("missing field `{}`", members[i].name)));
    }
  }
  return {};
}

CodecResult<std::string> read_text(JsonReader& reader) {
  HALVO_TRY_ASSIGN(auto text, reader.read_string("a string"));
  return std::string(text);
}

CodecResult<std::optional<std::string>> read_optional_text(JsonReader& reader) {
  // An explicit null gives an empty optional, while an empty string stays a value. A member
  // missing altogether does not reach this reader.
  HALVO_TRY_ASSIGN(bool null, reader.read_null());
  if (null) {
    return std::optional<std::string>();
  }
  HALVO_TRY_ASSIGN(auto text, reader.read_string("a string"));
  return std::optional<std::string>(std::string(text));
}

// Puts a member's read value into its field, or passes the read's error on.
template <class Field, class Read>
CodecResult<void> store(Field& field, Read read) {
  if (!read) {
    return std::unexpected(std::move(read).error());
  }
  field = std::move(*read);
  return {};
}

// A sink that returns false ends the read through the ordinary error path, so the caller sees a
// failure and not a shorter success.
CodecError stopped(const JsonReader& reader) {
  return message_at(reader, "stopped");
}

// A table (rows of null-or-text cells), or with `texts_only` rows of texts.
CodecResult<void> read_rows(JsonReader& reader, BackupMember member, bool texts_only,
                            const BackupRowSink& sink) {
  HALVO_TRY(reader.begin_array("a sequence"));
  BackupRow row;
  while (true) {
    HALVO_TRY_ASSIGN(bool more, reader.next_element());
    if (!more) {
      break;
    }
    HALVO_TRY(reader.begin_array("a sequence"));
    // One row object serves the whole table. The sink may move the cells or the entire row out of
    // it, and clear() brings it back to a known empty state before the next row is filled. The
    // number of cells is not checked here; a sink that needs a certain width has to check it.
    row.clear();
    while (true) {
      HALVO_TRY_ASSIGN(bool cell, reader.next_element());
      if (!cell) {
        break;
      }
      // With `texts_only` a null cell is a read error, so the sink can rely on each cell holding a
      // value. The delivery receipt branch of read_backup_payload does so when it dereferences
      // them.
      if (texts_only) {
        HALVO_TRY_ASSIGN(auto value, read_text(reader));
        row.emplace_back(std::move(value));
      } else {
        HALVO_TRY_ASSIGN(auto value, read_optional_text(reader));
        row.push_back(std::move(value));
      }
    }
    HALVO_TRY(reader.end_array());
    if (!sink(member, row)) {
      return codec::codec_fail(stopped(reader));
    }
  }
  return reader.end_array();
}

CodecResult<void> read_app_meta(JsonReader& reader, const BackupRowSink& sink) {
  HALVO_TRY(reader.begin_array("a sequence"));
  BackupRow row;
  while (true) {
    HALVO_TRY_ASSIGN(bool more, reader.next_element());
    if (!more) {
      break;
    }
    HALVO_TRY(reader.begin_array("a tuple of size 3"));
    row.clear();
    // A row that ends early fails with the number of texts read: after two of them k is 2 and the
    // error says "invalid length 2". A row that reaches the sink therefore has exactly three
    // cells, each with a value, which read_backup_payload depends on.
    for (std::size_t k = 0; k < 3; ++k) {
      HALVO_TRY_ASSIGN(bool cell, reader.next_element());
      if (!cell) {
        return codec::codec_fail(
            message_at(reader, fmt::format("invalid length {}, expected a tuple of size 3", k)));
      }
      HALVO_TRY_ASSIGN(auto value, read_text(reader));
      row.emplace_back(std::move(value));
    }
    HALVO_TRY(reader.end_array());
    if (!sink(BackupMember::AppMeta, row)) {
      return codec::codec_fail(stopped(reader));
    }
  }
  return reader.end_array();
}

CodecResult<BackupMetadata> read_metadata(JsonReader& reader) {
  static constexpr std::array<MemberSpec, 10> kMembers{{
      {"backup_format_version", true},
      {"app_version", true},
      {"created_at", true},
      {"database_schema_version", true},
      {"crypto_suite_version", true},
      {"profile_public_id", true},
      {"backup_kind", false},
      {"profile_display_name", false},
      {"kdf", true},
      {"kdf_params", true},
  }};
  BackupMetadata m;
  HALVO_TRY(
      read_record(reader, "BackupMetadata", kMembers, [&](std::size_t i) -> CodecResult<void> {
        // The cases follow the order of kMembers. Inserting a member there means renumbering the
        // cases after it, and the default case has to stay with the last entry, kdf_params, which
        // is kept as a general JSON value.
        switch (i) {
          case 0:
            return store(m.backup_format_version, reader.read_i64("i64"));
          case 1:
            return store(m.app_version, read_text(reader));
          case 2:
            return store(m.created_at, read_text(reader));
          case 3:
            return store(m.database_schema_version, reader.read_i64("i64"));
          case 4:
            return store(m.crypto_suite_version, read_text(reader));
          case 5:
            return store(m.profile_public_id, read_text(reader));
          case 6:
            return store(m.backup_kind, read_text(reader));
          case 7:
            return store(m.profile_display_name, read_optional_text(reader));
          case 8:
            return store(m.kdf, read_text(reader));
          default:
            return store(m.kdf_params, codec::read_value(reader));
        }
      }));
  return m;
}

void write_table(codec::JsonWriter& w, const BackupTable& table) {
  w.begin_array();
  for (const auto& row : table) {
    w.begin_array();
    for (const auto& cell : row) {
      // A cell without a value becomes null and an empty text becomes "", so the two stay distinct
      // when the table is read back.
      if (cell) {
        w.write_string(*cell);
      } else {
        w.write_null();
      }
    }
    w.end_array();
  }
  w.end_array();
}

}  // namespace

// Writes into the caller's writer, so the object can stand inside a larger document. The names
// have to match those read_metadata expects. A missing display name is written as null, not left
// out, which keeps the object at ten members.
CodecResult<void> write_backup_metadata(codec::JsonWriter& w, const BackupMetadata& m) {
  w.begin_object();
  w.key("backup_format_version");
  w.write_int(m.backup_format_version);
  w.key("app_version");
  w.write_string(m.app_version);
  w.key("created_at");
  w.write_string(m.created_at);
  w.key("database_schema_version");
  w.write_int(m.database_schema_version);
  w.key("crypto_suite_version");
  w.write_string(m.crypto_suite_version);
  w.key("profile_public_id");
  w.write_string(m.profile_public_id);
  w.key("backup_kind");
  w.write_string(m.backup_kind);
  w.key("profile_display_name");
  if (m.profile_display_name) {
    w.write_string(*m.profile_display_name);
  } else {
    w.write_null();
  }
  w.key("kdf");
  w.write_string(m.kdf);
  w.key("kdf_params");
  // The only step here that can fail, and the reason for the result type. On an error the object
  // stays unclosed, so the text written so far must not be used.
  HALVO_TRY(codec::write_json(m.kdf_params, w, codec::MapOrder::AsStored));
  w.end_object();
  return {};
}

CodecResult<std::string> write_backup_document(const BackupDocument& doc) {
  // The writer appends to this string. It is returned only once the metadata has been written
  // without error, so no half-finished document gets out.
  std::string out;
  codec::JsonWriter w(out, codec::JsonStyle::Pretty);
  w.begin_object();
  w.key("metadata");
  HALVO_TRY(write_backup_metadata(w, doc.metadata));
  w.key("salt");
  w.write_string(doc.salt);
  w.key("nonce");
  w.write_string(doc.nonce);
  w.key("ciphertext");
  w.write_string(doc.ciphertext);
  w.end_object();
  return out;
}

namespace {

// Reads the whole document; with `keep_sealed` false the salt, nonce and ciphertext are checked
// as texts and dropped, never copied.
CodecResult<BackupDocument> read_document(std::string_view text, bool keep_sealed) {
  static constexpr std::array<MemberSpec, 4> kMembers{{
      {"metadata", true},
      {"salt", true},
      {"nonce", true},
      {"ciphertext", true},
  }};
  JsonReader reader(text);
  // A negative peek means the text has ended. Empty input thus gets an end-of-text error instead
  // of a complaint about the wrong type.
  if (reader.peek() < 0) {
    return codec::codec_fail(reader.peek_syntax("EOF while parsing a value"));
  }
  BackupDocument doc;
  HALVO_TRY(read_record(reader, "BackupFile", kMembers, [&](std::size_t i) -> CodecResult<void> {
    switch (i) {
      case 0:
        return store(doc.metadata, read_metadata(reader));
      default: {
        std::string* const sealed[] = {&doc.salt, &doc.nonce, &doc.ciphertext};
        if (!keep_sealed) {
          HALVO_TRY(reader.read_string("a string"));
          return {};
        }
        // Index 0 is the metadata, so the texts start at 1: the nonce is member 2 and goes to
        // sealed[1]. The array has to keep the order of kMembers.
        return store(*sealed[i - 1], read_text(reader));
      }
    }
  }));
  HALVO_TRY(reader.finish());
  return doc;
}

}  // namespace

CodecResult<BackupDocument> read_backup_document(std::string_view text) {
  return read_document(text, true);
}

CodecResult<BackupMetadata> read_backup_document_metadata(std::string_view text) {
  // The whole document is still read, so one with a missing or malformed ciphertext member fails
  // here too, although only the metadata is wanted.
  HALVO_TRY_ASSIGN(auto doc, read_document(text, false));
  return std::move(doc.metadata);
}

std::string write_backup_payload(const BackupPayload& p) {
  std::string out;
  codec::JsonWriter w(out, codec::JsonStyle::Compact);
  w.begin_object();
  w.key("app_meta");
  w.begin_array();
  for (const auto& entry : p.app_meta) {
    w.begin_array();
    for (const auto& text : entry) {
      w.write_string(text);
    }
    w.end_array();
  }
  w.end_array();
  // Delivery receipts have rows of plain texts and not of optional cells, so they are written by a
  // loop of their own between two groups of tables. The order matters to a visiting sink, which
  // receives the tables in the order they have in the text.
  const std::pair<std::string_view, const BackupTable*> before_receipts[] = {
      {"identities", &p.identities}, {"contacts", &p.contacts},
      {"chats", &p.chats},           {"chat_members", &p.chat_members},
      {"messages", &p.messages},     {"message_attachments", &p.message_attachments},
      {"outbox", &p.outbox},
  };
  for (const auto& [name, table] : before_receipts) {
    w.key(name);
    write_table(w, *table);
  }
  w.key("delivery_receipts");
  w.begin_array();
  for (const auto& row : p.delivery_receipts) {
    w.begin_array();
    for (const auto& text : row) {
      w.write_string(text);
    }
    w.end_array();
  }
  w.end_array();
  const std::pair<std::string_view, const BackupTable*> after_receipts[] = {
      {"backup_meta", &p.backup_meta},
      {"bootstrap_nodes", &p.bootstrap_nodes},
      {"contact_peer_routes", &p.contact_peer_routes},
      {"access_bundle_imports", &p.access_bundle_imports},
      {"bootstrap_catalog_sources", &p.bootstrap_catalog_sources},
      {"relay_reservations", &p.relay_reservations},
      {"call_log", &p.call_log},
  };
  for (const auto& [name, table] : after_receipts) {
    w.key(name);
    write_table(w, *table);
  }
  w.key("libp2p_identity_key_b64");
  if (p.libp2p_identity_key_b64) {
    w.write_string(*p.libp2p_identity_key_b64);
  } else {
    w.write_null();
  }
  w.end_object();
  return out;
}

// Rows go out before the rest of the text has been checked. A duplicate or missing member, or a
// fault further on, can fail the read after the sink has taken many rows and `key` has been set,
// so a caller that stores rows must be able to undo them on an error.
CodecResult<void> visit_backup_payload(std::string_view text, const BackupRowSink& rows,
                                       std::optional<std::string>& key) {
  static constexpr std::array<MemberSpec, 17> kMembers{{
      {"app_meta", true},
      {"identities", true},
      {"contacts", true},
      {"chats", true},
      {"chat_members", true},
      {"messages", true},
      {"message_attachments", false},
      {"outbox", true},
      {"delivery_receipts", true},
      {"backup_meta", true},
      {"bootstrap_nodes", true},
      {"contact_peer_routes", false},
      {"access_bundle_imports", false},
      {"bootstrap_catalog_sources", false},
      {"relay_reservations", false},
      {"call_log", false},
      {"libp2p_identity_key_b64", false},
  }};
  JsonReader reader(text);
  if (reader.peek() < 0) {
    return codec::codec_fail(reader.peek_syntax("EOF while parsing a value"));
  }
  // The key member is optional; without this a value left by an earlier call would pass for one
  // from this text.
  key.reset();
  HALVO_TRY(read_record(reader, "BackupPayload", kMembers, [&](std::size_t i) -> CodecResult<void> {
    // The index is used directly as the enum value, so kMembers has to follow BackupMember: entry
    // 8, delivery_receipts, must equal BackupMember::DeliveryReceipts. A member inserted in one
    // place only would send the rows after it to the wrong table.
    const auto member = static_cast<BackupMember>(i);
    switch (member) {
      case BackupMember::AppMeta:
        return read_app_meta(reader, rows);
      case BackupMember::DeliveryReceipts:
        return read_rows(reader, member, true, rows);
      case BackupMember::Libp2pIdentityKey:
        return store(key, read_optional_text(reader));
      default:
        return read_rows(reader, member, false, rows);
    }
  }));
  return reader.finish();
}

CodecResult<BackupPayload> read_backup_payload(std::string_view text) {
  BackupPayload p;
  // Indexed by BackupMember. The null slots 0, 8 and 16 are the members that are not plain tables:
  // the sink below handles the first two before it looks here, and the identity key goes to its
  // own field without passing through the sink.
  BackupTable* tables[] = {nullptr,
                           &p.identities,
                           &p.contacts,
                           &p.chats,
                           &p.chat_members,
                           &p.messages,
                           &p.message_attachments,
                           &p.outbox,
                           nullptr,
                           &p.backup_meta,
                           &p.bootstrap_nodes,
                           &p.contact_peer_routes,
                           &p.access_bundle_imports,
                           &p.bootstrap_catalog_sources,
                           &p.relay_reservations,
                           &p.call_log,
                           nullptr};
  const BackupRowSink keep = [&](BackupMember member, BackupRow& row) {
    if (member == BackupMember::AppMeta) {
      p.app_meta.push_back({std::move(*row[0]), std::move(*row[1]), std::move(*row[2])});
    } else if (member == BackupMember::DeliveryReceipts) {
      std::vector<std::string> texts;
      texts.reserve(row.size());
      for (auto& cell : row) {
        texts.push_back(std::move(*cell));
      }
      p.delivery_receipts.push_back(std::move(texts));
    } else {
      // Takes the whole row without copying its cells; read_rows clears the emptied row before
      // using it again.
      tables[static_cast<std::size_t>(member)]->push_back(std::move(row));
    }
    return true;
  };
  // On an error the rows collected so far are dropped with `p`, so a caller gets the complete
  // payload or none of it.
  HALVO_TRY(visit_backup_payload(text, keep, p.libp2p_identity_key_b64));
  return p;
}

}  // namespace halvo::records
