/*
 * Checks the version parser, the probe, the folder search and the discovery scan with its cache,
 * using scripts and folders built in a temporary directory. Awaitable calls are run to their end
 * through run_task. The probe and discovery tests also need a real JDK 17 at a fixed system path.
 */
#include "core/game/java/java_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/base/json.h"
#include "core/game/java/java_discovery.h"
#include "tests/support/java_stand_ins.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace game::java {

namespace fs = std::filesystem;
using test_support::fake_java;
using test_support::TempDir;
using test_support::write_file;

using test_support::run_task;

namespace {

const fs::path kSystemJdk17 = "/usr/lib/jvm/java-17-openjdk-amd64/bin/java";

}  // namespace

// The 23-digit version shows that a number too large for 64 bits ends as 0 and does not wrap, and
// the text without quotes shows that a bare "version 17" does not count.
TEST(JavaProbe, VersionTexts) {
  struct Case {
    const char* text;
    std::uint64_t major;
  } cases[] = {
      {"openjdk version \"1.8.0_402\"\nOpenJDK Runtime Environment", 8},
      {"openjdk version \"17.0.2\" 2022-01-18", 17},
      {"java version \"21\" 2023-09-19 LTS", 21},
      {"openjdk version \"99999999999999999999999.0\"", 0},
      {"openjdk version 17", 0},
      {"\xff\xfe garbage", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(game::java::major_in_version_text(c.text), c.major) << c.text;
}

TEST(JavaProbe, RealJdkAndBrokenStandIns) {
  TempDir dir;
  auto eight = fake_java(dir / "eight", 8);
  // This one exits with 0 and prints a valid version, so only the choice of stream can turn the
  // answer into 0.
  auto on_stdout = test_support::script(dir / "stdout", "echo 'openjdk version \"1.8.0_402\"'");
  // The version is good and goes to standard error, so the expected 0 has to come from the exit
  // status.
  auto failing =
      test_support::script(dir / "failing", "echo 'openjdk version \"17.0.1\"' >&2; exit 1");
  // 200000 bytes overfill a default Linux pipe of 65536, so the child can finish only while the
  // probe keeps reading. The random bytes then pass through the lossy decoding.
  auto garbage = test_support::script(dir / "garbage", "head -c 200000 /dev/urandom >&2");
  // The version is printed at once, yet the timeout must win and give 0. The background sleep
  // inherits standard error, so the pipe can stay open after the shell itself is gone.
  auto hangs =
      test_support::script(dir / "hangs", "echo 'openjdk version \"17\"' >&2; sleep 30 & sleep 30");
  write_file(dir / "not-executable", "openjdk");

  ASSERT_TRUE(fs::exists(kSystemJdk17)) << "scripts/setup installs openjdk-17-jdk-headless";
  EXPECT_EQ(game::java::probe_major(kSystemJdk17), 17u);
  EXPECT_EQ(game::java::probe_major(eight), 8u);
  EXPECT_EQ(game::java::probe_major(on_stdout), 0u) << "only standard error counts";
  EXPECT_EQ(game::java::probe_major(failing), 0u);
  EXPECT_EQ(game::java::probe_major(garbage), 0u);
  EXPECT_EQ(game::java::probe_major((dir / "not-executable").string()), 0u);
  EXPECT_EQ(game::java::probe_major((dir / "missing").string()), 0u);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_task(game::java::major(hangs)), 0u);
  // The limit is 5 seconds and the sleeps last 30, so 15 leaves room for a slow machine and still
  // catches a probe that waits for the children.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15))
      << "the probe gives up at its limit even when a child keeps the output open";
}

TEST(JavaExecutable, SearchesFiveLevelsOfRealFolders) {
  TempDir dir;
  // The start folder has depth 0 and e has depth 5, the last one searched. In the next tree f
  // would have depth 6, where the walk returns at once.
  write_file(dir / "five/a/b/c/d/e/bin/java", "");  // bin/java of a folder 5 levels down
  write_file(dir / "six/a/b/c/d/e/f/bin/java", "");
  auto found = game::java::executable(dir / "five");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, dir / "five/a/b/c/d/e/bin/java");
  EXPECT_EQ(game::java::executable(dir / "six").error(), game::java::kNoExecutable);
  fs::create_directories(dir / "linked");
  fs::create_directory_symlink(dir / "five/a", dir / "linked/a");
  EXPECT_FALSE(game::java::executable(dir / "linked")) << "links to folders are not followed";
}

