/*
 * Tests the pack transfer alone and the whole install job against HTTPS fakes. PackTransfer calls
 * fetch_file and extract directly, and so can check single addresses, bytes and messages.
 * PackInstall builds an application state in a temporary folder, records its events, and runs
 * inspect, then install, then reads the job's final report. FullGamePack adds game folders zipped
 * without a manifest, which take the other path through the installer. Most checks look at what is
 * left on disk as well as at the message, since a failed install must leave nothing behind.
 */
#include "core/content/packs/pack_install.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "core/base/async_mutex.h"
#include "core/base/json.h"
#include "core/content/packs/file_drop.h"
#include "core/content/packs/file_drop_manifest.h"
#include "core/content/packs/pack_transfer.h"
#include "core/game/install/offline_script.h"
#include "core/jobs/tasks.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "platform/spawn.h"
#include "tests/support/digests.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_files.h"

namespace content::packs {

namespace fs = std::filesystem;
using test_support::at;
using test_support::FakeRoute;
using test_support::read_file;
using test_support::write_file;

namespace {

const std::string kCdn = "https://cdn.modrinth.com";
const std::string kGithub = "https://github.com";

// example.org is served although it is no pack host. A redirect to it would therefore succeed if
// it were followed, which lets a request count of zero prove that it was not.
std::vector<std::string> fake_hosts() {
  std::vector<std::string> hosts = test_support::service_hosts();
  for (std::string_view host : content::packs::pack_hosts()) hosts.emplace_back(host);
  hosts.emplace_back("example.org");
  return hosts;
}

// Size and digests come from body, not from what a route serves. A test makes a mismatch by
// routing other bytes than the ones given here.
content::packs::PackFile pack_file(std::string path, const std::string& body,
                                   std::vector<std::string> downloads) {
  content::packs::PackFile file;
  file.path = std::move(path);
  file.sha1 = test_support::sha1_hex(body);
  file.sha512 = test_support::sha512_hex(body);
  file.downloads = std::move(downloads);
  file.file_size = body.size();
  return file;
}

// A folder that does not exist gives an empty list, so a check for emptiness also holds when the
// folder was never made. The names are sorted because directory order is unspecified.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class PackTransfer : public ::testing::Test {
 protected:
  Result<void> fetch(content::packs::PackFile file) {
    auto client = content::packs::pack_client();
    EXPECT_TRUE(client);
    return test_support::run_task(
        content::packs::fetch_file(*client, game, cancel, std::move(file)));
  }

