/*
 * Exercises AppState on real temporary folders: a test writes a state.json, opens it through
 * create(), and compares the resulting file, backups and memory with what it expects. Loading and
 * migration come first, then updates, refusals, concurrency, a killed process and a broken lock.
 * Tests that loop over cases use a separate folder per case, so files from one cannot affect the
 * next. To make a write fail, a test replaces state.json with a non-empty folder, which the final
 * rename cannot replace.
 */
#include "core/state/app_state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <future>
#include <thread>
#include <type_traits>

#include "core/base/json.h"
#include "core/base/offline_uuid.h"
#include "core/base/runtime.h"
#include "core/base/strict_json.h"
#include "core/net/service_addresses.h"
#include "core/state/records.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace state {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Bad JSON is recorded as a test failure and becomes a null value, so the lookups that follow
// still have something to work on.
json::value parsed(const std::string& text) {
  auto value = base::parse(text);
  EXPECT_TRUE(value) << value.error();
  return value ? std::move(*value) : json::value();
}

// The value at a path of member names and indexes; null where it is missing.
const json::value& get(const json::value& v) {
  return v;
}
// Peels one key off the path per call, as in get(saved, "accounts", 0, "kind"). The result refers
// into `v`, so `v` must outlive it.
template <class Key, class... Rest>
const json::value& get(const json::value& v, Key key, Rest... rest) {
  // Static, because the function returns a reference to it.
  static const json::value missing;
  const json::value* next = nullptr;
  // Whole-number keys index arrays and other keys name members. The cast turns a negative index
  // into a huge one, which the bounds check rejects.
  if constexpr (std::is_integral_v<Key>) {
    const json::array* array = v.if_array();
    if (array && static_cast<std::size_t>(key) < array->size()) next = &(*array)[key];
  } else {
    next = json::member(v, key);
  }
  return next ? get(*next, rest...) : missing;
}

// The member at a path of names, made where it is missing.
json::value& put(json::value& v) {
  return v;
}
// Returns a reference to assign through: put(old, "settings", "memory_mb") = 2048 works because
// minimal() already supplies "settings" as an object.
template <class... Rest>
json::value& put(json::value& v, std::string_view key, Rest... rest) {
  return put(v.as_object()[key], rest...);
}

// Anything but an array counts as 0, so a missing list fails a size check instead of crashing.
std::size_t size_of(const json::value& v) {
  if (const json::array* array = v.if_array()) return array->size();
  return 0;
}

class AppStateTest : public ::testing::Test {
 protected:
  // Fixes the user name that the default player name is expected to come from, so the result does
  // not depend on who runs the tests.
  void SetUp() override {
    setenv("USER", "Tester_1", 1);
    unsetenv("USERNAME");
  }
  json::value state_file() const { return parsed(read_file(dir / "state.json")); }
  // EXPECT does not stop the test, so a failure comes back as null and callers check it with
  // ASSERT_TRUE before using it.
  std::shared_ptr<AppState> open() {
    auto state = AppState::create(dir.path());
    EXPECT_TRUE(state) << state.error();
    return state ? *state : nullptr;
  }
  // Leaves out "accounts", which the reader accepts as an empty list; the migration to format 4
  // depends on that emptiness.
  json::value minimal(int format_version) const {
    return {{"settings", json::object()},
            {"instances", json::array()},
            {"format_version", format_version}};
  }
  json::value instance(const std::string& id, int memory) const {
    return {{"id", id},
            {"name", id},
            {"version", "1.20.1"},
            {"loader", "vanilla"},
            {"game_dir", "/games/" + id},
            {"managed", true},
            {"memory_mb", memory},
            {"created_at", 1700000000}};
  }
  TempDir dir;
};

