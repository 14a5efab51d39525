/*
 * Checks the loader helpers against tables of small inputs, and run_installer against real child
 * processes. The LoaderVersions tests compare either the chosen value or the failure sentence, so
 * one expected string covers both outcomes. The InstallerRuns tests build a jar or a shell script
 * in a temporary folder, run it, and then look at the log, the exit status, the stop reason and
 * the processes left over. Where a run has to be cancelled, a second thread waits for a child.pid
 * file before it sets the shared flag.
 */
#include "core/game/install/loader_installers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/json.h"
#include "core/game/install/installer_process.h"
#include "tests/support/java_stand_ins.h"
#include "tests/support/loader_installer_jar.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace game::install {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

using test_support::run_task;

namespace {

template <class T>
std::string error_of(const Result<T>& result) {
  // A success turns into a marker that matches no failure sentence, so a test expecting an error
  // fails with a readable message instead of reading error() from a good result.
  return result ? std::string("<success>") : result.error();
}

TEST(LoaderVersions, LabelsAndOutsideVersionTexts) {
  EXPECT_EQ(game::install::label("fabric"), "Fabric");
  EXPECT_EQ(game::install::label("neoforge"), "NeoForge");
  // Labels are not kinds: the capital letter is enough to end in the vanilla label.
  EXPECT_EQ(game::install::label("Fabric"), "原版");
  EXPECT_EQ(game::install::label("vanilla"), "原版");
  // The last text of each list marks the length limit: 120 characters pass and 121 do not.
  for (std::string ok : std::vector<std::string>{"0.16.9", "47.2.0", "1.20.1-47.2.0",
                                                 "0.26.4-beta.1+mc1.21", std::string(120, '9')})
    EXPECT_TRUE(game::install::valid_loader_version(ok)) << ok;
  for (std::string bad :
       std::vector<std::string>{"", "../../x", "1 2", "47/2", "a?b", "版本", std::string(121, '9')})
    EXPECT_FALSE(game::install::valid_loader_version(bad)) << bad;
}

TEST(LoaderVersions, FabricListChoice) {
  struct Case {
    json::value list;
    std::string expected;  // a version, or the failure sentence
  };
  // Both fields are plain JSON values, so a case can give the version a wrong type, such as the
  // number 7.
  auto entry = [](json::value version, json::value stable) {
    return json::value{{"loader", {{"version", version}, {"stable", stable}}}};
  };
  // The cases run through the order of choice: a stable flag, a version without a hyphen, then the
  // first entry. The 0.16-pre case shows that the flag outweighs the hyphen, and the one with 7
  // that a flagged entry without a text version fails the whole choice.
  const std::vector<Case> cases = {
      {{entry("0.17.0-beta.1", false), entry("0.16.9", true)}, "0.16.9"},
      {{entry("0.17.0-beta.1", false), entry("0.16.9+build.3", false)}, "0.16.9+build.3"},
      {{entry("0.17.0-beta.2", false), entry("0.17.0-beta.1", false)}, "0.17.0-beta.2"},
      {{entry("0.16-pre", true), entry("0.15.0", true)}, "0.16-pre"},
      {{entry(7, true)}, std::string(game::install::kNoLoaderVersion)},
      {{entry("../../evil", false)}, std::string(game::install::kNoLoaderVersion)},
      {json::array(), std::string(game::install::kNoLoaderVersion)},
      {json::object(), std::string(game::install::kLoaderListInvalid)},
  };
  for (const auto& c : cases) {
    auto chosen = game::install::choose_fabric_loader(c.list);
    EXPECT_EQ(chosen ? *chosen : chosen.error(), c.expected) << c.list;
  }
}

TEST(LoaderVersions, ForgePromotions) {
  // Each game version stands for one situation: both promotions, only the latest, a number instead
  // of text, an unusable latest, and an unusable recommended beside a good latest.
  json::value promos = {{"promos",
                         {{"1.20.1-recommended", "47.2.0"},
                          {"1.20.1-latest", "47.3.1"},
                          {"1.21-latest", "51.0.33"},
                          {"1.19-recommended", 41},
                          {"1.18-latest", "../x"},
                          {"1.17.1-recommended", "../x"},
                          {"1.17.1-latest", "37.1.1"}}}};
  EXPECT_EQ(game::install::choose_forge_version(promos, "1.20.1"), "47.2.0");
  EXPECT_EQ(game::install::choose_forge_version(promos, "1.21"), "51.0.33");
  // A recommended version that could not be used leaves the latest one.
  EXPECT_EQ(game::install::choose_forge_version(promos, "1.17.1"), "37.1.1");
  EXPECT_EQ(error_of(game::install::choose_forge_version(promos, "1.19")),
            "Minecraft 1.19 暂无可安装的 Forge");
  EXPECT_EQ(error_of(game::install::choose_forge_version(promos, "1.18")),
            "Minecraft 1.18 暂无可安装的 Forge");
  // A document without promos gives the same sentence as a game version that is not listed.
  EXPECT_EQ(error_of(game::install::choose_forge_version(json::array(), "1.8")),
            "Minecraft 1.8 暂无可安装的 Forge");
}

TEST(LoaderVersions, NeoForgeMetadata) {
  // The list is out of order on purpose. 20.2.9 before 20.2.10 tells number order from text order,
  // 20.20.1 would slip in if the prefix lacked its closing dot, and the beta must not be seen at
  // all.
  const std::string xml = R"(<metadata><versioning><versions>
    <version>20.2.9</version><version>20.2.10</version><version>20.2.3-beta</version>
    <version>20.20.1</version><version>21.0.1</version><version>21.0.01</version>
    <version>21.1.77</version></versions></versioning></metadata>)";
  EXPECT_EQ(game::install::choose_neoforge_version(xml, "1.20.2"), "20.2.10");
  EXPECT_EQ(game::install::choose_neoforge_version(xml, "1.21"),
            "21.0.01");  // equal keys: the later one
  EXPECT_EQ(game::install::choose_neoforge_version(xml, "1.21.1.5"), "21.1.77");
  EXPECT_EQ(error_of(game::install::choose_neoforge_version(xml, "1.20.1")),
            game::install::kNeoForgeNot1201);
  // "24w14a" has no dot and so only one part, while "2.1" below has two but does not start with 1.
  // Both end in the same sentence.
  EXPECT_EQ(error_of(game::install::choose_neoforge_version(xml, "24w14a")),
            game::install::kNeoForgeUnsupported);
  EXPECT_EQ(error_of(game::install::choose_neoforge_version(xml, "2.1")),
            game::install::kNeoForgeUnsupported);
  EXPECT_EQ(error_of(game::install::choose_neoforge_version(xml, "1.20.3")),
            "Minecraft 1.20.3 暂无稳定版 NeoForge");
}

