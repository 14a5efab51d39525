// Runs against the real Secret Service of tests/support/keyring-session.
// Other tests share that service and may run at the same time, so every test
// uses account names of its own and never locks a collection it did not make.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/keychain.h"
#include "tests/support/raw_secret_service.h"

namespace keychain = platform::keychain;

namespace {

const std::string kService = test_support::RawSecretService::service();

// The process id separates test programs running at once and the counter separates calls within
// one: a second call with "copies" in process 812 gives "platform-test-812-2-copies".
std::string unique_account(std::string_view what) {
  static int counter = 0;
  return "platform-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" +
         std::string(what);
}

// Opening only checks the names and builds the Item, so the service is not contacted and nothing
// needs to be stored yet.
keychain::Item item_for(std::string_view account) {
  auto opened = keychain::open(kService, account);
  EXPECT_TRUE(std::holds_alternative<keychain::Item>(opened));
  return std::get<keychain::Item>(opened);
}

// Missing and Failed both become nothing, so comparing with an expected value fails for either.
// Tests that must tell them apart look at the variant itself.
std::optional<std::string> found_value(const keychain::ReadOutcome& outcome) {
  if (auto* found = std::get_if<keychain::Found>(&outcome)) return found->value;
  return std::nullopt;
}

using test_support::RawSecretService;

TEST(SecretServiceKeychain, StoresReplacesReadsAndDeletesRealItems) {
  RawSecretService raw;
  // The explicit length 9 (5 + 1 + 3) keeps the text after the NUL, which a plain C string
  // conversion would cut off.
  const std::vector<std::string> values = {"", "plain", "密钥 ✓ with emoji 🙂",
                                           std::string("inner\0nul", 9),
                                           std::string(64 * 1024, 'x')};
  for (const auto& value : values) {
    std::string account = unique_account("round-trip");
    keychain::Item item = item_for(account);
    SCOPED_TRACE(account);

    EXPECT_TRUE(std::holds_alternative<keychain::Missing>(keychain::read(item)));
    EXPECT_FALSE(keychain::exists(kService, account));

    // store returns the failure if there is one, so false means success. This first call creates
    // the item; the next one finds it and takes the replacing path.
    EXPECT_FALSE(keychain::store(item, "first"));
    EXPECT_FALSE(keychain::store(item, value));
    EXPECT_EQ(found_value(keychain::read(item)), value);
    EXPECT_TRUE(keychain::exists(kService, account));
    // The pair counts unlocked items, then locked ones.
    EXPECT_EQ(raw.count_items(account), (std::pair<size_t, size_t>{1, 0})) << "replaced, not added";

    EXPECT_TRUE(std::holds_alternative<std::monostate>(keychain::remove(item)));
    EXPECT_TRUE(std::holds_alternative<keychain::Missing>(keychain::read(item)));
    // A second removal reports Missing rather than success, so callers can tell whether anything
    // was deleted.
    EXPECT_TRUE(std::holds_alternative<keychain::Missing>(keychain::remove(item)));
    EXPECT_FALSE(keychain::exists(kService, account));
  }
}

TEST(SecretServiceKeychain, NamesMustBeTextTheServiceCanCarry) {
  // The byte 0xff never occurs in UTF-8, a NUL cannot travel in a D-Bus string, and 0xc3 opens a
  // two-byte sequence that is never completed. The last pair puts the fault in the service name,
  // the others in the account.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {kService, "\xff\xfe"}, {kService, std::string("a\0b", 3)}, {"\xc3", "account"}};
  for (const auto& [service, account] : bad) {
    auto opened = keychain::open(service, account);
    ASSERT_TRUE(std::holds_alternative<keychain::Failed>(opened));
    EXPECT_FALSE(std::get<keychain::Failed>(opened).what.empty());
    // exists has no way to report a failure, so a bad name simply reads as false, before any
    // connection is made.
    EXPECT_FALSE(keychain::exists(service, account));
  }
}

TEST(SecretServiceKeychain, ConcurrentStoresOfTwoNamesBothLand) {
  std::string first = unique_account("concurrent-a"), second = unique_account("concurrent-b");
  keychain::Item a = item_for(first), b = item_for(second);
  // In each thread the first store creates the item and the other four replace it, so creation and
  // replacement of two accounts can overlap.
  std::thread other([&] {
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(keychain::store(b, "b" + std::to_string(i)));
  });
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(keychain::store(a, "a" + std::to_string(i)));
  // Joined before the reads, so that "b4" has been written by the time it is expected.
  other.join();
  EXPECT_EQ(found_value(keychain::read(a)), "a4");
  EXPECT_EQ(found_value(keychain::read(b)), "b4");
  keychain::remove(a);
  keychain::remove(b);
}

// A collection of its own, so locking it disturbs no other test.
class SecretServiceOwnCollection : public testing::Test {
 protected:
  void SetUp() override { collection_ = raw_.create_collection(label_, kPassword); }
  void TearDown() override {
    if (collection_.empty()) return;
    // A test that stopped early may have left the collection locked, so it is unlocked before it
    // is deleted.
    raw_.unlock(collection_, kPassword);
    raw_.delete_collection(collection_);
  }

