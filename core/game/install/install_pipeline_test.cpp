#include "core/game/install/install_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/base/async_mutex.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/game/versions/json_members.h"
#include "core/net/connectivity.h"
#include "core/net/service_addresses.h"
#include "core/state/app.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/java_stand_ins.h"
#include "tests/support/json_values.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace game::install {

namespace fs = std::filesystem;
using test_support::at;
using test_support::read_file;
using test_support::write_file;

namespace {

// Every file below the folder, relative to it.
std::set<std::string> files_under(const fs::path& folder) {
  std::set<std::string> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) files.insert(fs::relative(it->path(), folder).string());
  return files;
}

class InstallPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::serve_online(fake);
    release = test_support::make_release(shape);
    test_support::serve_release(fake, release);
    open_state();
  }
  void open_state() {
    auto created = state::AppState::create(data.path());
    ASSERT_TRUE(created) << created.error();
    state = *created;
    app = std::make_shared<state::BasicApp>(
        state, [this](std::string_view event, const json::value& payload) {
          std::lock_guard lock(events_mutex);
          events.push_back({std::string(event), payload});
          if (on_event) on_event(event, payload);
        });
  }
  Result<state::Instance> prepare(std::string version = "1.20.1", std::string loader = "vanilla") {
    return test_support::run_task(game::install::prepare_instance(
        jobs::Reporter(*app, "job-1"), *state,
        game::install::PrepareRequest{"Survival", std::move(version), std::move(loader),
                                      std::nullopt, cancel, true}));
  }
  std::vector<json::value> progress_of(std::string_view label) {
    std::lock_guard lock(events_mutex);
    std::vector<json::value> found;
    for (const auto& [event, payload] : events)
      if (event == "job-progress" && test_support::text(at(payload, "label")) == label)
        found.push_back(payload);
    return found;
  }
  json::value saved_instances() {
    return at(test_support::parse_json(read_file(data / "state.json")), "instances");
  }
  // Every "job-progress" payload of the job, in order.
  std::vector<json::value> reports_of(const std::string& job) {
    std::lock_guard lock(events_mutex);
    std::vector<json::value> found;
    for (const auto& [event, payload] : events)
      if (event == "job-progress" && test_support::text(at(payload, "id")) == job)
        found.push_back(payload);
    return found;
  }
  // The hashes of the first asset objects in the order the batch takes them.
  std::vector<std::string> first_object_hashes(std::size_t count) {
    std::vector<std::string> hashes;
    const json::object* objects = json::object_member(release.asset_index, "objects");
    if (!objects) return hashes;
    for (const auto* object : game::versions::sorted_members(*objects)) {
      const std::string hash = test_support::text(at(object->value(), "hash"));
      if (std::ranges::find(hashes, hash) == hashes.end()) hashes.push_back(hash);
      if (hashes.size() == count) break;
    }
    return hashes;
  }
  static std::string asset_url(const std::string& hash) {
    return "https://" + std::string(net::kGameAssetHost) + "/" + hash.substr(0, 2) + "/" + hash;
  }
  std::string asset_body(const std::string& hash) {
    return release.installed.at("assets/objects/" + hash.substr(0, 2) + "/" + hash);
  }
  // Serves `body` as the version file, with the manifest naming its checksum.
  void serve_version_body(const std::string& body) {
    json::value manifest = release.manifest;
    manifest.at("versions").at(1).as_object()["sha1"] = test_support::sha1_hex(body);
    test_support::serve_everywhere(fake, test_support::text(at(manifest, "versions", 1, "url")),
                                   body);
    test_support::serve_everywhere(fake, release.files[0].url, json::compact(manifest), true);
  }
  // The content root holds exactly what the install verified, and nothing half-written.
  void expect_only_verified_files() {
    for (const std::string& file : files_under(data / "cache")) {
      auto expected = release.installed.find(file);
      ASSERT_NE(expected, release.installed.end()) << "unexpected file " << file;
      EXPECT_EQ(read_file(data / "cache" / file), expected->second) << file;
    }
  }

  test_support::ReleaseShape shape{
      .assets = 40, .shared_assets = 2, .libraries = 5, .client_jar_bytes = 8192};
  test_support::GameRelease release;
  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::TestEndpoints endpoints{fake};
  test_support::TempDir data;
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<state::BasicApp> app;
  base::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::mutex events_mutex;
  std::vector<std::pair<std::string, json::value>> events;
  std::function<void(std::string_view, const json::value&)> on_event;
};

