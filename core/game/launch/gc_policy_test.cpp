/*
 * Checks the choice of garbage collector from the pure rules up to real trial runs. The first
 * tests feed tables of arguments, versions and processors to functions that start no process. The
 * later ones run `resolve` and `supported` to completion against a temporary data folder, with
 * either the installed Java or a small shell script in its place. The capability file in that
 * folder carries state from one call to the next, so several tests depend on the order of their
 * calls and judge the result by what the file holds afterwards.
 */
#include "core/game/launch/gc_policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "core/base/json.h"
#include "tests/support/json_values.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace game::launch {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

using test_support::run_task;

namespace {

// Leaving out the hardware passes an empty brand with zero memory and cores. That is enough for an
// explicit setting, while the "auto" cases hand in a machine of their own.
Decision decide_for(std::string setting, const fs::path& java, std::uint32_t major,
                    const fs::path& data_dir, const Hardware& hardware = {}) {
  return run_task(game::launch::resolve(std::move(setting), java, major, data_dir, hardware));
}

// Mode 0755 is needed because the trial starts the file as a program, which the system refuses
// without the execute bit.
fs::path script(const fs::path& path, std::string_view body) {
  write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
  fs::permissions(path, fs::perms(0755));
  return path;
}

// Returns a copy, since the parsed file dies with this function. A file without an "entries"
// object counts as empty instead of failing here, so the size checks in the tests report it.
json::object cache_entries(const fs::path& data_dir) {
  json::value file = test_support::parse_json(read_file(data_dir / "runtime/gc-capabilities.json"));
  const json::object* entries = json::object_member(file, "entries");
  return entries ? *entries : json::object();
}

// Sets a variable for one test and restores the environment after it.
class ScopedVariable {
 public:
  // The final 1 makes setenv replace a value that is already there.
  ScopedVariable(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedVariable() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name has to outlive the object; the tests pass string
  // literals.
  const char* name_;
};

// Sits exactly on the limit of 8 cores and a little above the memory limit of 15872 MB that the
// eligibility test pins down.
const Hardware kCapable{"Apple M1", 16384, 8};

}  // namespace

// The refused texts each break one rule: something follows the name, the prefix is absent, the
// plus or minus sign is absent, the case differs, or the option has nothing to do with a
// collector.
TEST(GcPolicy, RecognisesCollectorArguments) {
  struct Case {
    std::string text;
    bool expected;
  } cases[] = {
      {"-XX:+UseG1GC", true},
      {"'-XX:-UseZGC'", true},
      {"\"-XX:+ZGenerational\"", true},
      {"-XX:+UseShenandoahGC", true},
      {"-XX:+UseG1GC=1", false},
      {"UseG1GC", false},
      {"-XX:UseG1GC", false},
      {"-xx:+useg1gc", false},
      {"-XX:+UseStringDeduplication", false},
  };
  for (const auto& c : cases) EXPECT_EQ(game::launch::gc_argument(c.text), c.expected) << c.text;

  using Flags = std::vector<std::string>;
  // Of the versions tried here, 21 and 22 get the extra generational flag while 17 and 23 get the
  // plain one. A name that is no known collector gives an empty list.
  EXPECT_EQ(game::launch::flags("zgc", 17), (Flags{"-XX:+UseZGC"}));
  EXPECT_EQ(game::launch::flags("zgc", 21), (Flags{"-XX:+UseZGC", "-XX:+ZGenerational"}));
  EXPECT_EQ(game::launch::flags("zgc", 22), (Flags{"-XX:+UseZGC", "-XX:+ZGenerational"}));
  EXPECT_EQ(game::launch::flags("zgc", 23), (Flags{"-XX:+UseZGC"}));
  EXPECT_EQ(game::launch::flags("g1", 8), (Flags{"-XX:+UseG1GC"}));
  EXPECT_EQ(game::launch::flags("default", 17), Flags{});
}

TEST(GcPolicy, EligibilityByMemoryCoresAndProcessorAge) {
  struct Case {
    std::string brand;
    bool expected;
  } cases[] = {
      {"Apple M1", true},
      {"Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz", false},
      {"Intel(R) Core(TM) i9-9900K CPU @ 3.60GHz", true},
      {"12th Gen Intel(R) Core(TM) i7-12700H", true},
      {"Intel(R) Core(TM) i7-4790 CPU", false},
      {"Intel® Core™ Ultra 7 155H", true},
      {"Intel(R) Core(TM) 7 150U", true},
      {"Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz", false},
      {"Intel(R) Xeon(R) Platinum 8259CL CPU", true},
      {"Intel(R) Xeon(R) W-2245 CPU @ 3.90GHz", true},
      {"Intel(R) Xeon(R) CPU E5-2680 v4", false},
      {"AMD Ryzen 7 1700 Eight-Core Processor", false},
      {"AMD Ryzen 9 5950X 16-Core Processor", true},
      {"AMD Ryzen Threadripper PRO 3995WX", true},
      {"AMD EPYC 7551 32-Core Processor", false},
      {"AMD EPYC 7742 64-Core Processor", true},
      {"Some Future CPU", false},
  };
  // Memory and cores stay at passing values, so the brand text alone decides each case.
  for (const auto& c : cases)
    EXPECT_EQ(game::launch::eligible(Hardware{c.brand, 16384, 8}), c.expected) << c.brand;
  // One megabyte below 15872 fails, and so does one core below 8, however much memory there is.
  // The last case passes on the exact memory limit, with the processor name in the middle of the
  // brand text.
  EXPECT_FALSE(game::launch::eligible(Hardware{"Apple M1", 15871, 8}));
  EXPECT_FALSE(game::launch::eligible(Hardware{"Apple M1", 65536, 7}));
  EXPECT_TRUE(game::launch::eligible(Hardware{"VirtualApple @ 2.50GHz Apple M1", 15872, 8}));
}

TEST(GcPolicy, DecisionsThatNeedNoTrialRun) {
  TempDir dir;
  const fs::path java = "/usr/bin/java";
  {
    // A collector flag in the environment outranks all four settings. Only "default" still asks to
    // strip the launch's own collector arguments. The variable is gone at the end of this block,
    // so the cases below are not affected by it.
    ScopedVariable options("JAVA_TOOL_OPTIONS", "-Xmx2G -XX:+UseParallelGC");
    for (const char* setting : {"auto", "default", "g1", "zgc"}) {
      Decision decision = decide_for(setting, java, 17, dir.path(), kCapable);
      EXPECT_EQ(decision.message, game::launch::kEnvironmentDecides) << setting;
      EXPECT_EQ(decision.strip, std::string_view(setting) == "default") << setting;
      EXPECT_TRUE(decision.flags.empty());
      EXPECT_EQ(decision.label, game::launch::kLabelJavaDefault);
    }
  }
  EXPECT_EQ(decide_for("auto", java, 17, dir.path(), Hardware{"Apple M1", 8192, 8}).message,
            game::launch::kAutoNotEligible);
  Decision chosen_default = decide_for("default", java, 17, dir.path());
  EXPECT_EQ(chosen_default.message, game::launch::kDefaultChosen);
  EXPECT_TRUE(chosen_default.strip);
  // Settings are matched by exact case: "ZGC" is not "zgc". It gets the message of the default
  // choice but, unlike a real "default", leaves the launch's own arguments in place.
  Decision unknown = decide_for("ZGC", java, 17, dir.path());
  EXPECT_EQ(unknown.message, game::launch::kDefaultChosen);
  EXPECT_FALSE(unknown.strip);
  EXPECT_EQ(decide_for("zgc", java, 11, dir.path()).message,
            "当前 Java 11 不支持所选回收器，保留 Java 原策略。");
  EXPECT_EQ(decide_for("g1", java, 7, dir.path()).message,
            "当前 Java 7 不支持所选回收器，保留 Java 原策略。");
  EXPECT_FALSE(fs::exists(dir / "runtime")) << "no trial run for any of these";
}

// Needs a Java at this path that accepts the version 17 flags and refuses the generational one.
TEST(GcPolicy, TheRealJavaIsTriedOnceAndRemembered) {
  TempDir dir;
  const fs::path java = "/usr/bin/java";
  Decision zgc = decide_for("auto", java, 17, dir.path(), kCapable);
  EXPECT_EQ(zgc.label, game::launch::kLabelZgc);
  EXPECT_EQ(zgc.message, game::launch::kAutoAccepted);
  EXPECT_EQ(zgc.flags, std::vector<std::string>{"-XX:+UseZGC"});
  EXPECT_TRUE(zgc.strip);

  Decision g1 = decide_for("g1", java, 17, dir.path());
  EXPECT_EQ(g1.label, game::launch::kLabelG1);
  EXPECT_EQ(g1.message, game::launch::kChoiceAccepted);

  // Claiming Java 21 adds a flag this Java 17 refuses.
  Decision refused = decide_for("zgc", java, 21, dir.path());
  EXPECT_EQ(refused.message, game::launch::kTrialFailed);
  EXPECT_TRUE(refused.flags.empty());
  EXPECT_FALSE(refused.strip);

  // Three different questions were asked, so three entries exist, the refusal among them. The size
  // is checked first because looking up an absent key with [] would add it.
  json::object entries = cache_entries(dir.path());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[game::launch::cache_key(java, 17, {"-XX:+UseZGC"})], true);
  EXPECT_EQ(entries[game::launch::cache_key(java, 21, {"-XX:+UseZGC", "-XX:+ZGenerational"})],
            false);
  const std::string text = read_file(dir / "runtime/gc-capabilities.json");
  EXPECT_EQ(text.substr(0, 17), "{\n  \"entries\": {\n") << "pretty, two-space indent";
}

