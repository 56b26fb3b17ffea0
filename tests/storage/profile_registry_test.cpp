// The registry file, its crash safety, and the start-up resolution of the profile layout.
#include "storage/profile_registry.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "storage/store_fixture.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Binary mode keeps the bytes exactly as stored, so tests can compare whole files and search the
// raw text for a member name.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Opening the stream this way empties an existing file first, so a second call on the same path
// replaces the text. The stream is a temporary that closes at the end of the statement, so the
// bytes are in the file before the next line of a test reads them.
void spit(const fs::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

// The registry in the folder; an empty one (and a test failure) when it cannot be read.
ProfileRegistry loaded(const fs::path& data_dir) {
  // The result has two levels: the outer one fails when the file cannot be read or decoded, the
  // inner one is empty when there is no file. Both have to be checked before the double
  // dereference below.
  auto read = read_profile_registry(data_dir);
  if (!read || !*read) {
    ADD_FAILURE() << "no readable registry in " << data_dir;
    return {};
  }
  return **read;
}

// Two well-formed profile ids in lower case. Tests that need a known folder name write these over
// the ids of new entries, and their order in a registry is kIdA before kIdB.
constexpr std::string_view kIdA = "0b6c2f0e-3a51-4c1e-9a7b-5d8e2f1a4c3b";
constexpr std::string_view kIdB = "7f1e9d2c-8b4a-4e6f-a1d3-c5b7e9f0a2d4";

// The two entries cover both ends of the optional members: the first leaves fingerprint and last
// use unset, the second sets both. The quotes in the first name force escaping, and the active id
// is that of the second entry, so code that just took the first one would show up.
ProfileRegistry sample() {
  ProfileRegistry registry;
  registry.registry_version = 7;
  registry.active_profile_id = std::string(kIdB);
  registry.profiles.push_back(
      {std::string(kIdA), "Alice \"A\"", std::nullopt, "2025-01-01T00:00:00+00:00", std::nullopt});
  registry.profiles.push_back({std::string(kIdB), "", "0123456789abcdef0123456789abcdef",
                               "2025-01-02T00:00:00+00:00", "2025-01-03T00:00:00+00:00"});
  return registry;
}

TEST(RegistryText, WritesTwoSpaceIndentOmittingUnsetMembers) {
  // This is the exact byte form, including member order, escaped quotes and no line break after
  // the last brace. The first entry has no "fingerprint" or "last_used_at" line at all, rather
  // than a null, and a migration marker that is not set is left out too.
  const std::string expected = R"({
  "registry_version": 7,
  "active_profile_id": "7f1e9d2c-8b4a-4e6f-a1d3-c5b7e9f0a2d4",
  "profiles": [
    {
      "id": "0b6c2f0e-3a51-4c1e-9a7b-5d8e2f1a4c3b",
      "display_name": "Alice \"A\"",
      "created_at": "2025-01-01T00:00:00+00:00"
    },
    {
      "id": "7f1e9d2c-8b4a-4e6f-a1d3-c5b7e9f0a2d4",
      "display_name": "",
      "fingerprint": "0123456789abcdef0123456789abcdef",
      "created_at": "2025-01-02T00:00:00+00:00",
      "last_used_at": "2025-01-03T00:00:00+00:00"
    }
  ]
})";
  EXPECT_EQ(encode_profile_registry(sample()), expected);
  auto back = decode_profile_registry(expected);
  ASSERT_TRUE(back) << back.error();
  // Decoding the text gives back an equal registry, so leaving members out loses nothing: an
  // absent member reads as unset.
  EXPECT_EQ(*back, sample());

  // The marker gets its own registry because sample() leaves it unset. It must survive the round
  // trip, since an interrupted move is recognised at the next start by this member.
  ProfileRegistry legacy;
  legacy.active_profile_id = std::string(kIdA);
  legacy.migrating_from_legacy = true;
  const std::string with_marker = encode_profile_registry(legacy);
  EXPECT_NE(with_marker.find("\"migrating_from_legacy\": true"), std::string::npos);
  EXPECT_EQ(decode_profile_registry(with_marker), legacy);
}

