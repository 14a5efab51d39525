/*
 * Runs the Java look-up and install end to end against a fake HTTPS server and temporary storage
 * roots, with small scripts that print a version in place of real runtimes. Fixture owns the
 * folders, the server and a context with short timeouts, and points XDG_CONFIG_HOME at a temporary
 * folder so that the second storage root lies there. runtime_archive and table_for make an archive
 * and the package row that matches it. The reuse test also counts on the machine's bare java
 * command being version 17.
 */
#include "core/game/java/java_runtimes.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>

#include "core/base/json.h"
#include "core/game/java/java_probe.h"
#include "core/game/java/java_storage.h"
#include "core/game/java/runtime_archive.h"
#include "core/state/lock_sentences.h"
#include "platform/platform_identity.h"
#include "tests/support/digests.h"
#include "tests/support/https_fake.h"
#include "tests/support/java_package_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/run_task.h"
#include "tests/support/tar_gz.h"
#include "tests/support/temp_dir.h"

namespace game::java {

namespace fs = std::filesystem;
using namespace game::java;
using test_support::FakeRoute;
using test_support::read_file;
using test_support::TarEntry;
using test_support::TempDir;

using test_support::run_task;

using test_support::sha256_hex;

namespace {

// A runtime archive the way vendors lay them out for macOS.
std::string runtime_archive(const fs::path& scratch, std::uint64_t reported_major,
                            std::string java_at = "") {
  return test_support::java_runtime_archive(scratch, reported_major, std::move(java_at));
}
std::string version_script(std::uint64_t major) {
  return test_support::java_version_script(major);
}

const std::string kOs(platform::this_platform().java_os);
// The address the first mirror is expected to have for the official row below: the same file name
// under major, package kind, processor and OS.
const std::string kMirror1 =
    "https://mirrors.tuna.tsinghua.edu.cn/Adoptium/21/jre/x64/" + kOs + "/jre21.tar.gz";
const std::string kOfficialUrl =
    "https://github.com/adoptium/temurin21-binaries/releases/download/jdk-21%2B9/jre21.tar.gz";

// By default the row carries the archive's true digest and size, so it passes every check. A given
// sha replaces the digest, which lets a test have the row refused.
std::string table_for(const std::string& archive, std::string sha = "") {
  json::value row = {{"major", 21},
                     {"os", kOs},
                     {"arch", "x64"},
                     {"vendor", "temurin"},
                     {"url", kOfficialUrl},
                     {"sha256", sha.empty() ? sha256_hex(archive) : sha},
                     {"size", archive.size()},
                     {"filename", "jre21.tar.gz"}};
  return json::compact(json::array{row});
}

// endpoints is built from web, so it must stay declared after it; members are destroyed in reverse
// order and endpoints then goes first.
struct Fixture {
  TempDir dir;
  TempDir user;
  test_support::HttpsFake web{test_support::java_package_hosts()};
  test_support::TestEndpoints endpoints{web};
  std::string old_config;
  // The variable belongs to the whole process, so the old value is saved here and put back by the
  // destructor. Tests that use this fixture must not run side by side in one process.
  Fixture() {
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) old_config = v;
    ::setenv("XDG_CONFIG_HOME", user.path().c_str(), 1);
  }
  ~Fixture() {
    if (old_config.empty())
      ::unsetenv("XDG_CONFIG_HOME");
    else
      ::setenv("XDG_CONFIG_HOME", old_config.c_str(), 1);
  }
  fs::path data() const { return dir / "data"; }
  fs::path second_root() const { return user / std::string(game::java::kBundleId); }
  game::java::EnsureContext context(std::string table = "[]") {
    // The configured path, JAVA_HOME and the tool stay unset, so the system candidate is the bare
    // "java" unless a test fills one in.
    game::java::EnsureContext c;
    c.data_dir = data();
    c.package_table = std::move(table);
    c.arch = "x64";  // the rows and paths here are written for it on every machine
    // Short limits keep a request that stalls or gets no answer from holding a test for more than
    // a few seconds.
    c.timings = {.metadata_request = std::chrono::milliseconds(1500),
                 .download_request = std::chrono::milliseconds(5000),
                 .head = std::chrono::milliseconds(800),
                 .stall = std::chrono::milliseconds(800),
                 .retry_pause = std::chrono::milliseconds(1)};
    return c;
  }
};

base::CancelFlag fresh_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

}  // namespace

