// Dropped files through the core's protocol: a JAR inspected, installed into
// the instance it fits and discarded; a pack link inspected.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "core/base/json.h"
#include "core/state/app_state.h"
#include "platform/spawn.h"
#include "tests/support/core_session.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/zip_files.h"

namespace rpc {

namespace fs = std::filesystem;
using test_support::at;

namespace {

// Runs a real core process against a data folder prepared with one managed Quilt instance. Members
// are built in the order declared, so the fake hosts and endpoints exist before the session, and
// the session is destroyed first.
class DropCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The instance is stored through the state code itself, before session.start(), so that the
    // core finds it when it loads.
    auto state = state::AppState::create(session.data());
    ASSERT_TRUE(state) << state.error();
    state::Instance instance{.id = "inst",
                             .name = "Main",
                             .version = "1.20.1",
                             .loader = "quilt",
                             .game_dir = game().string(),
                             .managed = true};
    ASSERT_TRUE(
        (*state)->update_db_blocking([&](state::Database& db) { db.instances = {instance}; }));
    // The cached version file names quilt-loader as a library, in keeping with the instance's
    // loader above.
    test_support::write_file(
        session.data() / "cache/versions/1.20.1/1.20.1.json",
        R"({"id":"1.20.1","libraries":[{"name":"org.quiltmc:quilt-loader:0.26.0"}]})");
    fs::create_directories(game());
    session.start();
  }
  fs::path game() const { return session.home() / "game"; }

  // Answers the reachability probes, so the core counts as online; made
  // before the core starts, which reads the endpoints then.
  test_support::HttpsFake fake{[] {
    auto hosts = test_support::service_hosts();
    return hosts;
  }()};
  // The comma runs serve_online() between the construction of `fake` and that of `endpoints`; the
  // stored value is always true and carries no result.
  bool online = (test_support::serve_online(fake), true);
  test_support::TestEndpoints endpoints{fake};
  test_support::CoreSession session{KESTROVE_CORE_EXE};
};

// Another launcher's folder: a release and a Fabric version built on it.
void write_launcher(const fs::path& root) {
  test_support::write_file(root / "versions/1.20.1/1.20.1.json",
                           R"({"id":"1.20.1","mainClass":"net.minecraft.client.main.Main",)"
                           R"("libraries":[],"javaVersion":{"majorVersion":17}})");
  test_support::write_file(root / "versions/1.20.1/1.20.1.jar", "client");
  // This version has no jar of its own and leans on 1.20.1 through inheritsFrom; its loader shows
  // only in the library name.
  test_support::write_file(root / "versions/fabric/fabric.json",
                           R"({"id":"fabric","inheritsFrom":"1.20.1","mainClass":"knot",)"
                           R"("libraries":[{"name":"net.fabricmc:fabric-loader:0.16.9"}]})");
  test_support::write_file(root / "saves/World/level.dat", "level");
}

TEST_F(DropCommands, InspectInstallAndDiscardAJar) {
  const fs::path jar = session.home() / "Dropped Mod.jar";
  // The JAR holds a Fabric manifest with nothing but an id, yet the Quilt instance must count as
  // compatible, since Quilt loads Fabric mods.
  test_support::write_zip(jar, {{"fabric.mod.json", R"({"id":"dropped"})"}});
  json::value inspected = session.ask("drop_inspect", {{"path", jar.string()}});
  ASSERT_TRUE(json::member(inspected, "result")) << inspected;
  EXPECT_EQ(at(inspected, "result", "kind"), "jar");
  // The whole list is compared, so an extra target or a changed field fails too.
  EXPECT_EQ(
      at(inspected, "result", "targets"),
      test_support::parse_json(R"([{"id":"inst","name":"Main","loader":"quilt","version":"1.20.1",)"
                               R"("compatible":true,"reason":""}])"));
  const json::value token = at(inspected, "result", "token");

  // Installing goes by the token from the inspection, not by path; the result is the number of
  // JARs installed.
  json::value installed =
      session.ask("drop_install_jars",
                  {{"tokens", json::array{token}}, {"id", "inst"}, {"allow_unknown", false}});
  EXPECT_EQ(at(installed, "result"), 1) << installed;
  // The file keeps its name, space included, and nothing here creates the mods folder beforehand.
  EXPECT_EQ(test_support::read_file(game() / "mods/Dropped Mod.jar"), test_support::read_file(jar));

  EXPECT_EQ(at(session.ask("drop_discard", {{"tokens", json::array{token}}}), "result"), nullptr);
  // The token worked a moment ago, so the refusal comes from the discard; allow_unknown does not
  // bring it back.
  json::value after =
      session.ask("drop_install_jars",
                  {{"tokens", json::array{token}}, {"id", "inst"}, {"allow_unknown", true}});
  EXPECT_EQ(at(after, "error"), "文件检查已过期，请重新拖入。");
  // A missing list is told apart from an expired token.
  EXPECT_EQ(at(session.ask("drop_install_jars", {{"id", "inst"}}), "error"),
            "Invalid or missing argument: tokens");
}

