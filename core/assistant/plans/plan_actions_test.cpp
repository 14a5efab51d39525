// The action handlers on a real data directory: file writes with their
// backups and the launcher's own files refused, themes, instance records,
// imports from another launcher's folder and the page events.

#include "core/assistant/plans/plan_actions.h"

#include <gtest/gtest.h>

#include <map>

#include "core/accounts/theme_commands.h"
#include "core/accounts/themes/launcher_theme.h"
#include "core/base/strict_json.h"
#include "core/game/launch/launch_options.h"
#include "core/state/app_state.h"
#include "tests/support/assistant_stand.h"
#include "tests/support/json_values.h"
#include "tests/support/recording_app.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace assistant::plans {
namespace {

namespace fs = std::filesystem;
using state::Action;
using test_support::AssistantStand;
using test_support::read_file;
using test_support::write_file;

// A fresh data directory per test with one registered instance, "inst". Members are built in
// declaration order, so games must stay ahead of stand, whose instance lives below games.path(),
// and stand ahead of app, which records events for stand.state.
class PlanActions : public ::testing::Test {
 protected:
  PlanActions()
      : stand({test_support::stand_instance(games.path(), "inst", "Inst", "1.20.1")}),
        app(std::make_shared<test_support::RecordingApp>(stand.state)) {}

  // Runs one action through the real dispatcher without a stored plan, so none of the checks of
  // execute_plan apply here.
  Outcome perform(Action action, std::string instance = "") {
    PlanRun run{app, *stand.state, "job", std::make_shared<std::atomic<bool>>(false), "", ""};
    // A plan run sets current_instance before it calls perform, so the helper has to do the same.
    // An explicit instance wins over the action's own id, and neither gives an empty string. The
    // id "new" is not resolved here.
    run.current_instance = instance.empty() ? action.instance_id.value_or("") : instance;
    return test_support::run_task(assistant::plans::perform(run, action));
  }
  Outcome write(std::string path, std::string content) {
    return perform(Action{.kind = "write_file", .path = std::move(path), .content = content});
  }
  fs::path data() { return stand.state->data_dir(); }
  std::vector<fs::path> backups() {
    std::vector<fs::path> found;
    // Iterating a folder that does not exist would throw, and the folder is missing until a first
    // file has been replaced.
    if (fs::exists(data() / "file-backups"))
      for (const auto& entry : fs::directory_iterator(data() / "file-backups"))
        found.push_back(entry.path());
    return found;
  }