TEST(EnsureJava, ReusesWhatIsThereBeforeDownloading) {
  Fixture f;
  // Major 11 is refused before anything else, even when configured.
  auto context = f.context();
  test_support::write_file(f.dir / "java11", "");
  context.configured_java = (f.dir / "java11").string();
  EXPECT_EQ(run_task(game::java::ensure_with(context, 11, true, fresh_flag())).error(),
            "自动安装暂不支持 Java 11，请手动选择兼容 Java");

  // The machine's own Java 17 is found as the bare command on the search path.
  EXPECT_EQ(*run_task(game::java::ensure_with(f.context(), 17, false, fresh_flag())), "java");

  // A managed runtime in the second root.
  fs::path managed = f.second_root() / "runtimes/java-21-x64/jdk/Contents/Home/bin/java";
  // The first root has no runtime at this point, so a hit here shows that the search goes on to
  // the second one.
  fs::create_directories(managed.parent_path());
  test_support::write_file(managed, version_script(21));
  fs::permissions(managed, fs::perms(0755));
  EXPECT_EQ(*run_task(game::java::ensure_with(f.context(), 21, false, fresh_flag())),
            managed.string());

  // A configured path is probed as written, trailing spaces and all; only spaces count as unset.
  fs::path spaced = f.dir / "custom/java  ";
  fs::create_directories(spaced.parent_path());
  test_support::write_file(spaced, version_script(25));
  fs::permissions(spaced, fs::perms(0755));
  context = f.context();
  context.configured_java = spaced.string();
  EXPECT_EQ(*run_task(game::java::ensure_with(context, 25, false, fresh_flag())), spaced.string());
  // Three spaces trim to nothing, so the candidate moves on to JAVA_HOME, which is set for this
  // step.
  context.configured_java = "   ";
  context.java_home_env = (f.dir / "custom-home").string();
  test_support::write_file(f.dir / "custom-home/bin/java", version_script(25));
  fs::permissions(f.dir / "custom-home/bin/java", fs::perms(0755));
  EXPECT_EQ(*run_task(game::java::ensure_with(context, 25, false, fresh_flag())),
            (f.dir / "custom-home/bin/java").string());

  // A configured Java of the wrong major is not used; offline there is nothing else.
  context.configured_java = spaced.string();
  EXPECT_EQ(run_task(game::java::ensure_with(context, 8, false, fresh_flag())).error(),
            "离线启动需要 Java 8。请先联网启动一次，自动准备运行时。");
  // Covers the whole test: neither the refused major nor any of the look-ups reached the network.
  EXPECT_TRUE(f.web.requests().empty());
}