TEST(LoaderVersions, ChecksumDocuments) {
  const std::string upper(40, 'A');
  EXPECT_EQ(game::install::checksum_token(upper + "  forge-installer.jar\n"), std::string(40, 'a'));
  // U+3000 is a three-byte space, so this passes only if blanks are recognised as decoded
  // characters and not as single bytes.
  EXPECT_EQ(game::install::checksum_token("\u3000\n" + std::string(40, '0')), std::string(40, '0'));
  EXPECT_EQ(error_of(game::install::checksum_token("")), game::install::kChecksumMissing);
  EXPECT_EQ(error_of(game::install::checksum_token(" \n\t")), game::install::kChecksumMissing);
  // One digit short, then the right length with a letter outside the hex range: the two ways a
  // token can be malformed.
  EXPECT_EQ(error_of(game::install::checksum_token(std::string(39, 'a'))),
            game::install::kChecksumMalformed);
  EXPECT_EQ(error_of(game::install::checksum_token(std::string(40, 'g'))),
            game::install::kChecksumMalformed);
}

void write_zip(const fs::path& path, const std::map<std::string, std::string>& entries) {
  int error = 0;
  // ZIP_TRUNCATE matters because the cases below reuse one path; without it, entries of the
  // previous case would stay in the jar.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, content] : entries) {
    // The final 0 leaves the buffer with the caller, and libzip reads it only in zip_close. The
    // loop must therefore bind by reference to the map's own strings, which outlive that call.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
  }
  ASSERT_EQ(zip_close(archive), 0);
}

