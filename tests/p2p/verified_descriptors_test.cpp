/*
 * Checks that a cache of verified device descriptors answers as the uncached check does, while
 * repeating the signature check only when it has to. A throwaway account signs the descriptors,
 * and the current time is passed into each call. The tests read the running count of signature
 * checks around a call to tell a kept answer from a fresh verification.
 */
#include "p2p/base/verified_descriptors.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/time.h"
#include "crypto/signature.h"
#include "storage/device_descriptor_store.h"

namespace halvo::p2p {
namespace {

using std::chrono::hours;

const auto kNow = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + hours(10);

struct Account {
  // key must stay declared before id: members are initialised in declaration order, and id is
  // computed from the key.
  crypto::Ed25519KeyPair key = crypto::Ed25519KeyPair::generate();
  std::string id = core::base64_encode(key.public_key());

  records::DeviceDescriptor descriptor(std::string device_id) const {
    records::DeviceDescriptor d;
    d.version = 2;
    d.account_id = id;
    d.device_id = std::move(device_id);
    d.device_signing_public_key = "device-key";
    d.device_peer_id = "12D3KooWDevice";
    // With kNow at 10:00 on 1 March, the descriptor is valid from 09:00 that day until 10:00 on 2
    // March.
    d.issued_at = core::format_rfc3339(kNow - hours(1));
    d.expires_at = core::format_rfc3339(kNow + hours(24));
    d.registry_epoch = 3;
    d.app_version = "1.0.0";
    // Signing comes last because the signature covers text built from the members; changing a
    // signed member afterwards leaves the signature stale, which several cases below rely on.
    sign(d);
    return d;
  }
  void sign(records::DeviceDescriptor& d) const {
    d.signature_by_account =
        core::base64_encode(key.sign(core::as_bytes(storage::device_descriptor_signing_text(d))));
  }
};

// Every answer equals the uncached check's, also for descriptors that differ from a kept one
// in one member: each of those is verified again.
TEST(VerifiedDescriptors, AnswersAsTheFullCheckAndVerifiesEveryChangedDescriptor) {
  const Account account;
  const Account other;
  VerifiedDescriptors cache;
  const auto good = account.descriptor("device-1");
  // This first call puts the descriptor in the cache; without it the "same bytes" cases would have
  // to check the signature.
  ASSERT_TRUE(cache.verify(good, account.id, kNow));
  ASSERT_EQ(cache.signature_checks(), 1u);

  struct Case {
    const char* name;
    std::function<void(records::DeviceDescriptor&)> change;
    std::string expected_account;
    std::chrono::system_clock::time_point now;
    bool passes;
    // True also for cases that fail: an expired descriptor or a different expected account is not
    // answered from the kept entry, so the count still rises by one.
    bool checks_signature;
  };
  const auto nothing = [](records::DeviceDescriptor&) {};
  // The two time cases bracket the expiry: kNow + 23 h is still answered from the cache, while
  // kNow + 24 h, exactly expires_at, already counts as expired.
  const std::vector<Case> cases = {
      {"same bytes", nothing, account.id, kNow, true, false},
      {"same bytes later", nothing, account.id, kNow + hours(23), true, false},
      {"same bytes expired", nothing, account.id, kNow + hours(24), false, true},
      {"same bytes other account expected", nothing, other.id, kNow, false, true},
      {"device id changed, old signature",
       [](records::DeviceDescriptor& d) { d.device_id = "device-2"; }, account.id, kNow, false,
       true},
      {"peer changed, old signature",
       [](records::DeviceDescriptor& d) { d.device_peer_id = "12D3KooWOther"; }, account.id, kNow,
       false, true},
      {"expiry moved, old signature",
       [](records::DeviceDescriptor& d) { d.expires_at = core::format_rfc3339(kNow + hours(48)); },
       account.id, kNow, false, true},
      {"signature byte changed",
       [](records::DeviceDescriptor& d) {
         // Flipping one bit of the decoded bytes and encoding again keeps the text valid base64 of
         // the same length, so only the signature's value is wrong.
         auto raw = *core::base64_decode(d.signature_by_account);
         raw[5] ^= 0x01;
         d.signature_by_account = core::base64_encode(raw);
       },
       account.id, kNow, false, true},
      {"epoch changed and signed again",
       [&](records::DeviceDescriptor& d) {
         d.registry_epoch = 4;
         account.sign(d);
       },
       account.id, kNow, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = good;
    c.change(d);
    const std::size_t before = cache.signature_checks();
    const auto cached = cache.verify(d, c.expected_account, c.now);
    const auto full = storage::verify_device_descriptor(d, c.expected_account, c.now);
    EXPECT_EQ(cached.has_value(), c.passes);
    EXPECT_EQ(full.has_value(), c.passes);
    // Error codes exist to compare only when both calls failed; if just one did, the expectations
    // above report it.
    if (!cached && !full) {
      EXPECT_EQ(cached.error().code(), full.error().code());
    }
    EXPECT_EQ(cache.signature_checks() - before, c.checks_signature ? 1u : 0u);
  }
}

TEST(VerifiedDescriptors, KeepsAtMostItsCapacityLeastRecentlyUsedFirstOut) {
  const Account account;
  VerifiedDescriptors cache(2);
  const auto a = account.descriptor("a");
  const auto b = account.descriptor("b");
  const auto c = account.descriptor("c");
  ASSERT_TRUE(cache.verify(a, account.id, kNow));
  ASSERT_TRUE(cache.verify(b, account.id, kNow));
  ASSERT_TRUE(cache.verify(a, account.id, kNow));  // a is now the most recently used
  ASSERT_TRUE(cache.verify(c, account.id, kNow));  // b goes
  EXPECT_EQ(cache.size(), 2u);
  // The kept entries are asked for before b, since verifying b again fills a place and pushes one
  // of them out. The count therefore stands still for a and c, then rises by one for b, with the
  // size still at 2.
  const std::size_t before = cache.signature_checks();
  ASSERT_TRUE(cache.verify(a, account.id, kNow));
  ASSERT_TRUE(cache.verify(c, account.id, kNow));
  EXPECT_EQ(cache.signature_checks(), before);
  ASSERT_TRUE(cache.verify(b, account.id, kNow));
  EXPECT_EQ(cache.signature_checks(), before + 1);
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace halvo::p2p
