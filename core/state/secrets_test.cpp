/*
 * Exercises the secret store's process-wide cache against an in-memory keychain, then once against
 * the session's real one. Each SecretCache test drives the store, which reaches the fake through
 * the backend interface, while the test steers failures and counts calls through a state object it
 * shares with the fake. Comparing those counts with the answers shows whether an answer came from
 * the cache or the keychain. Tests also place items in the keychain behind the store's back to
 * show what the cache does not notice.
 */
#include "core/state/secrets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace state {

namespace keychain = platform::keychain;

namespace {

// An in-process keychain whose failures the test switches on and off.
struct FakeKeychainState {
  // Guards the other fields once a second thread runs. Single-threaded tests touch the fields
  // directly without it.
  std::mutex mutex;
  // Keyed by account alone; the service name an item was opened with plays no part in lookups.
  std::map<std::string, std::string> items;  // account -> value
  bool locked = false;                       // reads, stores and removals fail
  bool open_fails = false;
  bool read_throws = false;
  int reads = 0, stores = 0, removes = 0;
  // Serialisation probe: how many calls were inside the keychain at once.
  int inside = 0, most_inside = 0;
  // Signalled on each entry into store(). It wakes both a test waiting for the first store to
  // begin and a held store waiting for company.
  std::condition_variable changed;
  // One-shot: the next store() clears it, so later stores pass without waiting.
  bool hold_first_store = false;
};

// Every call takes the state's mutex, so the fake itself never races. The state is shared rather
// than owned because the store takes the backend away from the test.
class FakeKeychain final : public state::KeychainBackend {
 public:
  explicit FakeKeychain(std::shared_ptr<FakeKeychainState> state) : state_(std::move(state)) {}

  std::variant<keychain::Item, keychain::Failed> open(std::string_view service,
                                                      std::string_view account) override {
    std::lock_guard lock(state_->mutex);
    // Opening is not counted in reads, stores or removes, so a failed open leaves calls()
    // unchanged.
    if (state_->open_fails) return keychain::Failed{.what = "bad name"};
    return keychain::Item{std::string(service), std::string(account)};
  }
  keychain::ReadOutcome read(const keychain::Item& item) override {
    std::lock_guard lock(state_->mutex);
    // Counted before the failure switches are looked at, so a read that throws or finds the
    // keychain locked still counts as one read.
    ++state_->reads;
    if (state_->read_throws) throw std::runtime_error("keychain access failed");
    if (state_->locked) return keychain::Failed{.what = "locked"};
    auto found = state_->items.find(item.account);
    if (found == state_->items.end()) return keychain::Missing{};
    return keychain::Found{found->second};
  }
  std::optional<keychain::Failed> store(const keychain::Item& item,
                                        std::string_view value) override {
    std::unique_lock lock(state_->mutex);
    ++state_->stores;
    // The caller counts itself in before the maximum is taken: a lone store records 1, and a
    // second one arriving during the wait below records 2.
    state_->most_inside = std::max(state_->most_inside, ++state_->inside);
    state_->changed.notify_all();
    if (std::exchange(state_->hold_first_store, false)) {
      // Give a second caller every chance to arrive while this one is inside.
      state_->changed.wait_for(lock, std::chrono::milliseconds(300),
                               [&] { return state_->inside > 1; });
    }
    --state_->inside;
    if (state_->locked) return keychain::Failed{.what = "locked"};
    state_->items[item.account] = std::string(value);
    return std::nullopt;
  }
  std::variant<std::monostate, keychain::Missing, keychain::Failed> remove(
      const keychain::Item& item) override {
    std::lock_guard lock(state_->mutex);
    ++state_->removes;
    if (state_->locked) return keychain::Failed{.what = "locked"};
    if (state_->items.erase(item.account) == 0) return keychain::Missing{};
    return std::monostate{};
  }
  // Neither counted nor affected by the locked switch, so existence checks succeed while reads and
  // stores fail.
  bool exists(std::string_view, std::string_view account) override {
    std::lock_guard lock(state_->mutex);
    return state_->items.contains(std::string(account));
  }