TEST(GcPolicy, TrialRunsAreCleanCachedAndBounded) {
  TempDir dir;
  // Each script run appends one line here, so the number of lines is the number of trial runs.
  const std::string runs = (dir / "runs.txt").string();
  // Accepts only without the Java variables and inside the runtime folder.
  const fs::path java =
      script(dir / "java-picky",
             "echo run >> " + runs +
                 "\n"
                 "[ -z \"$JDK_JAVA_OPTIONS$_JAVA_OPTIONS\" ] || exit 1\n"
                 "[ \"$(basename \"$(pwd)\")\" = runtime ] || exit 1\n"
                 "[ \"$1 $2 $3 $4\" = \"-XX:+UseG1GC -Xms16M -Xmx64M -version\" ] || exit 1");
  {
    // Neither variable names a collector, so the environment does not settle the decision and the
    // trial goes ahead. The script then exits with 1 if either one reaches it.
    ScopedVariable a("JDK_JAVA_OPTIONS", "-Xmx1G");
    ScopedVariable b("_JAVA_OPTIONS", "-Dx=1");
    EXPECT_EQ(decide_for("g1", java, 17, dir.path()).label, game::launch::kLabelG1);
  }

  const fs::path failing = script(dir / "java-failing", "echo run >> " + runs + "\nexit 1");
  // The same question twice: the first call runs the script and stores false, the second reads
  // that answer. Together with the run of the first script this makes two lines and two entries.
  EXPECT_EQ(decide_for("g1", failing, 17, dir.path()).message, game::launch::kTrialFailed);
  EXPECT_EQ(decide_for("g1", failing, 17, dir.path()).message, game::launch::kTrialFailed);
  EXPECT_EQ(read_file(runs), "run\nrun\n")
      << "the second answer for the failing Java came from the cache";
  EXPECT_EQ(cache_entries(dir.path()).size(), 2u);

  // A Java that hangs is killed after 2 s and leaves the cache as it was.
  const fs::path hanging = script(dir / "java-hanging", "exec sleep 30");
  const std::string before = read_file(dir / "runtime/gc-capabilities.json");
  EXPECT_EQ(decide_for("g1", hanging, 17, dir.path()).message, game::launch::kTrialFailed);
  EXPECT_EQ(read_file(dir / "runtime/gc-capabilities.json"), before);

  // A program that cannot be started is treated like the hanging one: the collector is refused,
  // but nothing is remembered, so a later call can try again.
  EXPECT_EQ(decide_for("g1", dir / "no-such-java", 17, dir.path()).message,
            game::launch::kTrialFailed);
  EXPECT_EQ(read_file(dir / "runtime/gc-capabilities.json"), before);
}

