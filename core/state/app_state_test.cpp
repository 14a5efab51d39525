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
#include <nlohmann/json.hpp>
#include <thread>

#include "core/state/offline_uuid.h"
#include "core/state/records.h"
#include "core/state/runtime.h"
#include "core/state/service_addresses.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("USER", "Tester_1", 1);
    unsetenv("USERNAME");
  }
  json state_file() const { return json::parse(read_file(dir / "state.json")); }
  std::shared_ptr<AppState> open() {
    auto state = AppState::create(dir.path());
    EXPECT_TRUE(state) << state.error();
    return state ? *state : nullptr;
  }
  json minimal(int format_version) const {
    return {{"settings", json::object()}, {"instances", json::array()}, {"format_version", format_version}};
  }
  json instance(const std::string& id, int memory) const {
    return {{"id", id}, {"name", id},       {"version", "1.20.1"}, {"loader", "vanilla"},
            {"game_dir", "/games/" + id}, {"managed", true}, {"memory_mb", memory},
            {"created_at", 1700000000}};
  }
  TempDir dir;
};

TEST_F(AppStateTest, FirstStartLeavesExactlyTheStateAndOneBackup) {
  auto state = open();
  ASSERT_TRUE(state);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"state-before-0.3.json", "state.json"}));

  json saved = state_file();
  EXPECT_EQ(saved["format_version"], 4);
  EXPECT_EQ(saved["instances"], json::array());
  ASSERT_EQ(saved["accounts"].size(), 1u);
  EXPECT_EQ(saved["accounts"][0]["kind"], "offline");
  EXPECT_EQ(saved["accounts"][0]["name"], "Tester_1");
  EXPECT_EQ(saved["accounts"][0]["uuid"], minecraft::offline_uuid("Tester_1"));
  EXPECT_EQ(saved["active_account_id"], saved["accounts"][0]["id"]);
  EXPECT_EQ(json::parse(read_file(dir / "state-before-0.3.json"))["format_version"], 2);
  EXPECT_EQ(fs::status(dir / "state.json").permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(AppStateTest, FormatZeroMigratesThroughEveryStepWithBackups) {
  json old = minimal(0);
  old["settings"]["memory_mb"] = 2048;
  old["settings"]["player_name"] = "x";  // too short: the account takes the user's name
  old["instances"] = {instance("a", 2048), instance("b", 4096)};
  const std::string original = old.dump();
  write_file(dir / "state.json", original);

  auto state = open();
  ASSERT_TRUE(state);
  json saved = state_file();
  EXPECT_EQ(saved["format_version"], 4);
  EXPECT_EQ(saved["settings"]["memory_mb"], 0);
  EXPECT_EQ(saved["instances"][0]["memory_mb"], 0);
  EXPECT_EQ(saved["instances"][1]["memory_mb"], 4096);
  EXPECT_EQ(saved["accounts"][0]["name"], "Tester_1");
  EXPECT_EQ(read_file(dir / "state-before-0.2.json"), original);
  json v2 = json::parse(read_file(dir / "state-before-0.3.json"));
  EXPECT_EQ(v2["format_version"], 2);
  EXPECT_EQ(v2["instances"][0]["memory_mb"], 0);
}

TEST_F(AppStateTest, FormatTwoCarriesTheOldMinimizeFlagOver) {
  for (bool minimize : {false, true}) {
    TempDir other;
    json old = minimal(2);
    old["settings"]["minimize_on_launch"] = minimize;
    old["settings"]["launcher_behavior"] = "minimize";
    write_file(other / "state.json", old.dump());
    auto state = AppState::create(other.path());
    ASSERT_TRUE(state) << state.error();
    json saved = json::parse(read_file(other / "state.json"));
    EXPECT_EQ(saved["settings"]["launcher_behavior"], minimize ? "minimize" : "unchanged");
    EXPECT_FALSE(fs::exists(other / "state-before-0.2.json"));
    EXPECT_EQ(json::parse(read_file(other / "state-before-0.3.json")), old);
  }
}

TEST_F(AppStateTest, FormatThreeAddsOfflineAndLegacyAccountsOnlyToAnEmptyList) {
  json old = minimal(3);
  old["settings"]["player_name"] = "Steve";
  old["account"] = {{"name", "Alex"}, {"uuid", "0123456789abcdef0123456789abcdef"}, {"expires_at", 5}};
  write_file(dir / "state.json", old.dump());
  auto state = open();
  ASSERT_TRUE(state);
  json saved = state_file();
  ASSERT_EQ(saved["accounts"].size(), 2u);
  EXPECT_EQ(saved["accounts"][0]["name"], "Steve");
  EXPECT_EQ(saved["accounts"][1]["id"], "legacy-microsoft");
  EXPECT_EQ(saved["accounts"][1]["kind"], "microsoft");
  EXPECT_EQ(saved["accounts"][1]["name"], "Alex");
  EXPECT_EQ(saved["accounts"][1]["server_name"], "Microsoft");
  EXPECT_EQ(saved["active_account_id"], "legacy-microsoft");
  EXPECT_EQ(saved["account"]["name"], "Alex") << "the legacy record stays";

  TempDir kept;
  json with_account = minimal(3);
  with_account["accounts"] = {{{"id", "k"}, {"kind", "offline"}, {"name", "Kim"}, {"uuid", "u"}}};
  with_account["active_account_id"] = "k";
  write_file(kept / "state.json", with_account.dump());
  ASSERT_TRUE(AppState::create(kept.path()));
  json unchanged = json::parse(read_file(kept / "state.json"));
  EXPECT_EQ(unchanged["accounts"].size(), 1u);
  EXPECT_EQ(unchanged["active_account_id"], "k");
}

TEST_F(AppStateTest, NewerFormatsAreNeitherMigratedNorGivenAccounts) {
  for (int version : {4, 7}) {
    TempDir other;
    write_file(other / "state.json", minimal(version).dump());
    auto state = AppState::create(other.path());
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(json::parse(read_file(other / "state.json")), minimal(version)) << "not rewritten";
    ASSERT_TRUE((*state)->save());
    json saved = json::parse(read_file(other / "state.json"));
    EXPECT_EQ(saved["format_version"], version);
    EXPECT_EQ(saved["accounts"], json::array());
    EXPECT_FALSE(fs::exists(other / "state-before-0.3.json"));
  }
}

TEST_F(AppStateTest, RetiredAiAddressIsReplacedAndSavedAtOnce) {
  const std::string retired = "https://" + std::string(services::kRetiredAiHost);
  struct Case {
    std::string stored;
    bool replaced;
  } cases[] = {
      {retired + "/v1/", true},
      {"  " + retired + "/v1/v1 ", true},
      {std::string(services::kRetiredAiHost), true},
      {retired + "/api", false},
      {"https://example.org/v1", false},
  };
  for (const auto& c : cases) {
    TempDir other;
    json old = minimal(4);
    old["settings"]["provider_url"] = c.stored;
    write_file(other / "state.json", old.dump());
    ASSERT_TRUE(AppState::create(other.path()));
    std::string on_disk = json::parse(read_file(other / "state.json"))["settings"].value("provider_url", "");
    EXPECT_EQ(on_disk, c.replaced ? std::string(services::kAiService) : c.stored) << c.stored;
  }
}

TEST_F(AppStateTest, BuiltInEndpointsWinInMemoryAndReachTheFileAtTheNextSave) {
  json old = minimal(4);
  old["settings"]["backup_url"] = "https://elsewhere.example/backup";
  old["settings"]["relay_url"] = "wss://elsewhere.example/relay";
  write_file(dir / "state.json", old.dump());
  auto state = open();
  ASSERT_TRUE(state);
  {
    auto db = state->database.lock();
    EXPECT_EQ((*db)->settings.backup_url, services::kBackupService);
    EXPECT_EQ((*db)->settings.relay_url, services::kRelayService);
  }
  EXPECT_EQ(state_file()["settings"]["backup_url"], "https://elsewhere.example/backup");
  ASSERT_TRUE(state->save());
  EXPECT_EQ(state_file()["settings"]["relay_url"], services::kRelayService);
}

TEST_F(AppStateTest, UnusableStateFilesAreRefusedAndLeftUntouched) {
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
  EXPECT_NE(state.error().find("(os error 40)"), std::string::npos) << state.error();
  EXPECT_TRUE(fs::is_symlink(dir / "state.json"));

  TempDir other;
  fs::create_directory(other / "state.json");  // exists, but reading it fails
  state = AppState::create(other.path());
  ASSERT_FALSE(state);
  EXPECT_NE(state.error().find("(os error 21)"), std::string::npos) << state.error();
}

TEST_F(AppStateTest, DataDirectoryThatCannotBeCreatedFails) {
  write_file(dir / "file", "x");
  auto state = AppState::create(dir / "file/data");
  ASSERT_FALSE(state);
  EXPECT_NE(state.error().find("(os error 20)"), std::string::npos) << state.error();
}

TEST_F(AppStateTest, UpdateDbKeepsMemoryAndFileInAgreement) {
  auto state = open();
  ASSERT_TRUE(state);
  auto added = test_support::run_task(state->update_db([](model::Database& db) {
    db.instances.push_back({.id = "one", .name = "One", .version = "1.20.1", .loader = "vanilla",
                            .game_dir = "/g", .managed = true, .created_at = 1});
    return db.instances.size();
  }));
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, 1u);
  EXPECT_EQ(state_file()["instances"][0]["id"], "one");
  EXPECT_EQ(state->instance("one")->name, "One");

  // Make the write fail: state.json becomes a non-empty folder, so the rename over it fails.
  fs::remove(dir / "state.json");
  fs::create_directories(dir / "state.json/keep");
  for (bool blocking : {false, true}) {
    auto rename = [](model::Database& db) { db.instances[0].name = "Renamed"; };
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
  int finished = 0;
  bool ahead_of_file = false;
  auto increment = [](model::Database& db) { ++db.settings.memory_mb; };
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
            auto db = state->database.lock();
            auto file = model::read_database(read_file(dir / "state.json"));
            EXPECT_TRUE(file);
            if (file && (*db)->settings.memory_mb > file->settings.memory_mb) ahead_of_file = true;
          }
          co_await boost::asio::post(executor, boost::asio::use_awaitable);
        }
      },
      boost::asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < kBlocking; ++i)
    threads.emplace_back([&] { EXPECT_TRUE(state->update_db_blocking(increment)); });
  for (int i = 0; i < kSaves; ++i) threads.emplace_back([&] { EXPECT_TRUE(state->save()); });
  io.run();
  for (auto& thread : threads) thread.join();

  const std::uint32_t expected = before + kTasks + kBlocking;
  EXPECT_EQ((*state->database.lock())->settings.memory_mb, expected);
  EXPECT_EQ(state_file()["settings"]["memory_mb"], expected);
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
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { (*this)(); }
  } release_pool{release};
  for (int i = 0; i < 64; ++i)
    boost::asio::post(runtime::blocking_pool(), [released] { released.wait(); });

  const std::uint32_t before = (*state->database.lock())->settings.memory_mb;
  boost::asio::io_context io;
  bool finished = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        EXPECT_TRUE(co_await state->update_db(
            [&](model::Database& db) { db.settings.memory_mb = before + 1024; }));
        finished = true;
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        for (int i = 0; i < 100; ++i)
          co_await boost::asio::post(executor, boost::asio::use_awaitable);
        EXPECT_FALSE(finished) << "the update did not wait for the blocking pool";
        EXPECT_EQ((*state->database.lock())->settings.memory_mb, before);
        release_pool();
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(finished);
  EXPECT_EQ((*state->database.lock())->settings.memory_mb, before + 1024);
  EXPECT_EQ(state_file()["settings"]["memory_mb"], before + 1024);
}