TEST(LoaderVersions, InstallerArchiveNamesItsVersion) {
  test_support::TempDir dir;
  struct Case {
    std::map<std::string, std::string> entries;
    std::string expected;
  };
  // The cases follow the lookup order: version.json, then versionInfo.id, then version. A corrupt
  // version.json fails by its own sentence, without a look at the profile.
  const std::vector<Case> cases = {
      {{{"version.json", R"({"id":"1.20.1-forge-47.2.0"})"},
        {"install_profile.json", R"({"version":"x"})"}},
       "1.20.1-forge-47.2.0"},
      {{{"install_profile.json",
         R"({"versionInfo":{"id":"1.12.2-forge-14.23.5.2859"},"version":"y"})"}},
       "1.12.2-forge-14.23.5.2859"},
      {{{"install_profile.json", R"({"version":"neoforge-21.1.77"})"}}, "neoforge-21.1.77"},
      {{{"install_profile.json", R"({"versionInfo":{"id":7}})"}},
       std::string(game::install::kInstallProfileWithoutId)},
      {{{"install_profile.json", R"({"versionInfo":{"id":7},"version":"forge-1.7.10"})"}},
       "forge-1.7.10"},
      {{{"version.json", "{"}}, std::string(game::install::kVersionJsonCorrupt)},
      {{{"version.json", R"({"id":null})"}}, std::string(game::install::kInstallProfileWithoutId)},
      {{{"install_profile.json", "not json"}}, std::string(game::install::kInstallProfileCorrupt)},
      {{{"data/client.lzma", "x"}}, std::string(game::install::kInstallProfileMissing)},
      // Read only to its cap: a larger entry cannot parse.
      {{{"version.json", R"({"id":"big","pad":")" + std::string(2'000'000, 'p') + "\"}"}},
       std::string(game::install::kVersionJsonCorrupt)},
  };
  for (const auto& c : cases) {
    write_zip(dir / "installer.jar", c.entries);
    auto id = game::install::installer_version_id(dir / "installer.jar");
    EXPECT_EQ(id ? *id : id.error(), c.expected) << c.entries.begin()->first;
  }
  write_file(dir / "not-a-zip.jar", "plain text");
  EXPECT_EQ(error_of(game::install::installer_version_id(dir / "not-a-zip.jar")),
            game::install::kInstallerCorrupt);
  // A file that is not there fails at open, so the system's own message comes back and not the
  // sentence for a corrupt jar.
  EXPECT_EQ(error_of(game::install::installer_version_id(dir / "missing.jar")),
            "No such file or directory (os error 2)");
}

TEST(LoaderVersions, LauncherProfilesAreWrittenOnlyWhenMissing) {
  test_support::TempDir root;
  ASSERT_TRUE(game::install::ensure_launcher_profiles(root.path()));
  EXPECT_EQ(read_file(root / "launcher_profiles.json"),
            R"({"clientToken":"vantlock","profiles":{},"selectedProfile":""})");
  // Content that differs from the default shows that the second call leaves an existing file
  // alone.
  write_file(root / "launcher_profiles.json", "{}");
  ASSERT_TRUE(game::install::ensure_launcher_profiles(root.path()));
  EXPECT_EQ(read_file(root / "launcher_profiles.json"), "{}");
}

// The machine's Java, as the managed runtime service would hand it over.
fs::path system_java() {
  // canonical follows the links to the real binary and throws if the machine has no Java there.
  return fs::canonical("/usr/bin/java");
}

