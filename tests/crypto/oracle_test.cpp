// Cross-implementation checks: the python oracle (python3-cryptography, PyNaCl) opens what we
// seal and we open what it seals; the reference argon2 command derives the same storage key.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/hex.h"
#include "crypto/encrypted_blob.h"
#include "crypto/key_conversion.h"
#include "crypto/random.h"
#include "crypto/signature.h"
#include "crypto/storage_crypto.h"
#include "crypto/temp_dir.h"

namespace halvo::crypto {
namespace {

using testing::oracle_command;
using testing::read_file;
using testing::run_command;
using testing::write_file;

// GoogleTest builds a new fixture for each test, so every test gets its own directory object and
// random key, and files are shared only between the rounds of one test.
class OracleTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp() also keeps the test body from running, so no oracle command is
  // started without the interpreter.
  void SetUp() override {
    if (!std::filesystem::exists(testing::kPython)) {
      GTEST_SKIP() << "no /usr/bin/python3";
    }
  }
  testing::TempDir dir_;
  const core::Bytes key_ = random_bytes(32);
  // Members are initialised in declaration order, so key_ must stay declared above this line.
  const std::string key_hex_ = core::hex_encode(key_);
};

TEST_F(OracleTest, FieldsTravelBothWays) {
  for (std::size_t size : {0, 1, 100, 5000}) {
    const core::Bytes plaintext = random_bytes(size);
    const auto ours = encrypt_bytes_joined(key_, plaintext);
    ASSERT_TRUE(ours);
    write_file(dir_.file("field"), core::as_bytes(*ours));
    const auto opened =
        run_command(oracle_command("open-field " + key_hex_ + " " + dir_.file("field").string() +
                                   " " + dir_.file("plain").string()));
    // Checked before reading the output, since the file named plain may still hold the previous
    // round's plaintext.
    ASSERT_EQ(opened.exit_code, 0) << size;
    EXPECT_EQ(read_file(dir_.file("plain")), plaintext) << size;

    write_file(dir_.file("in"), plaintext);
    const auto theirs =
        run_command(oracle_command("seal-field " + key_hex_ + " " + dir_.file("in").string()));
    ASSERT_EQ(theirs.exit_code, 0);
    // The oracle prints two parts joined by a colon. For "ab:cd" the colon is at 2, so substr(0,
    // 2) gives "ab" and substr(3) gives "cd". Without the npos check, colon + 1 would wrap to 0
    // and pass the whole text as the second part.
    const std::size_t colon = theirs.output.find(':');
    ASSERT_NE(colon, std::string::npos);
    auto back =
        decrypt_field_parts(key_, theirs.output.substr(0, colon), theirs.output.substr(colon + 1));
    ASSERT_TRUE(back) << theirs.output;
    EXPECT_EQ(*back, plaintext);
  }
  // The oracle refuses a field sealed under another key.
  write_file(dir_.file("field"), core::as_bytes(*encrypt_field(random_bytes(32), "x")));
  // Only the exit status is compared: the loop has already written plain, so its presence would
  // prove nothing.
  EXPECT_EQ(
      run_command(oracle_command("open-field " + key_hex_ + " " + dir_.file("field").string() +
                                 " " + dir_.file("plain").string()))
          .exit_code,
      1);
}

TEST_F(OracleTest, BlobsTravelBothWays) {
  constexpr std::size_t C = blob_format::kChunkSize;
  // The sizes sit around chunk boundaries: empty, a short blob, exactly one chunk, one byte more,
  // and two full chunks followed by 3 bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{17}, C, C + 1, 2 * C + 3}) {
    const core::Bytes plaintext = random_bytes(size);
    // Ours, from the streaming writer into a real file.
    {
      // The sink is moved into the writer, and the enclosing block destroys the writer before the
      // oracle opens the file.
      auto sink = FileBlobSink::create(dir_.file("ours.enc"));
      ASSERT_TRUE(sink);
      auto writer = blob_writer_new(key_, std::move(*sink));
      ASSERT_TRUE(writer);
      ASSERT_TRUE(writer->write(plaintext));
      // finish() is called on an rvalue, so the writer is given up here and no write may follow.
      ASSERT_TRUE(std::move(*writer).finish());
    }
    const auto opened =
        run_command(oracle_command("open-blob " + key_hex_ + " " + dir_.file("ours.enc").string() +
                                   " " + dir_.file("out").string()));
    ASSERT_EQ(opened.exit_code, 0) << size;
    EXPECT_EQ(read_file(dir_.file("out")), plaintext) << size;

    write_file(dir_.file("in"), plaintext);
    const auto sealed =
        run_command(oracle_command("seal-blob " + key_hex_ + " " + dir_.file("in").string() + " " +
                                   dir_.file("theirs.enc").string()));
    ASSERT_EQ(sealed.exit_code, 0);
    const core::Bytes theirs = read_file(dir_.file("theirs.enc"));
    // The same oracle blob is read twice: whole from memory here, then from its midpoint through a
    // file source.
    auto back = decrypt_blob_bytes(key_, theirs);
    ASSERT_TRUE(back) << size;
    EXPECT_EQ(*back, plaintext);
    auto source = FileBlobSource::open(dir_.file("theirs.enc"));
    ASSERT_TRUE(source);
    // The third argument is the sealed size, not the plaintext size. Reading starts at size / 2,
    // rounded down: 17 starts at 8 and yields 9 bytes, and 2 * C + 3 starts at C + 1, inside the
    // second chunk.
    auto tail = decrypt_blob_reader(key_, **source, theirs.size(), size / 2, size);
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, core::Bytes(plaintext.begin() + static_cast<std::ptrdiff_t>(size / 2),
                                 plaintext.end()));
  }
}