TEST_F(AppStateTest, SaveKilledAtAnyMomentLeavesAWholeStateFile) {
  ASSERT_TRUE(open());
  for (int round = 0; round < 15; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto state = AppState::create(dir.path());
      for (std::uint32_t i = 0;; ++i)
        (void)(*state)->update_db_blocking([&](model::Database& db) {
          db.settings.memory_mb = 512 + i % 2;
          db.settings.model = std::string(1000 + i % 7 * 300, 'm');
        });
    }
    usleep(2000 + round * 1500);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    auto reread = model::read_database(read_file(dir / "state.json"));
    ASSERT_TRUE(reread) << "round " << round << ": " << reread.error();
  }
}

TEST_F(AppStateTest, BrokenDatabaseLockIsReportedByEveryOperation) {
  auto state = open();
  ASSERT_TRUE(state);
  state->database.break_for_test();
  EXPECT_EQ(state->save().error(), kDatabaseLockBroken);
  EXPECT_EQ(state->instance("x").error(), kDatabaseLockBroken);
  EXPECT_EQ(state->update_db_blocking([](model::Database&) {}).error(), kDatabaseLockBroken);
  EXPECT_EQ(test_support::run_task(state->update_db([](model::Database&) {})).error(),
            kDatabaseLockBroken);
}

}  // namespace