// The defaults start below format 2. The first step finds no file and so makes no backup, but it
// writes one; the second step backs that file up, which explains a single backup holding format 2.
TEST_F(AppStateTest, FirstStartLeavesExactlyTheStateAndOneBackup) {
  auto state = open();
  ASSERT_TRUE(state);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    files.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"state-before-0.3.json", "state.json"}));

  json::value saved = state_file();
  EXPECT_EQ(get(saved, "format_version"), 4);
  EXPECT_EQ(get(saved, "instances"), json::array());
  ASSERT_EQ(size_of(get(saved, "accounts")), 1u);
  EXPECT_EQ(get(saved, "accounts", 0, "kind"), "offline");
  EXPECT_EQ(get(saved, "accounts", 0, "name"), "Tester_1");
  EXPECT_EQ(json::as_text(get(saved, "accounts", 0, "uuid")), base::offline_uuid("Tester_1"));
  EXPECT_EQ(get(saved, "active_account_id"), get(saved, "accounts", 0, "id"));
  EXPECT_EQ(get(parsed(read_file(dir / "state-before-0.3.json")), "format_version"), 2);
  // Readable and writable by the owner, with no access for anyone else.
  EXPECT_EQ(fs::status(dir / "state.json").permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(AppStateTest, FormatZeroMigratesThroughEveryStepWithBackups) {
  json::value old = minimal(0);
  put(old, "settings", "memory_mb") = 2048;
  put(old, "settings", "player_name") = "x";  // too short: the account takes the user's name
  // One instance at the value the migration resets and one at a different value that must survive.
  put(old, "instances") = json::array{instance("a", 2048), instance("b", 4096)};
  const std::string original = json::compact(old);
  write_file(dir / "state.json", original);

  auto state = open();
  ASSERT_TRUE(state);
  json::value saved = state_file();
  EXPECT_EQ(get(saved, "format_version"), 4);
  EXPECT_EQ(get(saved, "settings", "memory_mb"), 0);
  EXPECT_EQ(get(saved, "instances", 0, "memory_mb"), 0);
  EXPECT_EQ(get(saved, "instances", 1, "memory_mb"), 4096);
  EXPECT_EQ(get(saved, "accounts", 0, "name"), "Tester_1");
  // Compared as raw bytes, since the backup must be a plain copy and not a rewritten form of the
  // parsed data.
  EXPECT_EQ(read_file(dir / "state-before-0.2.json"), original);
  // Taken between the two steps, so it already shows the first step's reset of 2048 to 0 while
  // still being format 2.
  json::value v2 = parsed(read_file(dir / "state-before-0.3.json"));
  EXPECT_EQ(get(v2, "format_version"), 2);
  EXPECT_EQ(get(v2, "instances", 0, "memory_mb"), 0);
}

// Both rounds store "minimize" as the behaviour, so the cleared flag has to overwrite it while the
// set flag has to leave it alone.
TEST_F(AppStateTest, FormatTwoCarriesTheOldMinimizeFlagOver) {
  for (bool minimize : {false, true}) {
    TempDir other;
    json::value old = minimal(2);
    put(old, "settings", "minimize_on_launch") = minimize;
    put(old, "settings", "launcher_behavior") = "minimize";
    write_file(other / "state.json", json::compact(old));
    auto state = AppState::create(other.path());
    ASSERT_TRUE(state) << state.error();
    json::value saved = parsed(read_file(other / "state.json"));
    EXPECT_EQ(get(saved, "settings", "launcher_behavior"), minimize ? "minimize" : "unchanged");
    // The file starts at format 2, so the step that makes this backup is skipped.
    EXPECT_FALSE(fs::exists(other / "state-before-0.2.json"));
    EXPECT_EQ(parsed(read_file(other / "state-before-0.3.json")), old);
  }
}

TEST_F(AppStateTest, FormatThreeAddsOfflineAndLegacyAccountsOnlyToAnEmptyList) {
  json::value old = minimal(3);
  // A plain player name, so the offline account takes it instead of the user's name.
  put(old, "settings", "player_name") = "Steve";
  put(old, "account") = json::object{
      {"name", "Alex"}, {"uuid", "0123456789abcdef0123456789abcdef"}, {"expires_at", 5}};
  write_file(dir / "state.json", json::compact(old));
  auto state = open();
  ASSERT_TRUE(state);
  json::value saved = state_file();
  ASSERT_EQ(size_of(get(saved, "accounts")), 2u);
  EXPECT_EQ(get(saved, "accounts", 0, "name"), "Steve");
  EXPECT_EQ(get(saved, "accounts", 1, "id"), "legacy-microsoft");
  EXPECT_EQ(get(saved, "accounts", 1, "kind"), "microsoft");
  EXPECT_EQ(get(saved, "accounts", 1, "name"), "Alex");
  EXPECT_EQ(get(saved, "accounts", 1, "server_name"), "Microsoft");
  EXPECT_EQ(get(saved, "active_account_id"), "legacy-microsoft");
  EXPECT_EQ(get(saved, "account", "name"), "Alex") << "the legacy record stays";

  // The second half starts with an account already listed: the step must neither add an offline
  // account nor change which one is active.
  TempDir kept;
  json::value with_account = minimal(3);
  put(with_account, "accounts") =
      json::array{json::object{{"id", "k"}, {"kind", "offline"}, {"name", "Kim"}, {"uuid", "u"}}};
  put(with_account, "active_account_id") = "k";
  write_file(kept / "state.json", json::compact(with_account));
  ASSERT_TRUE(AppState::create(kept.path()));
  json::value unchanged = parsed(read_file(kept / "state.json"));
  EXPECT_EQ(size_of(get(unchanged, "accounts")), 1u);
  EXPECT_EQ(get(unchanged, "active_account_id"), "k");
}

// Format 4 is current and 7 lies beyond it; neither matches a migration step. The later save must
// write the version back as it was read, so 7 is not lowered to 4.
TEST_F(AppStateTest, NewerFormatsAreNeitherMigratedNorGivenAccounts) {
  for (int version : {4, 7}) {
    TempDir other;
    write_file(other / "state.json", json::compact(minimal(version)));
    auto state = AppState::create(other.path());
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(parsed(read_file(other / "state.json")), minimal(version)) << "not rewritten";
    ASSERT_TRUE((*state)->save());
    json::value saved = parsed(read_file(other / "state.json"));
    EXPECT_EQ(get(saved, "format_version"), version);
    EXPECT_EQ(get(saved, "accounts"), json::array());
    EXPECT_FALSE(fs::exists(other / "state-before-0.3.json"));
  }
}

TEST_F(AppStateTest, RetiredAiAddressIsReplacedAndSavedAtOnce) {
  const std::string retired = "https://" + std::string(net::kRetiredAiHost);
  // The second case needs blanks and a doubled "/v1" trimmed, the third has no scheme, and "/api"
  // is a path that trimming leaves in place, so that address is kept.
  struct Case {
    std::string stored;
    bool replaced;
  } cases[] = {
      {retired + "/v1/", true},
      {"  " + retired + "/v1/v1 ", true},
      {std::string(net::kRetiredAiHost), true},
      {retired + "/api", false},
      {"https://example.org/v1", false},
  };
  for (const auto& c : cases) {
    TempDir other;
    // Format 4 triggers no migration, so a changed address on disk can come only from the
    // replacement's own write.
    json::value old = minimal(4);
    put(old, "settings", "provider_url") = c.stored;
    write_file(other / "state.json", json::compact(old));
    ASSERT_TRUE(AppState::create(other.path()));
    // Held by value: get returns a reference into the parsed temporary, which is gone after this
    // statement.
    const json::value on_disk =
        get(parsed(read_file(other / "state.json")), "settings", "provider_url");
    EXPECT_EQ(json::as_text(on_disk), c.replaced ? std::string(net::kAiService) : c.stored)
        << c.stored;
  }
}

TEST_F(AppStateTest, BuiltInEndpointsWinInMemoryAndReachTheFileAtTheNextSave) {
  json::value old = minimal(4);
  put(old, "settings", "backup_url") = "https://elsewhere.example/backup";
  put(old, "settings", "relay_url") = "wss://elsewhere.example/relay";
  write_file(dir / "state.json", json::compact(old));
  auto state = open();
  ASSERT_TRUE(state);
  {
    // Kept in its own block so the lock is released before save() takes it again below.
    auto db = state->database.lock();
    EXPECT_EQ((*db)->settings.backup_url, net::kBackupService);
    EXPECT_EQ((*db)->settings.relay_url, net::kRelayService);
  }
  // Opening changed memory alone; the file keeps the old address until the save.
  EXPECT_EQ(get(state_file(), "settings", "backup_url"), "https://elsewhere.example/backup");
  ASSERT_TRUE(state->save());
  EXPECT_EQ(json::as_text(get(state_file(), "settings", "relay_url")), net::kRelayService);
}

TEST_F(AppStateTest, UnusableStateFilesAreRefusedAndLeftUntouched) {
  // A trailing comma, text after a complete document, and something that is not JSON.
  struct Case {
    const char* text;
  } cases[] = {{"{\"settings\":{},\"instances\":[],}"},
               {"{\"settings\":{},\"instances\":[]} trailing"},
               {"not json"}};
  for (const auto& c : cases) {
    TempDir other;
    write_file(other / "state.json", c.text);
    auto state = AppState::create(other.path());
    ASSERT_FALSE(state) << c.text;
    EXPECT_TRUE(state.error().starts_with(kCorruptStatePrefix)) << state.error();
    // The error must be longer than the bare prefix, which shows that the parser's own explanation
    // was appended.
    EXPECT_GT(state.error().size(), kCorruptStatePrefix.size()) << "the reader's message follows";
    EXPECT_EQ(read_file(other / "state.json"), c.text);
    EXPECT_FALSE(fs::exists(other / "state-before-0.2.json"));
  }
}

TEST_F(AppStateTest, StateFileThatExistsButCannotBeReadIsNeverTakenForAFirstStart) {
  // A link loop: its metadata cannot be read, yet it is there.
  fs::create_symlink("state.json", dir / "state.json");
  auto state = AppState::create(dir.path());
  ASSERT_FALSE(state);
  // Error 40 is ELOOP on Linux. Had it been treated as absence, the link would have been replaced
  // with a default state.
  EXPECT_NE(state.error().find("(os error 40)"), std::string::npos) << state.error();
  EXPECT_TRUE(fs::is_symlink(dir / "state.json"));

  TempDir other;
  fs::create_directory(other / "state.json");  // exists, but reading it fails
  state = AppState::create(other.path());
  ASSERT_FALSE(state);
  // Here stat succeeds and the read is what fails, with EISDIR, error 21 on Linux.
  EXPECT_NE(state.error().find("(os error 21)"), std::string::npos) << state.error();
}

TEST_F(AppStateTest, DataDirectoryThatCannotBeCreatedFails) {
  write_file(dir / "file", "x");
  auto state = AppState::create(dir / "file/data");
  ASSERT_FALSE(state);
  // Error 20 is ENOTDIR on Linux: a regular file stands where a parent folder is needed.
  EXPECT_NE(state.error().find("(os error 20)"), std::string::npos) << state.error();
}

TEST_F(AppStateTest, UpdateDbKeepsMemoryAndFileInAgreement) {
  auto state = open();
  ASSERT_TRUE(state);
  // Returns a value, which takes the branch of update_db that carries a result back; the renaming
  // lambda further down returns nothing and takes the other branch.
  auto added = test_support::run_task(state->update_db([](state::Database& db) {
    db.instances.push_back({.id = "one",
                            .name = "One",
                            .version = "1.20.1",
                            .loader = "vanilla",
                            .game_dir = "/g",
                            .managed = true,
                            .created_at = 1});
    return db.instances.size();
  }));
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, 1u);
  EXPECT_EQ(get(state_file(), "instances", 0, "id"), "one");
  EXPECT_EQ(state->instance("one")->name, "One");

  // Make the write fail: state.json becomes a non-empty folder, so the rename over it fails.
  fs::remove(dir / "state.json");
  fs::create_directories(dir / "state.json/keep");
  for (bool blocking : {false, true}) {
    auto rename = [](state::Database& db) { db.instances[0].name = "Renamed"; };
    auto renamed = blocking ? state->update_db_blocking(rename)
                            : test_support::run_task(state->update_db(rename));
    ASSERT_FALSE(renamed) << blocking;
    EXPECT_EQ(state->instance("one")->name, "One") << "a failed write changes nothing in memory";
  }

  EXPECT_EQ(state->instance("missing").error(), kInstanceNotFound);
}

