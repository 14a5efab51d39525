/*
 * Tests the device identity against the system keychain and the sealed format against texts built
 * by hand. The fixture gives each test its own fingerprint, and so its own keychain item, and lets
 * separate secret stores stand for separate processes; raw reads and writes go past their caches.
 * The remaining tests make identities from filled keys and need no keychain. They use sealed_of to
 * hand the opening code plaintexts that sealing a manifest would not produce.
 */
#include "core/services/backup/identity.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/base/base64.h"
#include "core/base/digests.h"
#include "core/base/uuid.h"
#include "core/state/secrets.h"
#include "platform/keychain.h"
#include "tests/support/raw_secret_service.h"
#include "tests/support/temp_dir.h"

namespace services::backup {
namespace {

crypto::Key key_filled(unsigned char byte) {
  crypto::Key key;
  key.fill(byte);
  return key;
}

// The same byte and fingerprint give the same identity, so a test can name the id it expects for a
// known stored secret: 0xcc stands for a stored text of 64 "c".
Identity identity_of(unsigned char byte, std::string fingerprint = std::string(64, 'a')) {
  auto identity = Identity::from_secret(key_filled(byte), std::move(fingerprint));
  EXPECT_TRUE(identity) << identity.error();
  return *identity;
}

// A fingerprint of its own for each test, so no two share a keychain item,
// and a secret store with a cache of its own, as a fresh process has.
class BackupIdentity : public ::testing::Test {
 protected:
  BackupIdentity() {
    fingerprint_ = base::sha256_hex(base::new_uuid_v4());
    // The lambda reads the fixture's own fingerprint through `this`, so copies of sources_ work
    // only while the fixture lives. The lock file in the temporary folder keeps the tests away
    // from the user's real one.
    sources_.fingerprint = [this] { return Result<std::string>(fingerprint_); };
    sources_.secrets = &store_;
    sources_.creation_lock = temp_ / "backup-secret.lock";
  }
  ~BackupIdentity() override {
    // The item lives in the system keychain, not in the temporary folder, so it has to be removed
    // by hand. Where no handle could be opened the removal is skipped.
    if (auto item = platform::keychain::open(state::keychain_service(), item_name());
        std::holds_alternative<platform::keychain::Item>(item))
      platform::keychain::remove(std::get<platform::keychain::Item>(item));
  }
  std::string item_name() const { return secret_item(fingerprint_); }
  // Writes past store_, as another process would, so its cache learns nothing of the value.
  // Opening yields a handle even before anything is stored, and a true result from store means
  // failure.
  void store_raw(std::string_view value) {
    auto item = platform::keychain::open(state::keychain_service(), item_name());
    ASSERT_TRUE(std::holds_alternative<platform::keychain::Item>(item));
    ASSERT_FALSE(platform::keychain::store(std::get<platform::keychain::Item>(item), value));
  }
  // Shows what the keychain itself holds, whatever a cache remembers; nullopt when the read finds
  // no value.
  std::optional<std::string> read_raw() {
    auto item = platform::keychain::open(state::keychain_service(), item_name());
    auto read = platform::keychain::read(std::get<platform::keychain::Item>(item));
    if (auto* found = std::get_if<platform::keychain::Found>(&read)) return found->value;
    return std::nullopt;
  }

  test_support::TempDir temp_;
  std::string fingerprint_;
  state::SecretStore store_{state::system_keychain()};
  IdentitySources sources_;
};

TEST_F(BackupIdentity, CreatesTheSecretOnceAndLoadsItAgain) {
  // Loading without `create` must report the missing enrolment and leave the keychain as it was,
  // which the raw read confirms.
  auto missing = Identity::load(false, sources_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kNotEnrolled);
  EXPECT_FALSE(read_raw());

  auto created = Identity::load(true, sources_);
  ASSERT_TRUE(created) << created.error();
  auto stored = read_raw();
  ASSERT_TRUE(stored);
  // 32 random bytes are stored as 64 lower-case digits.
  EXPECT_EQ(stored->size(), 64u);
  EXPECT_EQ(stored->find_first_not_of("0123456789abcdef"), std::string::npos);

  // A new store has cached nothing, so the second load has to get the secret from the keychain and
  // not from what the first one left in memory.
  state::SecretStore fresh(state::system_keychain());
  IdentitySources again = sources_;
  again.secrets = &fresh;
  auto loaded = Identity::load(false, again);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->id, created->id);
  EXPECT_EQ(loaded->secret, created->secret);
  EXPECT_EQ(loaded->fingerprint, fingerprint_);
  EXPECT_EQ(loaded->id.size(), 64u);
  EXPECT_EQ(read_raw(), stored);
}

TEST_F(BackupIdentity, StoredValuesAreReadByTheirRulesAndNeverReplaced) {
  const std::string lower(64, 'c');
  // 64 digits "c" decode to 32 bytes of 0xcc, the key this identity is filled with. Capital "C"
  // must lead to the same id.
  const Identity expected = identity_of(0xcc, fingerprint_);
  // The newline makes 65 characters, an odd count, so it is damage. The "g" keeps the count at 64
  // but is no digit. 62 digits decode to 31 bytes and fail by length, as the empty text does.
  struct Case {
    std::string stored;
    std::optional<std::string_view> failure;
  } cases[] = {
      {lower, std::nullopt},
      {std::string(64, 'C'), std::nullopt},
      {lower + "\n", kSecretDamaged},
      {std::string(63, 'c') + "g", kSecretDamaged},
      {std::string(62, 'c'), kSecretLengthInvalid},
      {"", kSecretLengthInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    store_raw(c.stored);
    // With an item present `create` must make no difference, above all for a damaged one, which
    // must not be overwritten.
    for (bool create : {false, true}) {
      // A store that had already loaded an earlier case could answer from its cache, so each load
      // gets its own.
      state::SecretStore fresh(state::system_keychain());
      IdentitySources sources = sources_;
      sources.secrets = &fresh;
      auto loaded = Identity::load(create, sources);
      if (c.failure) {
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), *c.failure);
      } else {
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->id, expected.id);
      }
      EXPECT_EQ(read_raw(), c.stored);
    }
  }
}