TEST(JavaDiscovery, FindsEveryKindOfPlaceOnce) {
  TempDir dir;
  const fs::path data = dir / "data";
  auto managed = fake_java(data / "runtimes/java-21-x64/jdk-21/Contents/Home/bin/java", 21);
  auto jdks = fake_java(dir / "home/.jdks/temurin-8/bin/java", 8);
  auto brewed = fake_java(dir / "brew/OpenJDK@21/libexec/bin/java", 21);
  fake_java(dir / "brew/my-openjdk/bin/java", 11);  // name does not start right: not searched
  // Reachable both through JAVA_HOME and through the link on the search path, which is why the
  // test counts its canonical path and expects exactly one.
  auto linked_home = fake_java(dir / "homes/jdk-16/bin/java", 16);
  fs::create_directories(dir / "bin");
  fs::create_symlink(linked_home, dir / "bin/java");
  auto configured = fake_java(dir / "configured/java", 25);
  // A file that cannot report a version probes as 0, and the check that no listed major is 0 shows
  // it was dropped.
  write_file(dir / "home/.minecraft/runtime/broken/bin/java", "not a program");
  // A folder loop is walked once.
  fs::create_directories(dir / "home/Library/Java/JavaVirtualMachines/loop");
  fs::create_directory_symlink(dir / "home/Library/Java/JavaVirtualMachines",
                               dir / "home/Library/Java/JavaVirtualMachines/loop/back");

  game::java::java_discovery::Sources sources;
  sources.java_home = (dir / "homes/jdk-16").string();
  sources.search_path = (dir / "bin").string() + ":" + (dir / "nowhere").string();
  sources.configured_java = configured;
  sources.storage_roots = {data};
  sources.home = dir / "home";
  sources.package_folders = {dir / "brew"};
  sources.system_folders = {"/usr/lib/jvm"};

  auto list = run_task(game::java::java_discovery::scan(sources));
  ASSERT_TRUE(list) << list.error();
  auto value = game::java::java_discovery::java_list_value(*list);
  std::vector<std::pair<std::uint64_t, std::string>> seen;
  for (const auto& java : *list) seen.emplace_back(java.major, java.path);
  // A path that is absent gives seen.size(), so "less than the size" below means "was found".
  auto position = [&](const std::string& path) {
    return std::find_if(seen.begin(), seen.end(), [&](auto& s) { return s.second == path; }) -
           seen.begin();
  };
  // The list holds resolved paths, so the expected ones are resolved too before they are compared.
  auto canonical = [](const std::string& p) { return fs::canonical(p).string(); };
  for (const auto& path : {managed, jdks, brewed, linked_home, configured})
    EXPECT_LT(position(canonical(path)), static_cast<long>(seen.size())) << path;
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [&](auto& s) { return s.second == canonical(linked_home); }),
            1);
  EXPECT_LT(position(canonical(kSystemJdk17)), static_cast<long>(seen.size()))
      << "the machine's own JDK";
  for (const auto& [major, path] : seen) {
    EXPECT_NE(major, 0u);
    EXPECT_NE(major, 11u) << path;
  }
  // The order is highest major first, with equal majors sorted by path.
  ASSERT_TRUE(std::is_sorted(seen.begin(), seen.end(), [](auto& a, auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  }));
  EXPECT_EQ(json::compact(value.at(0)),
            json::compact(json::value{{"major", seen[0].first}, {"path", seen[0].second}}));
}

TEST(JavaDiscovery, CachesForTwoMinutesUnlessRefreshed) {
  TempDir dir;
  auto java = fake_java(dir / "jdk/bin/java", 17);
  game::java::java_discovery::ScanCache cache;
  // Counts the calls for sources, which tells a real scan from an answer out of the cache.
  int scans = 0;
  auto sources = [&]() -> Result<game::java::java_discovery::Sources> {
    ++scans;
    game::java::java_discovery::Sources s;
    s.configured_java = java;
    return s;
  };
  auto first = run_task(game::java::java_discovery::cached_scan(cache, false, sources));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  auto second = run_task(game::java::java_discovery::cached_scan(cache, false, sources));
  EXPECT_EQ(scans, 1);
  EXPECT_EQ(*second, *first);
  // With the file gone the cached list is out of date, so an empty answer can come only from a new
  // scan.
  fs::remove(java);
  auto refreshed = run_task(game::java::java_discovery::cached_scan(cache, true, sources));
  EXPECT_EQ(scans, 2);
  ASSERT_TRUE(refreshed);
  EXPECT_TRUE(refreshed->empty()) << "a refresh replaces the cache even with nothing found";
  // The empty list is itself cached: had the old one survived the refresh, this call would return
  // one entry.
  EXPECT_TRUE(run_task(game::java::java_discovery::cached_scan(cache, false, sources))->empty());

  cache.entry.break_for_test();
  EXPECT_EQ(run_task(game::java::java_discovery::cached_scan(cache, false, sources)).error(),
            game::java::java_discovery::kCacheLockBroken);
}

}  // namespace game::java