// Updates from tasks and from blocking threads, and saves, all at once:
// every change lands, memory never runs ahead of the file, and the file
// ends as memory is.
TEST_F(AppStateTest, ConcurrentUpdatesAndSavesAllLandInOrder) {
  auto state = open();
  ASSERT_TRUE(state);
  constexpr int kTasks = 24, kBlocking = 8, kSaves = 8;
  const std::uint32_t before = (*state->database.lock())->settings.memory_mb;
  boost::asio::io_context io;
  // Plain variables suffice here, because the coroutines that touch them run on `io`, and this
  // thread alone runs it.
  int finished = 0;
  bool ahead_of_file = false;
  auto increment = [](state::Database& db) { ++db.settings.memory_mb; };
  for (int i = 0; i < kTasks; ++i)
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          EXPECT_TRUE(co_await state->update_db(increment));
          ++finished;
        },
        boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        while (finished < kTasks) {
          {
            // The lock is held while the file is read, so memory stands still and the file can
            // only be equal or newer. Reading the file before locking would let a commit slip in
            // between and look like memory running ahead.
            auto db = state->database.lock();
            auto file = state::read_database(read_file(dir / "state.json"));
            EXPECT_TRUE(file);
            if (file && (*db)->settings.memory_mb > file->settings.memory_mb) ahead_of_file = true;
          }
          // Goes back to the loop after each look; without this the single thread would spin here
          // and the updates could not finish.
          co_await boost::asio::post(executor, boost::asio::use_awaitable);
        }
      },
      boost::asio::detached);
  // These threads start before the loop runs, so their updates and saves compete with the
  // coroutines' updates.
  std::vector<std::thread> threads;
  for (int i = 0; i < kBlocking; ++i)
    threads.emplace_back([&] { EXPECT_TRUE(state->update_db_blocking(increment)); });
  for (int i = 0; i < kSaves; ++i) threads.emplace_back([&] { EXPECT_TRUE(state->save()); });
  io.run();
  for (auto& thread : threads) thread.join();

  // 24 task updates and 8 blocking ones add 32; the saves must add nothing and lose nothing.
  const std::uint32_t expected = before + kTasks + kBlocking;
  EXPECT_EQ((*state->database.lock())->settings.memory_mb, expected);
  EXPECT_EQ(json::as_uint(get(state_file(), "settings", "memory_mb")).value_or(0), expected);
  EXPECT_FALSE(ahead_of_file);
}

