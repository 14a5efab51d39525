// Installing instances over the core's protocol from the loopback fakes: the
// version list, every loader, the instance folder and offline script, and an
// installed instance launched with the real JDK (the fake game stands in for
// the release's client jar; only this system's files are fetched, unpacked
// and passed to the game).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/base/json.h"
#include "core/net/allow_list.h"
#include "core/net/service_addresses.h"
#include "tests/support/companion_builds.h"
#include "tests/support/core_process.h"
#include "tests/support/fake_game.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/protocol_core.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_files.h"

namespace rpc {

namespace fs = std::filesystem;
using test_support::at;
using test_support::read_file;
using test_support::write_file;

namespace {

using VersionsOverProtocol = test_support::ProtocolCore;

// The first core runs before the fake exists and must answer versions_cached from its built-in
// seed. The second one starts with the fake's endpoints, fetches the manifest through versions,
// and must then give exactly that result from versions_cached, which shows that the fetched list
// has replaced the seed.
TEST_F(VersionsOverProtocol, VersionListComesFromTheManifestAndStaysInTheCache) {
  start_core();
  json::value seed = ask("versions_cached", json::object{});
  ASSERT_TRUE(json::member(seed, "result")) << seed;
  EXPECT_EQ(at(seed, "result", "seed"), true);

  // The fake answers for the same hosts the core is allowed to contact, so the list here follows
  // the allow-list without a copy to maintain.
  auto hosts = net::allowed_hosts();
  test_support::HttpsFake fake(std::vector<std::string>(hosts.begin(), hosts.end()));
  test_support::FakeRoute manifest;
  manifest.body =
      R"({"latest":{"release":"1.21.1"},"versions":[{"id":"1.21.1","type":"release"}]})";
  fake.route(std::string(net::kGameMetadataHost), "/mc/game/version_manifest_v2.json", manifest);
  test_support::TestEndpoints endpoints(fake);
  start_core();  // the core reads the endpoints from its environment

  json::value fetched = ask("versions", json::object{});
  ASSERT_TRUE(json::member(fetched, "result")) << fetched;
  // The manifest's "type" field comes back as "group" in the core's answer.
  EXPECT_EQ(at(fetched, "result", "versions", 0, "group"), "release");
  EXPECT_EQ(at(fetched, "result", "latest"), "1.21.1");
  EXPECT_EQ(at(ask("versions_cached", json::object{}), "result"), at(fetched, "result"));
}

// What finish collected about one job. After a failed job installed stays empty, and if the core
// stops answering final_report is left unset while the other fields hold what came before.
struct JobEnd {
  json::value final_report;
  // Holds the job's progress payloads in order of arrival, the final one included.
  std::vector<json::value> reports;
  std::optional<json::value> installed;
  // These events are counted without looking at a job id, so the count covers whatever finish read
  // up to the final report.
  std::size_t instances_changed = 0;
};

// A test calls start, adds loader routes if it needs them, then calls install for a job id and
// finish for that job's outcome, which expect_installed compares with the disk. The methods share
// one core and the pending queue: install parks there the frames it reads ahead of its answer, and
// finish takes them out before it reads new ones.
class InstallOverProtocol : public ::testing::Test {
 protected:
  // Fills release, which the loader helpers need, so tests add their loader routes after this call
  // and before they ask for the install.
  void start(const std::string& version) {
    test_support::serve_online(fake);
    release = test_support::make_release(
        {.version = version, .assets = 120, .libraries = 8, .client_jar_bytes = 32768});
    test_support::serve_release(fake, release);
    test_support::CoreLaunch launch;
    launch.env = {{"KESTROVE_CORE_DATA_DIR", data_dir.string()},
                  {"KESTROVE_LEGACY_GUI", std::nullopt}};
    launch.working_dir = home.path();
    core = std::make_unique<test_support::CoreProcess>(KESTROVE_CORE_EXE, launch);
    ASSERT_TRUE(core->read_line().has_value());
  }
  // Sends the request and returns the job id from its answer, or an empty string if the core stops
  // answering. The job may already be reporting by then, so other frames are kept rather than
  // dropped.
  std::string install(int request, const std::string& loader, const std::string& name = "Main") {
    const json::value ask = {
        {"id", request},
        {"command", "install_instance"},
        {"arguments", {{"name", name}, {"version", release.version}, {"loader", loader}}}};
    EXPECT_TRUE(core->send(json::compact(ask)));
    while (true) {
      auto frame = core->read_frame();
      if (!frame) return {};
      // Both the type and the id are compared, so neither an event nor the answer to another
      // request is taken for this one.
      if (at(*frame, "type") == "response" && at(*frame, "id") == request)
        return test_support::text(at(*frame, "result"));
      // Arrival order is kept, since readers take from the front and the order of reports is
      // itself under test.
      pending.push_back(std::move(*frame));
    }
  }
  // Reads events until the job's final report.
  JobEnd finish(const std::string& job) {
    JobEnd end;
    // Records one frame and returns true just for the job's final report, which ends either loop
    // below.
    auto take = [&](const json::value& frame) {
      if (at(frame, "type") != "event") return false;
      const json::value& payload = at(frame, "payload");
      if (at(frame, "event") == "instances-changed") ++end.instances_changed;
      if (at(frame, "event") == "instance-installed" && at(payload, "job_id") == json::value(job))
        end.installed = at(payload, "instance");
      if (at(frame, "event") == "job-progress" && at(payload, "id") == json::value(job)) {
        // Stored before the done check, so the final report is also the last entry of reports.
        end.reports.push_back(payload);
        if (at(payload, "done") == true) {
          end.final_report = payload;
          return true;
        }
      }
      return false;
    };
    // Parked frames are older than anything still to be read, so they go first. An early return
    // leaves the rest in the queue for the next reader.
    while (!pending.empty()) {
      json::value frame = std::move(pending.front());
      pending.erase(pending.begin());
      if (take(frame)) return end;
    }
    while (true) {
      // The limit applies to one frame, not the whole job, so a slow install may take longer as
      // long as it keeps reporting.
      auto frame = core->read_frame(std::chrono::seconds(90));
      if (!frame) {
        ADD_FAILURE() << "the core stopped answering: " << core->error_output();
        return end;
      }
      if (take(*frame)) return end;
    }
  }
  // Parses the file again on each call, so it shows what the core has written to disk rather than
  // what it holds in memory.
  json::value saved_instances() {
    return at(test_support::parse_json(read_file(data_dir / "state.json")), "instances");
  }
  // Checks a successful install from its final report down to the bytes on disk. The version_id is
  // the loader's own version for a modded instance and the plain game version for vanilla, where
  // loader is null and the loader's files are skipped.
  void expect_installed(const JobEnd& end, const std::string& loader_label,
                        const std::string& version_id, const test_support::LoaderRelease* loader) {
    ASSERT_EQ(at(end.final_report, "label"), "实例已准备好") << end.final_report;
    EXPECT_EQ(at(end.final_report, "error"), nullptr);
    ASSERT_TRUE(end.installed);
    EXPECT_EQ(at(*end.installed, "loader"), json::value(loader_label));
    EXPECT_EQ(at(*end.installed, "version"), json::value(version_id));
    // Exactly one change must be announced, and before the final report, because finish stops
    // reading there.
    EXPECT_EQ(end.instances_changed, 1u);
    const std::string id = test_support::text(at(*end.installed, "id"));
    // The whole record is compared, so the instance sent in the event and the one in state.json
    // must agree in every field.
    bool saved = false;
    const json::value instances = saved_instances();
    ASSERT_TRUE(instances.is_array());
    for (const json::value& instance : instances.get_array())
      saved = saved || instance == *end.installed;
    EXPECT_TRUE(saved);
    struct stat info {};
    EXPECT_EQ(::stat((data_dir / "launch-scripts" / (id + ".sh")).c_str(), &info), 0);
    // The mask keeps the set-id and sticky bits as well, so only a plain 0700 passes; 0755 or
    // 04700 would fail.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // The keys are paths relative to the cache folder, and the values are the exact bytes expected
    // there.
    for (const auto& [path, body] : release.installed)
      EXPECT_EQ(read_file(data_dir / "cache" / path), body) << path;
    if (loader) {
      for (const auto& [path, body] : loader->files)
        EXPECT_EQ(read_file(data_dir / "cache" / path), body) << path;
    }
    // Every step was begun and the job closed them all.
    std::vector<std::string> titles;
    const json::value& steps = at(end.final_report, "steps");
    ASSERT_TRUE(steps.is_array());
    for (const json::value& step : steps.get_array()) {
      titles.push_back(test_support::text(at(step, "label")));
      EXPECT_EQ(at(step, "status"), "completed");
    }
    // The list is compared whole, so there must be exactly these three steps in this order,
    // whichever loader was chosen.
    EXPECT_EQ(titles, (std::vector<std::string>{"下载并校验游戏文件", "准备兼容的 Java",
                                                "创建并保存实例"}));
  }