TEST_F(OracleTest, Ed25519KeysSignaturesAndFingerprints) {
  for (int round = 0; round < 3; ++round) {
    const Ed25519KeyPair pair = Ed25519KeyPair::generate();
    const std::string public_hex = core::hex_encode(pair.public_key());
    const auto derived =
        run_command(oracle_command("ed25519-public " + core::hex_encode(pair.seed().view())));
    ASSERT_EQ(derived.exit_code, 0);
    EXPECT_EQ(derived.output, public_hex);

    // The rounds sign 0, 40 and 80 bytes, so the empty message is covered too. The oracle reads
    // the message from the file, while sign() takes it from memory.
    const core::Bytes message = random_bytes(static_cast<std::size_t>(round) * 40);
    write_file(dir_.file("msg"), message);
    const std::string signature = core::hex_encode(pair.sign(message));
    EXPECT_EQ(run_command(oracle_command("ed25519-verify " + public_hex + " " +
                                         dir_.file("msg").string() + " " + signature))
                  .exit_code,
              0);
    EXPECT_EQ(run_command(oracle_command("fingerprint " + public_hex)).output,
              public_key_fingerprint(pair.public_key()));
  }
}

TEST_F(OracleTest, Ed25519ToX25519Conversions) {
  for (int round = 0; round < 3; ++round) {
    const Ed25519KeyPair pair = Ed25519KeyPair::generate();
    auto converted = ed25519_public_to_x25519(pair.public_key());
    ASSERT_TRUE(converted);
    // Converts the public key directly; the steps below reach an X25519 public key through the
    // seed instead.
    EXPECT_EQ(
        run_command(oracle_command("ed-to-x-public " + core::hex_encode(pair.public_key()))).output,
        core::hex_encode(*converted));
    const SecretBytes secret =
        ed25519_seed_to_x25519(Ed25519SeedView(pair.seed().data(), kEd25519SeedSize));
    auto from_secret = x25519_from_secret(secret.view());
    ASSERT_TRUE(from_secret);
    // Despite the command's name, its output is compared with a public key, the one derived from
    // our converted secret. A wrong conversion therefore shows up as a different public key.
    EXPECT_EQ(run_command(oracle_command("ed-to-x-secret " + core::hex_encode(pair.seed().view())))
                  .output,
              core::hex_encode(from_secret->public_key));
  }
}

// Uses no fixture, because it depends on the argon2 command and not on Python.
TEST(ReferenceArgon2, DerivesTheSameStorageKey) {
  if (!std::filesystem::exists("/usr/bin/argon2")) {
    GTEST_SKIP() << "no argon2 command (scripts/install-deps installs it)";
  }
  // The command takes the salt as text, so the salt is 16 hex characters; the password is random
  // hex fed on standard input.
  const std::string salt = core::hex_encode(random_bytes(8));
  // Hex digits need no shell quoting, so the password can be placed in the command line as it is.
  // 12 random bytes become 24 characters.
  const std::string password = core::hex_encode(random_bytes(12));
  // printf %s adds no newline, which would otherwise become part of the password. The flags ask
  // for Argon2id with 2 passes, 19456 KiB of memory, one lane and a 32-byte key printed as bare
  // hex. They must match what derive_storage_key uses, so a change there needs the same change
  // here.
  const auto reference = run_command("printf %s " + password + " | /usr/bin/argon2 " + salt +
                                     " -id -t 2 -k 19456 -p 1 -l 32 -v 13 -r");
  ASSERT_EQ(reference.exit_code, 0);
  // Both arguments are the hex text itself, not the decoded bytes, because the command receives
  // those same characters.
  auto key = derive_storage_key(core::as_bytes(password), core::as_bytes(salt));
  ASSERT_TRUE(key);
  EXPECT_EQ(core::hex_encode(key->view()), reference.output);
}

}  // namespace
}  // namespace halvo::crypto