TEST_F(InstallPipeline, InstallsEveryFileOnceAndStoresTheRecord) {
  auto installed = prepare("latest");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->version, "1.20.1");
  EXPECT_EQ(installed->loader, "原版");
  EXPECT_TRUE(installed->managed);
  EXPECT_FALSE(installed->auto_vantlock_game);
  EXPECT_GT(installed->created_at, 0u);
  EXPECT_EQ(installed->id.size(), 36u);
  EXPECT_EQ(installed->game_dir, (data / "instances" / installed->id).string());
  EXPECT_TRUE(fs::is_directory(data / "instances" / installed->id));

  EXPECT_EQ(files_under(data / "cache").size(), release.installed.size());
  expect_only_verified_files();
  // Objects shared by several names come down once; files for other systems not at all.
  const std::string shared_hash =
      test_support::text(at(release.asset_index, "objects", "minecraft/lang/shared0.json", "hash"));
  std::size_t fetched = 0;
  for (const auto& request : fake.requests()) fetched += request.path.ends_with(shared_hash);
  EXPECT_EQ(fetched, 1u);
  EXPECT_EQ(fake.count("", "/missing.jar"), 0u);

  ASSERT_EQ(saved_instances().as_array().size(), 1u);
  EXPECT_EQ(test_support::text(at(saved_instances(), 0, "id")), installed->id);
  EXPECT_TRUE(fs::exists(data / "launch-scripts" / (installed->id + ".sh")));

  // Reports after every 12th file and the last.
  const std::uint64_t total =
      release.installed.size() - 2;  // the version file and index come before the batch
  std::vector<std::uint64_t> counts;
  for (const json::value& report : progress_of("下载并校验游戏文件"))
    if (json::uint_member(report, "total") == total)
      counts.push_back(json::uint_member(report, "current").value_or(0));
  std::vector<std::uint64_t> expected;
  for (std::uint64_t n = 12; n < total; n += 12) expected.push_back(n);
  expected.push_back(total);
  EXPECT_EQ(counts, expected);
  EXPECT_EQ(progress_of("检查并准备 Java").size(), 1u);

  // A second install of the version fetches nothing already verified.
  fake.clear_log();
  auto again = prepare();
  ASSERT_TRUE(again) << again.error();
  for (const auto& request : fake.requests())
    EXPECT_FALSE(request.path.find("/v1/objects/") != std::string::npos ||
                 request.host == net::kGameAssetHost || request.host == net::kGameLibraryHost)
        << request.host << request.path;
  EXPECT_EQ(saved_instances().as_array().size(), 2u);
}

TEST_F(InstallPipeline, TheReportsCarryTheFilesBytesRisingToTheirTotal) {
  // A client jar large enough to stand alone in the batch for a while.
  shape.client_jar_bytes = 24 * 1024 * 1024;
  release = test_support::make_release(shape);
  test_support::serve_release(fake, release);
  auto installed = prepare();
  ASSERT_TRUE(installed) << installed.error();

  // What the version data claims for the batch's files (a few shared objects claim less).
  std::uint64_t expected_total = 0;
  const std::uint64_t client_jar = release.installed.at("versions/1.20.1/1.20.1.jar").size();
  std::uint64_t last = 0;
  std::size_t with_bytes = 0;
  for (const json::value& report : reports_of("job-1")) {
    auto done = json::uint_member(report, "bytes_done");
    auto total = json::uint_member(report, "bytes_total");
    ASSERT_EQ(done.has_value(), total.has_value()) << json::compact(report);
    if (!done) {
      EXPECT_EQ(with_bytes, 0u) << "once told, every report carries the bytes";
      continue;
    }
    ++with_bytes;
    if (expected_total == 0) expected_total = *total;
    EXPECT_EQ(*total, expected_total);
    EXPECT_GE(*done, last) << json::compact(report);
    EXPECT_LE(*done, *total);
    last = *done;
    // The members the page always read come first, as they always did.
    const json::object& members = report.as_object();
    std::vector<std::string_view> keys;
    for (const auto& member : members) keys.push_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string_view>{"id", "label", "current", "total", "done",
                                                   "error", "steps", "bytes_done", "bytes_total"}));
  }
  EXPECT_GT(with_bytes, 1u);
  EXPECT_GT(expected_total, client_jar);
  EXPECT_EQ(last, expected_total);
}

