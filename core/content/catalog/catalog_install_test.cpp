/*
 * Runs the install command against a fake catalogue and judges each job by the progress events it
 * sends, the files in the instance and the requests the catalogue saw. Most tests fill the
 * catalogue with add_mod and read the job's last sentence through outcome, which needs run_task to
 * return only after the background job has ended. Tests that must act during a download run
 * outcome on a second thread and use a paced file to gain time. The sentences are spelled out
 * here, so a changed wording in the header shows up as a failure.
 */
#include "core/content/catalog/catalog_install.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <map>
#include <thread>

#include "core/base/digests.h"
#include "core/content/catalog/environment.h"
#include "tests/support/catalogue_instance.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/recording_app.h"
#include "tests/support/run_task.h"
#include "tests/support/zip_files.h"

namespace content::catalog {

namespace fs = std::filesystem;
using test_support::CatalogueFile;
using test_support::CatalogueProject;
using test_support::CatalogueVersion;
using test_support::read_file;
using test_support::requires_project;
using test_support::run_task;

namespace {

class CatalogueInstall : public test_support::CatalogueInstance {
 protected:
  // The base fixture comes first because app is built from the state it prepares.
  void SetUp() override {
    CatalogueInstance::SetUp();
    // The cache is cleared through a free function that takes no state, so answers from an earlier
    // test could otherwise outlive that test's fixture and hide a request.
    content::catalog::clear_compatibility_cache();
    app = std::make_shared<test_support::RecordingApp>(state);
  }
  // `pad` bytes that do not compress make a paced download last.
  static CatalogueFile jar(const std::string& name, std::size_t pad = 0) {
    // The name is written into the mod's own metadata, so jars with different names have different
    // bytes and digests, while the same name and padding give the same jar again.
    test_support::ZipEntries entries = {{"fabric.mod.json", R"({"id":")" + name + "\"}"}};
    if (pad) entries.emplace_back("pad.bin", test_support::noise(pad, 7));
    return {.filename = name, .content = test_support::zip_bytes(entries)};
  }
  // A mod whose one version needs `needs`; answers the JAR's bytes.
  std::string add_mod(const std::string& id, json::array needs = {}, std::string file_name = "",
                      std::size_t pace = 0) {
    if (file_name.empty()) file_name = id + ".jar";
    // A paced file takes about two seconds, time enough to act while it comes.
    CatalogueFile file = jar(file_name, pace * 2);
    // With a pace of 4096 the padding is 8192 bytes, hence the two seconds; the default of 0 adds
    // no padding.
    file.bytes_per_second = pace;
    catalogue.add(
        {.id = id,
         .slug = id + "-slug",
         .title = id,
         .versions = {{.id = id + "-v1", .files = {file}, .dependencies = std::move(needs)}}});
    return file.content;
  }
  // Gives just the command's own answer, a job id or a refusal; what the job itself came to is
  // found in the events.
  Result<std::string> start(std::string project, std::optional<std::string> kind = std::nullopt) {
    return run_task(content::catalog::mod_catalog_install(*state, app, "inst", std::move(project),
                                                          std::move(kind)));
  }
  // The job's final report: its label, or its error.
  std::string outcome(std::string project, std::optional<std::string> kind = std::nullopt) {
    // Events of an earlier call would otherwise be taken for this job's report, as the first
    // finished one is returned.
    app->clear();
    auto job = start(std::move(project), std::move(kind));
    // The prefix keeps a refusal by the command apart from a failure inside the job, so a test
    // expecting the bare sentence also proves that a job was started.
    if (!job) return "refused: " + job.error();
    for (const auto& [name, payload] : app->events())
      if (name == "job-progress" && payload.at("done").as_bool()) {
        // An error takes precedence over the label of the same event.
        if (payload.at("error").is_string()) return std::string(payload.at("error").as_string());
        return std::string(payload.at("label").as_string());
      }
    return "no report";
  }
  std::vector<std::string> mods() {
    std::vector<std::string> out;
    if (fs::exists(game_dir / "mods"))
      for (const auto& entry : fs::directory_iterator(game_dir / "mods"))
        out.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted to make them comparable. Disabled
    // files would be listed too, since no suffix is filtered.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path downloads() { return dir / "data/downloads/modrinth"; }

  std::shared_ptr<test_support::RecordingApp> app;
};

// The optional dependency "opt" is absent from the catalogue: looking it up would fail the job, so
// success shows that optional entries are not followed.
TEST_F(CatalogueInstall, InstallsTheProjectWithItsRequiredDependency) {
  add_mod("lib");
  add_mod("app", {requires_project("lib"), requires_project("opt", std::nullopt, "optional")});
  EXPECT_EQ(outcome("app"), "已安装 2 个模组文件（含缺失的必要依赖）。");
  EXPECT_EQ(mods(), (std::vector<std::string>{"app.jar", "lib.jar"}));
  // A successful job leaves no folder of its own behind; failed and cancelled ones do, as later
  // tests check.
  EXPECT_TRUE(fs::is_empty(downloads()));

  std::vector<std::string> labels;
  json::value last;
  for (const auto& [name, payload] : app->events())
    if (name == "job-progress") {
      labels.emplace_back(payload.at("label").as_string());
      last = payload;
    }
  // Comparing the whole list also pins the number of reports: one for each step and one at the
  // end.
  EXPECT_EQ(labels, (std::vector<std::string>{"查找兼容版本和必要依赖", "下载、校验并安装内容",
                                              "已安装 2 个模组文件（含缺失的必要依赖）。"}));
  EXPECT_EQ(
      json::compact(last.at("steps")),
      R"([{"label":"查找兼容版本和必要依赖","status":"completed"},{"label":"下载、校验并安装内容","status":"completed"}])");

  // The record's file name is the SHA-1 of the instance id, not the id itself.
  const std::string cache =
      read_file(dir / "data/cache/mod-catalog" / (base::sha1_hex("inst") + ".json"));
  // The comparison stops where the digest value begins, so the test does not depend on the exact
  // bytes of the generated archive.
  EXPECT_TRUE(cache.starts_with(
      R"([{"file":"app.jar","ids":["app.jar"],"names":[],"enabled":true,"version":"","project_id":"app","version_id":"app-v1","sha1":")"))
      << cache;
  EXPECT_EQ(cache.find('\n'), std::string::npos);

  // Again, by slug: everything is there, nothing is fetched.
  catalogue.clear_log();
  // The slug differs from the project id on record, so this passes only if the slug is resolved to
  // the project before looking for installed files.
  EXPECT_EQ(outcome("app-slug"), "此模组已经安装。");
  EXPECT_EQ(catalogue.file_downloads(), 0u);
}

TEST_F(CatalogueInstall, RefusesCombinationsBeforeDownloadingAnything) {
  add_mod("lib");
  add_mod("needs-lib", {requires_project("lib")});
  add_mod("wants-v0", {requires_project("lib", "lib-v0")});
  // The last requirement is resolved first: lib comes in as lib-v1, then lib-v0 is asked for.
  add_mod("both", {requires_project("wants-v0"), requires_project("needs-lib")});
  // Declares lib as needed and enemy as incompatible; the conflict arises when pulls-enemy brings
  // clash and enemy into one set.
  add_mod("clash",
          {requires_project("lib"), requires_project("enemy", std::nullopt, "incompatible")});
  add_mod("enemy");
  add_mod("pulls-enemy", {requires_project("enemy"), requires_project("clash")});
  // A required entry that names neither a project nor a version leaves nothing to follow.
  add_mod("orphan", {json::object{{"dependency_type", "required"}}});
  // "Same.jar" and "same.JAR" differ only in case and must count as one name, because a file
  // system that ignores case would let one replace the other.
  add_mod("case-a", {requires_project("case-b")}, "Same.jar");
  add_mod("case-b", {}, "same.JAR");
  // Serves two cases: asked for as a mod it has the wrong project type, asked for as a resource
  // pack its type fits but its file is a .jar.
  catalogue.add(
      {.id = "pack",
       .project_type = "resourcepack",
       .versions = {{.id = "pack-v1", .loaders = {"minecraft"}, .files = {jar("pack.jar")}}}});
  const std::pair<std::string, std::string> cases[] = {
      {"both", "模组依赖要求了互相冲突的版本，请分开安装并检查兼容性。"},
      {"pulls-enemy", "模组声明了与当前搭配不兼容的依赖，未安装。请先检查实例中的冲突模组。"},
      {"orphan", "依赖信息不完整，未安装。"},
      {"case-a", "依赖使用了重复文件名，未安装。"},
      {"missing", "Modrinth 请求失败（HTTP 404）"},
      {"pack", "这个项目与所选下载类型不符，未安装。"},
  };
  for (const auto& [project, sentence] : cases) {
    const std::string got = outcome(project);
    // This failure comes from the catalogue request and not from resolving dependencies, so the
    // status code is what is looked for.
    if (project == "missing") {
      EXPECT_NE(got.find("404"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, sentence) << project;
    }
  }
  EXPECT_EQ(outcome("pack", "resources"), "下载文件类型与所选内容不符，未安装。");
  // Only the pair with one name got as far as its first file.
  EXPECT_EQ(catalogue.file_downloads(), 1u);
  // The jar of case-b was downloaded before the name clash with case-a was found, yet it is not in
  // the instance: importing waits until the whole set has arrived.
  EXPECT_TRUE(mods().empty());
}

// The jar is placed by hand, with no record written, so it can be tied to project lib only through
// its content.
TEST_F(CatalogueInstall, AnInstalledRequirementMustBeEnabledAndTheVersionAsked) {
  const std::string lib = add_mod("lib");
  add_mod("app", {requires_project("lib")});
  add_mod("pinned", {requires_project("lib", "lib-v9")});
  test_support::write_file(game_dir / "mods/lib.jar.disabled", lib);
  EXPECT_EQ(outcome("app"),
            "必要模组「lib.jar.disabled」已安装但被停用。请在实例管理中检查并启用后再试。");
  // Dropping the suffix enables the mod; the bytes stay the same, so it is still known as lib-v1,
  // which is not the lib-v9 that pinned asks for.
  fs::rename(game_dir / "mods/lib.jar.disabled", game_dir / "mods/lib.jar");
  EXPECT_EQ(outcome("pinned"),
            "已安装的「lib.jar」不符合指定依赖版本。请在实例管理中调整；不会自动覆盖。");
  EXPECT_EQ(outcome("app"), "已安装 1 个模组文件（含缺失的必要依赖）。");
  // The single download is app.jar: both refusals came before any fetch, and the installed lib was
  // reused, which is also why the count above is 1 and not 2.
  EXPECT_EQ(catalogue.file_downloads(), 1u);
}

// Builds a chain from m0 to m40, where each project needs the next. Starting at m0 visits 41
// projects, one over kMaxProjects; starting at m1 visits exactly 40.
TEST_F(CatalogueInstall, FollowsFortyProjectsAndNoMore) {
  for (int i = 0; i < 41; ++i) {
    json::array needs;
    if (i + 1 < 41) needs.push_back(requires_project("m" + std::to_string(i + 1)));
    add_mod("m" + std::to_string(i), std::move(needs));
  }
  EXPECT_EQ(outcome("m0"), "依赖超过40项，请拆分安装。");
  // If the refused run had left files behind, the next run would find them installed and report
  // fewer than 40.
  EXPECT_TRUE(mods().empty());
  EXPECT_EQ(outcome("m1"), "已安装 40 个模组文件（含缺失的必要依赖）。");
  EXPECT_EQ(mods().size(), 40u);
}

TEST_F(CatalogueInstall, AFlippedByteImportsNothingAndKeepsWhatCameBefore) {
  add_mod("lib");
  CatalogueFile bad = jar("app.jar");
  // The served bytes part from the content the catalogue describes by one bit in the last byte.
  // The length stays equal, so only the digest can tell them apart.
  bad.served = bad.content;
  bad.served->back() ^= 1;
  catalogue.add(
      {.id = "app",
       .versions = {{.id = "app-v1", .files = {bad}, .dependencies = {requires_project("lib")}}}});
  const std::string got = outcome("app");
  EXPECT_NE(got.find("已尝试全部"), std::string::npos) << got;
  // lib arrived intact before app failed, but it stays in the download folder and is not imported.
  EXPECT_TRUE(mods().empty());
  EXPECT_EQ(fs::directory_iterator(downloads())->path().filename().string().size(), 36u);
}

// Uses a paced second file so that the cancel lands after one download is complete and during the
// other.
TEST_F(CatalogueInstall, CancelKeepsTheDownloadsAndImportsNothing) {
  add_mod("lib");
  add_mod("slow", {requires_project("lib")}, "", 4096);
  // outcome blocks until the job ends, so it needs a thread of its own while this one waits and
  // cancels.
  std::thread job([&] { outcome("slow"); });
  // The requirement comes first; cancel while the requested project arrives.
  while (catalogue.file_downloads() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    // The flag is set under the lock of the map that holds it; the size check makes sure begin()
    // is this job's flag.
    auto flags = state->cancel_flags.lock();
    ASSERT_EQ((*flags)->size(), 1u);
    (*flags)->begin()->second->store(true);
  }
  // The events are read after the join, when the job has stopped adding to them.
  job.join();
  std::string error;
  for (const auto& [name, payload] : app->events())
    if (payload.at("done").as_bool()) error = std::string(payload.at("error").as_string());
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(mods().empty());
  // A finished job must take its flag out of the map, even when it was cancelled.
  EXPECT_TRUE(state->cancel_flags.lock().value()->empty());
  const fs::path job_folder = fs::directory_iterator(downloads())->path();
  EXPECT_TRUE(fs::exists(job_folder / "lib.jar"));
  // The interrupted download must not appear under its final name, where it could pass for a
  // complete file.
  EXPECT_FALSE(fs::exists(job_folder / "slow.jar"));
}

// Once the files are in the instance a failed record does not undo the success.
TEST_F(CatalogueInstall, ARecordThatCannotBeSavedIsToldBesideTheSuccess) {
  add_mod("paced", {}, "", 8192);
  std::thread job([&] { outcome("paced"); });
  // Waiting for the download to begin puts the sabotage after resolving and before the record is
  // saved.
  while (catalogue.file_downloads() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const fs::path cache = dir / "data/cache/mod-catalog" / (base::sha1_hex("inst") + ".json");
  // The path has to be free first, because create_directories cannot turn an existing file into a
  // folder. A folder with something in it then blocks writing a file there.
  fs::remove(cache);
  fs::create_directories(cache / "blocker");
  job.join();
  std::string label;
  for (const auto& [name, payload] : app->events())
    if (payload.at("done").as_bool()) {
      EXPECT_TRUE(payload.at("error").is_null());
      label = std::string(payload.at("label").as_string());
    }
  EXPECT_TRUE(label.starts_with("已安装 1 个模组文件（含缺失的必要依赖）。（目录记录未更新："))
      << label;
  EXPECT_EQ(mods(), std::vector<std::string>{"paced.jar"});
}

// Each call meets one more obstacle, and the sentence returned shows which check answers first.
TEST_F(CatalogueInstall, TheCommandChecksComeFirst) {
  EXPECT_EQ(start("x", "maps").error(), "请选择模组、光影包或材质包。");
  // Covers an empty id, a path separator, a space and an id of 101 characters.
  for (std::string bad :
       {std::string(), std::string("a/b"), std::string("a b"), std::string(101, 'a')})
    EXPECT_EQ(start(bad).error(), "模组项目ID无效。") << bad;
  EXPECT_EQ(start("x", "shaders").error(),
            "未检测到已启用的 Iris 或 OptiFine，请先安装光影加载组件。");
  (**state->running_games.lock())["inst"] = state::RunningGame{1};
  EXPECT_EQ(start("x").error(), "请先在游戏中保存并退出，再安装模组。");
  state->running_games.lock().value()->clear();
  set_loader("vanilla");
  EXPECT_EQ(start("x").error(), "这个实例不支持模组。");
  catalogue.go_offline();
  // The instance still has no mod loader at this point, so getting the offline sentence shows that
  // the connection is checked before the loader.
  EXPECT_EQ(start("x").error(), "当前离线。只可启动或管理已有实例；连接网络后重试。");
  // Counts over the whole test: none of the refusals above cost a catalogue request.
  EXPECT_TRUE(catalogue.api_requests().empty());
}

TEST_F(CatalogueInstall, TwoInstallsTakeTurnsOnTheFileTaskLock) {
  add_mod("first", {}, "", 8192);
  add_mod("second");
  // Both commands share one event loop so that their jobs can overlap; run() returns once the work
  // of both is finished.
  boost::asio::io_context io;
  auto run = [&](std::string project) -> boost::asio::awaitable<void> {
    auto job =
        co_await content::catalog::mod_catalog_install(*state, app, "inst", project, std::nullopt);
    EXPECT_TRUE(job);
  };
  boost::asio::co_spawn(io, run("first"), boost::asio::detached);
  boost::asio::co_spawn(io, run("second"), boost::asio::detached);
  io.run();
  std::vector<std::string> finished;
  for (const auto& [name, payload] : app->events())
    if (payload.at("done").as_bool()) finished.emplace_back(payload.at("label").as_string());
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(mods(), (std::vector<std::string>{"first.jar", "second.jar"}));
  // Whichever job took the lock first had its file before the other one
  // asked for a version.
  std::map<std::string, std::size_t> asked, fetched;
  // Positions in the request log stand for time. try_emplace keeps the first position for each
  // project, so later requests for the same thing do not move it.
  const auto requests = catalogue.https().requests();
  for (std::size_t i = 0; i < requests.size(); ++i)
    for (std::string project : {"first", "second"}) {
      if (requests[i].target.starts_with("/v2/project/" + project + "/version"))
        asked.try_emplace(project, i);
      if (requests[i].target.starts_with("/data/" + project + "/")) fetched.try_emplace(project, i);
    }
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_EQ(fetched.size(), 2u);
  // Either job may win the lock, so the order is read from the log and not assumed.
  const std::string winner = asked["first"] < asked["second"] ? "first" : "second";
  const std::string other = winner == "first" ? "second" : "first";
  // With turns taken, the log reads version, file, version, file. Without the lock the second
  // version request could come before the first file.
  EXPECT_LT(fetched[winner], asked[other]);
}

}  // namespace

}  // namespace content::catalog