TEST(GcPolicy, TheCacheStaysSmallAndSurvivesDamage) {
  TempDir dir;
  const fs::path java = script(dir / "java-ok", "exit 0");
  const fs::path cache = dir / "runtime/gc-capabilities.json";
  json::object entries;
  for (int i = 0; i < 40; ++i) {
    char key[8];
    // Two padded digits make text order equal number order, which the check for the smallest keys
    // relies on.
    std::snprintf(key, sizeof key, "k%02d", i);
    entries[key] = true;
  }
  write_file(cache, json::pretty(json::value{{"entries", entries}}, 2, true));
  // The new answer makes 41 entries and 32 may stay, so nine go: k00 to k08.
  ASSERT_TRUE(run_task(game::launch::supported(java, 17, {"-XX:+UseG1GC"}, dir.path())));
  json::object kept = cache_entries(dir.path());
  EXPECT_EQ(kept.size(), 32u);
  EXPECT_FALSE(kept.contains("k08")) << "the nine smallest keys go";
  EXPECT_TRUE(kept.contains("k09"));
  EXPECT_TRUE(kept.contains(game::launch::cache_key(java, 17, {"-XX:+UseG1GC"})));

  // Four kinds of damage: no "entries" member, one byte more than 64 KiB, an answer that is not a
  // boolean, and JSON that breaks off. Each time the old content is dropped and the file ends up
  // with just the new answer.
  for (std::string damaged : {std::string(R"({"other": {}})"), std::string(65'537, ' '),
                              std::string(R"({"entries": {"a": 1}})"), std::string("{")}) {
    write_file(cache, damaged);
    ASSERT_TRUE(run_task(game::launch::supported(java, 17, {"-XX:+UseZGC"}, dir.path())));
    EXPECT_EQ(cache_entries(dir.path()).size(), 1u);
  }

  // A runtime folder that cannot be made: no trial run, no answer but false.
  TempDir blocked;
  write_file(blocked / "runtime", "a file where the folder should be");
  EXPECT_FALSE(run_task(game::launch::supported(java, 17, {"-XX:+UseG1GC"}, blocked.path())));
}

}  // namespace game::launch