TEST(RegistryText, ReaderAcceptsWhatTheRulesAllowAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // The version is an unsigned 32-bit number: 4294967295 is the largest accepted value and
  // 4294967296 is refused, as are -1 and 1.5. Unknown members such as "extra" are skipped,
  // trailing spaces are allowed and null stands for an unset optional member. A missing required
  // member, a repeated member, a value of the wrong type or text after the closing brace refuses
  // the whole registry.
  const Case cases[] = {
      {R"({"registry_version":1,"active_profile_id":"x","profiles":[]})", true},
      {R"({"registry_version":4294967295,"active_profile_id":"x","profiles":[]}  )", true},
      {R"({"registry_version":1,"active_profile_id":"x","profiles":[],"extra":{"a":[1]}})", true},
      {R"({"registry_version":1,"active_profile_id":"x","migrating_from_legacy":null,)"
       R"("profiles":[{"id":"a","display_name":"","created_at":"t","fingerprint":null}]})",
       true},
      {R"({"active_profile_id":"x","profiles":[]})", false},
      {R"({"registry_version":1,"profiles":[]})", false},
      {R"({"registry_version":1,"active_profile_id":"x"})", false},
      {R"({"registry_version":1,"active_profile_id":"x","profiles":[{"id":"a","display_name":""}]})",
       false},
      {R"({"registry_version":1,"registry_version":1,"active_profile_id":"x","profiles":[]})",
       false},
      {R"({"registry_version":1,"active_profile_id":"x","profiles":[]} x)", false},
      {R"({"registry_version":4294967296,"active_profile_id":"x","profiles":[]})", false},
      {R"({"registry_version":-1,"active_profile_id":"x","profiles":[]})", false},
      {R"({"registry_version":1.5,"active_profile_id":"x","profiles":[]})", false},
      {R"({"registry_version":1,"active_profile_id":7,"profiles":[]})", false},
      {R"({"registry_version":1,"active_profile_id":"x","migrating_from_legacy":1,)"
       R"("profiles":[]})",
       false},
      {"", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_profile_registry(c.text).has_value(), c.accepted) << c.text;
  }
}