TEST_F(InstallPipeline, RefusesWhatItCannotInstallBeforeFetchingFiles) {
  struct Case {
    std::string version, loader, expected;
  };
  const std::vector<Case> cases = {
      {"1.20.1", "Fabric", std::string(game::install::kLoaderUnknown)},
      {"1.20.1", "optifine", std::string(game::install::kLoaderUnknown)},
      {"Latest", "vanilla", std::string(game::install::kVersionNotFound)},
      {"1.99", "vanilla", std::string(game::install::kVersionNotFound)},
  };
  for (const auto& c : cases) {
    auto installed = prepare(c.version, c.loader);
    ASSERT_FALSE(installed) << c.version << " " << c.loader;
    EXPECT_EQ(installed.error(), c.expected);
  }
  EXPECT_EQ(saved_instances(), json::array());
  EXPECT_FALSE(fs::exists(data / "cache" / "assets"));
}

TEST_F(InstallPipeline, OfflineMachinesInstallNothing) {
  test_support::HttpsFake silent{test_support::service_hosts()};
  test_support::TestEndpoints elsewhere{silent};
  auto installed = prepare();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), net::kOffline);
}

// A broken file ends the install: no record, nothing half-written, and every
// verified file stays for the next try.
TEST_F(InstallPipeline, ABadFileEndsTheInstallWithoutARecord) {
  const std::string lib_url =
      test_support::text(at(release.version_file, "libraries", 2, "downloads", "artifact", "url"));
  test_support::serve_everywhere(fake, lib_url, "not the library");
  auto wrong_hash = prepare();
  ASSERT_FALSE(wrong_hash);
  EXPECT_NE(wrong_hash.error().find("文件 SHA-1 校验失败"), std::string::npos)
      << wrong_hash.error();
  EXPECT_EQ(saved_instances(), json::array());
  expect_only_verified_files();
  EXPECT_FALSE(fs::exists(data / "cache" / "libraries" /
                          test_support::text(at(release.version_file, "libraries", 2, "downloads",
                                                "artifact", "path"))));
  EXPECT_FALSE(progress_of("检查并准备 Java").size());

  // A file the server does not have.
  test_support::serve_release(fake, release);
  test_support::serve_everywhere(fake, lib_url, test_support::FakeRoute{.status = 404});
  auto missing = prepare();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("404"), std::string::npos) << missing.error();
  EXPECT_EQ(saved_instances(), json::array());
  expect_only_verified_files();

  // Served correctly again, the next install completes.
  test_support::serve_release(fake, release);
  auto fixed = prepare();
  ASSERT_TRUE(fixed) << fixed.error();
}

// The files a failed batch verified before its failure are in their
// places afterwards (the next install reuses them), and nothing
// half-written or waiting is left beside them.
TEST_F(InstallPipeline, AFailedBatchLeavesTheFilesItVerifiedInPlace) {
  ASSERT_TRUE(
      state->update_db_blocking([&](state::Database& db) { db.settings.download_threads = 1; }));
  const json::value& libraries = at(release.version_file, "libraries");
  const std::string lib_url = test_support::text(at(libraries, 2, "downloads", "artifact", "url"));
  test_support::serve_everywhere(fake, lib_url, "not the library");
  auto failed = prepare();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("文件 SHA-1 校验失败"), std::string::npos) << failed.error();
  expect_only_verified_files();
  // One at a time, the libraries before the bad one were verified first.
  for (int i = 0; i < 2; ++i) {
    const std::string path =
        "libraries/" + test_support::text(at(libraries, i, "downloads", "artifact", "path"));
    ASSERT_TRUE(fs::exists(data / "cache" / path)) << path;
    EXPECT_EQ(read_file(data / "cache" / path), release.installed.at(path)) << path;
  }
}

TEST_F(InstallPipeline, ALibraryPathOutsideTheRootIsRefused) {
  json::value version = release.version_file;
  version.at("libraries").at(0).at("downloads").at("artifact").as_object()["path"] =
      "../../../escape.jar";
  release.version_file = version;
  serve_version_body(json::pretty(version, 2, true));
  auto installed = prepare();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), base::kPathEscapes);
  EXPECT_EQ(saved_instances(), json::array());
  EXPECT_FALSE(fs::exists(data / "escape.jar"));
}

