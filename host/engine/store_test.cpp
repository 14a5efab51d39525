/*
 * Runs the engine's store against real temporary folders and checks both what it answers and what
 * it leaves on disk. A typical test puts a state.json in place or lets the store make one, opens
 * the store, calls it, and then compares the returned document with the file's text. Tests that
 * need an unusual document change it through the store's update callback, whose empty result lets
 * the change be saved. Several results are also passed to the core's own reader, because both
 * sides have to understand the same file. Refused input is checked for its exact message or the
 * start of it, for an unchanged file and for no leftover temporary.
 */
#include "host/engine/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "core/base/json.h"
#include "core/base/offline_uuid.h"
#include "core/base/strict_json.h"
#include "core/net/service_addresses.h"
#include "core/state/records.h"
#include "host/engine/files.h"
#include "tests/support/temp_dir.h"

namespace engine {

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// A failed parse is recorded as a non-fatal failure and yields a null value, so the error text is
// printed before the caller goes on.
json::value parse(std::string_view text) {
  auto parsed = base::parse(text);
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : json::value();
}

// Searches all levels below the folder, because a test may keep its state file in a nested folder
// while checking from the top.
bool temporaries_left(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().filename().string().starts_with(".kestrove-save-")) return true;
  return false;
}

// Gives nullptr after a recorded failure, so a caller has to assert on the pointer before using
// it.
std::unique_ptr<engine::Store> open(const fs::path& folder) {
  auto store = engine::Store::create(folder);
  EXPECT_TRUE(store) << store.error();
  return store ? std::move(*store) : nullptr;
}

// Valid settings as a page sends them.
json::object page_settings() {
  // Starts from the engine's defaults and sets a valid player name, so a test that alters one key
  // knows that key is the reason for a refusal.
  json::object settings = engine::DefaultSettings();
  settings["player_name"] = "Steve";
  return settings;
}

// Changes USER for the whole process while the object lives. The store's first account takes its
// name from that variable, so the object must exist before the store is opened.
class ScopedUser {
 public:
  explicit ScopedUser(const char* user) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid after the variable changes.
    if (const char* old = std::getenv("USER")) previous_ = old;
    ::setenv("USER", user, 1);
  }
  ~ScopedUser() {
    if (previous_)
      ::setenv("USER", previous_->c_str(), 1);
    else
      ::unsetenv("USER");
  }

 private:
  // Empty when USER was not set at all, which differs from set to an empty text: the first is
  // unset again, the second is put back.
  std::optional<std::string> previous_;
};

// A new folder gets a complete document with one active offline account. A usable system user name
// becomes the player name; "no such name" has spaces, so "Player" takes its place.
TEST(HostStore, FreshFolderGetsADocumentTheCoreReads) {
  for (const char* user : {"alex_01", "no such name"}) {
    ScopedUser scoped(user);
    TempDir dir;
    auto store = open(dir / "data" / "nested");
    ASSERT_TRUE(store);
    const std::string text = read_file(dir / "data/nested/state.json");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // The mask keeps just the nine permission bits. The parent folder is checked, which shows that
    // folders made on the way to the data folder are private too.
    EXPECT_EQ(fs::status(dir / "data").permissions() & fs::perms::all, fs::perms::owner_all);

    const std::string name = std::string(user) == "alex_01" ? "alex_01" : "Player";
    // The id is computed from the name, so the test can predict it: the same name gives the same
    // id on every run.
    const std::string id = "offline-" + base::offline_uuid(name);
    json::value document = parse(text);
    EXPECT_EQ(document.at("format_version"), 4);
    EXPECT_EQ(document.at("active_account_id"), id.c_str());
    EXPECT_EQ(document.at("accounts").at(0).at("name"), name.c_str());
    EXPECT_EQ(document.at("settings").at("player_name"), name.c_str());
    EXPECT_TRUE(document.at("account").is_null());

    // The core starts on it.
    auto database = state::read_database(text);
    ASSERT_TRUE(database) << database.error();
    // Compares the whole settings record, with the player name as the one permitted difference, so
    // a host default that drifts from the core's default fails here.
    EXPECT_EQ(database->settings, [&] {
      auto defaults = state::Settings::defaults();
      defaults.player_name = name;
      return defaults;
    }());
    // Stops the test on a wrong count, since the next line indexes the first entry.
    ASSERT_EQ(database->accounts.size(), 1u);
    EXPECT_EQ(database->accounts[0].id, id);
    EXPECT_FALSE(temporaries_left(dir.path()));
  }
}