// With every thread of the blocking pool busy, an update cannot reach the
// disk; the event loop goes on meanwhile and readers see the database as
// the file still holds it.
TEST_F(AppStateTest, AnUpdateWaitingForTheDiskHoldsNeitherTheLoopNorTheDatabase) {
  auto state = open();
  ASSERT_TRUE(state);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Frees the blocked pool threads even when the test leaves early. The exchange makes a second
  // call harmless, since setting a promise twice throws.
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { (*this)(); }
  } release_pool{release};
  // The blockers must at least equal the pool's threads in number, or a free thread would carry
  // out the update and the check below would fail.
  for (int i = 0; i < 64; ++i)
    boost::asio::post(base::blocking_pool(), [released] { released.wait(); });

  const std::uint32_t before = (*state->database.lock())->settings.memory_mb;
  boost::asio::io_context io;
  bool finished = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        EXPECT_TRUE(co_await state->update_db(
            [&](state::Database& db) { db.settings.memory_mb = before + 1024; }));
        finished = true;
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        // A hundred turns of the loop give the update ample chance to finish wrongly, and show
        // that the loop itself is not blocked.
        for (int i = 0; i < 100; ++i)
          co_await boost::asio::post(executor, boost::asio::use_awaitable);
        EXPECT_FALSE(finished) << "the update did not wait for the blocking pool";
        EXPECT_EQ((*state->database.lock())->settings.memory_mb, before);
        // Lets the pool reach the update; until then its coroutine stays suspended and io.run()
        // cannot return.
        release_pool();
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(finished);
  EXPECT_EQ((*state->database.lock())->settings.memory_mb, before + 1024);
  EXPECT_EQ(json::as_uint(get(state_file(), "settings", "memory_mb")).value_or(0), before + 1024);
}