  test_support::TempDir games;
  AssistantStand stand;
  std::shared_ptr<test_support::RecordingApp> app;
};

TEST_F(PlanActions, WritingAFileKeepsWhatItReplaces) {
  // Neither notes nor notes/deep exists yet, so the write has to create the parents. The success
  // text speaks of a backup "if the original existed" and is the same whether or not one was made,
  // so the backup count is checked apart from it.
  Outcome fresh = write("notes/deep/a.txt", "new");
  EXPECT_FALSE(fresh.failed) << fresh.text;
  EXPECT_EQ(fresh.text,
            "已写入 notes/deep/a.txt；原文件如存在，已保存在应用数据目录/file-backups。");
  EXPECT_EQ(read_file(data() / "notes/deep/a.txt"), "new");
  EXPECT_TRUE(backups().empty());

  const std::string old(1024, 'o');
  write_file(data() / "notes/b.txt", old);
  ASSERT_FALSE(write("notes/b.txt", "replaced").failed);
  EXPECT_EQ(read_file(data() / "notes/b.txt"), "replaced");
  // Replacing one file makes one backup folder, which holds the old bytes as "original" next to a
  // manifest that names where they came from.
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(backups()[0].filename().string().size(), 36u);
  EXPECT_EQ(read_file(backups()[0] / "original"), old);
  const json::value manifest = test_support::parse_json(read_file(backups()[0] / "manifest.json"));
  // The manifest holds the resolved path, so the expected one is built on the canonical data
  // directory. A plain data() would differ when the temporary directory is reached through a link.
  EXPECT_EQ(std::string(manifest.at("target").as_string()),
            (fs::canonical(data()) / "notes/b.txt").string());
  EXPECT_TRUE(manifest.at("timestamp").is_number());

  // A path that climbs out of the data directory must fail and also leave nothing beside it.
  Outcome climbing = write("../outside.txt", "x");
  EXPECT_TRUE(climbing.failed);
  EXPECT_FALSE(fs::exists(data().parent_path() / "outside.txt"));
  // The limit is inclusive and counts bytes: 256 * 1024 = 262144 passes, one byte more is refused.
  EXPECT_EQ(write("big.txt", std::string(262145, 'a')).text, "单次写入限制 256 KB。");
  EXPECT_FALSE(write("exact.txt", std::string(262144, 'a')).failed);
}

TEST_F(PlanActions, TheLaunchersOwnFilesAreRefused) {
  game::launch::Options options;
  options.java_path = "/opt/java/bin/java";
  write_file(data() / "instance-options/inst.json", game::launch::write_options(options));
  // The two variants differ in what they touch: collector changes the garbage collector alone,
  // while other_java changes the Java path as well. The first must be accepted over the stored
  // file and the second refused.
  game::launch::Options collector = options;
  collector.garbage_collector = "zgc";
  game::launch::Options other_java = collector;
  other_java.java_path = "/tmp/evil";
  const std::string state_before = read_file(data() / "state.json");
  // Most of these files do not exist in the stand, so the refusal has to come from the path and
  // not from what is on disk.
  for (std::string path :
       {"state.json", "state.json.bak", "state-before-0.3.json", "runtimes/java/bin/java",
        "software-updates/ready.json", "automation-runs/x/output.txt", "file-backups/x/original",
        "backup-cache/a", "restore-staging/a"}) {
    const Outcome refused = write(path, "{}");
    EXPECT_TRUE(refused.failed) << path;
    EXPECT_EQ(refused.text, kMachineryRefused) << path;
  }
  EXPECT_EQ(read_file(data() / "state.json"), state_before);
  EXPECT_EQ(write("instance-options/inst.json", game::launch::write_options(other_java)).text,
            kMachineryRefused);
  // Content that does not parse as options gets the same refusal as a forbidden change.
  EXPECT_EQ(write("instance-options/inst.json", "not json").text, kMachineryRefused);
  const Outcome gc = write("instance-options/inst.json", game::launch::write_options(collector));
  EXPECT_FALSE(gc.failed) << gc.text;
  auto read = game::launch::read_options(read_file(data() / "instance-options/inst.json"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->garbage_collector, "zgc");
  EXPECT_EQ(read->java_path, "/opt/java/bin/java");
  // The name starts with "runtimes" but is no part of that folder, so a check by plain string
  // prefix would wrongly refuse it.
  EXPECT_FALSE(write("runtimes-notes.txt", "fine").failed);
}

TEST_F(PlanActions, ThemesAreSavedBesideTheBuiltInOnes) {
  // A built-in theme serves as valid content, and its id "ore" lets the test see that a saved
  // theme does not take over that id.
  json::value ore = accounts::themes::builtins().at(0);
  ASSERT_EQ(ore.at("id"), "ore");
  const Outcome saved = perform(Action{.kind = "theme", .content = json::compact(ore)});
  ASSERT_FALSE(saved.failed) << saved.text;
  EXPECT_EQ(saved.text, "主题已保存并应用");
  auto library = accounts::library(data());
  ASSERT_TRUE(library);
  ASSERT_EQ(library->themes.size(), 1u);
  const std::string id(library->themes[0].at("id").as_string());
  // The saved theme gets a generated id: the prefix "ai-" and 32 more characters, 35 together.
  EXPECT_EQ(id.size(), 35u);
  EXPECT_EQ(id.rfind("ai-", 0), 0u);
  EXPECT_EQ(library->selected, id);
  EXPECT_TRUE(app->wait_for("launcher-theme-changed", std::chrono::seconds(1)));

  // Twenty kept: the oldest goes; the same id replaces its entry.
  for (int i = 0; i < 20; ++i) {
    json::value theme = ore;
    // Ids that already start with "ai-" are kept as given, which makes the entries below
    // traceable. With the theme saved above, the loop makes 21, so that first one drops out and
    // ai-t0 moves to the front.
    theme.as_object()["id"] = "ai-t" + std::to_string(i);
    ASSERT_FALSE(perform(Action{.kind = "theme", .content = json::compact(theme)}).failed);
  }
  library = accounts::library(data());
  ASSERT_EQ(library->themes.size(), 20u);
  EXPECT_EQ(library->themes.front().at("id"), "ai-t0");
  EXPECT_EQ(library->selected, "ai-t19");
  json::value again = ore;
  // Saving under a known id moves the entry to the back, so ai-t1 becomes the oldest. The count
  // stays at 20, as the last check of the test shows.
  again.as_object()["id"] = "ai-t0";
  ASSERT_FALSE(perform(Action{.kind = "theme", .content = json::compact(again)}).failed);
  library = accounts::library(data());
  EXPECT_EQ(library->themes.back().at("id"), "ai-t0");
  EXPECT_EQ(library->themes.front().at("id"), "ai-t1");

  // A name without content selects a theme and stores nothing.
  ASSERT_FALSE(perform(Action{.kind = "theme", .name = "deep"}).failed);
  EXPECT_EQ(accounts::library(data())->selected, "deep");
  EXPECT_EQ(accounts::library(data())->themes.size(), 20u);
}

TEST_F(PlanActions, InstanceRecordsAndPages) {
  // Without an amount the action still succeeds, and the record then holds 2048 MB.
  EXPECT_EQ(perform(Action{.kind = "memory"}, "inst").text, "实例内存已调整");
  EXPECT_EQ(stand.state->instance("inst")->memory_mb, 2048u);
  EXPECT_EQ(perform(Action{.kind = "memory", .memory_mb = 4096}, "inst").text, "实例内存已调整");
  EXPECT_EQ(stand.state->instance("inst")->memory_mb, 4096u);
  EXPECT_EQ(perform(Action{.kind = "rename", .name = "Renamed"}, "inst").text, "实例已重命名");
  EXPECT_EQ(stand.state->instance("inst")->name, "Renamed");
  // A rename must leave the other fields of the record as they were.
  EXPECT_EQ(stand.state->instance("inst")->memory_mb, 4096u);
  const Outcome unknown = perform(Action{.kind = "rename", .name = "X"}, "gone");
  EXPECT_TRUE(unknown.failed);
  EXPECT_EQ(unknown.text, "找不到这个实例，请刷新列表。");

  EXPECT_EQ(perform(Action{.kind = "open_multiplayer"}, "inst").text,
            "已打开联机设置向导，请按步骤完成配置");
  EXPECT_EQ(perform(Action{.kind = "open_cloud"}).text, "已打开云存档页面");
  const auto events = app->events();
  // Exactly two events also proves that the memory and rename actions above emitted none. A page
  // opened without an instance has no "instance" key at all, rather than an empty one.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second,
            test_support::parse_json(R"({"instance":"inst","page":"multiplayer"})"));
  EXPECT_EQ(events[1].second, test_support::parse_json(R"({"page":"cloud"})"));
  // A kind without a handler comes back as a failure text, not as an exception.
  EXPECT_EQ(perform(Action{.kind = "delete_world"}).text, kUnsupportedAction);
}

// A launcher folder in the public layout with one release installed.
void write_launcher(const fs::path& root, const std::string& version) {
  // The version folder, its json and its jar must share one name. Calling this again for the same
  // root adds a version and rewrites the shared assets and world with equal content.
  write_file(root / "versions" / version / (version + ".json"),
             R"({"id":")" + version +
                 R"(","mainClass":"net.minecraft.client.main.Main","libraries":[],)"
                 R"("javaVersion":{"majorVersion":17}})");
  write_file(root / "versions" / version / (version + ".jar"), "client jar");
  write_file(root / "assets/indexes/5.json", "{}");
  write_file(root / "saves/World/level.dat", "level");
}

