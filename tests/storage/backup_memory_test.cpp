// What inspecting and importing a backup costs in memory, for decompression bombs and for a real
// backup. Each case runs in a child process, so its resident peak (VmHWM, reset at the start) is
// its own, under the allocator settings the program starts with; the child's address space may
// grow by at most 768 MiB, so a reader that would hold a bomb's gigabyte fails there instead of
// taking the machine's memory. Every peak is printed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/allocator_settings.h"
#include "records/backup_format.h"
#include "storage/backup.h"
#include "storage/identity.h"
#include "store_fixture.h"
#include "zip_fixture.h"

namespace halvo::storage {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

namespace fs = std::filesystem;
using testing::TempDir;
using testing::with_declared_size;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::string_view kPassword = "backup password";

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS", "VmSize").
std::uint64_t status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1)) * 1024;  // given in kB
    }
  }
  return 0;
}

struct Peak {
  bool exited = false;
  std::uint64_t rise = 0;  // resident bytes above the child's start
  std::string outcome;     // what `work` reported, or why the child failed
};

// Runs `work` in a child and measures how far its resident memory rose.
Peak peak_of(const std::function<std::string()>& work) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string report;
    {
      core::apply_allocator_settings();               // as the program's main does
      std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from VmRSS
      const std::uint64_t start = status_bytes("VmRSS");
      const rlim_t room = status_bytes("VmSize") + 768 * kMiB;
      const rlimit limit{room, room};
      ::setrlimit(RLIMIT_AS, &limit);
      std::string outcome;
      try {
        outcome = work();
      } catch (const std::exception& e) {
        outcome = std::string("threw: ") + e.what();
      }
      const std::uint64_t peak = status_bytes("VmHWM");
      report = std::to_string(peak > start ? peak - start : 0) + " " + outcome;
    }
    const auto written = ::write(pipe_fds[1], report.data(), report.size());
    ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Peak out;
  out.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::istringstream fields(report);
  fields >> out.rise;
  std::getline(fields >> std::ws, out.outcome);
  if (!out.exited) {
    out.outcome = "child died (status " + std::to_string(status) + "): " + out.outcome;
  }
  return out;
}

// A zip archive whose one member "backup.json" is `prefix`, then `fill` bytes of 'A', then
// `suffix`, made as it is packed, so the member is never held whole.
core::Bytes zip_generated(const std::string& prefix, std::uint64_t fill,
                          const std::string& suffix) {
  struct State {
    const std::string& prefix;
    std::uint64_t fill;
    const std::string& suffix;
    std::uint64_t offset = 0;
  } state{prefix, fill, suffix};
  auto callback = [](void* raw, void* data, zip_uint64_t len, zip_source_cmd_t cmd) -> zip_int64_t {
    auto* s = static_cast<State*>(raw);
    const std::uint64_t total = s->prefix.size() + s->fill + s->suffix.size();
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        s->offset = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        auto* out = static_cast<char*>(data);
        zip_uint64_t n = 0;
        while (n < len && s->offset < total) {
          const std::uint64_t at = s->offset;
          const std::uint64_t fill_end = s->prefix.size() + s->fill;
          std::uint64_t step = 0;
          if (at < s->prefix.size()) {
            step = std::min<std::uint64_t>(len - n, s->prefix.size() - at);
            std::memcpy(out + n, s->prefix.data() + at, step);
          } else if (at < fill_end) {
            step = std::min<std::uint64_t>(len - n, fill_end - at);
            std::memset(out + n, 'A', step);
          } else {
            step = std::min<std::uint64_t>(len - n, total - at);
            std::memcpy(out + n, s->suffix.data() + (at - fill_end), step);
          }
          n += step;
          s->offset += step;
        }
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = total;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_FREE, -1);
      default:
        return -1;
    }
  };
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  zip_source_keep(buffer);
  zip_source_t* member = zip_source_function_create(callback, &state, &error);
  const auto index = zip_file_add(archive, "backup.json", member, ZIP_FL_ENC_UTF_8);
  zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
  zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                   0100644u << 16);
  EXPECT_EQ(zip_close(archive), 0);
  zip_error_fini(&error);
  return testing::take_zip_buffer(buffer);
}