// Missing or null parts are filled in the returned document alone: language becomes "auto", null
// instances and absent accounts become empty lists, and the stored model stays. The file must keep
// its exact bytes, so reading cannot count as a change.
TEST(HostStore, ReadFillsInOnlyTheAnswer) {
  TempDir dir;
  const std::string stored =
      R"({"settings":{"model":"m"},"instances":null,"format_version":4,"extra":[1]})";
  write_file(dir / "state.json", stored);
  auto store = open(dir.path());
  ASSERT_TRUE(store);
  auto document = store->read();
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ(document->at("settings").at("language"), "auto");
  EXPECT_EQ(document->at("settings").at("model"), "m");
  EXPECT_TRUE(document->at("instances").as_array().empty());
  EXPECT_TRUE(document->at("accounts").as_array().empty());
  EXPECT_EQ(read_file(dir / "state.json"), stored);
}

// Opening succeeds on each of these files; the refusal comes with the first read. A change has to
// read first, so it fails with the same message and the damaged file stays as it was for the user
// to recover.
TEST(HostStore, RefusesDamagedDocumentsAndWritesNothing) {
  struct Case {
    std::string text;
    // Compared as a prefix, so a message may carry further detail after the fixed sentence.
    std::string error_start;
  } cases[] = {
      {R"({"instances":{}})", std::string(engine::kListsInvalid)},
      {R"({"accounts":"x"})", std::string(engine::kListsInvalid)},
      {"null", std::string(engine::kStateNull)},
      {"[1]", std::string(engine::kStateUnreadable)},
      {"{\"settings\":", std::string(engine::kStateUnreadable)},
      {std::string(engine::kMaxStateBytes + 1, ' '), std::string(engine::kStateTooLarge)},
  };
  // The case of kMaxStateBytes + 1 blanks is not valid JSON either, yet it must report the size,
  // so the length is judged before the text is parsed.
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "state.json", c.text);
    auto store = open(dir.path());
    ASSERT_TRUE(store);
    auto read = store->read();
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with(c.error_start)) << read.error();
    EXPECT_EQ(store->add_offline("Somebody").error(), read.error());
    EXPECT_EQ(read_file(dir / "state.json"), c.text);
    EXPECT_FALSE(temporaries_left(dir.path()));
  }
}