  // The order of these members matters: the endpoints are built from the fake, and the game path
  // from the temporary folder.
  test_support::HttpsFake fake{fake_hosts()};
  test_support::TestEndpoints endpoints{fake};
  test_support::TempDir dir;
  fs::path game = dir / "game";
  // Shared by all calls within one test. Once set it stays set, so a test that cancels does so
  // after its other checks.
  base::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  void SetUp() override {
    // One target for each extraction, so files from one case cannot clash with those of another.
    for (const char* folder : {"game", "t1", "t2", "t3", "full"})
      fs::create_directories(dir / folder);
  }
};

// Each case downloads the same expected body of 70000 bytes through different addresses. The
// outcome is "ok" or the exact message.
TEST_F(PackTransfer, EachFileIsVerifiedWhileItStreamsAndTriesItsAddressesInTurn) {
  const std::string body = test_support::noise(70'000, 7);
  fake.route("cdn.modrinth.com", "/ok.jar", {.body = body});
  fake.route("cdn.modrinth.com", "/missing.jar", {.status = 404});
  // One byte too many, 70001 against the declared 70000, and the next body but one has one too
  // few, 69999. The two give different messages: the first is a size mismatch, the second a failed
  // verification.
  fake.route("cdn.modrinth.com", "/long.jar", {.body = body + "x"});
  fake.route("cdn.modrinth.com", "/short.jar", {.body = body.substr(1)});
  fake.route("cdn.modrinth.com", "/away.jar", {.redirect_to = "https://example.org/ok.jar"});
  // Serves the correct bytes, so neither size nor digest could be what refuses the redirect.
  fake.route("example.org", "/ok.jar", {.body = body});
  // A chain of redirects over pack hosts: hop1 -> hop2 -> hop3 -> hop4 -> ok.
  for (int hop = 1; hop <= 4; ++hop) {
    // Odd hops are served by github.com and even ones by cdn.modrinth.com. From /hop1 the way
    // leads over /hop2, /hop3 and /hop4 to /ok.jar on github.com, which makes four redirects.
    const std::string next = hop == 4 ? "/ok.jar" : "/hop" + std::to_string(hop + 1);
    fake.route(hop % 2 ? "github.com" : "cdn.modrinth.com", "/hop" + std::to_string(hop),
               {.redirect_to = (hop % 2 ? kCdn : kGithub) + next});
  }
  fake.route("github.com", "/ok.jar", {.body = body});
  // Put in front of the chain, this makes five redirects, one more than are followed.
  fake.route("github.com", "/hop0", {.redirect_to = kGithub + "/hop1"});

  struct Case {
    std::string name;
    std::vector<std::string> downloads;
    std::string outcome;
  };
  // When several addresses fail, the message of the last one is expected: gone.jar first gets a
  // body that is too short and then a 404, and reports the 404.
  const std::vector<Case> cases = {
      {"fallthrough.jar", {kCdn + "/missing.jar", kCdn + "/ok.jar"}, "ok"},
      {"hops.jar", {kGithub + "/hop1"}, "ok"},  // four redirects followed
      {"five.jar", {kGithub + "/hop0"}, "mods/five.jar：整合包文件校验失败，未安装"},
      {"long.jar", {kCdn + "/long.jar"}, "mods/long.jar：整合包文件大小与清单不符"},
      {"short.jar", {kCdn + "/short.jar"}, "mods/short.jar：整合包文件校验失败，未安装"},
      {"away.jar", {kCdn + "/away.jar"}, "mods/away.jar：整合包文件校验失败，未安装"},
      {"gone.jar",
       {kCdn + "/short.jar", kCdn + "/missing.jar"},
       "mods/gone.jar：下载整合包文件：无法找到资源，文件可能已迁移或该版本暂不可用（HTTP 404）"},
  };
  for (const Case& c : cases) {
    auto fetched = fetch(pack_file("mods/" + c.name, body, c.downloads));
    EXPECT_EQ(fetched ? "ok" : fetched.error(), c.outcome) << c.name;
    // A refused file must not exist under its final name, not even in part.
    EXPECT_EQ(fs::exists(game / "mods" / c.name), c.outcome == "ok") << c.name;
  }
  EXPECT_EQ(read_file(game / "mods/fallthrough.jar"), body);
  EXPECT_EQ(fake.count("example.org", "/ok.jar"), 0u);
  // No temporary file of any attempt is left.
  EXPECT_EQ(folder_names(game / "mods"), (std::vector<std::string>{"fallthrough.jar", "hops.jar"}));

  // Digests written in upper case match; an existing file is never replaced.
  content::packs::PackFile upper = pack_file("mods/upper.jar", body, {kCdn + "/ok.jar"});
  // Only the SHA-512 is changed; the SHA-1 stays in lower case, so both spellings must be accepted
  // in one file.
  std::transform(upper.sha512.begin(), upper.sha512.end(), upper.sha512.begin(), ::toupper);
  EXPECT_TRUE(fetch(upper));
  write_file(game / "mods/mine.jar", "mine");
  // The address serves the right bytes, so the file already in place is the one reason for this
  // failure.
  EXPECT_FALSE(fetch(pack_file("mods/mine.jar", body, {kCdn + "/ok.jar"})));
  EXPECT_EQ(read_file(game / "mods/mine.jar"), "mine");
}

TEST_F(PackTransfer, AFilesBytesAreToldAsTheyArriveAndARetryTellsNoneTwice) {
  const std::string body = test_support::noise(600'000, 9);
  // The first address breaks off two thirds in; the second sends the whole file.
  fake.route("cdn.modrinth.com", "/cut.jar", {.body = body, .cut_after = 400'000});
  fake.route("cdn.modrinth.com", "/whole.jar", {.body = body});
  // Summed over both addresses. Had the retry told its bytes from the start again, the sum would
  // be up to 1000000 instead of 600000.
  std::uint64_t told = 0;
  std::size_t pieces = 0;
  auto client = content::packs::pack_client();
  ASSERT_TRUE(client);
  auto fetched = test_support::run_task(content::packs::fetch_file(
      *client, game, cancel,
      pack_file("mods/twice.jar", body, {kCdn + "/cut.jar", kCdn + "/whole.jar"}),
      [&](std::uint64_t piece) {
        told += piece;
        ++pieces;
      }));
  ASSERT_TRUE(fetched) << fetched.error();
  // Shows that the broken address was really tried, without which the sum below would prove
  // nothing about a retry.
  EXPECT_EQ(fake.count("cdn.modrinth.com", "/cut.jar"), 1u);
  EXPECT_EQ(told, body.size());
  // More than one piece per address, so the bytes are told during the download and not in one lump
  // at its end.
  EXPECT_GT(pieces, 2u);
  EXPECT_EQ(read_file(game / "mods/twice.jar"), body);
}

// The first address stalls, and the flag is set from another thread while the download waits for
// it.
TEST_F(PackTransfer, ACancelStopsTheWaitAndTriesNoFurtherAddress) {
  fake.route("cdn.modrinth.com", "/slow.jar", {.body = "x", .stall_head = true});
  // Would deliver exactly the expected body. If the loop went on after the cancel, the fetch would
  // succeed.
  fake.route("cdn.modrinth.com", "/ok.jar", {.body = "x"});
  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel->store(true);
  });
  auto fetched = fetch(pack_file("mods/a.jar", "x", {kCdn + "/slow.jar", kCdn + "/ok.jar"}));
  // The thread uses the fixture through this, so it must end before the test does.
  canceller.join();
  EXPECT_EQ(fetched.error(), "mods/a.jar：已取消整合包下载");
  EXPECT_EQ(fake.count("cdn.modrinth.com", "/ok.jar"), 0u);
}

// Covers both modes of extract. For a pack, only what lies below the two override folders is
// written, with that prefix removed; for a full game, the archive is written as it is.
TEST_F(PackTransfer, ExtractionKeepsClientOverridesAndRefusesCaseTwins) {
  const fs::path pack = dir / "pack.mrpack";
  test_support::write_zip(pack, {{"modrinth.index.json", "{}"},
                                 {"overrides/", ""},
                                 {"overrides/config/a.txt", "common"},
                                 {"overrides/options.txt", "fov:0"},
                                 {"client-overrides/config/a.txt", "client"},
                                 {"elsewhere/b.txt", "b"}});
  ASSERT_TRUE(content::packs::extract(pack, game, content::packs::ExtractMode::kPack, cancel));
  // Both override folders hold this path, and the client's version must win.
  EXPECT_EQ(read_file(game / "config/a.txt"), "client");
  EXPECT_EQ(read_file(game / "options.txt"), "fov:0");
  // Neither the manifest nor the elsewhere folder may appear in the game folder.
  EXPECT_EQ(folder_names(game), (std::vector<std::string>{"config", "options.txt"}));

  const fs::path twins = dir / "twins.zip";
  // Two names that differ in case alone would be one file on a file system that ignores case, so
  // the second would overwrite the first.
  test_support::write_zip(twins, {{"overrides/Config.txt", "1"}, {"overrides/config.txt", "2"}});
  EXPECT_EQ(content::packs::extract(twins, dir / "t1", content::packs::ExtractMode::kPack, cancel)
                .error(),
            "整合包包含重复的压缩条目");
  // The same rule outside ASCII and in the other mode; a comparison that folds only A to Z would
  // let this pair through.
  test_support::write_zip(twins, {{"top/Ä.txt", "1"}, {"top/ä.txt", "2"}});
  EXPECT_EQ(content::packs::extract(twins, dir / "t2", content::packs::ExtractMode::kFull, cancel)
                .error(),
            "整合包包含重复的压缩条目");
  ASSERT_TRUE(
      content::packs::extract(pack, dir / "full", content::packs::ExtractMode::kFull, cancel));
  EXPECT_EQ(read_file(dir / "full/elsewhere/b.txt"), "b");
  // Comes last because the flag is shared. The pack was extracted without trouble just above, so
  // the cancel alone explains the failure.
  cancel->store(true);
  EXPECT_EQ(
      content::packs::extract(pack, dir / "t3", content::packs::ExtractMode::kFull, cancel).error(),
      "已取消整合包安装");
}

// The whole job, against the game service fake and pack hosts on loopback.
class PackInstall : public ::testing::Test {
 protected:
  // The release must exist before the routes that serve it are set up, and the state before the
  // application that wraps it.
  void SetUp() override {
    test_support::serve_online(fake);
    release = test_support::make_release(
        {.assets = 20, .shared_assets = 1, .libraries = 3, .client_jar_bytes = 8192});
    test_support::serve_release(fake, release);
    test_support::serve_fabric(fake, release);
    auto created = state::AppState::create(data.path());
    ASSERT_TRUE(created) << created.error();
    state = *created;
    // Keeps each event with its payload for later checks. The lock is taken here and in the
    // readers because events may come from another thread than the test's.
    app = std::make_shared<state::BasicApp>(
        state, [this](std::string_view event, const json::value& payload) {
          std::lock_guard lock(events_mutex);
          events.push_back({std::string(event), payload});
        });
    // Pending drops are not held by the state made above, so those of an earlier test would
    // otherwise still be there.
    content::packs::clear_pending_drops();
  }

  // A pack whose manifest lists `files` and whose archive holds `extra`.
  void write_pack(const fs::path& path, const std::vector<content::packs::PackFile>& files,
                  test_support::ZipEntries extra = {}) {
    json::array listed;
    for (const auto& file : files) {
      json::array downloads;
      for (const auto& address : file.downloads) downloads.emplace_back(address);
      listed.push_back(
          json::object{{"path", file.path},
                       {"hashes", json::object{{"sha1", file.sha1}, {"sha512", file.sha512}}},
                       {"downloads", std::move(downloads)},
                       {"fileSize", file.file_size}});
    }
    // The Minecraft version is that of the fake release, so the game files the installer asks for
    // are ones the fake can serve.
    json::object manifest{
        {"formatVersion", 1},
        {"game", "minecraft"},
        {"name", "Sky Pack"},
        {"dependencies", json::object{{"minecraft", release.version}, {"fabric-loader", "0.16.9"}}},
        {"files", std::move(listed)}};
    // The manifest becomes the first entry; the caller's entries follow in their given order.
    extra.insert(extra.begin(), {"modrinth.index.json", json::compact(manifest)});
    test_support::write_zip(path, extra);
  }
  // A failed inspection is recorded without ending the test and gives an empty token.
  std::string inspect(const fs::path& path) {
    auto inspected = test_support::run_task(content::packs::drop_inspect(*state, path.string()));
    EXPECT_TRUE(inspected) << inspected.error();
    return inspected ? inspected->token : "";
  }
  // Runs the command and its job to the end; answers the task id.
  Result<std::string> install(const std::string& token) {
    return test_support::run_task(content::packs::drop_install_pack(*state, app, token));
  }
  // Finds the report marked done for this task. Without one the answer is null, so a following
  // check of a label fails instead of reading a wrong job's report.
  json::value final_report(const std::string& task) {
    std::lock_guard lock(events_mutex);
    for (const auto& [event, payload] : events)
      if (event == "job-progress" && at(payload, "id") == json::value(task) &&
          at(payload, "done") == true)
        return payload;
    return nullptr;
  }
  // An empty label counts the events of that name whatever their label.
  std::size_t count_events(std::string_view name, std::string_view label = {}) {
    std::lock_guard lock(events_mutex);
    return std::count_if(events.begin(), events.end(), [&](const auto& event) {
      return event.first == name &&
             (label.empty() || at(event.second, "label") == json::value(label));
    });
  }
  // Returns a copy, so the database lock is not held while a test looks at the records.
  std::vector<state::Instance> instances() {
    auto db = state->database.lock();
    return (*db)->instances;
  }

  test_support::GameRelease release;
  test_support::HttpsFake fake{fake_hosts()};
  test_support::TestEndpoints endpoints{fake};
  test_support::TempDir data;
  test_support::TempDir drops;
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<state::BasicApp> app;
  std::mutex events_mutex;
  std::vector<std::pair<std::string, json::value>> events;
};

// Installs the same pack twice, first from the archive and then through a link to it. The second
// pass also shows that an existing instance of the same name does not get in the way.
TEST_F(PackInstall, APackAndAPackLinkEachBecomeOneNewInstance) {
  const std::string mod = test_support::noise(40'000, 1);
  const std::string config = "speed=2\n";
  fake.route("cdn.modrinth.com", "/data/mod/versions/1/mod.jar", {.body = mod});
  fake.route("github.com", "/pack/releases/download/1/config.txt", {.body = config});
  const std::vector<content::packs::PackFile> files = {
      pack_file("mods/mod.jar", mod, {kCdn + "/data/mod/versions/1/mod.jar"}),
      pack_file("config/pack.txt", config, {kGithub + "/pack/releases/download/1/config.txt"})};
  // Both override folders carry the same path, so the installed file shows which of them won.
  write_pack(
      drops / "Sky.mrpack", files,
      {{"overrides/config/both.txt", "common"}, {"client-overrides/config/both.txt", "client"}});
  // Serves the very bytes of the dropped archive, so both passes must end with the same content.
  fake.route("github.com", "/pack/releases/download/1/Sky.mrpack",
             {.body = read_file(drops / "Sky.mrpack")});
  write_file(drops / "Sky.url",
             "[InternetShortcut]\nURL=" + kGithub + "/pack/releases/download/1/Sky.mrpack\n");

  for (const std::string name : {"Sky.mrpack", "Sky.url"}) {
    const std::size_t before = instances().size();
    auto task = install(inspect(drops / name));
    ASSERT_TRUE(task) << task.error();
    const json::value report = final_report(*task);
    ASSERT_EQ(at(report, "label"), "整合包「Sky Pack」已安装") << report;
    EXPECT_EQ(at(report, "error"), nullptr);
    ASSERT_EQ(instances().size(), before + 1) << name;
    const state::Instance added = instances().back();
    EXPECT_EQ(added.name, "Sky Pack");
    EXPECT_FALSE(added.auto_vantlock_game);
    const fs::path game(added.game_dir);
    EXPECT_EQ(test_support::sha512_hex(read_file(game / "mods/mod.jar")), files[0].sha512);
    EXPECT_EQ(read_file(game / "config/pack.txt"), config);
    EXPECT_EQ(read_file(game / "config/both.txt"), "client");
    EXPECT_TRUE(fs::exists(*game::install::offline_script_path(data.path(), added.id)));
    // The working folder of the finished job is gone, along with the copied or downloaded archive
    // in it.
    EXPECT_TRUE(folder_names(data / "downloads/packs").empty());
    // The count runs over the whole test: two files per pack give 2 after the first pass and 4
    // after the second.
    EXPECT_EQ(count_events("job-progress", "下载并校验整合包文件"), 2 * (before + 1));
  }
  EXPECT_EQ(count_events("instances-changed"), 2u);
  // Installing works on a copy, so the player's own file is still there and not emptied.
  EXPECT_EQ(read_file(drops / "Sky.mrpack").empty(), false);  // the drop stays
}

TEST_F(PackInstall, AFailedFileLeavesNoInstanceAndNoGameFolder) {
  const std::string good = test_support::noise(30'000, 2);
  // At this rate the 30000 bytes take about half a second, while the other file fails with a 404
  // right away. The good download is thus still running when the install has to stop.
  fake.route("cdn.modrinth.com", "/good.jar", {.body = good, .bytes_per_second = 60'000});
  fake.route("cdn.modrinth.com", "/bad.jar", {.status = 404});
  write_pack(drops / "Broken.mrpack", {pack_file("mods/good.jar", good, {kCdn + "/good.jar"}),
                                       pack_file("mods/bad.jar", "bad", {kCdn + "/bad.jar"})});
  auto task = install(inspect(drops / "Broken.mrpack"));
  // The command itself succeeds, because the job was started; the failure is told in the job's
  // report.
  ASSERT_TRUE(task) << task.error();
  const json::value report = final_report(*task);
  EXPECT_EQ(at(report, "label"), "整合包安装未完成");
  EXPECT_EQ(
      at(report, "error"),
      "mods/bad.jar：下载整合包文件：无法找到资源，文件可能已迁移或该版本暂不可用（HTTP 404）");
  EXPECT_TRUE(instances().empty());
  EXPECT_EQ(count_events("instances-changed"), 0u);
  // The slow download was stopped before the folder went, so nothing comes back.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(folder_names(data / "instances").empty());
  EXPECT_TRUE(folder_names(data / "downloads/packs").empty());
  EXPECT_TRUE(folder_names(data / "launch-scripts").empty());
}

// The job must answer a cancel while it is still queued behind the lock, before install_pack has
// run at all.
TEST_F(PackInstall, ACancelWhileAnotherJobHoldsTheLockEndsTheWait) {
  write_pack(drops / "Wait.mrpack", {});
  // Inspected before the lock is taken, so the install is the only thing that has to wait for it.
  const std::string token = inspect(drops / "Wait.mrpack");
  base::AsyncMutex::Guard held = state->operation_lock().try_lock();
  ASSERT_TRUE(held.owns_lock());
  // The job's report must come while the lock is still held; the lock goes
  // afterwards (or after a while in any case), so the test ends.
  std::optional<std::chrono::steady_clock::duration> reported_after;
  // Works in rounds of 10 ms, at most 300 of them. If no report comes within about three seconds,
  // the lock is released anyway and the checks below fail, where the test would otherwise hang.
  std::thread canceller([&] {
    std::optional<std::chrono::steady_clock::time_point> cancelled_at;
    for (int i = 0; i < 300 && !reported_after; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!cancelled_at) {
        std::string job;
        // The job's id is not known here, as the command has not returned yet. One job is running,
        // so the first key is the right one. The guard ends with this statement and is not held
        // during the cancel.
        if (auto flags = state->cancel_flags.lock(); !(*flags)->empty())
          job = (*flags)->begin()->first;
        if (job.empty()) continue;
        // As "cancel_job" does: the waiting job is woken, not polled.
        jobs::cancel(*state, job);
        cancelled_at = std::chrono::steady_clock::now();
      }
      if (count_events("job-progress", "整合包安装未完成") > 0)
        reported_after = std::chrono::steady_clock::now() - *cancelled_at;
    }
    // Happens after the report was seen or the rounds ran out, so a time in reported_after was
    // measured with the lock still held.
    held.release();
  });
  auto task = install(token);
  canceller.join();
  ASSERT_TRUE(task) << task.error();
  const json::value report = final_report(*task);
  EXPECT_EQ(at(report, "label"), "整合包安装未完成");
  EXPECT_EQ(at(report, "error"), "已取消整合包安装");
  // Stays empty if the report did not come in time. It is written by the thread, and reading it is
  // fine after the join.
  ASSERT_TRUE(reported_after);
  EXPECT_LT(*reported_after, std::chrono::seconds(1));
  // install_pack creates this folder as one of its first acts, so its absence shows that the job
  // never got that far.
  EXPECT_FALSE(fs::exists(data / "downloads/packs"));
  EXPECT_TRUE(instances().empty());
  auto flags = state->cancel_flags.lock();
  // A finished job must not leave its cancel flag registered.
  EXPECT_TRUE((*flags)->empty());
}

// Both refusals come from the command itself, so there is no job and no report to look at. The
// first has a valid token of the wrong kind, the second a token that nobody issued.
TEST_F(PackInstall, CommandRefusesWhatIsNoPack) {
  test_support::write_zip(drops / "mod.jar", {{"fabric.mod.json", "{}"}});
  EXPECT_EQ(install(inspect(drops / "mod.jar")).error(), "这个文件不是整合包");
  EXPECT_EQ(install("unknown").error(), "文件检查已过期，请重新拖入。");
}

// Lets the install run up to its last step and makes the save fail, at a point where game folder
// and launch script have already been written.
TEST_F(PackInstall, AFailedSaveTakesTheLaunchScriptWithIt) {
  write_pack(drops / "Save.mrpack", {});
  const std::string token = inspect(drops / "Save.mrpack");
  // state.json cannot be replaced while a folder holds its name.
  fs::remove(data / "state.json");
  // The folder is given content, so it cannot be replaced as an empty one might be.
  fs::create_directories(data / "state.json/held");
  auto task = install(token);
  ASSERT_TRUE(task) << task.error();
  const json::value report = final_report(*task);
  EXPECT_EQ(at(report, "label"), "整合包安装未完成") << report;
  // Index 5 is the record step, which shows that the failure came from the save and not from
  // something earlier.
  EXPECT_EQ(at(report, "steps", 5),
            test_support::parse_json(R"({"label":"创建并保存实例","status":"failed"})"))
      << report;
  EXPECT_TRUE(instances().empty());
  EXPECT_TRUE(folder_names(data / "launch-scripts").empty());
  EXPECT_TRUE(folder_names(data / "instances").empty());
}

// A game folder zipped by Info-ZIP from its parent, as a player packs one.
void zip_folder(const fs::path& parent, const std::string& folder, const fs::path& archive) {
  platform::SpawnRequest request;
  request.program = "zip";
  request.arguments = {"-qr", archive.string(), folder};
  request.working_dir = parent;
  auto child = platform::spawn(request);
  ASSERT_TRUE(child);
  auto status = platform::reap(child->pid);
  // The exit code has a meaning only if the process ended normally, so that is asked first.
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

class FullGamePack : public PackInstall {
 protected:
  // The release and a loader version built on it, as another launcher keeps them;
  // `loader_extra` adds members to the loader's version, `files` lays out more.
  void write_game(const fs::path& root, const std::string& client_jar,
                  const std::string& extra_jvm = {}, const json::object& loader_extra = {},
                  const std::map<std::string, std::string>& files = {}) {
    // The base version and the loader version get separate folders, as the layout requires. The
    // core JAR lies with the base version, and the loader version reaches it through inheritsFrom.
    const std::string v = release.version;
    write_file(root / "versions" / v / (v + ".json"),
               release.installed.at("versions/" + v + "/" + v + ".json"));
    // Passed in by the caller, so a test can supply a changed JAR beside an unchanged version
    // file.
    write_file(root / "versions" / v / (v + ".jar"), client_jar);
    json::object loader{{"id", "fabric-" + v},
                        {"inheritsFrom", v},
                        {"mainClass", "net.fabricmc.loader.impl.launch.knot.KnotClient"},
                        {"libraries", json::array{}}};
    if (!extra_jvm.empty())
      loader["arguments"] = json::object{{"jvm", json::array{extra_jvm}}, {"game", json::array{}}};
    // Applied last, so a member given by the test replaces one of the same name set above.
    for (const auto& [key, value] : loader_extra) loader[key] = value;
    write_file(root / "versions" / ("fabric-" + v) / ("fabric-" + v + ".json"),
               json::compact(loader));
    // Has no part in starting the game; tests read it back to see that the folder's own content
    // was copied.
    write_file(root / "options.txt", "fov:0.5\n");
    for (const auto& [path, content] : files) write_file(root / path, content);
  }
  std::string official_jar() {
    return release.installed.at("versions/" + release.version + "/" + release.version + ".jar");
  }
};

TEST_F(FullGamePack, ADroppedGameFolderBecomesACopiedInstance) {
  write_game(drops / "src/Pack", official_jar());
  // The dot inside the name checks that only the last extension is cut off when the instance is
  // named.
  zip_folder(drops / "src", "Pack", drops / "My.Pack.zip");
  auto task = install(inspect(drops / "My.Pack.zip"));
  ASSERT_TRUE(task) << task.error();
  const json::value report = final_report(*task);
  ASSERT_EQ(at(report, "label"), "整合包「My.Pack」已安装") << report;
  // This label stands at index 3 of the full-game list, so the job must have replaced the modpack
  // list it started with.
  EXPECT_EQ(at(report, "steps", 3, "label"), "检查来源实例");
  ASSERT_EQ(instances().size(), 1u);
  const state::Instance added = instances().front();
  // The folder holds two versions, and the one with the loader must be picked, not the base
  // version it is built on.
  EXPECT_EQ(added.version, "fabric-" + release.version);
  EXPECT_EQ(added.loader, "Fabric");
  // Read after the unpacked folder has been removed, so the instance must own a copy.
  EXPECT_EQ(read_file(fs::path(added.game_dir) / "options.txt"), "fov:0.5\n");
  EXPECT_TRUE(fs::exists(*game::install::offline_script_path(data.path(), added.id)));
  EXPECT_TRUE(folder_names(data / "downloads/packs").empty());
}

// Tries one acceptable archive and a series of refused ones, each served through a link, since the
// check applies to linked archives.
TEST_F(FullGamePack, ALinkedGameFolderMustCarryTheOfficialGame) {
  const std::string refused = "整合包链接中的版本要求加载 Java 代理或替换启动类，已停止安装。";
  const std::string agent = "-javaagent:config/agent.jar";
  // A logging entry of the loader's own, its configuration on disk and its SHA-1 right.
  const std::string config = "<Configuration/>";
  // Builds a version's logging member around the given argument. The file entry carries the right
  // digest, so a refusal cannot be put down to a damaged configuration file.
  auto logging = [&](const std::string& argument) {
    return json::object{
        {"logging",
         json::object{
             {"client",
              json::object{{"argument", argument},
                           {"file", json::object{{"id", "agent.xml"},
                                                 {"sha1", test_support::sha1_hex(config)}}},
                           {"type", "log4j2-xml"}}}}}};
  };
  const std::map<std::string, std::string> config_file = {{"assets/log_configs/agent.xml", config}};
  struct Case {
    std::string name;
    std::string jar;
    std::string jvm;
    std::string outcome;
    json::object loader = {};
    std::map<std::string, std::string> files = {};
  };
  // All cases but "altered" carry the official JAR, so their refusal must come from the arguments.
  // "altered" has one byte more and no arguments, which singles out the digest check. The last
  // case hides the agent in the asset index id and names it by a placeholder, so it shows only
  // after substitution.
  const std::vector<Case> cases = {
      {"official", official_jar(), "", "整合包「official」已安装"},
      {"altered", official_jar() + "!", "",
       "整合包链接中的游戏核心 JAR 与官方版本不一致，已停止安装。"},
      {"agent", official_jar(), "-javaagent:hook.jar", refused},
      {"logged", official_jar(), "", refused, logging(agent), config_file},
      {"logged-twice", official_jar(), "", refused,
       logging("-Dlog4j.configurationFile=${path} " + agent), config_file},
      {"options-file",
       official_jar(),
       "-XX:VMOptionsFile=config/agent.opts",
       refused,
       {},
       {{"config/agent.opts", agent + "\n"}}},
      {"flags-file", official_jar(), "-XX:Flags=config/agent.opts", refused},
      {"argument-file", official_jar(), "@config/agent.args", refused},
      {"late-agents", official_jar(), "-XX:+EnableDynamicAgentLoading", refused},
      {"old-agent", official_jar(), "-Xrunhook", refused},
      {"substituted", official_jar(), "${assets_index_name}", refused,
       json::object{{"assetIndex", json::object{{"id", agent}}}}},
  };
  for (const Case& c : cases) {
    // Each case has a source folder of its own, so files of one do not end up in the archive of
    // the next.
    write_game(drops / c.name / "Pack", c.jar, c.jvm, c.loader, c.files);
    zip_folder(drops / c.name, "Pack", drops / (c.name + ".zip"));
    const std::string path = "/game/releases/download/1/" + c.name + ".zip";
    fake.route("github.com", path, {.body = read_file(drops / (c.name + ".zip"))});
    // The link file's own name names the instance.
    write_file(drops / (c.name + ".url"), "URL=" + kGithub + path + "\n");
    auto task = install(inspect(drops / (c.name + ".url")));
    ASSERT_TRUE(task) << task.error();
    const json::value report = final_report(*task);
    // The accepted case is recognised by its label and the others by their error, since a failed
    // job carries the same general label whatever the cause.
    const json::value& shown = c.name == "official" ? at(report, "label") : at(report, "error");
    EXPECT_EQ(shown, json::value(c.outcome)) << c.name << ": " << report;
  }
  // Only the official archive leaves an instance and a folder; the refused ones, run in the same
  // state, add neither.
  EXPECT_EQ(instances().size(), 1u);
  EXPECT_EQ(folder_names(data / "instances").size(), 1u);
}

}  // namespace

}  // namespace content::packs