  // The order of these members matters. endpoints is built from fake and data_dir from home, and
  // since members are destroyed in reverse, core goes before the servers and the folder it uses.
  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::TestEndpoints endpoints{fake};
  test_support::TempDir home;
  // Not constant, because the kill test points it at a new folder each round; the helpers use its
  // value at the time of the call.
  fs::path data_dir = home / "data";
  test_support::GameRelease release;
  std::unique_ptr<test_support::CoreProcess> core;
  std::vector<json::value> pending;
};

TEST_F(InstallOverProtocol, Vanilla) {
  start("1.20.1");
  std::string job = install(1, "vanilla");
  ASSERT_EQ(job.size(), 36u);
  JobEnd end = finish(job);
  expect_installed(end, "原版", "1.20.1", nullptr);
  // The first report must already carry the first step's title.
  EXPECT_EQ(at(end.reports.front(), "label"), "下载并校验游戏文件");
}

// Fabric API from the catalogue fake: a real JAR, since the catalogue's by-name
// install imports only archives.
std::string serve_fabric_api(test_support::HttpsFake& fake) {
  // A small but valid archive: the mod's metadata plus 3000 bytes of padding.
  const std::string api_jar = test_support::zip_bytes(
      {{"fabric.mod.json", R"({"id":"fabric-api"})"}, {"pad.bin", test_support::noise(3000, 5)}});
  // The version record below hands this address to the core, so its path has to match the route
  // registered on the CDN host at the end.
  const std::string api_url = "https://" + std::string(net::kModrinthCdnHost) +
                              "/data/P7dR8mSH/versions/x/fabric-api-0.92.2+1.20.1.jar";
  fake.route(std::string(net::kModrinthApiHost), "/v2/project/fabric-api",
             {.body = R"({"id":"P7dR8mSH","slug":"fabric-api","title":"Fabric API"})"});
  // Versions are asked for by the catalogue's own id of the project.
  fake.route(std::string(net::kModrinthApiHost), "/v2/project/P7dR8mSH/version",
             {.body = json::compact(
                  json::array{{{"files",
                                {{{"url", api_url},
                                  {"filename", "fabric-api-0.92.2+1.20.1.jar"},
                                  {"primary", true},
                                  {"hashes", {{"sha1", test_support::sha1_hex(api_jar)}}}}}},
                               {"dependencies", json::array{}}}})});
  // Serves the same bytes the version record's SHA-1 was computed from; a different body would not
  // match that hash.
  fake.route(std::string(net::kModrinthCdnHost),
             "/data/P7dR8mSH/versions/x/fabric-api-0.92.2+1.20.1.jar", {.body = api_jar});
  return api_jar;
}

// Keeps the order of arrival and any repeats, the final report's label included.
std::vector<std::string> labels_of(const JobEnd& end) {
  std::vector<std::string> labels;
  for (const json::value& report : end.reports)
    labels.push_back(test_support::text(at(report, "label")));
  return labels;
}

// Directory iteration has no defined order, so the names are sorted to allow comparison with a
// fixed list. A missing folder throws.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// The build is set up before the core starts, and it also supplies the bytes that the installed
// mod is compared with. Fabric API takes the other route into the same mods folder, as a download
// from the catalogue fake.
TEST_F(InstallOverProtocol, FabricWithTheCompanionModAndFabricApi) {
  // The product carries no mod build; the test build's stand-in takes its place.
  test_support::CompanionBuilds builds{"1.20.1"};
  start("1.20.1");
  auto loader = test_support::serve_fabric(fake, release);
  const std::string api_jar = serve_fabric_api(fake);
  std::string job = install(1, "fabric");
  JobEnd end = finish(job);
  expect_installed(end, "Fabric", loader.version_id, &loader);
  // A fatal assertion inside expect_installed returns only from that helper, so the value is
  // checked again before it is dereferenced here.
  ASSERT_TRUE(end.installed);
  EXPECT_EQ(at(*end.installed, "auto_vantlock_game"), true);
  const fs::path mods =
      data_dir / "instances" / test_support::text(at(*end.installed, "id")) / "mods";
  EXPECT_TRUE(fs::is_regular_file(mods / "Vantlock_game.jar"));
  EXPECT_EQ(read_file(mods / "Vantlock_game.jar"), builds.bytes("1.20.1"));
  // The download keeps the project id's prefix in its name.
  EXPECT_EQ(read_file(mods / "P7dR8mSH-fabric-api-0.92.2+1.20.1.jar"), api_jar);
  const std::vector<std::string> labels = labels_of(end);
  // Searched for anywhere in the list, since the number of progress reports between the steps is
  // not fixed.
  EXPECT_NE(std::find(labels.begin(), labels.end(), "安装 Vantlock_game 联机模组"), labels.end());
  // One label joins the outcome of both parts, the companion mod first and Fabric API second.
  EXPECT_NE(std::find(labels.begin(), labels.end(),
                      "已安装 Vantlock_game（匹配 1.20.1）；已从 Modrinth 安装「Fabric API」到 "
                      "mods（1 个文件）"),
            labels.end());
}

// A missing mod build is not an error: the install still succeeds, reports the skip in its label
// and goes on to Fabric API.
TEST_F(InstallOverProtocol, FabricWithoutACarriedModBuildGetsFabricApiAndNoMod) {
  start("1.20.1");
  auto loader = test_support::serve_fabric(fake, release);
  const std::string api_jar = serve_fabric_api(fake);
  JobEnd end = finish(install(1, "fabric"));
  expect_installed(end, "Fabric", loader.version_id, &loader);
  ASSERT_TRUE(end.installed);
  // The setting stays on although no build was available, so it records the choice for this
  // instance and not whether a mod was installed.
  EXPECT_EQ(at(*end.installed, "auto_vantlock_game"), true);
  const fs::path mods =
      data_dir / "instances" / test_support::text(at(*end.installed, "id")) / "mods";
  // An exact list, so it shows both that Fabric API arrived and that no companion mod did.
  EXPECT_EQ(names_in(mods), std::vector<std::string>{"P7dR8mSH-fabric-api-0.92.2+1.20.1.jar"});
  EXPECT_FALSE(fs::exists(data_dir / "cache" / "vantlock_game"));
  const std::vector<std::string> labels = labels_of(end);
  EXPECT_NE(std::find(labels.begin(), labels.end(),
                      "本启动器未内置 Minecraft 1.20.1 的 Vantlock_game；已跳过联机模组自动安装。"
                      "；已从 Modrinth 安装「Fabric API」到 mods（1 个文件）"),
            labels.end());
}

TEST_F(InstallOverProtocol, Quilt) {
  start("1.20.1");
  auto loader = test_support::serve_quilt(fake, release);
  JobEnd end = finish(install(1, "quilt"));
  expect_installed(end, "Quilt", loader.version_id, &loader);
  // Unlike Fabric, a Quilt instance does not get the automatic companion mod.
  EXPECT_EQ(at(*end.installed, "auto_vantlock_game"), false);
}

// The job id is kept in a variable because the installer's log file is named after it.
TEST_F(InstallOverProtocol, ForgeThroughItsOfficialInstaller) {
  start("1.20.1");
  auto loader = test_support::serve_forge(fake, release);
  std::string job = install(1, "forge");
  JobEnd end = finish(job);
  expect_installed(end, "Forge", loader.version_id, &loader);
  std::vector<std::string> labels;
  for (const json::value& report : end.reports)
    labels.push_back(test_support::text(at(report, "label")));
  EXPECT_NE(std::find(labels.begin(), labels.end(), "正在安装 Forge，首次处理可能需要几分钟"),
            labels.end());
  // This line is the installer's own output, so finding it shows that the installer ran and that
  // its output was captured in the job's log.
  EXPECT_NE(
      read_file(data_dir / "logs" / ("loader-" + job + ".log")).find("Installing client into"),
      std::string::npos);
  // Forge's installer refuses a target folder without a launcher_profiles.json, so the core has to
  // provide one in the cache. The comparison is by bytes, so key order and spacing count too.
  EXPECT_EQ(read_file(data_dir / "cache" / "launcher_profiles.json"),
            R"({"clientToken":"vantlock","profiles":{},"selectedProfile":""})");
}

TEST_F(InstallOverProtocol, NeoForgeThroughItsOfficialInstaller) {
  start("1.21.1");
  auto loader = test_support::serve_neoforge(fake, release);
  JobEnd end = finish(install(1, "neoforge"));
  expect_installed(end, "NeoForge", loader.version_id, &loader);
  // NeoForge versions leave out the game version's leading "1.", so 21.1.77 belongs to 1.21.1.
  EXPECT_EQ(loader.version_id, "neoforge-21.1.77");
}

// Both jobs are requested before either is followed, so the first job's frames read while waiting
// for the second answer are parked in pending. The loop reads frames itself, because finish would
// drop the other job's reports.
TEST_F(InstallOverProtocol, TwoInstallsTakeTurnsAndBothSucceed) {
  start("1.20.1");
  std::string first = install(1, "vanilla", "First");
  std::string second = install(2, "vanilla", "Second");
  ASSERT_NE(first, second);
  // Read everything until both ended, keeping the order of the second job's first report.
  std::vector<json::value> frames;
  int ended = 0;
  // Counts final reports of either job; each job sends one, so two means both have ended.
  while (ended < 2) {
    std::optional<json::value> frame;
    if (pending.empty()) {
      frame = core->read_frame(std::chrono::seconds(90));
    } else {
      frame = std::move(pending.front());
      pending.erase(pending.begin());
    }
    ASSERT_TRUE(frame);
    frames.push_back(*frame);
    if (at(*frame, "event") == "job-progress" && at(*frame, "payload", "done") == true) {
      EXPECT_EQ(at(*frame, "payload", "label"), "实例已准备好") << *frame;
      ++ended;
    }
  }
  // Indexes into frames, with -1 for not seen. If the first job's final report is at 57, a second
  // job starting at 58 passes and one starting at 40 fails.
  std::ptrdiff_t first_end = -1, second_start = -1;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const json::value& payload = at(frames[i], "payload");
    if (at(frames[i], "event") != "job-progress") continue;
    if (at(payload, "id") == json::value(first) && at(payload, "done") == true) first_end = i;
    // The check for a negative value keeps the earliest report; without it the last one would win.
    if (at(payload, "id") == json::value(second) && second_start < 0) second_start = i;
  }
  // The second job may not report anything, not even that it is waiting, until the first has
  // ended. A second job that never reported would also fail here.
  EXPECT_GT(second_start, first_end);
  ASSERT_TRUE(saved_instances().is_array());
  // Both records must be there, so the second save may not overwrite the first.
  EXPECT_EQ(saved_instances().get_array().size(), 2u);
}

// The two kinds of refusal differ in where they appear. The capital letter in "Fabric" makes the
// loader unknown, which only the running job finds out, so a job id is still returned and the
// error is in the final report. A blank name is refused in the answer itself.
TEST_F(InstallOverProtocol, AFailedJobReportsItsSentenceAndStoresNothing) {
  start("1.20.1");
  std::string job = install(1, "Fabric");
  ASSERT_EQ(job.size(), 36u);  // only the online state and the name are checked before the answer
  JobEnd end = finish(job);
  EXPECT_EQ(at(end.final_report, "label"), "安装未完成");
  EXPECT_EQ(at(end.final_report, "error"), "请选择原版、Fabric、Quilt、Forge 或 NeoForge。");
  EXPECT_FALSE(end.installed);
  // The file must hold an empty list, not lack the entry.
  EXPECT_EQ(saved_instances(), json::array{});

  EXPECT_TRUE(core->send(
      R"({"id":2,"command":"install_instance","arguments":{"name":"  ","version":"1.20.1","loader":"vanilla"}})"));
  // The next frame is taken as the answer, so the failed job may send nothing after its final
  // report. The name is two spaces long, which would fit 1–60, so the refusal shows that blanks do
  // not count.
  auto answer = core->read_frame();
  ASSERT_TRUE(answer);
  EXPECT_EQ(at(*answer, "error"), "名称须为 1–60 个字符。");
}

TEST_F(InstallOverProtocol, AKilledInstallLeavesNoFileThatDiffersFromItsBytes) {
  // One whole install gives the span over which the others are killed.
  start("1.20.1");
  const auto begun = std::chrono::steady_clock::now();
  JobEnd end = finish(install(1, "vanilla"));
  // Runs from the request to the final report and leaves out the core's start, just as the delay
  // before each kill does.
  const auto span = std::chrono::steady_clock::now() - begun;
  expect_installed(end, "原版", "1.20.1", nullptr);

  constexpr int kKills = 5;
  // Files found over all rounds. It guards against an empty test: if every kill came before the
  // first file was in place, the byte checks would have had nothing to compare.
  std::size_t present = 0;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE(round);
    // A new folder each round, so every install starts with an empty cache and the helpers look at
    // this round's files.
    data_dir = home / ("killed-" + std::to_string(round));
    test_support::CoreLaunch launch;
    launch.env = {{"KESTROVE_CORE_DATA_DIR", data_dir.string()},
                  {"KESTROVE_LEGACY_GUI", std::nullopt}};
    launch.working_dir = home.path();
    core = std::make_unique<test_support::CoreProcess>(KESTROVE_CORE_EXE, launch);
    ASSERT_TRUE(core->read_line().has_value());
    // Sent directly and not through install, which would wait for the answer and so shift the
    // moment of the kill.
    const json::value ask = {
        {"id", 1},
        {"command", "install_instance"},
        {"arguments", {{"name", "Main"}, {"version", release.version}, {"loader", "vanilla"}}}};
    ASSERT_TRUE(core->send(json::compact(ask)));
    // Spreads the kills evenly from the start: with a span of 1000 ms they come after 0, 200, 400,
    // 600 and 800 ms. SIGKILL cannot be caught, so the core gets no chance to finish or tidy up
    // its files.
    std::this_thread::sleep_for(span * round / kKills);
    ::kill(core->pid(), SIGKILL);
    core.reset();
    // Every file in its place holds its bytes; a recorded instance has them all.
    std::size_t found = 0;
    // A file that is missing is fine, but one under its final name must be complete, so a
    // half-written download may not appear there.
    for (const auto& [path, body] : release.installed) {
      std::error_code missing;
      if (!fs::exists(data_dir / "cache" / path, missing)) continue;
      ++found;
      EXPECT_EQ(read_file(data_dir / "cache" / path), body) << path;
    }
    std::error_code no_state;
    // An instance may be recorded only once all its files are in place, so a saved record means
    // the full count.
    if (fs::exists(data_dir / "state.json", no_state) && !saved_instances().get_array().empty())
      EXPECT_EQ(found, release.installed.size());
    present += found;
  }
  // Some kills fell in the middle of the downloads.
  EXPECT_GT(present, 0u);
}