TEST_F(BackupIdentity, ALockedKeychainNeverLeadsToANewSecret) {
  // A separate collection with its own password can be locked and deleted without touching the one
  // the other tests use. Its item bears the name that load looks for.
  test_support::RawSecretService raw;
  const std::string password = "collection-password";
  const std::string collection =
      raw.create_collection("kestrovebackup" + fingerprint_.substr(0, 8), password);
  raw.create_item(collection, item_name(), std::string(64, 'd'));
  raw.lock(collection);
  auto loaded = Identity::load(true, sources_);
  // Counted before the cleanup takes the item away. The two counts add up to one, the item made
  // above, so load stored no second one.
  const auto counts = raw.count_items(item_name());
  raw.unlock(collection, password);
  raw.delete_collection(collection);
  // The assertions wait until the collection is deleted, because a failing ASSERT returns at once
  // and would leave it behind.
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), kKeychainLocked);
  EXPECT_EQ(counts, std::make_pair(std::size_t{0}, std::size_t{1}));
}

TEST_F(BackupIdentity, CreationAfterAnotherWriterKeepsTheirSecret) {
  // This process's cache learns that there is no secret...
  ASSERT_FALSE(Identity::load(false, sources_));
  // ...and another process creates one meanwhile.
  const std::string theirs(64, 'e');
  store_raw(theirs);
  // Creation asks the keychain again under the lock and takes what it finds. A secret of its own
  // would show as another id and as a changed raw value.
  auto loaded = Identity::load(true, sources_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->id, identity_of(0xee, fingerprint_).id);
  EXPECT_EQ(read_raw(), theirs);
}