// The downloaded version file is read by the bounded reader: nested far past
// its limit it ends the install with the reader's refusal, not the core.
TEST_F(InstallPipeline, AVersionFileNestedPastTheLimitIsRefused) {
  std::string body = json::pretty(release.version_file, 2, true);
  body.pop_back();
  body += R"(,"extra":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  serve_version_body(body);
  auto installed = prepare();
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("nesting deeper than 256 levels"), std::string::npos)
      << installed.error();
  EXPECT_EQ(saved_instances(), json::array());
}

// The cancel ends the install with the sentence of wherever it met the
// install: a download it stopped, or the check after the batch.
TEST_F(InstallPipeline, ACancelEndsTheInstallWithTheSentenceOfWhereItCame) {
  struct Case {
    std::string name;
    bool hold_first_objects;  // two objects that would take minutes
    bool at_the_last_file;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"while downloads run", true, false, "已取消下载。"},
      {"once every file is in", false, true, std::string(game::install::kInstallCancelled)},
  };
  for (const auto& c : cases) {
    test_support::serve_release(fake, release);
    if (c.hold_first_objects)
      for (const std::string& hash : first_object_hashes(2))
        test_support::serve_everywhere(
            fake, asset_url(hash),
            test_support::FakeRoute{.body = asset_body(hash), .bytes_per_second = 1});
    cancel->store(false);
    on_event = [&](std::string_view event, const json::value& payload) {
      if (event != "job-progress" ||
          test_support::text(at(payload, "label")) != "下载并校验游戏文件")
        return;
      const json::value& current = at(payload, "current");
      if (c.at_the_last_file ? current == at(payload, "total") : current == 12) cancel->store(true);
    };
    auto installed = prepare();
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error(), c.expected) << c.name;
    EXPECT_EQ(saved_instances(), json::array()) << c.name;
    expect_only_verified_files();
  }
}

TEST_F(InstallPipeline, TheBatchRunsAsManyDownloadsAsTheSettingAllows) {
  struct Case {
    std::uint8_t threads;
    std::size_t fewest, most;  // files downloading at once, at the peak
  };
  // A hand-edited 0 runs one at a time rather than none.
  const std::vector<Case> cases = {{0, 1, 1}, {1, 1, 1}, {32, 2, 32}};
  for (const auto& c : cases) {
    fs::remove_all(data / "cache");
    test_support::serve_release(fake, release);
    // Objects slow enough to overlap whenever the batch lets them.
    for (const std::string& hash : first_object_hashes(8)) {
      const std::string body = asset_body(hash);
      test_support::serve_everywhere(
          fake, asset_url(hash),
          test_support::FakeRoute{.body = body, .bytes_per_second = body.size() * 3});
    }
    ASSERT_TRUE(state->update_db_blocking(
        [&](state::Database& db) { db.settings.download_threads = c.threads; }));
    // Counted where the bytes leave, whatever the batch does with them.
    fake.reset_most_bodies_at_once();
    auto installed = prepare();
    const std::size_t peak = fake.most_bodies_at_once();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_GE(peak, c.fewest) << int(c.threads);
    EXPECT_LE(peak, c.most) << int(c.threads);
  }
}

TEST_F(InstallPipeline, AVersionWithoutJavaOrLoggingRunsOnJava8WithoutALogConfiguration) {
  shape.java_major = std::nullopt;
  shape.logging = false;
  release = test_support::make_release(shape);
  test_support::serve_release(fake, release);
  // Only a Java 8 is at hand: asking for any other would have to download one.
  const std::string java8 = test_support::fake_java(data / "java8", 8);
  ASSERT_TRUE(
      state->update_db_blocking([&](state::Database& db) { db.settings.java_path = java8; }));
  auto installed = prepare();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_FALSE(fs::exists(data / "cache" / "assets" / "log_configs"));
  expect_only_verified_files();
}