// Pins the written form: sorted keys, two-space indent, escaped markup characters and exact
// numbers. The value 9007199254740993 is 2^53 + 1, which a double cannot hold; passing through one
// would turn it into 9007199254740992.
TEST(HostStore, WritesSortedEscapedAndExact) {
  TempDir dir;
  // The keys are deliberately out of order, "zeta" before "accounts" and "b" before "a", so the
  // order checks below cannot pass by copying the input.
  write_file(dir / "state.json", R"({"zeta":{"b":1,"a":"<x & y>"},"settings":{},"instances":[
    {"id":"i1","name":"One","created_at":9007199254740993,"memory_mb":1024.0,"own":true}],
    "accounts":[],"ratio":0.5,"whole":2.0})");
  auto store = open(dir.path());
  ASSERT_TRUE(store);
  // Adding an account is just a way to make the store rewrite the whole document, including
  // members it has no use for.
  ASSERT_TRUE(store->add_offline("Writer"));
  const std::string text = read_file(dir / "state.json");
  EXPECT_NE(text.find(R"("a": "\u003cx \u0026 y\u003e")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("created_at": 9007199254740993)"), std::string::npos);
  // The comma belongs to the search text: without it, an unchanged 1024.0 would match as well.
  EXPECT_NE(text.find(R"("memory_mb": 1024,)"), std::string::npos);
  EXPECT_NE(text.find(R"("whole": 2)"), std::string::npos);
  EXPECT_NE(text.find(R"("ratio": 0.5)"), std::string::npos);
  EXPECT_NE(text.find(R"("own": true)"), std::string::npos);
  EXPECT_LT(text.find(R"("a": )"), text.find(R"("b": )"));
  EXPECT_LT(text.find(R"("accounts")"), text.find(R"("zeta")"));
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  EXPECT_EQ(text.back(), '\n');
  // Mode 0600: the file is readable and writable for its owner alone.
  EXPECT_EQ(fs::status(dir / "state.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The large number has to survive the typed reading as well as the text form.
  auto instances = store->instances();
  ASSERT_TRUE(instances);
  ASSERT_EQ(instances->size(), 1u);
  EXPECT_EQ((*instances)[0].created_at, 9007199254740993ull);
}

// Each case changes one key of valid settings. Memory may be 0 or a whole number from 512 to
// 32768, and threads 1 to 32. A whole number written as a fraction, such as 32768.0, passes, while
// 1024.5 does not.
TEST(HostStore, SettingsChecks) {
  TempDir home;
  TempDir dir;
  // A plain file is refused with the same sentence as a folder that is too broad, whereas a path
  // that does not exist gets the unreadable one.
  write_file(dir / "a-file", "x");
  fs::create_directories(dir / "project");
  ::setenv("HOME", home.path().c_str(), 1);
  struct Case {
    const char* key;
    json::value value;
    std::string_view error;  // empty: passes
  } cases[] = {
      {"memory_mb", 511, engine::kMemoryInvalid},
      {"memory_mb", 32769, engine::kMemoryInvalid},
      {"memory_mb", 1024.5, engine::kMemoryInvalid},
      {"memory_mb", -1, engine::kMemoryInvalid},
      {"memory_mb", "1024", engine::kMemoryInvalid},
      {"memory_mb", 0, ""},
      {"memory_mb", 512, ""},
      {"memory_mb", 32768.0, ""},
      {"download_threads", 0, engine::kThreadsInvalid},
      {"download_threads", 33, engine::kThreadsInvalid},
      {"download_threads", 8.5, engine::kThreadsInvalid},
      {"download_threads", "8", engine::kThreadsInvalid},
      {"download_threads", 1, ""},
      {"download_threads", 32, ""},
      {"language", "de", engine::kLanguageInvalid},
      {"language", "zh-CN", ""},
      {"launcher_behavior", "close", engine::kBehaviorInvalid},
      {"launcher_behavior", "minimize_restore", ""},
      {"player_name", "ab", engine::kPlayerNameInvalid},
      {"player_name", "bad-name", engine::kPlayerNameInvalid},
      {"provider_url", "https://elsewhere.example", engine::kErrCustomProvider},
      {"provider_url", 1, engine::kProviderFixed},
      {"model", "  ", engine::kModelInvalid},
      {"model", json::string(std::string(121, 'm')), engine::kModelInvalid},
      {"model", json::string(std::string(120, 'm')), ""},
      {"automation_dir", "/", engine::kWorkFolderTooBroad},
      {"automation_dir", home.path().c_str(), engine::kWorkFolderTooBroad},
      {"automation_dir", (dir / "a-file").c_str(), engine::kWorkFolderTooBroad},
      {"automation_dir", (dir / "missing").c_str(), engine::kWorkFolderUnreadable},
      {"automation_dir", (dir / "project").c_str(), ""},
      {"automation_dir", "", ""},
      {"java_path", 5, "设置格式无效：java_path"},
      {"api_interface", nullptr, "设置格式无效：api_interface"},
      {"backup_url", true, "设置格式无效：backup_url"},
      {"notifications", "yes", "设置格式无效：notifications"},
      {"auto_safe_ai", 1, "设置格式无效：auto_safe_ai"},
      {"notifications", false, ""},
  };
  for (const Case& c : cases) {
    json::object settings = page_settings();
    settings[c.key] = c.value;
    auto checked = engine::validate_settings(settings);
    // When an error is expected but the check passes, an empty text is compared instead, so the
    // case fails with a readable message rather than asking a success for its error.
    if (c.error.empty())
      EXPECT_TRUE(checked) << c.key << " " << json::compact(c.value) << ": " << checked.error();
    else
      EXPECT_EQ(checked ? std::string() : checked.error(), c.error)
          << c.key << " " << json::compact(c.value);
  }
  // A missing key is refused like a bad value; it is not replaced by the default.
  json::object without_threads = page_settings();
  without_threads.erase("download_threads");
  EXPECT_EQ(engine::validate_settings(without_threads).error(), engine::kThreadsInvalid);
  // A custom address passes when it equals the second argument, the address already in use.
  // Without that argument the table above refuses one.
  json::object custom = page_settings();
  custom["provider_url"] = "https://mine.example";
  EXPECT_TRUE(engine::validate_settings(custom, "https://mine.example"));
}

// Follows one save from page input to stored form. Known settings are merged into the stored
// object, so keys from elsewhere stay, unknown page keys are dropped, and some values are replaced
// by what the host decides.
TEST(HostStore, SaveSettingsStoresTheSeventeenNormalised) {
  TempDir dir;
  auto store = open(dir.path());
  ASSERT_TRUE(store);
  // Plants a key that the page does not know, to show that a save does not replace the whole
  // settings object.
  ASSERT_TRUE(store->update([](json::object& document) -> Result<void> {
    document["settings"].as_object()["kept_by_core"] = "yes";
    return {};
  }));
  // The player name follows the active account, so the name sent by the page below must have no
  // effect.
  const std::string before_name(
      store->read()->at("settings").at("player_name").as_string().c_str());

  json::object settings = page_settings();
  settings["player_name"] = "Other_Name";
  // The page cannot redirect these services: both addresses are stored as the built-in constants,
  // whatever was sent.
  settings["backup_url"] = "https://evil.example/backup.php";
  settings["relay_url"] = "wss://evil.example/relay";
  settings["launcher_behavior"] = "unchanged";
  settings["memory_mb"] = 2048.0;
  // The counterpart of kept_by_core: an unknown key is kept if already stored, but not taken from
  // the page.
  settings["page_only"] = 1;
  ASSERT_TRUE(store->save_settings(settings));

  json::value stored = store->read()->at("settings");
  EXPECT_EQ(stored.at("player_name"), before_name.c_str());
  EXPECT_EQ(stored.at("backup_url"), std::string(net::kBackupService).c_str());
  EXPECT_EQ(stored.at("relay_url"), std::string(net::kRelayService).c_str());
  EXPECT_EQ(stored.at("minimize_on_launch"), false);
  // The fraction 2048.0 has to be stored as an integer, not just as an equal number.
  EXPECT_TRUE(stored.at("memory_mb").is_int64());
  EXPECT_EQ(stored.at("kept_by_core"), "yes");
  EXPECT_FALSE(stored.as_object().contains("page_only"));
  auto database = state::read_database(read_file(dir / "state.json"));
  ASSERT_TRUE(database) << database.error();
  EXPECT_EQ(database->settings.memory_mb, 2048u);

  // A custom address the core stored earlier passes unchanged; bad input writes nothing.
  ASSERT_TRUE(store->update([](json::object& document) -> Result<void> {
    document["settings"].as_object()["provider_url"] = "https://mine.example";
    return {};
  }));
  settings["provider_url"] = "https://mine.example";
  EXPECT_TRUE(store->save_settings(settings));
  // Taken after the last successful save, so the comparison at the end covers both refusals that
  // follow.
  const std::string saved = read_file(dir / "state.json");
  settings["provider_url"] = "https://another.example";
  EXPECT_EQ(store->save_settings(settings).error(), engine::kErrCustomProvider);
  // Goes back to the permitted address, so the notification value is the one thing wrong in this
  // attempt.
  settings["provider_url"] = "https://mine.example";
  settings["notifications"] = "on";
  EXPECT_EQ(store->save_settings(settings).error(), "设置格式无效：notifications");
  EXPECT_EQ(read_file(dir / "state.json"), saved);
  EXPECT_FALSE(temporaries_left(dir.path()));
}

// Walks one store through adding, selecting and deleting. The steps build on each other: after
// each one, the active id, the account summary and the player name have to agree.
TEST(HostStore, OfflineAccounts) {
  ScopedUser user("First_One");
  TempDir dir;
  auto store = open(dir.path());
  ASSERT_TRUE(store);
  // Names are compared without regard to case, so "first_one" collides with the existing
  // "First_One".
  EXPECT_EQ(store->add_offline("first_one").error(), engine::kOfflineExists);
  EXPECT_EQ(store->add_offline(" x ").error(), engine::kPlayerNameInvalid);
  // Surrounding blanks are removed before the name is checked and the id is computed, so the id
  // comes from "Second". In the line before, " x " shrinks to one character and is too short.
  auto made = store->add_offline("  Second  ");
  ASSERT_TRUE(made) << made.error();
  const std::string uuid = base::offline_uuid("Second");
  EXPECT_EQ(made->at("id"), ("offline-" + uuid).c_str());
  EXPECT_EQ(made->at("uuid"), uuid.c_str());

  // A newly added account becomes the active one without a separate selection.
  auto view = store->account_view();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->at("player_name"), "Second");
  EXPECT_EQ(view->at("active_account_id"), ("offline-" + uuid).c_str());
  EXPECT_TRUE(view->at("notice").is_null());
  EXPECT_EQ(view->at("accounts").as_array().size(), 2u);

  // A Microsoft account first in the list becomes active when the active one goes.
  ASSERT_TRUE(store->update([](json::object& document) -> Result<void> {
    auto& accounts = document["accounts"].as_array();
    accounts.insert(
        accounts.begin(),
        json::object{{"id", "ms-1"}, {"kind", "microsoft"}, {"name", "Mica"}, {"uuid", "u-ms"}});
    return {};
  }));
  // An existing Microsoft account cannot be selected or deleted here and needs the core, while an
  // unknown id is reported as missing.
  EXPECT_EQ(store->select_account("ms-1").error(), engine::kErrNeedsCore);
  EXPECT_EQ(store->delete_offline("ms-1").error(), engine::kErrNeedsCore);
  EXPECT_EQ(store->select_account("gone").error(), engine::kNoSuchAccount);
  // Deleting the active account hands over to the first in the list, even one that could not be
  // selected directly. The summary is built from its entry, with expires_at 0 because the entry
  // has none.
  ASSERT_TRUE(store->delete_offline("offline-" + uuid));
  json::value document = *store->read();
  EXPECT_EQ(document.at("active_account_id"), "ms-1");
  EXPECT_EQ(document.at("account"), parse(R"({"name":"Mica","uuid":"u-ms","expires_at":0})"));
  EXPECT_EQ(document.at("settings").at("player_name"), "Mica");

  const std::string first = "offline-" + base::offline_uuid("First_One");
  ASSERT_TRUE(store->select_account(first));
  EXPECT_EQ(store->read()->at("settings").at("player_name"), "First_One");
  // Removes the Microsoft entry at the front, so that the next deletion leaves no account to hand
  // over to.
  ASSERT_TRUE(store->update([](json::object& document) -> Result<void> {
    document["accounts"].as_array().erase(document["accounts"].as_array().begin());
    return {};
  }));
  // Without a successor the active id and the summary become null, but the player name stays at
  // its last value.
  ASSERT_TRUE(store->delete_offline(first));
  document = *store->read();
  EXPECT_TRUE(document.at("active_account_id").is_null());
  EXPECT_TRUE(document.at("account").is_null());
  EXPECT_EQ(document.at("settings").at("player_name"), "First_One");
}