  // gnome-keyring reloads a keyring whose file was replaced. A locked keyring
  // loaded from disk is what a login keyring is after a restart, and it
  // answers searches differently from one locked in memory.
  void reload_locked_from_disk(const std::string& account) {
    namespace fs = std::filesystem;
    const char* data_home = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(data_home, nullptr) << "run under tests/support/keyring-session";
    fs::path file = fs::path(data_home) / "keyrings" / (label_ + ".keyring");
    fs::path copy = file;
    copy += ".copy";
    // Copying and renaming puts a new file with the same content in place in one step, so the
    // daemon cannot load a half-written keyring.
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    fs::rename(copy, file);
    // The daemon notices changes by whole-second modification times of the
    // file and of its folder, and other tests write that folder too: keep
    // moving both to times it has not seen until the reload shows, which it
    // does as the schema name no longer matching the locked item.
    auto stamp = fs::file_time_type::clock::now();
    // Up to 200 rounds of 25 ms allow at least five seconds. Each round moves the stamp two
    // seconds on, so its whole-second value differs every time.
    for (int i = 0; i < 200 && raw_.count_items(account, true).second != 0; ++i) {
      stamp += std::chrono::seconds(2);
      fs::last_write_time(file, stamp);
      fs::last_write_time(file.parent_path(), stamp);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // A fatal assertion returns from this function only; the caller needs ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    ASSERT_EQ(raw_.count_items(account, true).second, 0u) << "keyring was not reloaded";
  }

  void expect_locked_item_refused(bool from_disk);

  static constexpr const char* kPassword = "collection-password";
  // The process id keeps the keyring files of simultaneous runs apart.
  const std::string label_ = "kestrovetest" + std::to_string(getpid());
  RawSecretService raw_;
  std::string collection_;
};

TEST_F(SecretServiceOwnCollection, ReadsItemsOtherProgramsWrote) {
  std::string account = unique_account("foreign");
  raw_.create_item(collection_, account, "written elsewhere");
  EXPECT_TRUE(keychain::exists(kService, account));
  EXPECT_EQ(found_value(keychain::read(item_for(account))), "written elsewhere");

  // Replacing updates that item instead of adding a second one elsewhere.
  EXPECT_FALSE(keychain::store(item_for(account), "replaced"));
  // A total of one shows that the store found the item in this collection and did not create
  // another in the default one.
  EXPECT_EQ(raw_.count_items(account), (std::pair<size_t, size_t>{1, 0}));
  EXPECT_EQ(found_value(keychain::read(item_for(account))), "replaced");
}

TEST_F(SecretServiceOwnCollection, StoringReplacesEveryCopyOfAnItem) {
  std::string account = unique_account("copies");
  raw_.create_item(collection_, account, "first copy");
  // With false the first copy stays beside the new one, which the count below confirms before the
  // store is tried.
  raw_.create_item(collection_, account, "second copy", false);
  ASSERT_EQ(raw_.count_items(account), (std::pair<size_t, size_t>{2, 0}));
  EXPECT_FALSE(keychain::store(item_for(account), "replaced"));
  // Looks at both raw values because read returns just the first unlocked copy and could hide an
  // outdated second one.
  EXPECT_EQ(raw_.values(account), (std::vector<std::string>{"replaced", "replaced"}));
  EXPECT_EQ(found_value(keychain::read(item_for(account))), "replaced");
}

TEST_F(SecretServiceOwnCollection, ValueThatIsNotTextIsAFailureNotMissing) {
  std::string account = unique_account("binary");
  // These bytes are not UTF-8, so read loads the value and then refuses it in its text check.
  raw_.create_item(collection_, account, "\xff\xfe\x80");
  EXPECT_TRUE(std::holds_alternative<keychain::Failed>(keychain::read(item_for(account))));
}

// Shared by the two locked-item tests. The item is created while the collection is still open,
// then locked, and for from_disk also reloaded, so both kinds of locked keyring meet the same
// expectations.
void SecretServiceOwnCollection::expect_locked_item_refused(bool from_disk) {
  std::string account = unique_account("locked");
  raw_.create_item(collection_, account, "kept");
  raw_.lock(collection_);
  if (from_disk) {
    ASSERT_NO_FATAL_FAILURE(reload_locked_from_disk(account));
  }
  keychain::Item item = item_for(account);

  EXPECT_TRUE(std::holds_alternative<keychain::Failed>(keychain::read(item)));
  EXPECT_TRUE(keychain::exists(kService, account)) << "existence needs no unlocked value";
  // Here true means that store returned a failure: it found the locked copy and stopped before
  // changing anything.
  EXPECT_TRUE(keychain::store(item, "overwritten"));
  EXPECT_TRUE(std::holds_alternative<keychain::Failed>(keychain::remove(item)));
  EXPECT_EQ(raw_.count_items(account), (std::pair<size_t, size_t>{0, 1})) << "no second item made";

  raw_.unlock(collection_, kPassword);
  // Reading "kept" after the unlock proves that neither the refused store nor the refused removal
  // touched the item.
  EXPECT_EQ(found_value(keychain::read(item)), "kept");
}

TEST_F(SecretServiceOwnCollection, LockedItemIsAFailureAndSurvivesUntilUnlocked) {
  expect_locked_item_refused(false);
}

TEST_F(SecretServiceOwnCollection, LockedKeyringLoadedFromDiskIsAFailureToo) {
  expect_locked_item_refused(true);
}

TEST(SecretServiceKeychainDeathTest, NoReachableServiceIsAFailureNotMissing) {
  // This style runs the test program afresh for the child, so it does not inherit the Secret
  // Service connection that libsecret shares within a process and must use the unreachable
  // address.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The changed address stays in the child process. Its exit status is 0 only when read, store and
  // remove all fail and exists is false, so one wrong outcome fails the test.
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrove-bus", 1);
        auto opened = keychain::open(kService, "any");
        auto& item = std::get<keychain::Item>(opened);
        bool read_failed = std::holds_alternative<keychain::Failed>(keychain::read(item));
        bool store_failed = keychain::store(item, "v").has_value();
        bool remove_failed = std::holds_alternative<keychain::Failed>(keychain::remove(item));
        bool exists = keychain::exists(kService, "any");
        std::_Exit(read_failed && store_failed && remove_failed && !exists ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