// Gives each test a fresh folder and cancel flag, and one way to build an installer jar and run it
// to its end.
class InstallerRuns : public ::testing::Test {
 protected:
  // Builds the jar, creates the root and blocks until the run is over. A run that could not start
  // is recorded as a test failure and gives an empty outcome, so the caller can go on without a
  // check. The limit of 60 seconds keeps a stuck installer from blocking the suite.
  game::install::InstallerOutcome run(test_support::LoaderInstaller installer,
                                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    write_file(dir / "installer.jar", test_support::build_loader_installer(installer));
    fs::create_directories(dir / "root");
    auto outcome = run_task(game::install::run_installer({.java = system_java(),
                                                          .installer = dir / "installer.jar",
                                                          .root = dir / "root",
                                                          .cancel = cancel,
                                                          .time_limit = limit}));
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome ? *outcome : game::install::InstallerOutcome{};
  }
  test_support::TempDir dir;
  // Shared with the run, so another thread can set it while run() is blocking.
  base::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(InstallerRuns, AnInstallerRunsHeadlessInTheRootWithoutJavaOptions) {
  // Set in the test's own environment, which a child would normally inherit, and removed right
  // after the run so that later tests do not see it. The log line checked below shows what the
  // installer found.
  setenv("JAVA_TOOL_OPTIONS", "-Dinjected=1", 1);
  auto outcome = run({.payload = {{"versions/x/x.json", "{}"}}});
  unsetenv("JAVA_TOOL_OPTIONS");
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_FALSE(outcome.stopped);
  EXPECT_EQ(read_file(dir / "root" / "versions" / "x" / "x.json"), "{}");
  EXPECT_NE(outcome.log.find("Installing client into " + (dir / "root").string()),
            std::string::npos)
      << outcome.log;
  EXPECT_NE(outcome.log.find("JAVA_TOOL_OPTIONS=null"), std::string::npos);
  EXPECT_NE(outcome.log.find("headless=true"), std::string::npos);
  // It reads nothing of the core's own input.
  EXPECT_NE(outcome.log.find("stdin=-1"), std::string::npos);
  // Standard error follows standard output.
  EXPECT_GT(outcome.log.find("working folder " + fs::canonical(dir / "root").string()),
            outcome.log.find("headless=true"));
}

TEST_F(InstallerRuns, AFailingInstallerKeepsTheLastBytesOfEachStream) {
  auto outcome = run({.behaviour = test_support::LoaderInstaller::Behaviour::fail});
  EXPECT_EQ(outcome.exit_status, 1);
  // The log holds exactly one cap's worth of each stream, standard output first. Each ending is
  // nine bytes long, so "LAST-OUT\n" must fill the last nine bytes of the first half.
  EXPECT_EQ(outcome.log.size(), 2 * game::install::kInstallerOutputCap);
  EXPECT_TRUE(outcome.log.ends_with("LAST-ERR\n"));
  EXPECT_EQ(outcome.log.substr(game::install::kInstallerOutputCap - 9, 9), "LAST-OUT\n");
}

// Waits up to five seconds, 500 rounds of 10 ms, because a killed process may take a moment to
// vanish from /proc.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The process name stands in parentheses and may itself contain spaces or a ')', so the search
    // starts from the last one. The state letter follows two characters later, after a space.
    auto state = line.substr(line.rfind(')') + 2, 1);
    if (state == "Z") return true;  // ended, waiting for its new parent to reap it
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(InstallerRuns, CancelEndsTheInstallerAndEveryProcessItStarted) {
  // Cancelling before the child exists would prove nothing about descendants, so the thread waits
  // for child.pid first. The wait is bounded at about 30 seconds, so a run that never writes the
  // file still ends.
  std::thread canceller([&] {
    for (int i = 0; i < 3000 && !fs::exists(dir / "root" / "child.pid"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel->store(true);
  });
  auto outcome = run({.behaviour = test_support::LoaderInstaller::Behaviour::hang});
  canceller.join();
  EXPECT_EQ(outcome.stopped, game::install::kInstallerCancelled);
  // A run that was cut short has a stop reason and no exit status.
  EXPECT_FALSE(outcome.exit_status);
  pid_t child = std::stoi(read_file(dir / "root" / "child.pid"));
  EXPECT_TRUE(process_gone(child));
}

TEST_F(InstallerRuns, TheTimeLimitEndsAHungInstaller) {
  auto outcome =
      run({.behaviour = test_support::LoaderInstaller::Behaviour::hang}, std::chrono::seconds(2));
  EXPECT_EQ(outcome.stopped, game::install::kInstallerTimedOut);
}

// An installer that exits at once but leaves a process holding its output
// open: the run still ends at the cancel or the time limit, and the process
// it left goes with it.
TEST_F(InstallerRuns, WhatTheInstallerLeftBehindCannotHoldTheRun) {
  // `name` also serves as the case's folder. cancel_after_exit decides whether the second thread
  // sets the flag or returns at once.
  struct Case {
    std::string name;
    std::chrono::milliseconds limit;
    bool cancel_after_exit;
    std::string_view stopped;
  };
  const std::vector<Case> cases = {
      {"time limit", std::chrono::seconds(2), false, game::install::kInstallerTimedOut},
      {"cancel", std::chrono::seconds(60), true, game::install::kInstallerCancelled},
  };
  for (const auto& c : cases) {
    fs::create_directories(dir / c.name);
    // The background sleep inherits standard output and keeps it open after the script has exited,
    // so waiting for the end of output alone would take 60 seconds.
    const std::string java = test_support::script(
        dir / c.name / "java", "sleep 60 &\necho $! > child.pid\necho started\nexit 0\n");
    // The flag is shared by the cases, so each one starts by clearing it.
    cancel->store(false);
    std::thread canceller([&] {
      if (!c.cancel_after_exit) return;
      for (int i = 0; i < 3000 && !fs::exists(dir / c.name / "child.pid"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // The script writes child.pid just before it ends; the pause gives it time to exit, so the
      // cancel arrives when only the sleep is left.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel->store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    auto outcome = run_task(game::install::run_installer({.java = java,
                                                          .installer = dir / "x.jar",
                                                          .root = dir / c.name,
                                                          .cancel = cancel,
                                                          .time_limit = c.limit}));
    const auto took = std::chrono::steady_clock::now() - started;
    // Joined before the first ASSERT, which may return from the test: destroying a thread that is
    // still joinable would end the whole program.
    canceller.join();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->stopped, c.stopped) << c.name;
    EXPECT_EQ(outcome->log, "started\n") << c.name;
    // Well above the 2 second limit yet well below the 60 seconds of sleep, so the check fails if
    // the run waited for the leftover process.
    EXPECT_LT(took, std::chrono::seconds(30)) << c.name;
    EXPECT_TRUE(process_gone(std::stoi(read_file(dir / c.name / "child.pid")))) << c.name;
  }
}

TEST(InstallerRun, AJavaThatCannotStartIsReported) {
  test_support::TempDir dir;
  // Neither the Java nor the jar exists. The start of the process fails, which is an error of the
  // Result and not an outcome with an exit status.
  auto outcome = run_task(game::install::run_installer(
      {.java = dir / "no-java", .installer = dir / "x.jar", .root = dir.path()}));
  EXPECT_EQ(error_of(outcome), "无法运行官方安装器：No such file or directory (os error 2)");
}

}  // namespace

}  // namespace game::install