// The end of input while an install waits on servers that do not answer:
// the exit stops the install where it waits and takes its final report
// before it saves and ends the process.
TEST_F(InstallOverProtocol, TheEndOfInputStopsAWaitingInstallBeforeTheSave) {
  start("1.20.1");
  const test_support::FakeRoute silent{.stall_head = true, .stall_time = std::chrono::seconds(15)};
  // The release is already being served by start, so its files' routes are set again here, before
  // the install asks for them.
  for (const test_support::ServedFile& file : release.files) {
    test_support::serve_everywhere(fake, file.url, silent, true);
    test_support::serve_everywhere(fake, file.url, silent, false);
  }
  const std::string job = install(1, "vanilla");
  // The id arrives although no file can be downloaded, so the answer does not wait for the job's
  // work.
  ASSERT_EQ(job.size(), 36u);
  // Removed so that finding the file at the end proves the exit wrote it.
  fs::remove(data_dir / "state.json");
  // Only the input is closed; the core's output is still read for the final report.
  core->close_input();
  JobEnd end = finish(job);
  EXPECT_EQ(at(end.final_report, "done"), true);
  // A stopped install counts as a failed one: it is done, carries an error and announces no
  // instance. The process itself still exits with 0.
  EXPECT_NE(at(end.final_report, "error"), nullptr);
  EXPECT_FALSE(end.installed);
  EXPECT_EQ(core->wait(), 0);
  EXPECT_TRUE(fs::is_regular_file(data_dir / "state.json"));
}