TEST_F(DropCommands, InspectsAPackLinkAndRefusesAnUnknownHost) {
  const fs::path link = session.home() / "pack.url";
  test_support::write_file(link,
                           "[InternetShortcut]\nURL=https://cdn.modrinth.com/data/x/p.mrpack\n");
  json::value inspected = session.ask("drop_inspect", {{"path", link.string()}});
  EXPECT_EQ(at(inspected, "result", "kind"), "address") << inspected;
  EXPECT_EQ(at(inspected, "result", "targets"), json::array{});
  // The host begins with the full name of an accepted one but ends in example.org, so a check by
  // prefix would let it through. The section header is gone as well, and the URL line must still
  // be read.
  test_support::write_file(link, "URL=https://cdn.modrinth.com.example.org/p.mrpack\n");
  EXPECT_EQ(at(session.ask("drop_inspect", {{"path", link.string()}}), "error"),
            "整合包下载地址不在 Modrinth、GitHub、GitLab 或 CurseForge 受信任来源中。");
}

TEST_F(DropCommands, AFullGameZipInstallsAsAJob) {
  write_launcher(session.home() / "src/Game");
  platform::SpawnRequest zip;
  zip.program = "zip";
  zip.arguments = {"-qr", (session.home() / "Game.zip").string(), "Game"};
  // Zipping from the parent folder makes the entries start with Game/ instead of a long path.
  zip.working_dir = session.home() / "src";
  auto child = platform::spawn(zip);
  ASSERT_TRUE(child);
  auto status = platform::reap(child->pid);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  json::value inspected =
      session.ask("drop_inspect", {{"path", (session.home() / "Game.zip").string()}});
  ASSERT_EQ(at(inspected, "result", "kind"), "zip") << inspected;
  // The answer carries only the job's id; how the job ended arrives later in job-progress events.
  json::value started =
      session.ask("drop_install_pack", {{"token", at(inspected, "result", "token")}});
  ASSERT_TRUE(at(started, "result").is_string()) << started;
  json::value report;
  // Events of other jobs and unfinished steps are skipped. Without a finished event among the 50,
  // `report` stays null and the label check fails.
  for (int i = 0; i < 50; ++i) {
    json::value event = session.event("job-progress", std::chrono::seconds(60));
    if (at(event, "payload", "id") == at(started, "result") &&
        at(event, "payload", "done") == true) {
      report = at(event, "payload");
      break;
    }
  }
  EXPECT_EQ(at(report, "label"), "整合包「Game」已安装") << report;
  // A token that was never given out gets the same answer as a discarded one.
  EXPECT_EQ(at(session.ask("drop_install_pack", {{"token", "gone"}}), "error"),
            "文件检查已过期，请重新拖入。");
}

TEST_F(DropCommands, OtherLaunchersAreScannedAndReferenced) {
  write_launcher(session.home() / "launchers/.minecraft");
  // The source is the folder above .minecraft, so the scan has to look below the folder it is
  // given.
  json::value scanned =
      session.ask("scan_external_instances", {{"source", (session.home() / "launchers").string()}});
  const json::value items = at(scanned, "result", "items");
  // Both the plain release and the Fabric version count as instances, and the checks below rely on
  // Fabric being second.
  ASSERT_EQ(items.as_array().size(), 2u) << scanned;
  EXPECT_EQ(at(items, 1, "loader"), "Fabric");
  // One key lies within the 1–10 allowed, so it is the mode "move" that gets refused.
  json::value refused =
      session.ask("import_external_instances",
                  {{"request", {{"keys", json::array{at(items, 1, "key")}}, {"mode", "move"}}}});
  EXPECT_EQ(at(refused, "error"), "一次请选择 1–10 个实例与有效导入方式。");
  // The same key is sent again with a valid mode: a refused request must not use it up.
  json::value started = session.ask(
      "import_external_instances",
      {{"request", {{"keys", json::array{at(items, 1, "key")}}, {"mode", "reference"}}}});
  ASSERT_TRUE(at(started, "result").is_string()) << started;
  json::value report;
  for (int i = 0; i < 20; ++i) {
    json::value event = session.event("job-progress");
    // No id is compared here, as this import is the only job the test starts.
    if (at(event, "payload", "done") == true) {
      report = at(event, "payload");
      break;
    }
  }
  EXPECT_EQ(at(report, "label"), "已导入 1 个实例，来源文件保留。") << report;
}

}  // namespace

}  // namespace rpc