TEST_F(AppStateTest, ARefusedChangeWritesNothingAndAnAcceptedOneIsWrittenFirst) {
  auto state = open();
  ASSERT_TRUE(state);
  const std::string before = read_file(dir / "state.json");
  auto refused = state->try_update_db_blocking([](state::Database& db) -> Result<int> {
    // Changes the staged copy before refusing, so the checks below prove that the copy is thrown
    // away.
    db.settings.memory_mb = 4096;
    return fail("refused");
  });
  EXPECT_EQ(refused.error(), "refused");
  EXPECT_EQ(read_file(dir / "state.json"), before);
  EXPECT_EQ(state->database.lock().value()->settings.memory_mb, 0u);

  auto accepted =
      test_support::run_task(state->try_update_db([](state::Database& db) -> Result<int> {
        db.settings.memory_mb = 4096;
        return 7;
      }));
  EXPECT_EQ(accepted, 7);
  EXPECT_EQ(get(state_file(), "settings", "memory_mb"), 4096);

  fs::remove(dir / "state.json");
  fs::create_directories(dir / "state.json/keep");
  // The change itself accepts, so the error has to come from the failed write and not from the
  // change's own result.
  auto unwritten = state->try_update_db_blocking([](state::Database& db) -> Result<void> {
    db.settings.memory_mb = 512;
    return {};
  });
  EXPECT_FALSE(unwritten);
  EXPECT_EQ(state->database.lock().value()->settings.memory_mb, 4096u);
  // With the lock broken the change does not run and leaves no result, so the caller gets the
  // commit's error.
  state->database.break_for_test();
  EXPECT_EQ(
      state->try_update_db_blocking([](state::Database&) -> Result<void> { return {}; }).error(),
      kDatabaseLockBroken);
}