TEST_F(BackupIdentity, TwoCreatorsAtOnceEndWithOneSecret) {
  // Each thread gets its own store, as two processes would have, while the copied sources keep the
  // same fingerprint and lock file.
  state::SecretStore other(state::system_keychain());
  IdentitySources other_sources = sources_;
  other_sources.secrets = &other;
  Result<Identity> first, second;
  std::thread a([&] { first = Identity::load(true, sources_); });
  std::thread b([&] { second = Identity::load(true, other_sources); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  // The fingerprint is the same on both sides, so equal ids mean that both ended with the same
  // secret.
  EXPECT_EQ(first->id, second->id);
}

// A sealed text of any plaintext, made the way sealing makes one.
std::string sealed_of(const Identity& identity, std::string_view label, std::string_view plain) {
  // Label and prefix are written out here and not taken from the code under test, so a change to
  // the stored format shows up as a failing test.
  const crypto::Key key = derive(identity.secret, identity.fingerprint, "manifest-v1");
  // The fixed nonce makes the text the same on every run; sealing itself draws a random one.
  const std::string nonce(12, '\x07');
  crypto::GcmFailure failure{};
  auto sealed = crypto::gcm_encrypt(
      key, nonce, "vantlock-manifest-v1:" + identity.id + ":" + std::string(label), plain, failure);
  return base::encode(nonce + sealed->ciphertext + sealed->tag);
}

TEST(BackupIdentityKeys, TheDeviceIdFollowsSecretAndFingerprint) {
  const Identity base = identity_of(1);
  EXPECT_EQ(identity_of(1).id, base.id);
  EXPECT_NE(identity_of(2).id, base.id);
  EXPECT_NE(identity_of(1, std::string(64, 'b')).id, base.id);
  const KeyPair pair = base.pair();
  // Builds the id again from its parts. Any change to the prefix, the separators or the encoding
  // would give the same device another id.
  EXPECT_EQ(base.id, base::sha256_hex("vantlock-id-v1\n" + base.fingerprint + "\n" +
                                      base::encode(pair.public_key)));
  const crypto::Key seed = derive(base.secret, base.fingerprint, "sign-v1");
  EXPECT_EQ(pair.seed, seed);
}

TEST(BackupIdentityKeys, SignaturesAreBase64OfTheDevicesEd25519Signature) {
  const Identity identity = identity_of(3);
  const std::string signature = identity.sign("vantlock-login-v1\nabc");
  // A signature has 64 bytes; base64 writes them as 22 groups of four characters, padding
  // included, which makes 88.
  EXPECT_EQ(signature.size(), 88u);
  auto raw = base::decode(signature);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(crypto::ed25519_verify(identity.pair().public_key, "vantlock-login-v1\nabc", *raw));
}

TEST(BackupIdentityKeys, PasswordsAreStablePerNameAndDiffer) {
  const Identity identity = identity_of(4);
  const std::string first = identity.password(std::string(64, '0'));
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Repeating the name repeats the password; another name, or another secret with the same name,
  // must change it.
  EXPECT_EQ(identity.password(std::string(64, '0')), first);
  EXPECT_NE(identity.password(std::string(64, '1')), first);
  EXPECT_NE(identity_of(5).password(std::string(64, '0')), first);
}

// Two files with different values in each member, so that a swapped or dropped member shows in the
// JSON text compared below.
Manifest small_manifest() {
  Manifest manifest;
  manifest.world = "World";
  manifest.instance = "Inst";
  manifest.created = 1700000000;
  manifest.files = {{"level.dat", 3, std::string(64, 'a'), std::string(64, 'b'), 200},
                    {"region/r.0.0.mca", 9, std::string(64, 'c'), std::string(64, 'd'), 300}};
  manifest.skipped = 2;
  return manifest;
}

TEST(BackupSealing, SealsAreFreshAndOpenOnlyWithTheirLabelAndDevice) {
  const Identity identity = identity_of(6);
  const Manifest manifest = small_manifest();
  auto first = identity.seal("label-1", manifest);
  auto second = identity.seal("label-1", manifest);
  ASSERT_TRUE(first && second);
  // The label and the content are equal, so the difference comes from the random nonce.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(identity.unseal("label-1", *first), manifest);
  EXPECT_EQ(identity.unseal("label-1", *second), manifest);

  // 31 bytes: the encoding ends in "==".
  std::string unpadded = sealed_of(identity, "label-1", "[1]");
  ASSERT_TRUE(unpadded.ends_with("=="));
  // Opened once with its padding, to show that the text is good before the padding is cut off.
  ASSERT_TRUE(identity.unseal_json("label-1", unpadded));
  unpadded.resize(unpadded.size() - 2);
  std::string changed = *first;
  // Twelve nonce bytes fill the first 16 characters, so character 20 belongs to the ciphertext.
  // The choice of letter makes sure that it really changes.
  changed[20] = changed[20] == 'A' ? 'B' : 'A';
  struct Case {
    const Identity* by;
    std::string label, text;
    std::string_view failure;
  } cases[] = {
      {&identity, "label-1:preview", *first, kDecryptFailed},
      {nullptr, "label-1", *first, kDecryptFailed},
      {&identity, "label-1", changed, kDecryptFailed},
      {&identity, "label-1", unpadded, kSealedEncoding},
      {&identity, "label-1", *first + " ", kSealedEncoding},
  };
  // The same secret with another fingerprint; a null `by` in the table stands for this device.
  const Identity other = identity_of(6, std::string(64, 'f'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + " " + c.text.substr(0, 30) + (c.by ? "" : " other device"));
    auto opened = (c.by ? *c.by : other).unseal_json(c.label, c.text);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.failure);
  }
}

TEST(BackupSealing, TheManifestIsWrittenInItsOwnOrderAndOtherValuesSorted) {
  const Identity identity = identity_of(7);
  auto sealed = identity.seal("l", small_manifest());
  ASSERT_TRUE(sealed);
  // Opened as plain JSON the members keep the order they were written in.
  auto value = identity.unseal_json("l", *sealed);
  ASSERT_TRUE(value);
  // The expected text pins the member order, which starts with "version" and is not alphabetical.
  EXPECT_EQ(json::compact_ordered(*value),
            R"({"version":1,"world":"World","instance":"Inst","created":1700000000,"files":[)"
            R"({"path":"level.dat","size":3,"sha256":")" +
                std::string(64, 'a') + R"(","object":")" + std::string(64, 'b') +
                R"(","encrypted_size":200},)"
                R"({"path":"region/r.0.0.mca","size":9,"sha256":")" +
                std::string(64, 'c') + R"(","object":")" + std::string(64, 'd') +
                R"(","encrypted_size":300}],"skipped":2})");

  // Put in as "z" before "a", to show that a plain value comes out sorted by key.
  json::object preview;
  preview["z"] = 1;
  preview["a"] = "x";
  auto sealed_preview = identity.seal("l:preview", json::value(preview));
  ASSERT_TRUE(sealed_preview);
  auto opened = identity.unseal_json("l:preview", *sealed_preview);
  ASSERT_TRUE(opened);
  EXPECT_EQ(json::compact_ordered(*opened), R"({"a":"x","z":1})");
}