 private:
  std::shared_ptr<FakeKeychainState> state_;
};

class SecretCache : public testing::Test {
 protected:
  // Adds up reads, stores and removals only; opens and existence checks are left out.
  int calls() {
    std::lock_guard lock(fake->mutex);
    return fake->reads + fake->stores + fake->removes;
  }
  // Writes straight into the fake's map, as another program would, so the store's cache learns
  // nothing of it.
  void add_elsewhere(const std::string& account, const std::string& value) {
    std::lock_guard lock(fake->mutex);
    fake->items[account] = value;
  }
  std::shared_ptr<FakeKeychainState> fake = std::make_shared<FakeKeychainState>();
  // Must stay declared after the fake state, since members are initialised in order and this one
  // passes that state to its backend.
  SecretStore store{std::make_unique<FakeKeychain>(fake)};
};

using Value = Result<std::optional<std::string>>;
// A successful result holding an empty optional: the name is known to be absent. It is distinct
// from kUnavailable, which is an error.
const Value kNothing = std::optional<std::string>();
Value value(std::string text) {
  return std::optional<std::string>(std::move(text));
}
const Value kUnavailable = fail(std::string(state::kKeychainUnavailable));

TEST_F(SecretCache, MissingNameAnswersNothingUntilStoredThenAnswersFromTheCache) {
  EXPECT_EQ(store.read_secret_cached("provider-key"), kNothing);
  // The same cached absence is an empty success from read_secret_cached but an error from
  // get_secret, and the count below shows that the second call did not read again.
  EXPECT_EQ(store.get_secret("provider-key"), fail(std::string(state::kSecretNotFound)));
  EXPECT_EQ(fake->reads, 1);

  ASSERT_TRUE(store.set_secret("provider-key", "sk-1"));
  EXPECT_EQ(store.read_secret_cached("provider-key"), value("sk-1"));
  EXPECT_EQ(store.get_secret("provider-key"), "sk-1");
  EXPECT_EQ(fake->reads, 1) << "answered without a keychain read";
  EXPECT_EQ(fake->items["provider-key"], "sk-1");
}

TEST_F(SecretCache, LockedKeychainStaysUnavailableUntilAStoreSucceeds) {
  fake->locked = true;
  // The failed read is itself cached, which the later steps depend on.
  EXPECT_EQ(store.read_secret_cached("microsoft-session"), kUnavailable);
  EXPECT_EQ(store.get_secret("microsoft-session"), fail(std::string(state::kKeychainUnavailable)));

  // A failed store leaves the entry as it was.
  EXPECT_EQ(store.set_secret("microsoft-session", "tokens"),
            fail(std::string(state::kSecretStoreFailed)));
  EXPECT_EQ(store.read_secret_cached("microsoft-session"), kUnavailable);

  // Unlocking is not seen by reads of this process...
  fake->locked = false;
  add_elsewhere("microsoft-session", "older tokens");
  EXPECT_EQ(store.read_secret_cached("microsoft-session"), kUnavailable);
  // Still the single read from the start, so the answers since then came from the cached failure.
  EXPECT_EQ(fake->reads, 1);
  // ...but a successful store of the same name is.
  ASSERT_TRUE(store.set_secret("microsoft-session", "tokens"));
  EXPECT_EQ(store.read_secret_cached("microsoft-session"), value("tokens"));
  // Other names were never read, so they see the unlocked keychain.
  add_elsewhere("provider-key", "sk");
  EXPECT_EQ(store.read_secret_cached("provider-key"), value("sk"));
}

TEST_F(SecretCache, FailedStoreKeepsTheCachedValue) {
  ASSERT_TRUE(store.set_secret("provider-key", "old"));
  fake->locked = true;
  EXPECT_EQ(store.set_secret("provider-key", "new"), fail(std::string(state::kSecretStoreFailed)));
  EXPECT_EQ(store.read_secret_cached("provider-key"), value("old"));
  // Zero reads: the first successful store filled the cache by itself, and the failed one neither
  // emptied it nor forced a reread.
  EXPECT_EQ(fake->reads, 0);
}

TEST_F(SecretCache, DeleteCachesMissingAndAFailedDeleteCachesUnavailable) {
  // A name that never existed deletes fine.
  EXPECT_TRUE(store.delete_secret("external-account-1"));
  EXPECT_EQ(store.read_secret_cached("external-account-1"), kNothing);

  add_elsewhere("external-account-2", "token");
  EXPECT_EQ(store.read_secret_cached("external-account-2"), value("token"));
  EXPECT_TRUE(store.delete_secret("external-account-2"));
  EXPECT_FALSE(fake->items.contains("external-account-2"));
  EXPECT_EQ(store.read_secret_cached("external-account-2"), kNothing);

  add_elsewhere("external-account-3", "token");
  fake->locked = true;
  // This name was never read, yet the failed removal leaves an entry for it. The item is still in
  // the keychain and the keychain is unlocked again, but the next read answers unavailable.
  EXPECT_EQ(store.delete_secret("external-account-3"),
            fail(std::string(state::kSecretDeleteFailed)));
  fake->locked = false;
  EXPECT_EQ(store.read_secret_cached("external-account-3"), kUnavailable);
  EXPECT_EQ(fake->reads, 1) << "only external-account-2 was read from the keychain";
}

TEST_F(SecretCache, ItemThatCannotBeOpenedIsReportedAndNotCached) {
  fake->open_fails = true;
  const Result<void> open_failed = fail(std::string(state::kKeychainOpenFailedPrefix) + "bad name");
  // The three calls return different Result types, so the expected error is rebuilt from one
  // shared text.
  EXPECT_EQ(store.read_secret_cached("provider-key"), Value(std::unexpected(open_failed.error())));
  EXPECT_EQ(store.set_secret("provider-key", "sk"), open_failed);
  EXPECT_EQ(store.delete_secret("provider-key"), open_failed);
  // Opening comes first in each operation, so nothing reached read, store or remove.
  EXPECT_EQ(calls(), 0);

  fake->open_fails = false;
  add_elsewhere("provider-key", "sk");
  EXPECT_EQ(store.read_secret_cached("provider-key"), value("sk"));
}

TEST_F(SecretCache, HolderThatFailsBreaksTheCacheForTheRestOfTheProcess) {
  ASSERT_TRUE(store.set_secret("provider-key", "sk"));
  fake->read_throws = true;
  const Result<void> broken = fail(std::string(state::kSecretCacheLockBroken));
  // Another name is used because provider-key is already cached and its read would not reach the
  // throwing keychain.
  EXPECT_EQ(store.read_secret_cached("microsoft-session"), Value(std::unexpected(broken.error())));

  fake->read_throws = false;
  // Taken after the throwing read, so it stands at 2: one store and one read. The four refused
  // calls below must not raise it.
  int before = calls();
  EXPECT_EQ(store.read_secret_cached("provider-key"), Value(std::unexpected(broken.error())));
  EXPECT_EQ(store.get_secret("provider-key"), Result<std::string>(std::unexpected(broken.error())));
  EXPECT_EQ(store.set_secret("provider-key", "sk2"), broken);
  EXPECT_EQ(store.delete_secret("provider-key"), broken);
  EXPECT_EQ(calls(), before) << "a broken cache never reaches the keychain";
  // The existence check takes no lock and keeps working.
  EXPECT_TRUE(store.secret_exists("provider-key"));
}

TEST_F(SecretCache, ExistenceCheckAsksTheKeychainNotTheCache) {
  EXPECT_EQ(store.read_secret_cached("backup-master-abc"), kNothing);
  EXPECT_FALSE(store.secret_exists("backup-master-abc"));
  add_elsewhere("backup-master-abc", "made by another program");
  EXPECT_TRUE(store.secret_exists("backup-master-abc"));
  // The positive existence check just before did not refresh the entry, so the cached absence
  // still answers.
  EXPECT_EQ(store.read_secret_cached("backup-master-abc"), kNothing);
}

TEST_F(SecretCache, StoresOfTwoNamesRunOneAfterTheOther) {
  fake->hold_first_store = true;
  std::thread first([&] { EXPECT_TRUE(store.set_secret("provider-key", "a")); });
  {
    std::unique_lock lock(fake->mutex);
    // Waits until the first store is inside the keychain, so the second thread starts while the
    // first may still be held there.
    fake->changed.wait(lock, [&] { return fake->stores == 1; });
  }
  std::thread second([&] { EXPECT_TRUE(store.set_secret("microsoft-session", "b")); });
  first.join();
  second.join();
  // With serialised stores the second thread cannot enter during the hold, so the maximum stays 1;
  // overlapping ones would have made it 2. Both threads are joined, so the field is read without
  // the mutex.
  EXPECT_EQ(fake->most_inside, 1);
  EXPECT_EQ(store.read_secret_cached("provider-key"), value("a"));
  EXPECT_EQ(store.read_secret_cached("microsoft-session"), value("b"));
}

// The process-wide gateway on the real Secret Service of the test session.
TEST(SystemSecrets, RoundTripAndExistenceOfAnItemAddedBehindTheCache) {
  // The process id keeps runs going on at the same time from sharing an item in the real keychain.
  std::string name = "core-test-" + std::to_string(getpid());
  ASSERT_EQ(state::credential(name)->service, state::keychain_service());

  EXPECT_EQ(state::read_secret_cached(name), kNothing);
  EXPECT_FALSE(state::secret_exists(name));

  // Another program adds the item after the cache recorded it as missing.
  auto item = std::get<keychain::Item>(keychain::open(state::keychain_service(), name));
  // store() answers an optional failure, so an empty result means success.
  ASSERT_FALSE(keychain::store(item, "from elsewhere"));
  EXPECT_TRUE(state::secret_exists(name));
  EXPECT_EQ(state::read_secret_cached(name), kNothing) << "unseen until restart";

  ASSERT_TRUE(state::set_secret(name, "ours"));
  EXPECT_EQ(state::get_secret(name), "ours");
  // Read through the platform layer rather than the store, to prove that the value reached the
  // keychain and not just the cache.
  auto stored = keychain::read(item);
  ASSERT_TRUE(std::holds_alternative<keychain::Found>(stored));
  EXPECT_EQ(std::get<keychain::Found>(stored).value, "ours");

  ASSERT_TRUE(state::delete_secret(name));
  EXPECT_TRUE(std::holds_alternative<keychain::Missing>(keychain::read(item)));
  EXPECT_FALSE(state::secret_exists(name));
  EXPECT_EQ(state::get_secret(name), fail(std::string(state::kSecretNotFound)));
}

}  // namespace

}  // namespace state