TEST_F(PlanActions, ImportingTakesOneReadyCandidateOnly) {
  const fs::path source = games.path() / "source/.minecraft";
  write_launcher(source, "1.20.1");
  write_launcher(source, "1.19.4");
  auto import = [&](std::optional<std::string> version, std::optional<std::string> name) {
    return perform(Action{.kind = "import_external",
                          .name = std::move(name),
                          .version = std::move(version),
                          .path = source.string()});
  };
  // With 1.20.1 and 1.19.4 both present and no version given, the import refuses instead of
  // picking one.
  EXPECT_EQ(import(std::nullopt, std::nullopt).text,
            "来源含多个实例，请先扫描并明确 version；不会自行猜测。");
  EXPECT_EQ(import("1.18", std::nullopt).text, "没有找到对应的完整实例，请先扫描来源并核对版本。");
  const std::size_t before = (*stand.state->database.lock())->instances.size();
  // A blank name must be refused before a record is made, hence the instance count taken just
  // before.
  const Outcome bad_name = import("1.20.1", "   ");
  EXPECT_TRUE(bad_name.failed);
  EXPECT_EQ((*stand.state->database.lock())->instances.size(), before);

  const Outcome imported = import("1.20.1", "Moved");
  ASSERT_FALSE(imported.failed) << imported.text;
  const auto instances = (*stand.state->database.lock())->instances;
  ASSERT_EQ(instances.size(), before + 1);
  EXPECT_EQ(instances.back().name, "Moved");
  // The import copies: the source launcher keeps its files.
  EXPECT_TRUE(fs::exists(source / "versions/1.20.1/1.20.1.jar"));

  // Without its jar the version is incomplete, so naming it exactly is not enough to import it.
  fs::remove(source / "versions/1.19.4/1.19.4.jar");
  const Outcome not_ready = import("1.19.4", std::nullopt);
  EXPECT_TRUE(not_ready.failed);
  EXPECT_FALSE(not_ready.text.empty());

  const Outcome scanned = perform(Action{.kind = "scan_external", .path = source.string()});
  ASSERT_FALSE(scanned.failed) << scanned.text;
  // The outcome text of a scan is itself JSON. A plan run passes that text on in the receipt and
  // shows the player a fixed sentence instead.
  EXPECT_TRUE(test_support::parse_json(scanned.text).at("items").is_array());
}

}  // namespace
}  // namespace assistant::plans