TEST(EnsureJava, DownloadsUnpacksAndRecordsAnInstall) {
  Fixture f;
  const std::string archive = runtime_archive(f.dir / "a.tar.gz", 21);
  // Only the first mirror is routed, so success shows that this source was enough.
  f.web.route_url(kMirror1, {FakeRoute{.body = archive}});
  auto installed =
      run_task(game::java::ensure_with(f.context(table_for(archive)), 21, true, fresh_flag()));
  ASSERT_TRUE(installed) << installed.error();
  // The returned path begins with the resolved data folder, and the temporary directory may itself
  // lie behind a link. canonical needs an existing path, so this has to follow the install.
  const fs::path expected =
      fs::canonical(f.data()) / "runtimes/java-21-x64/jdk-21-jre/Contents/Home/bin/java";
  EXPECT_EQ(*installed, expected.string());
  // The archive is dropped once the runtime is in place.
  EXPECT_FALSE(fs::exists(f.data() / "downloads/java/java-21-x64.tar.gz.partial"));
  auto record = test_support::parse_json(read_file(f.data() / "runtimes/last-install.json"));
  EXPECT_EQ(record, (json::value{{"arch", "x64"},
                                 {"major", 21},
                                 {"runtime", expected.string()},
                                 {"storage_fallback", false}}));
  // Staging folders begin with ".java-", so one left behind would show up here.
  for (const auto& entry : fs::directory_iterator(f.data() / "runtimes"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".java-")) << entry.path();

  // Next time the installed runtime is reused without a request.
  f.web.clear_log();
  EXPECT_EQ(
      *run_task(game::java::ensure_with(f.context(table_for(archive)), 21, true, fresh_flag())),
      expected.string());
  EXPECT_TRUE(f.web.requests().empty());
}

TEST(EnsureJava, InstallFailuresKeepTheDownloadAndLeaveNoStaging) {
  Fixture f;
  // Both archives match their digest and so get past the download. The first reports 17 where 21
  // was asked for, and the second hides its Java one level deeper than the search goes.
  struct Case {
    std::string java_at;
    std::uint64_t reported;
    std::string_view error;
  } cases[] = {
      {"", 17, game::java::kInstalledMajorWrong},
      {"a/b/c/d/e/f/bin/java", 21, game::java::kNoExecutable},
  };
  for (const auto& c : cases) {
    // The second round starts with the first round's kept file still at the same path, so the
    // download also has to cope with older content there.
    const std::string archive = runtime_archive(f.dir / "a.tar.gz", c.reported, c.java_at);
    f.web.route_url(kMirror1, {FakeRoute{.body = archive}});
    auto result =
        run_task(game::java::ensure_with(f.context(table_for(archive)), 21, true, fresh_flag()));
    ASSERT_FALSE(result) << c.java_at;
    // Neither failure is a storage problem, so the bare message comes back, without the list of
    // roots that were tried.
    EXPECT_EQ(result.error(), c.error);
    // The partial file is removed only after a successful install.
    EXPECT_TRUE(fs::exists(f.data() / "downloads/java/java-21-x64.tar.gz.partial"))
        << "kept for a retry";
    for (const auto& entry : fs::directory_iterator(f.data() / "runtimes"))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".java-")) << entry.path();
  }
}

TEST(EnsureJava, FallsBackToTheOfficialPackage) {
  Fixture f;
  const std::string archive = runtime_archive(f.dir / "a.tar.gz", 21);
  // The query is spelled out in full because the fake server is given exact addresses; a change in
  // the parameters or their order should be made here as well.
  const std::string metadata_url =
      "https://api.adoptium.net/v3/assets/latest/21/"
      "hotspot?architecture=x64&image_type=jre&os=" +
      kOs + "&vendor=eclipse";
  const std::string latest_url =
      "https://github.com/adoptium/temurin21-binaries/releases/download/jdk-21.0.9%2B1/"
      "latest.tar.gz";
  // The shape of the service's answer: an array whose first element holds the link, checksum, size
  // and name under binary and package.
  json::array answer{{{"binary",
                       {{"package",
                         {{"link", latest_url},
                          {"checksum", sha256_hex(archive)},
                          {"size", archive.size()},
                          {"name", "latest.tar.gz"}}}}}}};
  f.web.route_url(metadata_url, {FakeRoute{.body = json::compact(answer)}});
  f.web.route_url(latest_url, {FakeRoute{.body = archive}});
  // The built-in row carries no digest, so it is refused before any download.
  auto installed = run_task(
      game::java::ensure_with(f.context(table_for(archive, "unknown")), 21, true, fresh_flag()));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(installed->ends_with("java-21-x64/jdk-21-jre/Contents/Home/bin/java"));

  // Without this the look-up would find the runtime just installed and make no request at all.
  fs::remove_all(f.data() / "runtimes/java-21-x64");
  // Now both ways fail, and the message must hold the refusal of the row first and the metadata
  // error after a line break.
  f.web.route_url(metadata_url, {FakeRoute{.status = 404}});
  EXPECT_EQ(run_task(game::java::ensure_with(f.context(table_for(archive, "unknown")), 21, true,
                                             fresh_flag()))
                .error(),
            std::string(game::java::kPackageRejected) + "\n" +
                std::string(game::java::kMetadataNotOffered));
  // The broken table is an error of its own, not a reason to ask the metadata service.
  EXPECT_EQ(run_task(game::java::ensure_with(f.context("{broken"), 21, true, fresh_flag())).error(),
            game::java::kBuiltinTableBroken);
  // The look-up does not read the flag, so this also needs major 21 to be absent; the cancellation
  // then surfaces in the fetch although the row itself is good.
  auto cancel = fresh_flag();
  cancel->store(true);
  EXPECT_EQ(
      run_task(game::java::ensure_with(f.context(table_for(archive)), 21, true, cancel)).error(),
      game::java::kInstallCancelled);
}

