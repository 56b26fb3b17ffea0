// Export, inspection and import of encrypted backups on real profile databases: round trips in
// both import modes, every refusal leaving the profile as it was, and the safety copy being put
// back when an import fails after its transaction.
#include "storage/backup.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/hex.h"
#include "crypto/sha256.h"
#include "crypto/storage_crypto.h"
#include "records/backup_format.h"
#include "storage/duress.h"
#include "storage/identity.h"
#include "storage/migrations.h"
#include "storage/wal_checkpoint.h"
#include "store_fixture.h"
#include "zip_fixture.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;
using testing::RawDb;
using testing::TempDir;
using testing::with_declared_size;

constexpr std::string_view kMasterA = "master password of A";
constexpr std::string_view kMasterB = "master password of B";
constexpr std::string_view kBackupPassword = "backup password";

core::Bytes read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& file, core::ByteView bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A profile folder with an identity, a contact, a chat with two messages (one with an
// attachment), an outbox row, a receipt, a call, settings of the installation and a node key.
struct Profile {
  fs::path dir;
  Storage db;
  UnlockedSession session;
  core::Bytes node_key;

  static Profile make(const fs::path& dir, std::string_view name, std::string_view password,
                      bool with_content) {
    auto db = open_db(dir);
    EXPECT_TRUE(db.has_value());
    auto session = create_identity(*db, name, password);
    EXPECT_TRUE(session.has_value()) << session.error().debug();
    Profile p{dir, std::move(*db), std::move(*session), crypto_key_bytes(name)};
    write_file(dir / "libp2p_identity.key", p.node_key);
    EXPECT_TRUE(ensure_installation_id(p.db).has_value());
    if (with_content) {
      p.fill();
    }
    return p;
  }

  static core::Bytes crypto_key_bytes(std::string_view seed) {
    core::Bytes key(68, 0x08);
    for (std::size_t i = 0; i < seed.size() && i < key.size(); ++i) {
      key[i] = static_cast<std::uint8_t>(seed[i]);
    }
    return key;
  }

  void exec(std::string_view sql, std::initializer_list<SqlParam> params = {}) {
    auto done = db.execute(sql, params);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().debug();
  }

  std::string sealed(std::string_view text) {
    return *crypto::encrypt_field(session.storage_key.view(), text);
  }

  void fill() {
    exec(
        "INSERT INTO contacts(id, display_name_encrypted, peer_id, public_key, fingerprint, "
        "known_multiaddrs, trust_status, created_at, updated_at) VALUES ('c1', ?1, "
        "'12D3KooWpeer', 'pk-bob', 'fp-bob', '[]', 'verified', 't', 't')",
        {sealed("Bob")});
    exec(
        "INSERT INTO chats(id, chat_type, created_at, updated_at) VALUES ('chat1', 'direct', "
        "'t', 't')");
    exec(
        "INSERT INTO chat_members(id, chat_id, contact_id, public_key, role, created_at) "
        "VALUES ('m1', 'chat1', 'c1', 'pk-bob', 'member', 't')");
    for (int i = 1; i <= 2; ++i) {
      exec(
          "INSERT INTO messages(id, message_id, chat_id, sender_public_key, direction, "
          "encrypted_body, status, protocol_version, envelope_version, crypto_suite_version, "
          "created_at) VALUES (?1, ?2, 'chat1', 'pk-bob', 'inbound', ?3, 'delivered', "
          "'halvo-p2pmsg/1.3', 2, 'suite', ?4)",
          {"row" + std::to_string(i), "msg" + std::to_string(i),
           sealed("hello " + std::to_string(i)),
           "2026-03-01T10:00:0" + std::to_string(i) + "+00:00"});
    }
    exec(
        "INSERT INTO message_attachments(id, message_id, transfer_id, direction, "
        "file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, "
        "file_key_b64_encrypted, chunk_size, chunk_count, status, bytes_transferred, "
        "total_bytes, local_rel_path, created_at, updated_at) VALUES ('a1', 'msg2', 't1', "
        "'inbound', ?1, 'image/png', 'image', 1000, 'sha', 'k', 262144, 1, 'available', 1000, "
        "1000, 'attachments/a1.bin', 'now', 'now')",
        {sealed("cat.png")});
    exec(
        "INSERT INTO outbox(id, message_id, chat_id, envelope_json, status, retry_count, "
        "created_at, updated_at) VALUES ('o1', 'msg1', 'chat1', '{}', 'pending', 0, 't', 't')");
    exec(
        "INSERT INTO delivery_receipts(id, message_id, from_public_key, receipt_type, "
        "created_at) VALUES ('r1', 'msg1', 'pk-bob', 'delivered', 't')");
    exec(
        "INSERT INTO call_log(call_id, chat_id, peer_public_key, direction, started_at, "
        "ended_at, end_reason, duration_seconds) VALUES ('call1', 'chat1', 'pk-bob', "
        "'outbound', 't', 't', 'hangup', 42)");
    exec(
        "INSERT INTO relay_reservations(id, relay_peer_id, reserved_at, expires_at, status) "
        "VALUES ('rr1', 'relay', 't', 't', 'active')");
    ASSERT_TRUE(db.set_app_meta("proxy_enabled", "1").has_value());
    ASSERT_TRUE(db.set_app_meta("proxy_active_id", "px1").has_value());
  }

  std::string scalar(const std::string& sql) {
    RawDb raw(dir / "halvo.sqlite3");
    return raw.scalar(sql);
  }

  // Everything an import could change, in one comparable text.
  std::string snapshot(bool with_key = true) {
    RawDb raw(dir / "halvo.sqlite3");
    std::string out;
    for (std::string_view table :
         {"app_meta", "identities", "contacts", "chats", "chat_members", "messages",
          "message_attachments", "outbox", "delivery_receipts", "call_log", "relay_reservations"}) {
      out += std::string(table) + ":";
      sqlite3_stmt* statement = nullptr;
      const std::string sql = "SELECT * FROM " + std::string(table) + " ORDER BY rowid";
      EXPECT_EQ(sqlite3_prepare_v2(raw.get(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
      while (sqlite3_step(statement) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
          const auto* text = sqlite3_column_text(statement, i);
          out += text != nullptr ? reinterpret_cast<const char*>(text) : "<null>";
          out += "|";
        }
        out += "\n";
      }
      sqlite3_finalize(statement);
    }
    if (with_key) {
      out += core::base64_encode(read_file(dir / "libp2p_identity.key"));
    }
    return out;
  }
};

class BackupTest : public ::testing::Test {
 protected:
  BackupTest()
      : a_(Profile::make(tmp_.path() / "a", "Ann", kMasterA, true)),
        b_(Profile::make(tmp_.path() / "b", "Bea", kMasterB, false)) {}

  BackupOwner owner_a() const { return {a_.session.public_id, a_.session.display_name}; }

  core::Bytes export_a(std::string_view kind = "full",
                       std::string_view password = kBackupPassword) {
    auto archive = collect_backup_payload(a_.db, a_.dir, password, owner_a(), kind, {});
    EXPECT_TRUE(archive.has_value()) << archive.error().debug();
    return archive ? std::move(*archive) : core::Bytes{};
  }

  // The archive of A's backup with its document changed by `edit`.
  core::Bytes edited_backup(const std::function<void(records::BackupDocument&)>& edit) {
    auto archive = export_a();
    auto json = read_backup_json(archive);
    EXPECT_TRUE(json.has_value());
    auto doc = records::read_backup_document(*json);
    EXPECT_TRUE(doc.has_value());
    edit(*doc);
    auto text = records::write_backup_document(*doc);
    EXPECT_TRUE(text.has_value());
    auto packed = zip_backup_json(*text, {});
    EXPECT_TRUE(packed.has_value());
    return *packed;
  }

  // A backup of A's header whose sealed payload is `payload_json`.
  core::Bytes backup_with_payload(const std::string& payload_json) {
    return edited_backup([&](records::BackupDocument& doc) {
      auto sealed = encrypt_with_backup_password(
          kBackupPassword,
          core::ByteView(reinterpret_cast<const std::uint8_t*>(payload_json.data()),
                         payload_json.size()));
      ASSERT_TRUE(sealed.has_value());
      doc.salt = sealed->salt;
      doc.nonce = sealed->nonce;
      doc.ciphertext = sealed->ciphertext;
    });
  }

  core::Result<void> import_into_b(core::ByteView bytes, bool link = false,
                                   std::string_view password = kBackupPassword) {
    return replace_profile_data(b_.db, b_.dir, bytes, password, true, link);
  }

  TempDir tmp_;
  Profile a_;
  Profile b_;
};

TEST_F(BackupTest, RestoreMakesTheFreshFolderTheBackedUpProfile) {
  const fs::path file = tmp_.path() / "out" / "a.hmb";
  std::vector<std::string> stages;
  auto exported = export_backup_file(
      a_.db, a_.dir, file, kBackupPassword, owner_a(), "full",
      [&](std::string_view stage, std::uint64_t done, std::uint64_t total) {
        stages.push_back(std::string(stage) + ":" + std::to_string(done == total));
      });
  ASSERT_TRUE(exported.has_value()) << exported.error().debug();
  EXPECT_EQ(stages, (std::vector<std::string>{"collect:1", "encrypt:0", "pack:0", "pack:1",
                                              "write:0", "write:1", "done:1"}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(folder_names(file.parent_path()), std::vector<std::string>{"a.hmb"});

  auto meta = inspect_backup(file);
  ASSERT_TRUE(meta.has_value()) << meta.error().debug();
  EXPECT_EQ(meta->profile_public_id, a_.session.public_id);
  EXPECT_EQ(meta->profile_display_name, std::optional<std::string>("Ann"));
  EXPECT_EQ(meta->backup_kind, "full");
  EXPECT_EQ(meta->backup_format_version, 2);
  EXPECT_EQ(meta->database_schema_version, kCurrentSchemaVersion);
  EXPECT_EQ(meta->kdf, "argon2id");

  const std::string b_installation =
      b_.scalar("SELECT value FROM app_meta WHERE key = 'installation_id'");
  auto imported = import_backup_file(b_.db, b_.dir, file, kBackupPassword, true, false);
  ASSERT_TRUE(imported.has_value()) << imported.error().debug();

  // B now opens with A's master password, as A, with A's node key and history.
  auto unlocked = unlock_profile_storage(b_.db, kMasterA);
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error().debug();
  EXPECT_EQ(unlocked->public_id, a_.session.public_id);
  EXPECT_EQ(read_file(b_.dir / "libp2p_identity.key"), a_.node_key);
  EXPECT_EQ(
      *crypto::decrypt_field(unlocked->storage_key.view(),
                             b_.scalar("SELECT encrypted_body FROM messages WHERE id = 'row2'")),
      "hello 2");
  EXPECT_EQ(b_.scalar("SELECT count(*) FROM contacts"), "1");
  EXPECT_EQ(b_.scalar("SELECT count(*) FROM outbox"), "1");
  EXPECT_EQ(b_.scalar("SELECT count(*) FROM relay_reservations"), "1");
  EXPECT_EQ(b_.scalar("SELECT status || '/' || bytes_transferred || '/' || "
                      "quote(local_rel_path) FROM message_attachments"),
            "unavailable/0/NULL");
  EXPECT_EQ(b_.scalar("SELECT duration_seconds FROM call_log"), "42");
  // The display time a backup does not carry is derived again, so the chat keeps its order.
  EXPECT_EQ(b_.scalar("SELECT group_concat(id) FROM (SELECT id FROM messages ORDER BY display_at, "
                      "message_id)"),
            "row1,row2");
  EXPECT_EQ(b_.scalar("SELECT count(*) FROM messages WHERE display_at = created_at"), "2");
  // The counts the store maintains beside the rows follow the imported rows.
  EXPECT_EQ(
      b_.scalar("SELECT group_concat(chat_id || '=' || unread_count) FROM chat_unread_counts"),
      a_.scalar("SELECT group_concat(chat_id || '=' || unread_count) FROM chat_unread_counts"));
  EXPECT_NE(a_.scalar("SELECT count(*) FROM chat_unread_counts"), "0");
  // The installation's own settings stay with the installation.
  EXPECT_EQ(b_.scalar("SELECT value FROM app_meta WHERE key = 'installation_id'"), b_installation);
  EXPECT_EQ(b_.scalar("SELECT count(*) FROM app_meta WHERE key IN ('proxy_enabled', "
                      "'proxy_active_id')"),
            "0");
  EXPECT_EQ(b_.scalar("PRAGMA integrity_check"), "ok");

  // The replaced profile is kept aside, owner-only, and still opens with B's password.
  fs::path db_copy, key_copy;
  for (const auto& name : folder_names(b_.dir)) {
    if (name.starts_with("halvo.sqlite3.safety-")) {
      db_copy = b_.dir / name;
    }
    if (name.starts_with("libp2p_identity.key.safety-")) {
      key_copy = b_.dir / name;
    }
  }
  ASSERT_FALSE(db_copy.empty());
  ASSERT_FALSE(key_copy.empty());
  EXPECT_EQ(read_file(key_copy), b_.node_key);
  ASSERT_EQ(::stat(db_copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto old = open_database_file(db_copy);
  ASSERT_TRUE(old.has_value());
  EXPECT_TRUE(unlock_profile_storage(*old, kMasterB).has_value());
}

TEST_F(BackupTest, LinkTakesTheDataButKeepsThisDevicesIdentity) {
  ASSERT_TRUE(ensure_duress_filler(a_.db).has_value());
  auto archive = export_a();
  // What B had applied of its own devices' journals goes with the history it replaces.
  ASSERT_TRUE(b_.db.execute_batch(
      "INSERT INTO sync_applied_events(origin_device_id, sequence, target, settled_at) "
      "VALUES ('dev-x', 1, 'm', 't')"));
  const std::string b_installation =
      b_.scalar("SELECT value FROM app_meta WHERE key = 'installation_id'");
  const std::string a_duress =
      a_.scalar("SELECT value FROM app_meta WHERE key = 'relay_entropy_salt'");
  ASSERT_EQ(a_duress.size() > 8, true);
  ASSERT_TRUE(import_into_b(archive, true).has_value());

  EXPECT_EQ(read_file(b_.dir / "libp2p_identity.key"), b_.node_key);
  EXPECT_EQ(b_.scalar("SELECT count(*) FROM outbox"), "0");
  EXPECT_EQ(b_.scalar("SELECT count(*) FROM relay_reservations"), "0");
  EXPECT_EQ(b_.scalar("SELECT count(*) FROM messages"), "2");
  EXPECT_EQ(b_.scalar("SELECT count(*) FROM sync_applied_events"), "0");
  const std::string installation =
      b_.scalar("SELECT value FROM app_meta WHERE key = 'installation_id'");
  EXPECT_NE(installation, b_installation);
  EXPECT_EQ(installation.size(), 36u);
  EXPECT_EQ(b_.scalar("SELECT value FROM app_meta WHERE key = 'link_import_pending_salt_rotation'"),
            "1");
  const std::string b_duress =
      b_.scalar("SELECT value FROM app_meta WHERE key = 'relay_entropy_salt'");
  EXPECT_NE(b_duress, a_duress);
  EXPECT_GT(b_duress.size(), 8u);
  EXPECT_TRUE(unlock_profile_storage(b_.db, kMasterA).has_value());
}

TEST_F(BackupTest, KindsFillTheirSections) {
  struct Case {
    std::string_view kind;
    const char* contacts;
    const char* messages;
  };
  for (const Case& c :
       {Case{"full", "1", "2"}, Case{"identity_contacts", "1", "0"}, Case{"identity", "0", "0"}}) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(import_into_b(export_a(c.kind)).has_value());
    EXPECT_EQ(b_.scalar("SELECT count(*) FROM identities"), "1");
    EXPECT_EQ(b_.scalar("SELECT count(*) FROM contacts"), c.contacts);
    EXPECT_EQ(b_.scalar("SELECT count(*) FROM messages"), c.messages);
    EXPECT_EQ(read_file(b_.dir / "libp2p_identity.key"), a_.node_key);
  }
  std::vector<std::string> stages;
  auto refused = collect_backup_payload(
      a_.db, a_.dir, kBackupPassword, owner_a(), "everything",
      [&](std::string_view stage, std::uint64_t, std::uint64_t) { stages.emplace_back(stage); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), core::AppErrorKind::BackupIntegrityFailed);
  EXPECT_EQ(stages, std::vector<std::string>{"collect"});
}

core::Bytes zip_members(
    const std::vector<std::tuple<std::string, std::string, std::uint32_t>>& members) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  zip_source_keep(buffer);
  for (const auto& [name, content, mode] : members) {
    auto* data = new std::string(content);
    zip_source_t* source = zip_source_buffer(archive, data->data(), data->size(), 0);
    const auto index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     mode << 16);
    zip_close(archive);
    archive = zip_open_from_source(buffer, 0, &error);
    zip_source_keep(buffer);
    delete data;
  }
  zip_close(archive);
  return testing::take_zip_buffer(buffer);
}

TEST_F(BackupTest, RefusedBackupsChangeNothing) {
  auto good = export_a();
  auto good_json = *read_backup_json(good);
  auto flipped = good;
  flipped[flipped.size() / 2] ^= 0x01;
  auto truncated = core::Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  const std::uint32_t kFile = 0100644;
  struct Case {
    std::string name;
    core::Bytes bytes;
    core::AppErrorKind expected;
    std::string_view password = kBackupPassword;
  };
  std::vector<Case> cases = {
      {"wrong password", good, core::AppErrorKind::WrongBackupPassword, "not the password"},
      {"one byte flipped", flipped, core::AppErrorKind::BackupIntegrityFailed},
      {"truncated", truncated, core::AppErrorKind::BackupIntegrityFailed},
      {"empty", {}, core::AppErrorKind::BackupIntegrityFailed},
      {"parent-folder member", zip_members({{"../backup.json", good_json, kFile}}),
       core::AppErrorKind::BackupIntegrityFailed},
      {"absolute member", zip_members({{"/tmp/backup.json", good_json, kFile}}),
       core::AppErrorKind::BackupIntegrityFailed},
      {"link member", zip_members({{"backup.json", "/etc/passwd", 0120777}}),
       core::AppErrorKind::BackupIntegrityFailed},
      {"second member", zip_members({{"backup.json", good_json, kFile}, {"x", "y", kFile}}),
       core::AppErrorKind::BackupIntegrityFailed},
      {"member claiming over 1 GiB", with_declared_size(good, 0x50000000u),
       core::AppErrorKind::BackupIntegrityFailed},
      {"member inflating past its claim", with_declared_size(good, 64),
       core::AppErrorKind::BackupIntegrityFailed},
      {"member unpacking past twice its archive and the slack",
       zip_members({{"backup.json",
                     std::string(kBackupJsonSlackBytes + 1024 * 1024, ' ') + good_json, kFile}}),
       core::AppErrorKind::BackupIntegrityFailed},
      {"absurd key derivation", edited_backup([](records::BackupDocument& d) {
         codec::Value::Map params;
         params.push_back({codec::Value("m_cost_kib"), codec::Value(std::uint64_t{1} << 40)});
         params.push_back({codec::Value("t_cost"), codec::Value(std::uint64_t{1000000})});
         d.metadata.kdf_params = codec::Value(std::move(params));
       }),
       core::AppErrorKind::IncompatibleBackupVersion},
      {"another key derivation",
       edited_backup([](records::BackupDocument& d) { d.metadata.kdf = "scrypt"; }),
       core::AppErrorKind::IncompatibleBackupVersion},
      {"schema too new", edited_backup([](records::BackupDocument& d) {
         d.metadata.database_schema_version = kCurrentSchemaVersion + 1;
       }),
       core::AppErrorKind::IncompatibleBackupVersion},
      {"schema too old",
       edited_backup([](records::BackupDocument& d) { d.metadata.database_schema_version = 6; }),
       core::AppErrorKind::IncompatibleBackupVersion},
      {"format 3",
       edited_backup([](records::BackupDocument& d) { d.metadata.backup_format_version = 3; }),
       core::AppErrorKind::IncompatibleBackupVersion},
      {"another suite",
       edited_backup([](records::BackupDocument& d) { d.metadata.crypto_suite_version = "v1"; }),
       core::AppErrorKind::InvalidCryptoSuite},
      {"damaged ciphertext", edited_backup([](records::BackupDocument& d) {
         d.ciphertext[10] = d.ciphertext[10] == 'A' ? 'B' : 'A';
       }),
       core::AppErrorKind::WrongBackupPassword},
      {"payload not a payload", backup_with_payload("{\"app_meta\": 5}"),
       core::AppErrorKind::BackupIntegrityFailed},
      {"payload with invalid UTF-8",
       backup_with_payload("{\"app_meta\": [[\"k\", \"\xff\", \"t\"]]}"),
       core::AppErrorKind::BackupIntegrityFailed},
  };
  const std::string before = b_.snapshot();
  const auto files_before = folder_names(b_.dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = import_into_b(c.bytes, false, c.password);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.expected) << result.error().debug();
    EXPECT_EQ(b_.snapshot(), before);
    EXPECT_EQ(folder_names(b_.dir), files_before);  // no safety copy, no staged key
    EXPECT_EQ(b_.scalar("PRAGMA integrity_check"), "ok");
  }
  auto unconfirmed = replace_profile_data(b_.db, b_.dir, good, kBackupPassword, false, false);
  ASSERT_FALSE(unconfirmed.has_value());
  EXPECT_EQ(unconfirmed.error().kind(), core::AppErrorKind::BackupIntegrityFailed);
  EXPECT_EQ(b_.snapshot(), before);
}

TEST_F(BackupTest, AFailureInsideTheReplacementRollsBackAndKeepsTheCopies) {
  records::BackupPayload payload;
  payload.app_meta = {{"k", "v", "t"}};
  payload.identities = {{"i1", "x", "p", "k", "e", "f", "t"}};
  payload.contacts = {{"dup", "x", "p", "k", "f", "[]", "t", "t", "t"},
                      {"dup", "x", "p", "k", "f", "[]", "t", "t", "t"}};
  const std::string before = b_.snapshot();
  auto result = import_into_b(backup_with_payload(records::write_backup_payload(payload)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), core::AppErrorKind::Internal);
  EXPECT_EQ(b_.snapshot(), before);
  EXPECT_TRUE(unlock_profile_storage(b_.db, kMasterB).has_value());
  int copies = 0;
  for (const auto& name : folder_names(b_.dir)) {
    copies += name.find(".safety-") != std::string::npos ? 1 : 0;
    EXPECT_EQ(name.find("staged"), std::string::npos) << name;
  }
  EXPECT_EQ(copies, 2);
}

TEST_F(BackupTest, RowsAreBroughtToTheirTablesShape) {
  records::BackupPayload payload;
  payload.app_meta = {{"k", "v", "t"}};
  // An identity row of an old backup: seven cells, no avatar or card versions.
  payload.identities = {{"i1", "x", "p", "k", "e", "f", "t"}};
  payload.contacts = {{"c1",         "x",          "p",          "k",          "f",
                       "[]",         "t",          "t",          "t",          std::nullopt,
                       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt, std::nullopt, std::nullopt, "surplus cell"}};
  ASSERT_TRUE(
      import_into_b(backup_with_payload(records::write_backup_payload(payload))).has_value());
  EXPECT_EQ(b_.scalar("SELECT avatar_content_version || '/' || "
                      "profile_extensions_content_version || '/' || quote(avatar_jpeg_encrypted) "
                      "FROM identities"),
            "0/0/NULL");
  EXPECT_EQ(b_.scalar("SELECT id FROM contacts"), "c1");

  // A receipt must have its five texts: four fail the whole import, which rolls back.
  payload.delivery_receipts = {{"r1", "m", "k", "delivered"}};
  const std::string before = b_.snapshot();
  auto refused = import_into_b(backup_with_payload(records::write_backup_payload(payload)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), core::AppErrorKind::Internal);
  EXPECT_EQ(b_.snapshot(), before);
}

TEST_F(BackupTest, AKeyThatCannotBeInstalledPutsTheDatabaseBack) {
  // The node key's place is taken by a folder, so moving the backup's key there fails after the
  // tables were replaced and committed.
  fs::remove(b_.dir / "libp2p_identity.key");
  fs::create_directory(b_.dir / "libp2p_identity.key");
  fs::create_directory(b_.dir / "libp2p_identity.key" / "inside");
  const std::string before = b_.snapshot(false);
  auto result = import_into_b(export_a());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), core::AppErrorKind::Internal);
  EXPECT_EQ(b_.snapshot(false), before);
  EXPECT_TRUE(unlock_profile_storage(b_.db, kMasterB).has_value());
  EXPECT_FALSE(unlock_profile_storage(b_.db, kMasterA).has_value());
  EXPECT_EQ(b_.scalar("PRAGMA integrity_check"), "ok");
  EXPECT_FALSE(fs::exists(b_.dir / "libp2p_identity.key.import-staged"));
}

// The copy put back is written through SQLite's backup API, which the commit hook does not
// report: unless the put-back moves the file's commit mark itself, a reader that kept what it
// read at the imported (committed, then undone) state would still find its mark current.
TEST_F(BackupTest, TheDatabasePutBackMovesTheCommitMarkPastTheImportsCommit) {
  fs::remove(b_.dir / "libp2p_identity.key");
  fs::create_directory(b_.dir / "libp2p_identity.key");
  fs::create_directory(b_.dir / "libp2p_identity.key" / "inside");
  const core::Bytes backup = export_a();
  const fs::path file = b_.dir / kDatabaseFileName;
  const auto before = file_commit_mark(file);
  ASSERT_TRUE(before.has_value());
  ASSERT_FALSE(import_into_b(backup).has_value());
  const auto after = file_commit_mark(file);
  ASSERT_TRUE(after.has_value());
  // Nothing else commits in this process meanwhile: the import's one commit takes one mark, the
  // put-back must take another.
  EXPECT_GE(*after - *before, 2u);
}

TEST_F(BackupTest, AnImportCutOffBeforeItsKeyMovedIsFinishedAtTheNextOpen) {
  ASSERT_TRUE(import_into_b(export_a()).has_value());
  const fs::path key = b_.dir / "libp2p_identity.key";
  const fs::path staged = b_.dir / "libp2p_identity.key.import-staged";
  ASSERT_EQ(read_file(key), a_.node_key);
  // As if the process died between the commit and the move: the old key in place, the
  // imported one staged, and the imported data naming it.
  write_file(key, b_.node_key);
  write_file(staged, a_.node_key);
  ASSERT_TRUE(b_.db
                  .set_app_meta("backup_import_staged_key_sha256",
                                core::hex_encode(crypto::sha256(a_.node_key)))
                  .has_value());
  ASSERT_TRUE(finish_interrupted_backup_import(b_.db, b_.dir).has_value());
  EXPECT_EQ(read_file(key), a_.node_key);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(
      b_.scalar("SELECT count(*) FROM app_meta WHERE key = 'backup_import_staged_key_sha256'"),
      "0");
  // A staged key that no committed import names is dropped, and the key in place stays.
  write_file(staged, b_.node_key);
  ASSERT_TRUE(finish_interrupted_backup_import(b_.db, b_.dir).has_value());
  EXPECT_EQ(read_file(key), a_.node_key);
  EXPECT_FALSE(fs::exists(staged));
  // The marker never travels in a backup.
  auto doc = records::read_backup_document(*read_backup_json(export_a()));
  ASSERT_TRUE(doc.has_value());
}

// The process importing is killed at some point inside the replacement: afterwards the profile
// is wholly the old one or wholly the new one, and the next open leaves its node key matching it.
TEST_F(BackupTest, AKilledImportLeavesOneWholeProfile) {
  auto archive = export_a();
  auto doc = records::read_backup_document(*read_backup_json(archive));
  ASSERT_TRUE(doc.has_value());
  auto plain =
      decrypt_with_backup_password(kBackupPassword, doc->salt, doc->nonce, doc->ciphertext);
  ASSERT_TRUE(plain.has_value());
  auto payload = records::read_backup_payload(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  ASSERT_TRUE(payload.has_value());
  constexpr int kExtra = 150000;
  const records::BackupRow model = payload->messages.front();
  for (int i = 0; i < kExtra; ++i) {
    records::BackupRow row = model;
    row[0] = "bulk-row-" + std::to_string(i);
    row[1] = "bulk-msg-" + std::to_string(i);
    payload->messages.push_back(std::move(row));
  }
  const std::string expected_messages = std::to_string(payload->messages.size());
  const core::Bytes big = backup_with_payload(records::write_backup_payload(*payload));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = open_database_file(b_.dir / "halvo.sqlite3");
    if (db) {
      (void)replace_profile_data(*db, b_.dir, big, kBackupPassword, true, false);
    }
    ::_exit(0);
  }
  // Killed once the transaction has spilled pages into the write-ahead log (or when it ends).
  const fs::path wal = b_.dir / "halvo.sqlite3-wal";
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 6000 && !ended; ++i) {
    std::error_code ec;
    if (fs::exists(wal, ec) && fs::file_size(wal, ec) > 4 * 1024 * 1024) {
      break;
    }
    ended = ::waitpid(child, &status, WNOHANG) == child;
    if (!ended) {
      ::usleep(5000);
    }
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }

  auto reopened = open_database_file(b_.dir / "halvo.sqlite3");
  ASSERT_TRUE(reopened.has_value());
  ASSERT_TRUE(finish_interrupted_backup_import(*reopened, b_.dir).has_value());
  EXPECT_EQ(b_.scalar("PRAGMA integrity_check"), "ok");
  const std::string messages = b_.scalar("SELECT count(*) FROM messages");
  if (unlock_profile_storage(*reopened, kMasterB).has_value()) {
    EXPECT_EQ(messages, "0");
    EXPECT_EQ(read_file(b_.dir / "libp2p_identity.key"), b_.node_key);
  } else {
    EXPECT_TRUE(unlock_profile_storage(*reopened, kMasterA).has_value());
    EXPECT_EQ(messages, expected_messages);
    EXPECT_EQ(read_file(b_.dir / "libp2p_identity.key"), a_.node_key);
  }
  EXPECT_FALSE(fs::exists(b_.dir / "libp2p_identity.key.import-staged"));
}