// One profile entry in the object and the array form, with the reader's texts and positions.
TEST(RegistryText, EntriesReadInBothFormsWithPositionedErrors) {
  // Wraps one entry in an otherwise valid registry on a single line, so an error can come from the
  // entry alone and the line number stays 1.
  auto registry_with = [](std::string_view entry) {
    return R"({"registry_version":1,"active_profile_id":"x","profiles":[)" + std::string(entry) +
           "]}";
  };
  // Where the entry starts in the registry text: errors count columns of the whole line.
  const std::size_t at = registry_with("").size() - 2;
  // Takes a position inside the entry, counted from 1. For the entry that has just an id and the
  // name "Ann", the closing brace is character 35, so the expected column is 58 + 35 = 93.
  auto column = [&](std::size_t in_entry) { return std::to_string(at + in_entry); };
  // The result shared by several spellings of the same entry: optional members left out, given as
  // null, or accompanied by an unknown member.
  const ProfileEntry bare{"p1", "Ann", std::nullopt, "t", std::nullopt};
  // A case with a value in read must decode to that entry, and its error text is not looked at. A
  // case without one must fail with exactly the text in error.
  struct Case {
    std::string entry;
    std::optional<ProfileEntry> read;
    std::string error;
  };
  // A missing member is reported at the closing brace, a wrong value at its last character, a
  // repeated member at the colon after its second name. In the array form members go by position:
  // id, name, fingerprint, creation, last use. An absent optional position is passed over, so
  // ["p1", "Ann"] fails at the creation time, index 3, and reports length 3, while ["p1"] fails at
  // the name, index 1, and reports length 1. A sixth element is refused where it begins.
  const std::vector<Case> cases = {
      {R"({"id": "p1", "display_name": "Ann", "created_at": "t"})", bare, ""},
      {R"({"id": "p1", "display_name": "Ann", "created_at": "t", "fingerprint": null,)"
       R"( "last_used_at": null})",
       bare, ""},
      {R"({"id": "p1", "display_name": "Ann", "created_at": "t", "color": "red"})", bare, ""},
      {R"({"id": "p1", "display_name": "Ann", "fingerprint": "f", "created_at": "t",)"
       R"( "last_used_at": "u"})",
       ProfileEntry{"p1", "Ann", "f", "t", "u"}, ""},
      {R"({"id": "p1", "display_name": "Ann"})", std::nullopt,
       "missing field `created_at` at line 1 column " + column(35)},
      {R"({"display_name": "Ann"})", std::nullopt,
       "missing field `id` at line 1 column " + column(23)},
      {R"({"id": "p1", "display_name": null, "created_at": "t"})", std::nullopt,
       "invalid type: null, expected a string at line 1 column " + column(33)},
      {R"({"id": 7, "display_name": "Ann", "created_at": "t"})", std::nullopt,
       "invalid type: integer `7`, expected a string at line 1 column " + column(8)},
      {R"({"id": "p1", "id": "p2", "display_name": "Ann", "created_at": "t"})", std::nullopt,
       "duplicate field `id` at line 1 column " + column(18)},
      {R"({"id": "p1", "display_name": "Ann", "fingerprint": null, "fingerprint": "f",)"
       R"( "created_at": "t"})",
       std::nullopt, "duplicate field `fingerprint` at line 1 column " + column(71)},
      {R"({"id": "p1", "display_name": "Ann", "created_at": "t", "fingerprint": 1})", std::nullopt,
       "invalid type: integer `1`, expected a string at line 1 column " + column(71)},
      {R"(["p1", "Ann", null, "t"])", bare, ""},
      {R"(["p1", "Ann", "f", "t", "u"])", ProfileEntry{"p1", "Ann", "f", "t", "u"}, ""},
      {R"(["p1", "Ann"])", std::nullopt,
       "invalid length 3, expected struct ProfileEntry with 5 elements at line 1 column " +
           column(13)},
      {R"(["p1"])", std::nullopt,
       "invalid length 1, expected struct ProfileEntry with 5 elements at line 1 column " +
           column(6)},
      {R"(["p1", "Ann", null, "t", null, "x"])", std::nullopt,
       "trailing characters at line 1 column " + column(32)},
      {R"("p1")", std::nullopt,
       "invalid type: string \"p1\", expected struct ProfileEntry at line 1 column " + column(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // The entry is decoded through the whole registry reader, which is why the positions in the
    // errors include the text in front of it.
    auto read = decode_profile_registry(registry_with(c.entry));
    if (c.read) {
      ASSERT_TRUE(read) << read.error();
      ASSERT_EQ(read->profiles.size(), 1u);
      EXPECT_EQ(read->profiles[0], *c.read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

// One folder goes through the states in turn: no file, valid JSON that lacks a required member,
// then bytes that are not UTF-8. Each spit() replaces the file of the step before.
TEST(RegistryFile, MissingCorruptAndUnreadableFilesAreTold) {
  TempDir tmp;
  // A missing file is a successful read with an empty result. Start-up relies on this to tell a
  // first start from a damaged registry.
  auto none = read_profile_registry(tmp.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The entry has no creation time. The JSON itself is well formed, so this reaches the decoder
  // and is reported as corrupt, with the decoder's text naming the member.
  spit(
      tmp.path() / "profiles.json",
      R"({"registry_version":1,"active_profile_id":"x","profiles":[{"id":"a","display_name":""}]})");
  auto corrupt = read_profile_registry(tmp.path());
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind(), core::AppErrorKind::Internal);
  EXPECT_TRUE(corrupt.error().detail().starts_with("profile registry is corrupt: "))
      << corrupt.error().detail();
  EXPECT_NE(corrupt.error().detail().find("created_at"), std::string::npos);

  // The byte FF cannot occur in UTF-8. The text is rejected while it is being read, before
  // decoding, and so carries the "failed to read" prefix instead of "corrupt".
  spit(tmp.path() / "profiles.json", "{\"registry_version\":1,\"active_profile_id\":\"\xff\"}");
  auto not_utf8 = read_profile_registry(tmp.path());
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(not_utf8.error().detail().starts_with("failed to read profile registry: "));

  auto find = find_profile_entry(tmp.path(), "a");
  EXPECT_FALSE(find);  // a corrupt registry is an error, not "no such entry"

  // The temporary folder exists but holds no registry. Creating a profile does not start one by
  // itself: resolve_profile_layout() or write_profile_registry() has to come first.
  auto create = create_profile_dir(TempDir().path(), "x");
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().detail(), "profile registry missing; app layout not initialized");
}

TEST(RegistryFile, FailedWriteLeavesThePreviousRegistryInForce) {
  TempDir tmp;
  ASSERT_TRUE(write_profile_registry(tmp.path(), sample()));
  // The temporary name is taken by a folder: the write cannot even start.
  fs::create_directory(tmp.path() / "profiles.json.tmp");
  // Differs from sample() in the active id alone, so comparing the loaded registry with both tells
  // which of the two writes is in force.
  ProfileRegistry other = sample();
  other.active_profile_id = std::string(kIdA);
  auto failed = write_profile_registry(tmp.path(), other);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().detail().starts_with("failed to write profile registry: "));
  // The failed write got no further than the temporary name, so the file written at the start of
  // the test is still complete.
  EXPECT_EQ(loaded(tmp.path()), sample());
  // A leftover temporary file of an interrupted write does not disturb reading or writing.
  fs::remove(tmp.path() / "profiles.json.tmp");
  // Now the temporary name holds a cut-off text in an ordinary file. Reading must take no notice
  // of it, and the next write must replace its content, not add to it.
  spit(tmp.path() / "profiles.json.tmp", "{\"half");
  EXPECT_EQ(loaded(tmp.path()), sample());
  ASSERT_TRUE(write_profile_registry(tmp.path(), other));
  EXPECT_EQ(loaded(tmp.path()), other);
  // A successful write renames the temporary file into place, so nothing is left under that name.
  EXPECT_FALSE(fs::exists(tmp.path() / "profiles.json.tmp"));
}

TEST(RegistryFile, RenameFailureIsTheCommitFailure) {
  TempDir tmp;
  // A folder stands where the registry should go. The temporary file beside it can be written, but
  // a file cannot be renamed over a folder, so the failure falls in the last step and has its own
  // prefix.
  fs::create_directories(tmp.path() / "profiles.json" / "occupied");
  auto failed = write_profile_registry(tmp.path(), sample());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().detail().starts_with("failed to commit profile registry: "));
}

// A writer killed at arbitrary moments never leaves a registry that cannot be read: the file
// is always one of the versions that were written completely.
TEST(RegistryFile, KilledWriterNeverLeavesAnUnreadableRegistry) {
  TempDir tmp;
  ProfileRegistry small = sample();
  // The two versions differ greatly in length, 2 entries against 202, so a file that was
  // overwritten in place and cut short would match neither of them.
  ProfileRegistry large = sample();
  for (int i = 0; i < 200; ++i) {
    large.profiles.push_back(new_profile_entry(std::string(100, 'n')));
  }
  // A complete registry exists before the first child starts, so every later read must find one,
  // even if a writer is killed early.
  ASSERT_TRUE(write_profile_registry(tmp.path(), small));
  // The fixed seed repeats the same series of write counts on each run. Where inside a write the
  // signal lands still depends on timing, which is why there are several rounds.
  std::mt19937 rng(7);
  for (int round = 0; round < 12; ++round) {
    // The child sends one byte through this pipe after each completed write. The parent thus knows
    // that the writer is under way before it kills it, without having to sleep.
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child stays in this block until it is killed or calls _exit(). Returning would run the
    // rest of the test a second time and the destructor of the parent's temporary folder along
    // with it.
    if (child == 0) {
      ::close(progress[0]);
      // Even steps write the large registry and odd ones the small one, so each write replaces a
      // file of a different length.
      for (int i = 0;; ++i) {
        if (!write_profile_registry(tmp.path(), i % 2 == 0 ? large : small)) {
          ::_exit(3);
        }
        const char byte = 1;
        if (::write(progress[1], &byte, 1) != 1) {
          ::_exit(4);
        }
      }
    }
    ::close(progress[1]);
    // Waits for 1 to 20 completed writes. The parent's own write end is closed by now, so if the
    // child ends early the read returns 0 and fails the check instead of blocking for good.
    const int writes = 1 + static_cast<int>(rng() % 20);
    for (int i = 0; i < writes; ++i) {
      char byte = 0;
      ASSERT_EQ(::read(progress[0], &byte, 1), 1);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(progress[0]);
    // A child that gave up by itself has exit status 3 for a failed registry write or 4 for a
    // failed pipe write. It was then not ended by a signal, and the round would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own, status " << status;
    auto read = read_profile_registry(tmp.path());
    ASSERT_TRUE(read) << read.error().detail();
    ASSERT_TRUE(*read);
    // Which version is found depends on the moment of the kill, so both are right. Anything else
    // would be a mixture or a partial file.
    EXPECT_TRUE(**read == small || **read == large) << "round " << round;
  }
}

// A random sequence of registry operations against a plain in-memory model.
TEST(RegistryModel, OperationsMatchASimpleModel) {
  TempDir tmp;
  auto first = resolve_profile_layout(tmp.path());
  ASSERT_TRUE(first) << first.error().debug();
  auto model_read = read_profile_registry(tmp.path());
  ASSERT_TRUE(model_read && *model_read);
  // The model starts from what the first start wrote, one profile, so it is never empty and the
  // modulo by its size further down is valid.
  ProfileRegistry model = **model_read;
  std::mt19937 rng(20261221);
  for (int op = 0; op < 150; ++op) {
    // One operation in four creates a profile, two in four refresh a known one on average, and the
    // rest refresh a folder that no entry belongs to.
    const unsigned pick = rng() % 4;
    if (pick == 0) {
      const std::string name = "name " + std::to_string(op);
      auto entry = create_profile_dir(tmp.path(), name);
      ASSERT_TRUE(entry) << entry.error().debug();
      EXPECT_EQ(entry->display_name, name);
      EXPECT_TRUE(is_profile_id(entry->id));
      EXPECT_TRUE(fs::is_directory(tmp.path() / "profiles" / entry->id));
      // The id and creation time are made by the call and cannot be predicted, so the model takes
      // over the returned entry. New entries go to the end, and the comparison below checks that
      // order too.
      model.profiles.push_back(*entry);
    } else if (pick == 1 || pick == 2) {
      // The reference stays valid through this branch because nothing is added to the vector here.
      auto& target = model.profiles[rng() % model.profiles.size()];
      // An empty name, like a missing fingerprint below, means "keep what is stored". The model
      // therefore changes those members just when a value was given.
      const std::string name = rng() % 2 ? "" : "renamed " + std::to_string(op);
      const std::optional<std::string> fingerprint =
          rng() % 2 ? std::optional<std::string>("fp" + std::to_string(op)) : std::nullopt;
      fs::path folder = tmp.path() / "profiles" / target.id;
      // Half of the folders get a trailing slash. The last component of such a path is empty for
      // std::filesystem, yet the call must still find the profile.
      if (rng() % 2) {
        folder += "/";
      }
      ASSERT_TRUE(refresh_profile_entry(tmp.path(), folder, name, fingerprint));
      if (!name.empty()) {
        target.display_name = name;
      }
      if (fingerprint) {
        target.fingerprint = fingerprint;
      }
      // Refreshing an entry also makes it the active one, whether or not a name or fingerprint was
      // passed.
      model.active_profile_id = target.id;
      auto stored = find_profile_entry(tmp.path(), target.id);
      ASSERT_TRUE(stored && *stored);
      ASSERT_TRUE((*stored)->last_used_at);
      // The time of last use comes from the clock, so it is required to be present and then copied
      // into the model. The full comparison below would fail without this.
      target.last_used_at = (*stored)->last_used_at;
    } else {
      // A folder that is not registered changes nothing.
      ASSERT_TRUE(refresh_profile_entry(tmp.path(), tmp.path() / "profiles" / "unknown", "x",
                                        std::string("fp")));
    }
    auto stored = read_profile_registry(tmp.path());
    ASSERT_TRUE(stored && *stored);
    // Compares the entire registry, so a change to any other entry, to the order or to the active
    // id is noticed right after the operation that caused it.
    ASSERT_EQ(**stored, model) << "after operation " << op;
  }
}

// ---- start-up layout ----

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order. Sorting lets callers compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ResolveLayout, FirstStartCreatesOneEmptyProfile) {
  TempDir tmp;
  // This folder does not exist yet, so the call has to create it as well as the registry and the
  // profile folder.
  const fs::path data = tmp.path() / "data";
  auto folder = resolve_profile_layout(data);
  ASSERT_TRUE(folder) << folder.error().debug();
  auto registry = read_profile_registry(data);
  ASSERT_TRUE(registry && *registry);
  ASSERT_EQ((*registry)->profiles.size(), 1u);
  const auto& entry = (*registry)->profiles[0];
  EXPECT_EQ((*registry)->registry_version, 1u);
  EXPECT_EQ((*registry)->active_profile_id, entry.id);
  EXPECT_EQ(entry.display_name, "");
  EXPECT_EQ(*folder, data / "profiles" / entry.id);
  EXPECT_TRUE(fs::is_directory(*folder));
  // No old layout was found, so the file must carry no trace of a migration.
  EXPECT_EQ(slurp(data / "profiles.json").find("migrating_from_legacy"), std::string::npos);
  // A second start finds the same profile.
  EXPECT_EQ(resolve_profile_layout(data), *folder);
}

TEST(ResolveLayout, LegacyLayoutMovesOnlyTheProfilesOwnEntries) {
  TempDir tmp;
  const fs::path data = tmp.path();
  // A database directly in the data folder, with no registry beside it, is what marks the old
  // layout. The "-wal" file has to move along with it, because SQLite may keep committed changes
  // there that the main file does not have yet.
  spit(data / "halvo.sqlite3", "db");
  spit(data / "halvo.sqlite3-wal", "wal");
  spit(data / "libp2p_identity.key", "key");
  fs::create_directories(data / "attachments" / "a1");
  spit(data / "attachments" / "a1" / "blob.enc", "blob");
  spit(data / ".window-state.json", "{}");
  spit(data / "notes.txt", "the user's own file");
  auto folder = resolve_profile_layout(data);
  ASSERT_TRUE(folder) << folder.error().debug();
  // The attachments folder moves with its contents. The window state and the user's text file are
  // not the profile's and stay in the data folder.
  EXPECT_EQ(names_in(*folder),
            (std::vector<std::string>{"attachments", "halvo.sqlite3", "halvo.sqlite3-wal",
                                      "libp2p_identity.key"}));
  EXPECT_EQ(slurp(*folder / "attachments" / "a1" / "blob.enc"), "blob");
  EXPECT_EQ(names_in(data), (std::vector<std::string>{".window-state.json", "notes.txt", "profiles",
                                                      "profiles.json"}));
  auto registry = read_profile_registry(data);
  ASSERT_TRUE(registry && *registry);
  // The marker is cleared once the move is complete; otherwise the next start would take the move
  // up again.
  EXPECT_FALSE((*registry)->migrating_from_legacy);
}

TEST(ResolveLayout, InterruptedLegacyMoveIsResumedFirst) {
  TempDir tmp;
  const fs::path data = tmp.path();
  // Builds the state after a crash half way: the registry names its target and carries the marker,
  // one file has arrived and another is still waiting outside.
  const fs::path folder = data / "profiles" / std::string(kIdA);
  fs::create_directories(folder);
  spit(folder / "halvo.sqlite3", "moved before the crash");
  spit(data / "halvo.sqlite3", "older copy");  // same name already inside: stays
  spit(data / "libp2p_identity.key", "key");   // not moved yet
  ProfileRegistry registry;
  registry.active_profile_id = std::string(kIdA);
  registry.migrating_from_legacy = true;
  registry.profiles.push_back(new_profile_entry(""));
  // new_profile_entry() makes its own id. It is replaced so that the entry, the active id and the
  // folder made above agree.
  registry.profiles.back().id = std::string(kIdA);
  ASSERT_TRUE(write_profile_registry(data, registry));

  auto resolved = resolve_profile_layout(data);
  ASSERT_TRUE(resolved) << resolved.error().debug();
  EXPECT_EQ(*resolved, folder);
  // Resuming does not overwrite: the file already in the profile wins, and the one of the same
  // name in the data folder is left there. Just the key, which had not arrived, is moved.
  EXPECT_EQ(slurp(folder / "halvo.sqlite3"), "moved before the crash");
  EXPECT_EQ(slurp(folder / "libp2p_identity.key"), "key");
  EXPECT_EQ(slurp(data / "halvo.sqlite3"), "older copy");
  auto after = read_profile_registry(data);
  ASSERT_TRUE(after && *after);
  EXPECT_FALSE((*after)->migrating_from_legacy);
}

TEST(ResolveLayout, MissingActiveFolderFallsBackOrCreatesAFreshProfile) {
  TempDir tmp;
  const fs::path data = tmp.path();
  ProfileRegistry registry;
  registry.active_profile_id = std::string(kIdA);
  for (auto id : {kIdA, kIdB}) {
    // The names are the first four characters of the ids, "0b6c" and "7f1e". The generated ids are
    // then replaced by the fixed ones.
    registry.profiles.push_back(new_profile_entry(std::string(id.substr(0, 4))));
    registry.profiles.back().id = std::string(id);
  }
  ASSERT_TRUE(write_profile_registry(data, registry));
  // The active profile, kIdA, gets no folder. The other one does, so start-up can switch to it
  // instead of creating a profile.
  fs::create_directories(data / "profiles" / std::string(kIdB));

  auto fallback = resolve_profile_layout(data);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, data / "profiles" / std::string(kIdB));
  auto after = read_profile_registry(data);
  ASSERT_TRUE(after && *after);
  // The switch is written to the registry, not just returned, so the next start begins with the
  // profile that was found.
  EXPECT_EQ((*after)->active_profile_id, kIdB);

  // Now neither registered profile has a folder, and a fresh one is needed.
  fs::remove_all(data / "profiles");
  auto fresh = resolve_profile_layout(data);
  ASSERT_TRUE(fresh);
  after = read_profile_registry(data);
  ASSERT_TRUE(after && *after);
  // The two old entries stay registered and the new one is added behind them, 2 + 1 = 3, and
  // becomes active.
  ASSERT_EQ((*after)->profiles.size(), 3u);
  EXPECT_EQ((*after)->active_profile_id, (*after)->profiles[2].id);
  EXPECT_EQ(*fresh, data / "profiles" / (*after)->profiles[2].id);
  EXPECT_TRUE(fs::is_directory(*fresh));
}

TEST(ResolveLayout, IdsThatAreNotUuidsNeverNameAFolder) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data / "profiles");
  // Seen from data/profiles, "../../outside" leads to this folder. It really exists, so the id has
  // to be turned down for its form and not because the folder is missing.
  fs::create_directories(tmp.path() / "outside");
  ProfileRegistry registry;
  registry.active_profile_id = "../../outside";
  registry.profiles.push_back(new_profile_entry("evil"));
  registry.profiles.back().id = "../../outside";
  ASSERT_TRUE(write_profile_registry(data, registry));
  auto resolved = resolve_profile_layout(data);
  ASSERT_TRUE(resolved);
  // The result lies directly under "profiles" and has a well-formed id, which shows that a fresh
  // profile was created instead of following the stored path.
  EXPECT_EQ(resolved->parent_path(), data / "profiles");
  EXPECT_TRUE(is_profile_id(resolved->filename().string()));
  EXPECT_FALSE(profile_folder(data, "../../outside"));
  // The same id as kIdA in capitals is refused: the accepted form is lower case, so one profile
  // cannot be named by two spellings.
  EXPECT_FALSE(profile_folder(data, "0B6C2F0E-3A51-4C1E-9A7B-5D8E2F1A4C3B"));
  EXPECT_TRUE(profile_folder(data, kIdA));
}

TEST(ResolveLayout, DataDirThatCannotBeCreatedIsTold) {
  TempDir tmp;
  // An ordinary file takes the place of the parent folder, so no folder can be created below it,
  // whatever rights the test runs with.
  spit(tmp.path() / "file", "x");
  auto resolved = resolve_profile_layout(tmp.path() / "file" / "data");
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(resolved.error().detail().starts_with("failed to create data dir: "));
}

}  // namespace
}  // namespace halvo::storage