// Expects to run on Linux, since the context keeps the machine's own OS.
TEST(EnsureJava, LinuxAsksTheMetadataServiceForThisMachine) {
  Fixture f;
  const std::string arch = platform::this_platform().java_arch;
  const test_support::OfferedJava offered =
      test_support::offer_linux_java(f.web, f.dir / "a.tar.gz");

  // The machine's own values and the built-in table: no row is for Linux.
  game::java::EnsureContext context = f.context(std::string(game::java::builtin_package_table()));
  // The fixture pins x64, so a default context supplies the machine's real processor again.
  context.arch = game::java::EnsureContext{}.arch;
  EXPECT_EQ(context.os, "linux");
  auto installed = run_task(game::java::ensure_with(context, 21, true, fresh_flag()));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed,
            (fs::canonical(f.data()) / ("runtimes/java-21-" + arch) / "jdk-21.0.9+1-jre/bin/java")
                .string());
  ASSERT_FALSE(f.web.requests().empty());
  // No row matches, so the first request must be the metadata query, with no mirror tried before
  // it.
  EXPECT_EQ(f.web.urls().front(),
            "https://api.adoptium.net/v3/assets/latest/21/hotspot?architecture=" + arch +
                "&image_type=jre&os=linux&vendor=eclipse")
      << "asked before any download";
  // The last request is for the archive named in the metadata, so nothing more was fetched after
  // it.
  EXPECT_EQ(f.web.urls().back(), offered.archive_url);
}

TEST(EnsureJava, ReadsTheSettingsOfTheState) {
  Fixture f;
  auto state = state::AppState::create(f.data());
  ASSERT_TRUE(state) << state.error();
  fs::path configured = f.dir / "configured/bin/java";
  test_support::write_file(configured, version_script(21));
  fs::permissions(configured, fs::perms(0755));
  // The path goes in through the database, so ensure can learn it only by reading the settings.
  ASSERT_TRUE((*state)->update_db_blocking(
      [&](state::Database& db) { db.settings.java_path = configured.string(); }));
  // Being offline rules out a download, so the path must come from the probe of the configured
  // Java.
  EXPECT_EQ(*run_task(game::java::ensure(**state, 21, false, fresh_flag())), configured.string());
  // The configured Java reports 21 and is the only system candidate, so the result does not depend
  // on which Java the machine has.
  EXPECT_EQ(run_task(game::java::ensure(**state, 16, false, fresh_flag())).error(),
            "离线启动需要 Java 16。请先联网启动一次，自动准备运行时。");
  (*state)->database.break_for_test();
  // The configured Java would still fit, but look_up stops at the broken lock before it probes
  // anything.
  EXPECT_EQ(run_task(game::java::ensure(**state, 21, false, fresh_flag())).error(),
            state::kSettingsLockBroken);
}

}  // namespace game::java