// Starts the core on a state file written by hand with one instance, so nothing has to be
// installed. The folder opener is replaced by a script that logs its arguments, and opened reads
// that log back. The apostrophe in the instance id is there to test shell quoting.
class InstanceFolderCommands : public test_support::ProtocolCore {
 protected:
  // The state file and the opener must be in place before start_core. The game folder lies outside
  // data_dir, so a test can tell whether the saved path is used.
  void SetUp() override {
    fs::create_directories(data_dir);
    const json::value instance = {{"id", "it's-1"},
                                  {"name", "Survival"},
                                  {"version", "1.20.1"},
                                  {"loader", "原版"},
                                  {"game_dir", (home / "games" / "survival").string()},
                                  {"managed", true},
                                  {"memory_mb", 0},
                                  {"created_at", 1700000000},
                                  {"auto_vantlock_game", false}};
    write_file(data_dir / "state.json",
               json::pretty(json::value{{"settings", json::object{}},
                                        {"instances", json::array{instance}},
                                        {"format_version", 4}},
                            2, true));
    // printf repeats its format for each argument, so a call with /a appends "/a|". The log is
    // named after the script's own path, which gives opener.log beside it.
    write_file(home / "opener", "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$0.log\"\n");
    fs::permissions(home / "opener", fs::perms::owner_all);
    start_core({{"KESTROVE_TEST_OPENER", (home / "opener").string()}});
  }
  // Waits until the log holds count entries, for up to 500 tries of 10 ms or about 5 seconds,
  // because the opener is a separate process and may write after the core has answered. It returns
  // the whole log since the start, so count is a running total. After the last try it returns what
  // is there, and the caller's comparison shows the difference.
  std::string opened(std::size_t count) {
    for (int i = 0; i < 500; ++i) {
      std::string log = read_file(home / "opener.log");
      if (static_cast<std::size_t>(std::count(log.begin(), log.end(), '|')) >= count) return log;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_file(home / "opener.log");
  }
};

TEST_F(InstanceFolderCommands, OfflineLauncherWritesTheScriptAndShowsItsFolder) {
  const fs::path script = data_dir / "launch-scripts" / "it's-1.sh";
  EXPECT_EQ(answer({{"id", 1}, {"command", "offline_launcher"}, {"arguments", {{"id", "it's-1"}}}}),
            (json::value{{"id", 1}, {"type", "response"}, {"result", script.string()}}));
  struct stat info {};
  ASSERT_EQ(::stat(script.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  const std::string text = read_file(script);
  // The script must name the executable by its canonical path, with symbolic links resolved, so it
  // does not depend on the folder it is run from.
  EXPECT_NE(text.find("BIN='" + fs::canonical(KESTROVE_CORE_EXE).string() + "'\n"),
            std::string::npos);
  // A single-quoted shell string cannot contain a single quote, so the quoting closes it, adds the
  // apostrophe in double quotes and opens it again. The shell joins the pieces back into it's-1.
  EXPECT_TRUE(text.ends_with("exec \"$BIN\" --launch-offline 'it'\"'\"'s-1'\n")) << text;
  // The folder is shown, never the script that could run.
  EXPECT_EQ(opened(1), (data_dir / "launch-scripts").string() + "|");

  EXPECT_EQ(answer({{"id", 2}, {"command", "open_instance"}, {"arguments", {{"id", "it's-1"}}}}),
            (json::value{{"id", 2}, {"type", "response"}, {"result", nullptr}}));
  // The log still holds the first call's entry, so both folders are expected, the second being the
  // game_dir from the state file.
  EXPECT_EQ(opened(2), (data_dir / "launch-scripts").string() + "|" +
                           (home / "games" / "survival").string() + "|");
}

TEST_F(InstanceFolderCommands, UnknownInstancesAndMissingIdsOpenNothing) {
  // Both commands must tell an unknown id from an absent one, each with its own error.
  for (std::string command : {"offline_launcher", "open_instance"}) {
    EXPECT_EQ(
        answer({{"id", 3}, {"command", command}, {"arguments", {{"id", "nope"}}}}),
        (json::value{{"id", 3}, {"type", "response"}, {"error", "找不到这个实例，请刷新列表。"}}));
    EXPECT_EQ(answer({{"id", 4}, {"command", command}, {"arguments", {{"name", "x"}}}}),
              (json::value{
                  {"id", 4}, {"type", "response"}, {"error", "Invalid or missing argument: id"}}));
  }
  // The lookup has to fail before anything is written, so not even the folder for scripts may
  // appear.
  EXPECT_FALSE(fs::exists(data_dir / "launch-scripts"));
  EXPECT_FALSE(fs::exists(home / "opener.log"));
}

// Covers the step the install tests above stop short of: the files that were put in place are used
// to start a JVM, and the result is read from the game's log. It uses its own core and not the
// fixture, because the release needs a client jar that can run.
TEST(InstallAndLaunch, AnInstalledInstanceStartsIsLoggedAndEnds) {
  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::TestEndpoints endpoints{fake};
  test_support::serve_online(fake);
  auto release = test_support::make_release(
      {.version = "1.20.1",
       .assets = 40,
       .libraries = 6,
       .client_jar = test_support::read_file(test_support::fake_game_jar()),
       .main_class = test_support::kFakeGameMainClass});
  test_support::serve_release(fake, release);

  test_support::TempDir home;
  const fs::path data = home / "data";
  test_support::CoreLaunch launch;
  launch.env = {{"KESTROVE_CORE_DATA_DIR", data.string()}, {"KESTROVE_LEGACY_GUI", std::nullopt}};
  launch.working_dir = home.path();
  test_support::CoreProcess core(KESTROVE_CORE_EXE, launch);
  ASSERT_TRUE(core.read_line());

  // Frames until one that `done` accepts; the instance id once it is installed.
  std::string instance_id;
  // Collects frames up to the one that done accepts and updates instance_id on the way, so the id
  // is known after the install wait and does not change during the launch.
  auto until = [&](auto done) {
    std::vector<json::value> frames;
    for (;;) {
      auto frame = core.read_frame(std::chrono::seconds(90));
      if (!frame) {
        ADD_FAILURE() << "the core stopped answering: " << core.error_output();
        return frames;
      }
      if (at(*frame, "event") == "instance-installed")
        instance_id = test_support::text(at(*frame, "payload", "instance", "id"));
      frames.push_back(std::move(*frame));
      if (done(frames.back())) return frames;
    }
  };
  core.send(
      R"({"id":1,"command":"install_instance","arguments":{"name":"Main","version":"1.20.1","loader":"vanilla"}})");
  until([](const json::value& f) {
    return at(f, "event") == "job-progress" && at(f, "payload", "done") == true;
  });
  // An install that failed would have ended the wait as well, and an empty id would make the
  // launch and the paths below meaningless.
  ASSERT_FALSE(instance_id.empty());

  core.send(json::compact(json::value{
      {"id", 2}, {"command", "launch_instance"}, {"arguments", {{"id", instance_id}}}}));
  auto frames = until([](const json::value& f) { return at(f, "event") == "game-exit"; });
  EXPECT_EQ(at(frames.back(), "payload"), (json::value{{"code", 0}, {"id", instance_id}}));
  // An exit code of 0 is not enough: no failure event may have been sent at any point between the
  // launch and the exit.
  for (const auto& frame : frames) EXPECT_NE(at(frame, "event"), "game-failure") << frame;

  const std::string log = test_support::read_file(data / "logs" / (instance_id + ".log"));
  EXPECT_TRUE(log.starts_with("Vantlock started game at ")) << log;
  EXPECT_NE(log.find("ARG --username\nARG Player\n"), std::string::npos) << log;
  EXPECT_NE(log.find("JVM -Dlog4j.configurationFile="),
            std::string::npos);  // the verified logging configuration
  EXPECT_NE(log.find("ARG --assetIndex\nARG 5\n"), std::string::npos);
  EXPECT_NE(log.find("JVM -Dminecraft.launcher.brand=Kestrove\n"), std::string::npos);
  EXPECT_EQ(log.find("-XstartOnFirstThread"), std::string::npos) << "a macOS-only flag";

  // The Linux natives were unpacked and the game's JVM loaded them.
  const std::string native = test_support::kFakeNativeName;
  // The game's own line in the log, so the library was found and loaded, not just unpacked.
  EXPECT_NE(log.find("LOADED " + native + "\n"), std::string::npos) << log;
  std::vector<std::string> unpacked;
  for (const auto& entry : fs::directory_iterator(data / "runtime" / instance_id / "natives"))
    unpacked.push_back(entry.path().filename().string());
  // Must be the only entry, which rules out natives of other systems and anything else left over
  // from unpacking.
  EXPECT_EQ(unpacked, std::vector<std::string>{native});
  EXPECT_TRUE(fs::is_regular_file(
      data / "cache/libraries/org/lwjgl/lwjgl-glfw/3.3.1/lwjgl-glfw-3.3.1-natives-linux.jar"));

  // Makes sure the release really offers files for other systems; otherwise the check of requests
  // would prove nothing.
  ASSERT_FALSE(release.other_systems.empty());
  for (const auto& file : release.other_systems) {
    const std::string name = file.url.substr(file.url.rfind('/'));
    // Looks through all requests the fake received, from the install and the launch alike, so a
    // file fetched late would be noticed too.
    for (const auto& request : fake.requests())
      EXPECT_FALSE(request.path.ends_with(name)) << "fetched for another system: " << request.path;
  }
}

}  // namespace

}  // namespace rpc