// Fifty Microsoft entries block an offline one, so the limit is on all kinds together and not on
// offline accounts alone.
TEST(HostStore, FiftyAccountsOfAnyKindAreTheLimit) {
  TempDir dir;
  auto store = open(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->update([](json::object& document) -> Result<void> {
    auto& accounts = document["accounts"].as_array();
    accounts.clear();
    for (int i = 0; i < 50; ++i)
      accounts.push_back(json::object{{"id", "x" + std::to_string(i)}, {"kind", "microsoft"}});
    // A stray entry that is no object must not change the answer into another error.
    accounts.push_back("not an object");
    return {};
  }));
  EXPECT_EQ(store->add_offline("Fifty_First").error(), engine::kTooManyAccounts);
}

// Each add reads the document, changes it and writes it back. If two of them overlapped, one would
// overwrite the other's account and the total would fall below 17: the initial account plus
// sixteen.
TEST(HostStore, ConcurrentChangesNeverInterleave) {
  TempDir dir;
  auto store = open(dir.path());
  ASSERT_TRUE(store);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back(
        [&store, i] { EXPECT_TRUE(store->add_offline("Player_" + std::to_string(i))); });
  // All threads must finish before the count is read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(store->read()->at("accounts").as_array().size(), 17u);
  EXPECT_FALSE(temporaries_left(dir.path()));
}