// The look-up of a Java at hand runs beside the batch, but a download, when
// none is at hand, starts only once every file is in: never after a failed
// batch, and the Java step's report still follows the files'.
TEST_F(InstallPipeline, WithoutAJavaAtHandTheDownloadWaitsForTheFiles) {
  const std::string java8 = test_support::fake_java(data / "java8", 8);
  ASSERT_TRUE(
      state->update_db_blocking([&](state::Database& db) { db.settings.java_path = java8; }));
  const std::string lib_url =
      test_support::text(at(release.version_file, "libraries", 2, "downloads", "artifact", "url"));
  test_support::serve_everywhere(fake, lib_url, "not the library");
  auto bad_file = prepare();
  ASSERT_FALSE(bad_file);
  EXPECT_NE(bad_file.error().find("文件 SHA-1 校验失败"), std::string::npos) << bad_file.error();
  EXPECT_FALSE(progress_of("检查并准备 Java").size());

  test_support::serve_release(fake, release);
  {
    std::lock_guard lock(events_mutex);
    events.clear();
  }
  auto no_java = prepare();
  ASSERT_FALSE(no_java);
  EXPECT_EQ(no_java.error().find("文件 SHA-1 校验失败"), std::string::npos) << no_java.error();
  std::vector<std::string> labels;
  for (const json::value& report : reports_of("job-1"))
    labels.push_back(test_support::text(at(report, "label")));
  auto java_step = std::ranges::find(labels, "检查并准备 Java");
  ASSERT_NE(java_step, labels.end());
  EXPECT_EQ(std::find(java_step, labels.end(), "下载并校验游戏文件"), labels.end());
  EXPECT_EQ(saved_instances(), json::array());
}

TEST_F(InstallPipeline, AFailedCompanionModStillEndsWithTheInstalledInstance) {
  test_support::serve_fabric(fake, release);
  // A cancel before Fabric API fails the companion mod; the install goes on.
  on_event = [&](std::string_view event, const json::value& payload) {
    if (event == "job-progress" &&
        test_support::text(at(payload, "label")) == game::install::kReportCompanion) {
      auto flags = state->cancel_flags.lock();
      ASSERT_TRUE(flags);
      (*flags)->at(test_support::text(at(payload, "id")))->store(true);
    }
  };
  auto job = test_support::run_task(
      game::install::install_instance(*state, app, "Survival", "1.20.1", "fabric"));
  ASSERT_TRUE(job) << job.error();
  const std::vector<json::value> reports = reports_of(*job);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(test_support::text(at(reports.back(), "label")), game::install::kReportReady)
      << json::compact(reports.back());
  EXPECT_TRUE(std::ranges::any_of(reports, [](const json::value& r) {
    return test_support::text(at(r, "label")) == "联机模组未完全安装：已取消。";
  }));
  std::lock_guard lock(events_mutex);
  EXPECT_TRUE(std::ranges::any_of(events, [&](const auto& e) {
    return e.first == "instance-installed" && test_support::text(at(e.second, "job_id")) == *job &&
           json::bool_member(at(e.second, "instance"), "auto_vantlock_game") == true;
  }));
}

// An install job ends with its failure report even when something the
// pipeline never planned for goes wrong, and leaves neither its cancel flag
// nor a running step behind.
TEST_F(InstallPipeline, AJobThatFailsUnexpectedlyStillEndsWithItsReport) {
  bool thrown = false;
  on_event = [&](std::string_view event, const json::value&) {
    if (event == "instances-changed" && !std::exchange(thrown, true))
      throw std::runtime_error("unforeseen");
  };
  auto job = test_support::run_task(
      game::install::install_instance(*state, app, "Survival", "1.20.1", "vanilla"));
  ASSERT_TRUE(job) << job.error();
  ASSERT_TRUE(thrown);
  const std::vector<json::value> reports = reports_of(*job);
  ASSERT_FALSE(reports.empty());
  const json::value& last = reports.back();
  EXPECT_EQ(json::bool_member(last, "done"), true);
  EXPECT_EQ(test_support::text(at(last, "label")), game::install::kReportFailed);
  EXPECT_EQ(test_support::text(at(last, "error")), game::install::kInstallInterrupted);
  const json::array* steps = json::array_member(last, "steps");
  ASSERT_NE(steps, nullptr) << json::compact(last);
  for (const json::value& step : *steps)
    EXPECT_NE(test_support::text(at(step, "status")), "running") << json::compact(step);
  EXPECT_FALSE((**state->cancel_flags.lock()).contains(*job));
  EXPECT_FALSE(state->operation_lock().is_locked());
}

}  // namespace

}  // namespace game::install
