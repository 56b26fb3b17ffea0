// Test helpers of the records suite: fixed identities, a temporary folder and a runner for the
// python oracles.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/base64.h"
#include "core/bytes.h"
#include "core/hex.h"
#include "crypto/signature.h"

namespace halvo::records::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

// An identity from a seed of 32 equal bytes.
inline crypto::Ed25519KeyPair identity_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return crypto::Ed25519KeyPair::from_seed(seed);
}
inline std::string key_text(const crypto::Ed25519KeyPair& identity) {
  return core::base64_encode(identity.public_key());
}
inline std::string seed_hex(std::uint8_t fill) {
  return core::hex_encode(core::Bytes(32, fill));
}

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "halvo-records-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct CommandResult {
  int exit_code = -1;
  std::string output;  // stdout without the trailing newline
};

// Runs one oracle command. Arguments are hex, base64 key texts, fixed ids and temporary paths
// made by the tests themselves, each quoted.
inline CommandResult run_oracle(const std::string& script,
                                std::initializer_list<std::string> args) {
  std::string command =
      std::string(kPython) + " '" + HALVO_SOURCE_DIR + "/tests/oracles/" + script + "'";
  for (const auto& arg : args) {
    command += " '" + arg + "'";
  }
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    result.output.append(buffer.data(), n);
  }
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  while (!result.output.empty() && result.output.back() == '\n') {
    result.output.pop_back();
  }
  return result;
}

inline bool have_python() {
  return std::filesystem::exists(kPython);
}

}  // namespace halvo::records::testing