TEST_F(AppStateTest, SaveKilledAtAnyMomentLeavesAWholeStateFile) {
  // Puts a finished state file in place first, so a child killed before its first write still
  // leaves something readable.
  ASSERT_TRUE(open());
  for (int round = 0; round < 15; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto state = AppState::create(dir.path());
      // Has no way out: the child writes until the parent kills it.
      for (std::uint32_t i = 0;; ++i)
        (void)(*state)->update_db_blocking([&](state::Database& db) {
          db.settings.memory_mb = 512 + i % 2;
          // The length moves between 1000 and 2800 characters, so files of different sizes replace
          // one another and a partial write would not parse.
          db.settings.model = std::string(1000 + i % 7 * 300, 'm');
        });
    }
    // The delay grows from 2 ms to 23 ms over the 15 rounds, so the kill lands at different points
    // of the child's work.
    usleep(2000 + round * 1500);
    kill(child, SIGKILL);
    // Waits until the child is really gone, so nothing is still writing when the file is read.
    waitpid(child, nullptr, 0);
    auto reread = state::read_database(read_file(dir / "state.json"));
    ASSERT_TRUE(reread) << "round " << round << ": " << reread.error();
  }
}

TEST_F(AppStateTest, BrokenDatabaseLockIsReportedByEveryOperation) {
  auto state = open();
  ASSERT_TRUE(state);
  // Broken after opening, because create() takes this lock itself to store the loaded database.
  state->database.break_for_test();
  EXPECT_EQ(state->save().error(), kDatabaseLockBroken);
  // The lock is checked before the search, so an unknown id reports the broken lock and not a
  // missing instance.
  EXPECT_EQ(state->instance("x").error(), kDatabaseLockBroken);
  EXPECT_EQ(state->update_db_blocking([](state::Database&) {}).error(), kDatabaseLockBroken);
  EXPECT_EQ(test_support::run_task(state->update_db([](state::Database&) {})).error(),
            kDatabaseLockBroken);
}

}  // namespace

}  // namespace state