// One bad entry must not hide the good ones. A negative memory size, a text in place of an object
// and a text for "managed" each drop their own entry, and the file keeps them. "CREATED_AT" shows
// that member names match regardless of case.
TEST(HostStore, BadInstanceEntriesAreSkipped) {
  TempDir dir;
  const std::string stored = R"({"instances":[
    {"id":"good","name":"Good","memory_mb":1024,"last_played":null,"CREATED_AT":7},
    {"id":"bad","memory_mb":-1},
    "not an object",
    {"id":"worse","managed":"yes"}]})";
  write_file(dir / "state.json", stored);
  auto store = open(dir.path());
  ASSERT_TRUE(store);
  // Capturing starts just before the call and ends before the assertions, so the log text holds
  // what this read reported.
  testing::internal::CaptureStderr();
  auto instances = store->instances();
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(instances) << instances.error();
  ASSERT_EQ(instances->size(), 1u);
  EXPECT_EQ((*instances)[0].id, "good");
  EXPECT_EQ((*instances)[0].created_at, 7u);
  EXPECT_NE(logged.find("Skipped"), std::string::npos);
  EXPECT_TRUE(store->instance("good"));
  // A skipped entry counts as absent when asked for by id.
  EXPECT_EQ(store->instance("bad").error(), engine::kNoSuchInstance);
  EXPECT_EQ(read_file(dir / "state.json"), stored);
}

