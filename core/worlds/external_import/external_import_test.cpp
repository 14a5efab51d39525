/*
 * Tests scanning and importing against a small launcher folder written to disk. The fixture
 * creates a real application state in a temporary folder, sets the scan home and writes the
 * launcher there; the tests then alter that folder, scan it and check candidates, messages,
 * records and files. The helper copy calls copy_candidates directly in the test's thread, while
 * the last test goes through the job and its lock. Candidates come from a scan in each test, and
 * time moves only when a test advances the held clock.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "core/base/async_mutex.h"
#include "core/base/json.h"
#include "core/jobs/tasks.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "core/worlds/external_import/external_copy.h"
#include "core/worlds/external_import/external_scan.h"
#include "platform/spawn.h"
#include "tests/support/held_clock.h"
#include "tests/support/json_values.h"
#include "tests/support/named_pipes.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace worlds::external_import {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// A launcher folder in the public layout: a release, a loader version that
// inherits from it, libraries, assets and a game folder with a save.
void write_launcher(const fs::path& root) {
  write_file(root / "versions/1.20.1/1.20.1.json",
             R"({"id":"1.20.1","mainClass":"net.minecraft.client.main.Main","libraries":[],)"
             R"("javaVersion":{"majorVersion":17}})");
  // Only the release has a JAR. The loader version has none, so it is complete only through the
  // version it inherits from.
  write_file(root / "versions/1.20.1/1.20.1.jar", "client jar");
  write_file(root / "versions/fabric-1.20.1/fabric-1.20.1.json",
             R"({"id":"fabric-1.20.1","inheritsFrom":"1.20.1",)"
             R"("mainClass":"net.fabricmc.loader.impl.launch.knot.KnotClient",)"
             R"("libraries":[{"name":"net.fabricmc:fabric-loader:0.16.9"}]})");
  write_file(root / "versions/fabric-1.20.1/libraries/extra.jar", "extra");
  write_file(root / "libraries/net/fabricmc/fabric-loader/0.16.9/fabric-loader-0.16.9.jar", "l");
  write_file(root / "assets/indexes/5.json", "{}");
  write_file(root / "saves/World/level.dat", "level");
  // Empty, but it must exist: a save without this file is copied without a lock, and the test with
  // a held save locks it.
  write_file(root / "saves/World/session.lock", "");
  write_file(root / "options.txt", "fov:0.5\n");
  fs::create_directories(root / "optionsof.txt");  // a folder of that name is no options file
}

// Maps each relative path to its content, so comparing two of these maps shows changed, added and
// missing files at once. Empty folders do not appear.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), folder).string()] = read_file(entry.path());
  return files;
}

class ExternalImport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = state::AppState::create(dir / "data");
    ASSERT_TRUE(created) << created.error();
    state = *created;
    // Stands in for the event receiver and counts only the list changes. The counter is atomic, so
    // an event from another thread would be counted properly too.
    app = std::make_shared<state::BasicApp>(state,
                                            [this](std::string_view event, const json::value&) {
                                              if (event == "instances-changed") ++changes;
                                            });
    // Must come before the first scan: the launcher lies below this folder, and one test expects
    // the folder itself to be refused as too wide.
    worlds::external_import::set_scan_home(dir / "home");
    write_launcher(launcher);
  }

  std::vector<worlds::external_import::Candidate> scan(const fs::path& source) {
    auto scanned = worlds::external_import::scan_external_core(*state, source.string());
    EXPECT_TRUE(scanned) << scanned.error();
    // An ASSERT cannot be used in a function that returns a value, so a failed scan is recorded
    // above and answered with an empty list.
    if (!scanned) return {};
    EXPECT_EQ(test_support::text(test_support::at(*scanned, "notice")),
              worlds::external_import::kScanNotice);
    return worlds::external_import::candidates_from(*json::member(*scanned, "items")).value();
  }
  // The result refers into the list, so the list has to outlive it. The fallback needs at least
  // one element, as front on an empty vector is undefined.
  const worlds::external_import::Candidate& named(
      const std::vector<worlds::external_import::Candidate>& list, std::string_view version) {
    for (const auto& candidate : list)
      if (candidate.version == version) return candidate;
    ADD_FAILURE() << "no candidate " << version;
    return list.front();
  }
  // Skips the request checks, the job and the operation lock, so a test can reach copy_candidates
  // with candidates of its own making.
  Result<worlds::external_import::Copied> copy(
      const std::vector<worlds::external_import::Candidate>& chosen, std::string_view mode) {
    return worlds::external_import::copy_candidates(jobs::Reporter(*app, "job"), *state, chosen,
                                                    mode, cancel);
  }
  // Returns a copy; the lock is held just until the end of this expression.
  std::vector<state::Instance> instances() { return (*state->database.lock())->instances; }

  // Declared first because launcher is built from it, and so destroyed last, after the state and
  // the app that use the folder.
  test_support::TempDir dir;
  fs::path launcher = dir / "home/.minecraft";
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<state::BasicApp> app;
  test_support::HeldClock clock{5'000'000};
  std::atomic<int> changes{0};
  base::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(ExternalImport, ScanDescribesEveryVersionOnce) {
  // The options.txt inside its version folder is what makes this version count as isolated, with a
  // game folder of its own.
  write_file(launcher / "versions/iso/iso.json",
             R"({"id":"iso","inheritsFrom":"1.20.1","mainClass":"m"})");
  write_file(launcher / "versions/iso/options.txt", "");
  // No mainClass and no parent to supply one, so there is nothing to start.
  write_file(launcher / "versions/broken/broken.json", R"({"id":"broken","libraries":[]})");
  fs::create_directories(dir / "home/links");
  // A second way to the same launcher. Its versions must not be listed again under the link's
  // path.
  fs::create_directory_symlink(launcher, dir / "home/links/again");

  const auto found = scan(dir.path());
  // The two versions of write_launcher plus iso and broken; following the link as a separate
  // launcher would give eight.
  ASSERT_EQ(found.size(), 4u);
  const auto& release = named(found, "1.20.1");
  EXPECT_EQ(release.loader, "原版");
  EXPECT_TRUE(release.ready);
  EXPECT_TRUE(release.reference_allowed);
  EXPECT_EQ(release.root, fs::canonical(launcher).string());
  EXPECT_EQ(named(found, "fabric-1.20.1").loader, "Fabric");
  const auto& isolated = named(found, "iso");
  EXPECT_FALSE(isolated.reference_allowed);
  EXPECT_EQ(isolated.game_dir, (fs::canonical(launcher) / "versions/iso").string());
  EXPECT_EQ(named(found, "broken").reason, "版本没有可用的游戏入口，请在原启动器补全。");

  // A version folder chosen directly gives that one version.
  const auto one = scan(launcher / "versions/fabric-1.20.1");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].version, "fabric-1.20.1");

  const std::string too_wide = "请选择具体的启动器或游戏文件夹，不要选择磁盘根目录或整个用户目录。";
  EXPECT_EQ(worlds::external_import::scan_external_core(*state, "/").error(), too_wide);
  EXPECT_EQ(worlds::external_import::scan_external_core(*state, (dir / "home").string()).error(),
            too_wide);
}

TEST_F(ExternalImport, LinksBelowTheChosenFolderLeadNowhereOutsideIt) {
  const fs::path chosen = dir / "A", other = dir / "B";
  write_launcher(chosen / ".minecraft");
  write_launcher(other / ".minecraft");
  write_file(other / "away/away.json", R"({"id":"away","inheritsFrom":"1.20.1","mainClass":"m"})");
  // A pack folder that is a link to another launcher, and a version folder
  // that is a link to one kept elsewhere.
  fs::create_directory_symlink(other, chosen / ".minecraft/versions/linked");
  fs::create_directory_symlink(other / "away", chosen / ".minecraft/versions/away");
  // Inside the chosen folder a linked version folder fails the safe-path
  // check as any link does, and a linked game folder is found once, where it
  // really is.
  write_file(chosen / "store/alias/alias.json",
             R"({"id":"alias","inheritsFrom":"1.20.1","mainClass":"m"})");
  fs::create_directory_symlink(chosen / "store/alias", chosen / ".minecraft/versions/alias");
  // A second complete launcher inside the chosen folder, so its two versions are expected under
  // their own root.
  write_launcher(chosen / "games/pack/.minecraft");
  fs::create_directories(chosen / ".minecraft/versions/pack");
  // Leads to the launcher just written, which the scan can also reach directly; it should still be
  // listed once.
  fs::create_directory_symlink(chosen / "games/pack/.minecraft",
                               chosen / ".minecraft/versions/pack/.minecraft");

  const auto found = scan(chosen);
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& candidate : found) listed.insert({candidate.root, candidate.version});
  const std::string main = fs::canonical(chosen / ".minecraft").string();
  const std::string pack = fs::canonical(chosen / "games/pack/.minecraft").string();
  // Neither linked, away nor alias may show up, and each listed root is the real folder, not the
  // path of a link.
  EXPECT_EQ(
      listed,
      (std::set<std::pair<std::string, std::string>>{
          {main, "1.20.1"}, {main, "fabric-1.20.1"}, {pack, "1.20.1"}, {pack, "fabric-1.20.1"}}));
  // The set would swallow duplicates, so the sizes are compared as well.
  EXPECT_EQ(found.size(), listed.size());
}

TEST_F(ExternalImport, APipeInPlaceOfAnInheritedVersionFileIsAReasonNotAWait) {
  using namespace std::chrono_literals;
  const fs::path pipe = launcher / "versions/1.20.1/1.20.1.json";
  fs::remove(pipe);
  // Opening a pipe for reading normally waits until someone opens it for writing, and nobody does
  // here. A scan that opened it like a file would hang.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::vector<worlds::external_import::Candidate> found;
  // The time limit turns such a wait into a test failure.
  EXPECT_TRUE(test_support::returns_within(1s, {pipe}, [&] { found = scan(launcher); }));
  // The release itself has no version file now, so only the loader is listed.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].version, "fabric-1.20.1");
  // The loader version has a readable file of its own, but its parent cannot be read, so it is
  // listed with a reason and is not ready.
  EXPECT_FALSE(found[0].ready);
  EXPECT_EQ(found[0].reason, "缺少版本 1.20.1 的元数据。请在原启动器补全。");
}

TEST_F(ExternalImport, PackCandidateIsTheOneVersionNothingBuildsOn) {
  auto found = scan(launcher);
  auto chosen = worlds::external_import::select_pack_candidate(found);
  ASSERT_TRUE(chosen) << chosen.error();
  // The release is ruled out because the loader version inherits from it, which leaves one
  // candidate.
  EXPECT_EQ(chosen->version, "fabric-1.20.1");

  // A complete version unrelated to the others: now nothing builds on two of them, and the choice
  // is no longer unique.
  write_file(launcher / "versions/other/other.json", R"({"id":"other","mainClass":"m"})");
  write_file(launcher / "versions/other/other.jar", "jar");
  EXPECT_EQ(worlds::external_import::select_pack_candidate(scan(launcher)).error(),
            "ZIP 中没有找到唯一的完整实例。请解压后使用“从其他启动器导入”选择具体版本，或使用 "
            "MRPACK。");
  fs::remove_all(launcher / "versions/other");
  // Both remaining versions depend on this JAR, so the same reason appears twice in the message,
  // once for each.
  fs::remove(launcher / "versions/1.20.1/1.20.1.jar");
  EXPECT_EQ(worlds::external_import::select_pack_candidate(scan(launcher)).error(),
            "整合包核心不完整：缺少核心 JAR：1.20.1，请在原启动器补全。；缺少核心 "
            "JAR：1.20.1，请在原启动器补全。");
}

TEST_F(ExternalImport, KeysExpireAfterFifteenMinutesUnlessScannedAgain) {
  const auto found = scan(launcher);
  const std::string key = named(found, "1.20.1").key;
  EXPECT_EQ(worlds::external_import::remembered({key, key}).error(), "请勿重复选择相同实例");
  // Tests both sides of the limit: at 899 seconds the key still works, and one second later, at
  // 900, it has expired.
  clock.advance(899);
  EXPECT_TRUE(worlds::external_import::remembered({key}));
  clock.advance(1);
  EXPECT_EQ(worlds::external_import::remembered({key}).error(), "扫描结果已过期，请重新扫描。");
  // The old key works again, so scanning the same version anew yields the same key.
  scan(launcher);
  EXPECT_TRUE(worlds::external_import::remembered({key}));
}

TEST_F(ExternalImport, CopyTakesTheWholeChainAndLeavesTheSource) {
  // Taken before scanning too, so the comparison below covers changes made by the scan as well as
  // by the copy.
  const auto before = tree(launcher);
  const auto found = scan(launcher);
  // The loader version goes first, so the order of the results can be told from the order of the
  // scan.
  auto copied = copy({named(found, "fabric-1.20.1"), named(found, "1.20.1")}, "copy");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->sentence, "已导入 2 个实例，来源文件保留。");
  ASSERT_EQ(copied->added.size(), 2u);
  EXPECT_EQ(tree(launcher), before);
  // One event for each instance, not one for the whole import.
  EXPECT_EQ(changes.load(), 2);

  const auto listed = instances();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, copied->added[0]);
  EXPECT_FALSE(listed[0].managed);
  const fs::path game(listed[0].game_dir);
  EXPECT_EQ(game, dir / "data/instances" / copied->added[0]);
  // Not const, because the lookup below uses operator[]: a file missing from the copy reads as
  // empty text and is reported as a mismatch.
  auto copy_tree = tree(game);
  for (const char* file :
       {"versions/1.20.1/1.20.1.json", "versions/1.20.1/1.20.1.jar",
        "versions/fabric-1.20.1/fabric-1.20.1.json", "versions/fabric-1.20.1/libraries/extra.jar",
        "libraries/net/fabricmc/fabric-loader/0.16.9/fabric-loader-0.16.9.jar",
        "assets/indexes/5.json", "saves/World/level.dat", "options.txt"})
    EXPECT_EQ(copy_tree[file], before.at(file)) << file;
  // A finished copy has been renamed, so no staging folder may remain beside the instances.
  for (const auto& entry : fs::directory_iterator(dir / "data/instances"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".import-"));
}

TEST_F(ExternalImport, ReferenceRegistersTheFolderOnce) {
  const auto found = scan(launcher);
  const auto& release = named(found, "1.20.1");
  auto first = copy({release}, "reference");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(instances().at(0).game_dir, release.root);
  // A reference only adds a record, so not even the parent folder for copies is created.
  EXPECT_FALSE(fs::exists(dir / "data/instances"));
  // The loader version shares the folder with the registered release but is another version, so it
  // is accepted. The release is then refused as a repeat, with a count of 1 in the message.
  EXPECT_EQ(copy({named(found, "fabric-1.20.1"), release}, "reference").error(),
            "这个来源版本已在实例列表中。 已完成导入 1 个实例；来源文件保留。");
  // One from the first call and one from the second: the refusal does not take back what was added
  // before it.
  EXPECT_EQ(instances().size(), 2u);
}

TEST_F(ExternalImport, ASaveHeldByAGameStopsTheCopyBeforeAnyFile) {
  const auto found = scan(launcher);
  const fs::path ready = dir / "locked";
  // The lock has to be held by another process, since locks of this kind do not conflict within a
  // single one.
  platform::SpawnRequest request;
  request.program = "python3";
  // The file is opened for writing because an exclusive lock needs that. The marker file is made
  // only after the lock is held, so its presence tells the test that it may start the copy.
  request.arguments = {"-c",
                       "import fcntl,sys,time\n"
                       "f=open(sys.argv[1],'r+')\n"
                       "fcntl.lockf(f,fcntl.LOCK_EX)\n"
                       "open(sys.argv[2],'w').close()\n"
                       "time.sleep(20)\n",
                       (launcher / "saves/World/session.lock").string(), ready.string()};
  auto child = platform::spawn(request);
  ASSERT_TRUE(child);
  // Waits up to 500 × 10 ms, or 5 seconds, for the marker. The child then keeps the lock for 20
  // seconds unless it is killed.
  for (int i = 0; i < 500 && !fs::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto copied = copy({named(found, "1.20.1")}, "copy");
  ::kill(child->pid, SIGKILL);
  // Ended and collected before the checks, so a failed expectation leaves no process behind.
  platform::reap(child->pid);
  EXPECT_EQ(copied.error(),
            "来源存档仍在游戏中使用，请保存并退出游戏后再导入。 已完成导入 0 "
            "个实例；来源文件保留。");
  EXPECT_TRUE(instances().empty());
  // Holds whether the copy stopped before creating the folder or cleaned up after itself.
  EXPECT_TRUE(!fs::exists(dir / "data/instances") || fs::is_empty(dir / "data/instances"));
}

TEST_F(ExternalImport, AVersionThatInheritsFromItselfIsRefused) {
  write_file(launcher / "versions/loop/loop.json",
             R"({"id":"loop","inheritsFrom":"loop","mainClass":"m"})");
  // A working candidate with its version swapped, so that collect meets the loop directly,
  // whatever the scan makes of such a version.
  worlds::external_import::Candidate candidate = named(scan(launcher), "1.20.1");
  candidate.version = "loop";
  EXPECT_EQ(worlds::external_import::collect(candidate, cancel).error(),
            "来源版本继承循环，未导入。");
}

TEST_F(ExternalImport, ACancelWhileAnotherJobHoldsTheLockEndsTheImportJob) {
  write_file(launcher / "versions/iso/iso.json",
             R"({"id":"iso","inheritsFrom":"1.20.1","mainClass":"m"})");
  write_file(launcher / "versions/iso/options.txt", "");
  write_file(launcher / "versions/broken/broken.json", R"({"id":"broken","libraries":[]})");
  std::vector<std::pair<std::string, json::value>> reports;
  std::mutex reports_mutex;
  // Replaces the fixture's app to record job progress. The mutex is needed because the canceller
  // thread reads the list while reports may arrive.
  app = std::make_shared<state::BasicApp>(state,
                                          [&](std::string_view event, const json::value& payload) {
                                            std::lock_guard lock(reports_mutex);
                                            if (event == "job-progress")
                                              reports.push_back({std::string(event), payload});
                                          });
  const auto found = scan(launcher);
  const worlds::external_import::Request request{{named(found, "1.20.1").key}, "copy"};
  // Held by the test itself, so the import job has to wait at its first step.
  base::AsyncMutex::Guard held = state->operation_lock().try_lock();
  ASSERT_TRUE(held.owns_lock());
  // A separate thread, because run_task keeps the test's own thread busy with the job.
  std::thread canceller([&] {
    for (int i = 0; i < 300; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::string job;
      // The flags stay locked only for this if statement, so the lock is gone before jobs::cancel
      // is called.
      if (auto flags = state->cancel_flags.lock(); !(*flags)->empty())
        job = (*flags)->begin()->first;
      // As "cancel_job" does: the waiting job is woken, not polled.
      if (!job.empty()) {
        jobs::cancel(*state, job);
        break;
      }
    }
    // Waits up to 3 seconds for the final report while the operation lock is still held. This
    // shows that the cancel ended the wait, not the release. If no report comes, the release below
    // still lets the job go on.
    for (int i = 0; i < 300; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard lock(reports_mutex);
      if (!reports.empty()) break;
    }
    held.release();
  });
  auto job = test_support::run_task(
      worlds::external_import::import_external_instances(*state, app, request));
  canceller.join();
  ASSERT_TRUE(job) << job.error();
  // Exactly one report: the job ended with the cancel message and never began a step of the
  // import.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(test_support::at(reports[0].second, "label"), "实例导入已取消");
  EXPECT_EQ(test_support::at(reports[0].second, "error"), "已取消，来源文件保留。");
  EXPECT_TRUE(instances().empty());
  // The finished job has also removed its cancel flag.
  EXPECT_TRUE((*state->cancel_flags.lock())->empty());

  // Keys and modes are checked before any job exists.
  const std::vector<std::pair<worlds::external_import::Request, std::string>> refused = {
      {{{}, "copy"}, "一次请选择 1–10 个实例与有效导入方式。"},
      {{std::vector<std::string>(11, request.keys[0]), "copy"},
       "一次请选择 1–10 个实例与有效导入方式。"},
      {{request.keys, "move"}, "一次请选择 1–10 个实例与有效导入方式。"},
      {{{"unknown"}, "copy"}, "扫描结果已过期，请重新扫描。"},
      {{{named(found, "iso").key}, "reference"},
       "所选实例使用版本隔离，请选择复制方式以保留独立存档和模组。"},
      {{{named(found, "broken").key}, "copy"}, "部分来源缺少核心文件，请先在原启动器补全。"},
  };
  // Eleven copies of one key are refused for their number before the repetition is noticed, and a
  // key that was never handed out gets the same answer as an expired one.
  for (const auto& [choice, sentence] : refused)
    EXPECT_EQ(test_support::run_task(
                  worlds::external_import::import_external_instances(*state, app, choice))
                  .error(),
              sentence);
}

}  // namespace

}  // namespace worlds::external_import
