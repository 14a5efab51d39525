/*
 * Exercises the machine lookups through real processes and temporary folders: shell scripts stand
 * in for Java, the host executable and the folder opener, and what they log or print is the
 * evidence. Environment variables and the working folder belong to the whole process, so the tests
 * replace them for a while and put them back. The permission report is taken in a forked child,
 * which can drop to another user without changing the test process. The Java scan also expects a
 * real JDK 17 under /usr/lib/jvm.
 */
#include "host/engine/machine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "core/base/strict_json.h"
#include "core/process/child_process.h"
#include "host/engine/store.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/temp_dir.h"

namespace engine {

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedVariable;
using test_support::TempDir;
using test_support::write_file;

// A stand-in Java that prints `output` on standard error, notes each run
// in `log` and exits with `status`.
void fake_java(const fs::path& path, const std::string& output, int status, const fs::path& log) {
  // The log line is written before the exit, so a run that fails still counts. `output` and the
  // log path sit inside single quotes in the script; neither may contain one, while the double
  // quotes of a version string pass through unchanged.
  write_file(path, "#!/bin/sh\necho run >> '" + log.string() + "'\necho '" + output +
                       "' >&2\nexit " + std::to_string(status) + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

// Each run appends one line, so the number of newlines is the number of times a fake was started.
std::size_t runs(const fs::path& log) {
  const std::string text = read_file(log);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The old numbering takes the part after "1.", so "1.8.0_402" gives 8, but "1." with nothing
// behind it stays 1. The version must stand in quotes, as the bare 17 gives 0, and it may follow
// other lines of output.
TEST(HostMachine, JavaMajorFromVersionOutput) {
  struct Case {
    std::string_view output;
    std::uint64_t major;
  } cases[] = {
      {R"(java version "1.8.0_402")", 8},
      {"openjdk version \"21.0.2\" 2024-01-16\nOpenJDK Runtime", 21},
      {R"(openjdk version "17")", 17},
      {"Picked up _JAVA_OPTIONS\nopenjdk version \"11.0.1\"", 11},
      {R"(java version "1.")", 1},
      {R"(openjdk version "0.1")", 0},
      {R"(java version 17)", 0},
      {"nothing here", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(engine::java_major_of(c.output), c.major) << c.output;
}

// Five fakes are started but three are listed: broken exits with 1 and silent names no version, so
// both are run and then dropped.
TEST(HostMachine, JavaScanFindsResolvesSortsAndCaches) {
  TempDir home, data, work;
  ScopedVariable home_variable("HOME", home.path().string());
  ScopedVariable config("XDG_CONFIG_HOME", (home / ".config").string());
  const fs::path log = work / "runs.log";
  fake_java(data / "runtimes/alpha/bin/java", "openjdk version \"21.0.2\"", 0, log);
  // Beta shares major 21 with alpha and has a capital letter on purpose: in plain byte order "B"
  // comes before "a", yet the list is expected to put alpha first.
  fake_java(data / "runtimes/Beta/bin/java", "java version \"21.0.1\"", 0, log);
  fake_java(data / "runtimes/old/bin/java", "java version \"1.8.0_402\"", 0, log);
  fake_java(data / "runtimes/broken/bin/java", "openjdk version \"22\"", 1, log);
  fake_java(home / ".jdks/silent/bin/java", "no version here", 0, log);
  // JAVA_HOME whose java is a link into another runtime: listed once, resolved.
  fs::create_directories(work / "linked/bin");
  fs::create_symlink(data / "runtimes/alpha/bin/java", work / "linked/bin/java");
  ScopedVariable java_home("JAVA_HOME", (work / "linked").string());
  ScopedVariable jdk_home("JDK_HOME", "");
  // A relative PATH entry would find the working folder's java.
  fake_java(work / "rel/java", "openjdk version \"99\"", 0, log);
  ScopedVariable path("PATH", "rel:/usr/bin");
  const fs::path before = fs::current_path();
  fs::current_path(work.path());

  auto store = engine::Store::create(data.path());
  ASSERT_TRUE(store);
  engine::JavaCache cache;
  auto list = cache.JavaInstallations(host::link::kNoDeadline, false, **store);
  // The working folder is put back before the result is asserted, because a failed ASSERT leaves
  // the test at once and later tests would start in a temporary folder that is gone.
  fs::current_path(before);
  ASSERT_TRUE(list) << list.error();

  std::vector<std::string> fakes;
  bool real_17 = false;
  for (const engine::Java& java : *list) {
    EXPECT_NE(java.path, "/usr/bin/java");
    // Real installations of the machine appear in the same list, so the exact comparison below is
    // limited to paths under the data folder.
    if (java.path.starts_with(data.path().string())) fakes.push_back(java.path);
    if (java.major == 17 && java.path.starts_with("/usr/lib/jvm/")) real_17 = true;
  }
  EXPECT_TRUE(real_17) << "the system JDK 17 is found";
  const std::string alpha = fs::canonical(data / "runtimes/alpha/bin/java").string();
  const std::string beta = fs::canonical(data / "runtimes/Beta/bin/java").string();
  const std::string old = fs::canonical(data / "runtimes/old/bin/java").string();
  EXPECT_EQ(fakes, (std::vector<std::string>{alpha, beta, old}));
  for (std::size_t i = 1; i < list->size(); ++i) EXPECT_GE((*list)[i - 1].major, (*list)[i].major);
  EXPECT_EQ(runs(log), 5u);  // alpha once, beta, old, broken, silent; never rel/java

  // Within 120 s the cache answers; refresh scans again.
  ASSERT_TRUE(cache.JavaInstallations(host::link::kNoDeadline, false, **store));
  EXPECT_EQ(runs(log), 5u);
  ASSERT_TRUE(cache.JavaInstallations(host::link::kNoDeadline, true, **store));
  // The refresh starts all five scripts again, the two unusable ones included: 5 + 5 = 10.
  EXPECT_EQ(runs(log), 10u);
}

// Callers that arrive during the scan and callers that arrive just after it must both end with the
// same single run, so the count holds however the threads are scheduled.
TEST(HostMachine, ConcurrentScansWaitForOne) {
  TempDir home, data, work;
  ScopedVariable home_variable("HOME", home.path().string());
  // The fakes still work with this PATH, since they name /bin/sh in full and use only echo and
  // exit, which the shell has built in.
  ScopedVariable path("PATH", "/nonexistent");
  ScopedVariable java_home("JAVA_HOME", "");
  const fs::path log = work / "runs.log";
  fake_java(data / "runtimes/only/bin/java", "openjdk version \"21\"", 0, log);
  auto store = engine::Store::create(data.path());
  ASSERT_TRUE(store);
  engine::JavaCache cache;
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i)
    callers.emplace_back(
        [&] { EXPECT_TRUE(cache.JavaInstallations(host::link::kNoDeadline, false, **store)); });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(runs(log), 1u);
  EXPECT_EQ(json::compact(engine::java_list_value({})), "[]");
}

TEST(HostMachine, MemoryFiguresFromTheMachine) {
  json::value memory = engine::Memory();
  ASSERT_TRUE(memory.is_object()) << json::compact(memory);
  EXPECT_GT(memory.at("total_mb").to_number<double>(), 0);
  EXPECT_LE(memory.at("available_mb").to_number<double>(),
            memory.at("total_mb").to_number<double>());
  // Available memory changes constantly, so equal text is expected only because the second call
  // falls within the cache time.
  EXPECT_EQ(json::compact(engine::Memory()), json::compact(memory));  // cached
}

// Runs the check in a child as `user` and returns its JSON, sent back through a pipe. The child
// leaves with _exit, so it neither returns into the test runner nor runs its exit handlers.
json::value permissions_as(uid_t user) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The group is changed first, because after setuid the process no longer has the right to
    // change it. If either call fails the pipe stays empty, and the parse check in the parent
    // reports it.
    if (user != ::geteuid() && (::setgid(65534) != 0 || ::setuid(user) != 0)) ::_exit(3);
    const std::string text = json::compact(engine::CheckPermissions());
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  // The loop ends when read returns 0, which needs every write end closed; that is why the parent
  // closed its own copy first. Reading before waitpid also keeps a child with a full pipe from
  // blocking forever.
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  auto parsed = base::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::value();
}

TEST(HostMachine, PermissionReport) {
  TempDir home;
  // Execute permission for others lets the nobody user pass through this folder, so a later
  // refusal comes from the protected folders themselves. Library gets the same for Mail.
  fs::permissions(home.path(), fs::perms::owner_all | fs::perms::others_exec);
  ScopedVariable home_variable("HOME", home.path().string());

  json::value none = permissions_as(::geteuid());
  EXPECT_EQ(none.at("full_disk_access"), "unknown");
  EXPECT_EQ(none.at("accessible_locations"), 0);
  EXPECT_EQ(none.at("platform"), "linux");
  EXPECT_EQ(none.at("note"), std::string(engine::kPermissionNote).c_str());
  EXPECT_EQ(none.at("elevated"), ::geteuid() == 0);

  fs::create_directories(home / ".Trash");
  fs::create_directories(home / "Library/Mail");
  fs::permissions(home / "Library", fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(home / ".Trash", fs::perms::owner_all);
  fs::permissions(home / "Library/Mail", fs::perms::owner_all);
  EXPECT_EQ(permissions_as(::geteuid()).at("full_disk_access"), "granted");

  // Only root can switch to another user; the checks above have already run by then.
  if (::geteuid() != 0) GTEST_SKIP() << "the refused case runs as root and drops to nobody";
  json::value refused = permissions_as(65534);
  EXPECT_EQ(refused.at("full_disk_access"), "required");
  EXPECT_EQ(refused.at("accessible_locations"), 0);
  EXPECT_EQ(refused.at("restricted_locations"), 2);
  EXPECT_EQ(refused.at("elevated"), false);
}

TEST(HostMachine, OfflineScriptStartsTheHostOnThisDataDirectory) {
  TempDir outer;
  // The apostrophe and the space here, and the space in the host's name, make the script fail to
  // run correctly unless it quotes both paths.
  const fs::path data = outer / "it's data";
  auto store = engine::Store::create(data);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->update([](json::object& document) -> Result<void> {
    document["instances"].as_array().push_back(json::object{{"id", "inst-1_A"}, {"name", "One"}});
    document["instances"].as_array().push_back(json::object{{"id", "a.b"}, {"name", "Dot"}});
    return {};
  }));
  const fs::path host = outer / "host exe";
  // Printing "|" after each argument makes the boundaries visible: a path split at its space would
  // show up as two arguments.
  write_file(host, "#!/bin/sh\nprintf '%s|' \"$KESTROVE_PREVIEW_DATA_DIR\" \"$@\"\n");
  fs::permissions(host, fs::perms::owner_all);

  // "a.b" is a stored instance and is still refused, while "../x" is not stored and gets the same
  // error rather than the no-such-instance one: the form of the id is checked before the lookup.
  EXPECT_EQ(engine::OfflineScript(**store, host.string(), "a.b").error(), engine::kScriptIdInvalid);
  EXPECT_EQ(engine::OfflineScript(**store, host.string(), "../x").error(),
            engine::kScriptIdInvalid);
  EXPECT_EQ(engine::OfflineScript(**store, host.string(), "missing").error(),
            engine::kNoSuchInstance);
  auto script = engine::OfflineScript(**store, host.string(), "inst-1_A");
  ASSERT_TRUE(script) << script.error();
  EXPECT_EQ(*script, (data / "launch-scripts/inst-1_A.sh").string());
  EXPECT_EQ(fs::status(*script).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string text = read_file(*script);
  EXPECT_TRUE(text.starts_with("#!/bin/sh\n# Kestrove Quon 离线启动；不含密钥或登录令牌。\n"))
      << text;

  auto run = process::run_captured({*script}, std::chrono::seconds(10));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.standard_output, data.string() + "|--launch-offline|inst-1_A|");
}

TEST(HostMachine, OpenFolderShowsOnlyExistingFoldersByAbsolutePath) {
  TempDir dir;
  write_file(dir / "opener", "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$0.log\"\n");
  fs::permissions(dir / "opener", fs::perms::owner_all);
  ScopedVariable opener("KESTROVE_TEST_OPENER", (dir / "opener").string());
  fs::create_directories(dir / "-folder");
  write_file(dir / "file", "x");
  EXPECT_EQ(engine::OpenFolder(dir / "file").error(), engine::kFolderMissing);
  EXPECT_EQ(engine::OpenFolder(dir / "missing").error(), engine::kFolderMissing);
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  // A relative name starting with a dash could be read as an option by the opener; the expected
  // log shows it receives the absolute path instead.
  ASSERT_TRUE(engine::OpenFolder("-folder"));
  fs::current_path(before);
  std::string log;
  // OpenFolder returns once the opener has started, so the log may appear later. The loop polls
  // for up to 500 × 10 ms, about 5 s, and stops at the first text.
  for (int i = 0; i < 500 && log.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = read_file(dir / "opener.log");
  }
  EXPECT_EQ(log, (dir / "-folder").string() + "|");
}

}  // namespace

}  // namespace engine