// Eight candidates lead to two results. Left out are the id that is still a current instance, the
// second file with id "a", the oversized file, the broken one and the folder whose name ends in
// .json.
TEST(HostStore, ArchivesSkipOversizedCurrentAndRepeatedIds) {
  TempDir dir;
  write_file(dir / "state.json", R"({"instances":[{"id":"live","name":"Live"}]})");
  auto archive = [](std::string id, std::string name) {
    return json::compact(json::object{{"id", id}, {"name", name}, {"version", "1.20.1"}});
  };
  write_file(dir / "archives/b.json", archive("b", "Zebra"));
  write_file(dir / "archives/a.json", archive("a", "Apple"));
  write_file(dir / "archives/a-again.json", archive("a", "Apple again"));
  write_file(dir / "archives/live.json", archive("live", "Live"));
  std::string big = archive("big", "Big");
  // Blanks go in after the opening brace, so the text is still valid JSON and its size is the one
  // reason to skip it.
  big.insert(1, std::string(16385 - big.size(), ' '));
  ASSERT_EQ(big.size(), 16385u);
  write_file(dir / "archives/big.json", big);
  write_file(dir / "archives/broken.json", "{");
  fs::create_directories(dir / "archives/folder.json");
  auto store = open(dir.path());
  ASSERT_TRUE(store);
  auto document = store->read();
  ASSERT_TRUE(document);
  // The document is passed in, which is how the store knows that "live" is still a current
  // instance.
  auto archived = store->archives(*document);
  ASSERT_EQ(archived.size(), 2u);
  EXPECT_EQ(archived[0].id, "a");
  EXPECT_EQ(archived[1].name, "Zebra");
}

// Checks the combined answer for the page, first on a fresh store and then with content, where the
// object form and the text form must agree.
TEST(HostStore, SnapshotHasTheStoresPart) {
  TempDir dir;
  auto store = open(dir.path());
  ASSERT_TRUE(store);
  // The memory figures come from a callback, and its null is passed on as null.
  auto snapshot = store->snapshot(true, {"i1"}, [] { return json::value(nullptr); });
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->at("online"), true);
  EXPECT_EQ(snapshot->at("key_configured"), true);
  EXPECT_EQ(snapshot->at("running"), parse(R"(["i1"])"));
  EXPECT_EQ(snapshot->at("data_dir"), dir.path().c_str());
  EXPECT_EQ(snapshot->at("platform"), "linux");
  EXPECT_TRUE(snapshot->at("memory").is_null());
  EXPECT_TRUE(snapshot->at("archives").as_array().empty());

  // The text answer is the same answer, written compact.
  ASSERT_TRUE(store->update([](json::object& document) -> Result<void> {
    // The name with angle brackets and the fraction 2048.0 are values on which two separate
    // writers could easily differ.
    document["instances"].as_array().push_back(
        json::object{{"id", "i1"}, {"name", "<One>"}, {"memory_mb", 2048.0}});
    return {};
  }));
  ASSERT_TRUE(store->add_offline("Second"));
  fs::create_directories(dir / "archives");
  write_file(dir / "archives" / "old.json", R"({"id":"old","name":"Old"})");
  // Fixed figures, so that the two calls below can be compared byte for byte.
  const auto memory = [] { return json::value{{"total_mb", 16384}}; };
  snapshot = store->snapshot(false, {"i1"}, memory);
  auto text = store->snapshot_text(false, {"i1"}, memory);
  ASSERT_TRUE(snapshot && text);
  EXPECT_EQ(*text, json::compact(*snapshot));
  EXPECT_EQ(snapshot->at("instances").at(0).at("name"), "<One>");
  EXPECT_EQ(snapshot->at("archives").at(0).at("id"), "old");
  EXPECT_EQ(snapshot->at("accounts").as_array().size(), 2u);
}

}  // namespace

}  // namespace engine