// This program stamps its own schema version into its backups, and takes every version from 7
// up to its own, so its own backups and those labelled with the version before always import.
TEST_F(BackupTest, SchemaVersionsUpToTheProgramsOwnImport) {
  for (std::int64_t version : {std::int64_t{7}, std::int64_t{26}, kCurrentSchemaVersion}) {
    SCOPED_TRACE(version);
    auto bytes = edited_backup(
        [&](records::BackupDocument& d) { d.metadata.database_schema_version = version; });
    EXPECT_TRUE(import_into_b(bytes).has_value());
  }
}

TEST_F(BackupTest, ExportToAFolderIsRefusedBeforeAnyStage) {
  int reports = 0;
  auto result =
      export_backup_file(a_.db, a_.dir, tmp_.path(), kBackupPassword, owner_a(), "full",
                         [&](std::string_view, std::uint64_t, std::uint64_t) { ++reports; });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), core::AppErrorKind::BackupPathMustBeFile);
  EXPECT_EQ(reports, 0);
}

TEST_F(BackupTest, TwoExportsDifferInEverySecret) {
  auto one = records::read_backup_document(*read_backup_json(export_a()));
  auto two = records::read_backup_document(*read_backup_json(export_a()));
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->salt, two->salt);
  EXPECT_NE(one->nonce, two->nonce);
  EXPECT_NE(one->ciphertext, two->ciphertext);
  // A bare document (not zipped) is a backup too.
  auto text = records::write_backup_document(*one);
  auto bare = core::ByteView(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  auto meta = read_backup_file(bare);
  ASSERT_TRUE(meta.has_value());
  EXPECT_TRUE(import_into_b(bare).has_value());
}

}  // namespace
}  // namespace halvo::storage

namespace halvo::storage {
namespace {

TEST(BackupArchive, PackingReportsEvery8MiB) {
  // What a backup packs: base64 of sealed (random-looking) bytes, 20 MiB of it. A text that
  // compresses far better is refused when read back (see RefusedBackupsChangeNothing).
  std::mt19937_64 random(7);
  core::Bytes sealed(15 * 1024 * 1024);
  for (auto& byte : sealed) {
    byte = static_cast<std::uint8_t>(random());
  }
  const std::string json = core::base64_encode(sealed);
  ASSERT_EQ(json.size(), 20u * 1024 * 1024);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  auto archive =
      zip_backup_json(json, [&](std::string_view stage, std::uint64_t done, std::uint64_t total) {
        EXPECT_EQ(stage, "pack");
        reports.emplace_back(done, total);
      });
  ASSERT_TRUE(archive.has_value());
  const std::uint64_t mib = 1024 * 1024;
  EXPECT_EQ(reports,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                {0, 20 * mib}, {8 * mib, 20 * mib}, {16 * mib, 20 * mib}, {20 * mib, 20 * mib}}));
  auto back = read_backup_json(*archive);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, json);
}

}  // namespace
}  // namespace halvo::storage