void write_file(const fs::path& file, core::ByteView bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::string outcome_text(const core::Result<void>& result) {
  return result ? "ok" : std::string(result.error().code());
}

std::string outcome_text(const core::Result<records::BackupMetadata>& result) {
  return result ? "ok" : std::string(result.error().code());
}

class BackupMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path source = tmp_.path() / "source";
    auto db = open_db(source);
    ASSERT_TRUE(db.has_value());
    auto session = create_identity(*db, "Ann", "master password of Ann");
    ASSERT_TRUE(session.has_value());
    auto archive = collect_backup_payload(*db, source, kPassword,
                                          {session->public_id, session->display_name}, "full", {});
    ASSERT_TRUE(archive.has_value());
    real_ = std::move(*archive);
    // About 8 MiB of settings rows: a profile that holds something.
    std::string filler(8 * 1024, 'v');
    for (int i = 0; i < 1024; ++i) {
      filler[static_cast<std::size_t>(i) % filler.size()] = static_cast<char>('a' + i % 26);
      ASSERT_TRUE(db->set_app_meta("filler_" + std::to_string(i), filler).has_value());
    }
    auto big = collect_backup_payload(*db, source, kPassword,
                                      {session->public_id, session->display_name}, "full", {});
    ASSERT_TRUE(big.has_value());
    big_ = std::move(*big);
    // The real header around a ciphertext of the generator's 'A's.
    auto json = read_backup_json(real_);
    ASSERT_TRUE(json.has_value());
    auto doc = records::read_backup_document(*json);
    ASSERT_TRUE(doc.has_value());
    doc->ciphertext = "@";
    auto text = records::write_backup_document(*doc);
    ASSERT_TRUE(text.has_value());
    const auto mark = text->find("\"@\"");
    ASSERT_NE(mark, std::string::npos);
    prefix_ = text->substr(0, mark + 1);
    suffix_ = text->substr(mark + 2);
  }

  // Inspects `bytes` from a file, then imports it `imports` times at once, each into a fresh
  // profile folder, in the child whose peak is measured.
  Peak inspect_and_import(const std::string& name, const core::Bytes& bytes, int imports) {
    const fs::path file = tmp_.path() / (name + ".hmb");
    write_file(file, bytes);
    const fs::path base = tmp_.path() / name;
    return peak_of([&] {
      std::string outcome = "inspect " + outcome_text(inspect_backup(file));
      std::vector<std::string> results(static_cast<std::size_t>(imports));
      std::vector<std::thread> threads;
      for (int i = 0; i < imports; ++i) {
        threads.emplace_back([&, i] {
          const fs::path dir = base / std::to_string(i);
          auto db = open_db(dir);
          if (!db) {
            results[static_cast<std::size_t>(i)] = "open " + std::string(db.error().code());
            return;
          }
          results[static_cast<std::size_t>(i)] =
              outcome_text(import_backup_file(*db, dir, file, kPassword, true, false));
        });
      }
      for (auto& thread : threads) {
        thread.join();
      }
      for (const auto& result : results) {
        outcome += ", import " + result;
      }
      return outcome;
    });
  }

  TempDir tmp_;
  core::Bytes real_;
  core::Bytes big_;
  std::string prefix_;
  std::string suffix_;
};

TEST_F(BackupMemoryTest, BombsAndRealBackupsStayWithinTheirBudget) {
  // Unpacks to just under the 1 GiB a member may have at most.
  const auto gib_bomb = zip_generated(prefix_, 1024 * kMiB - 4096, suffix_);
  // Just inside what an archive of its size may unpack to: read whole, then refused by the
  // sealed payload's check.
  const auto slack_bomb = zip_generated(prefix_, 16 * kMiB - 64 * 1024, suffix_);
  struct Case {
    std::string name;
    core::Bytes bytes;
    int imports;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"gib-declared", gib_bomb, 1,
       "inspect backup_integrity_failed, import backup_integrity_failed"},
      {"gib-declared-small", with_declared_size(gib_bomb, 4096), 1,
       "inspect backup_integrity_failed, import backup_integrity_failed"},
      {"slack", slack_bomb, 1, "inspect ok, import wrong_backup_password"},
      {"slack-three-at-once", slack_bomb, 3,
       "inspect ok, import wrong_backup_password, import wrong_backup_password, import "
       "wrong_backup_password"},
      {"real", real_, 1, "inspect ok, import ok"},
      {"real-8-mib", big_, 1, "inspect ok, import ok"},
  };
  for (const auto& c : cases) {
    const Peak peak = inspect_and_import(c.name, c.bytes, c.imports);
    const std::uint64_t budget = 64 * kMiB + 4 * c.bytes.size();
    std::printf("backup memory: %-20s file %9zu bytes, peak +%6.1f MiB (budget %.1f MiB): %s\n",
                c.name.c_str(), c.bytes.size(), static_cast<double>(peak.rise) / kMiB,
                static_cast<double>(budget) / kMiB, peak.outcome.c_str());
    EXPECT_TRUE(peak.exited) << c.name << ": " << peak.outcome;
    EXPECT_EQ(peak.outcome, c.expected) << c.name;
    // AddressSanitizer keeps freed blocks in quarantine and adds shadow memory, so a peak under
    // it says nothing about the program's; the cases still run for their outcomes there.
    if (!kUnderAddressSanitizer) {
      EXPECT_LT(peak.rise, budget) << c.name;
    }
  }
}

}  // namespace
}  // namespace halvo::storage