TEST(BackupSealing, DecodedSizesAndPlaintextsAreCheckedInOrder) {
  const Identity identity = identity_of(8);
  // An empty plaintext seals to 28 bytes, the least allowed, so it decrypts and fails only as
  // JSON. 27 bytes fail by size. 3,000,000 pass the size check and fail to decrypt, while one byte
  // more is stopped by size again.
  struct Case {
    std::string text;
    std::string_view failure;
  } cases[] = {
      {sealed_of(identity, "l", ""), kManifestInvalid},
      {base::encode(std::string(27, 'x')), kSealedSize},
      {base::encode(std::string(3'000'000, 'x')), kDecryptFailed},
      {base::encode(std::string(3'000'001, 'x')), kSealedSize},
      {sealed_of(identity, "l", "{\"a\":1,\"a\":2}"), kManifestInvalid},
      {sealed_of(identity, "l", "[1]"), kManifestInvalid},
  };
  for (const Case& c : cases) {
    auto opened = identity.unseal("l", c.text);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.failure);
  }
  // The same "[1]" opens as plain JSON, so the refusal in the table comes from reading it as a
  // manifest.
  EXPECT_TRUE(identity.unseal_json("l", sealed_of(identity, "l", "[1]")));
}

TEST(BackupSealing, ManifestsAreReadStrictlyButIgnoreUnknownMembers) {
  const Identity identity = identity_of(9);
  // The record lacks its closing brace and the head its closing bracket, so that each case can add
  // members at either level before closing them.
  const std::string record = R"({"path":"a","size":1,"sha256":"s","object":"o","encrypted_size":2)";
  const std::string head = R"({"version":1,"world":"w","instance":"i","created":5,"files":[)";
  // Extra members are ignored in a record and at the top. A missing "skipped" or "encrypted_size",
  // a negative count, a repeated key, a record that is no object and a version of 4294967296, one
  // past the largest unsigned 32-bit number, must all be refused.
  struct Case {
    std::string plain;
    bool opens;
  } cases[] = {
      {head + record + "}],\"skipped\":0,\"extra\":true}", true},
      {head + record + ",\"more\":[]}],\"skipped\":0}", true},
      {head + record + "}]}", false},
      {head + record + "}],\"skipped\":-1}", false},
      {head + R"({"path":"a","size":1,"sha256":"s","object":"o"}],"skipped":0})", false},
      {head + record + "}],\"skipped\":0,\"world\":\"again\"}", false},
      {R"({"version":4294967296,"world":"w","instance":"i","created":5,"files":[],"skipped":0})",
       false},
      {head + "1],\"skipped\":0}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    auto opened = identity.unseal("l", sealed_of(identity, "l", c.plain));
    EXPECT_EQ(opened.has_value(), c.opens);
    if (!c.opens && !opened) {
      EXPECT_EQ(opened.error(), kManifestInvalid);
    }
  }
}

TEST(BackupSealing, AManifestThatCouldNeverBeOpenedIsNotSealed) {
  const Identity identity = identity_of(10);
  Manifest manifest = small_manifest();
  manifest.files.clear();
  manifest.world.clear();
  // The size of everything but the world's name, with 28 bytes for nonce and tag. Each "w" adds
  // one byte of JSON, so the name below brings the sealed size to exactly 3,000,000.
  const std::size_t frame = json::compact_ordered(to_value(manifest)).size() + 28;
  manifest.world.assign(3'000'000 - frame, 'w');
  auto at_limit = identity.seal("l", manifest);
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(identity.unseal("l", *at_limit), manifest);
  manifest.world.push_back('w');
  auto over = identity.seal("l", manifest);
  ASSERT_FALSE(over);
  // Written out because the constant is private to the implementation file.
  EXPECT_EQ(over.error(), "存档文件过多，清单超过云端可恢复的大小");
}

}  // namespace
}  // namespace services::backup
