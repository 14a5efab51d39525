/*
 * Tests the host check, the hand-off and the check of the install location. The first test feeds
 * host_from a table of values and then goes through the real environment; the second puts a shell
 * script in the host's place, with the id of a process already ended, and follows it through the
 * wait and the restart. The Variable guard restores the environment after each test, while HANDOFF
 * is process-wide and is reset by hand.
 */
#include "core/services/host_update.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/base/json.h"
#include "core/services/update_install.h"
#include "platform/own_executable.h"
#include "tests/support/recording_app.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace services::host_update {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kOwn = "/opt/kestrove/kestrove-quon-core";
// Also appears as "777" in the cases below, where the core's own id must be refused as the host's.
constexpr std::uint32_t kOwnPid = 777;

// Success becomes the empty string, so one table column can hold both expected errors and expected
// successes.
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? std::string() : result.error();
}

// Sets a variable for one test and puts the old state back.
class Variable {
 public:
  // The old value is copied before the change, since setenv and unsetenv may invalidate the
  // pointer getenv returned. No value means that the variable is removed for the test.
  Variable(std::string_view name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~Variable() {
    // Without an old value the variable did not exist, so it is removed rather than left empty.
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The id of a process that has ended and been collected.
pid_t gone_pid() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and stream buffers the child inherited from the test process.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // Until waitpid has collected the child, its id would still exist as a zombie and kill would
  // find it. Afterwards the id is free, and kill reports ESRCH unless the system hands it out
  // again.
  return child;
}

}  // namespace

TEST(HostUpdate, ChecksTheHostFromTheEnvironment) {
  const std::string missing(kPidMissing), invalid(kHostInvalid);
  struct Case {
    std::optional<std::string_view> exe, pid;
    std::string error;
  } cases[] = {
      {std::nullopt, "4242", std::string(kHostMissing)},
      {"/opt/kestrove/vantlock", std::nullopt, missing},
      {"/opt/kestrove/vantlock", "4242", ""},
      {"/opt/kestrove/vantlock", "+4242", ""},
      {"/opt/kestrove/./vantlock", "4242", ""},
      {"/opt/kestrove/sub/../vantlock", "4242", invalid},
      {"/opt/kestrove/vantlock", "-1", missing},
      {"/opt/kestrove/vantlock", "abc", missing},
      {"/opt/kestrove/vantlock", "4294967296", missing},
      {"/opt/kestrove/vantlock", "+", missing},
      {"/opt/kestrove/vantlock", "", missing},
      {"/opt/kestrove/vantlock", "\xff", missing},
      {"/opt/kestrove/vantlock", "1", invalid},
      {"/opt/kestrove/vantlock", "777", invalid},
      {"", "4242", invalid},
      {"/elsewhere/vantlock", "4242", invalid},
      {"opt/kestrove/vantlock", "4242", invalid},
      {"/opt/kestrove/kestrove-quon", "4242", invalid},
  };
  for (const auto& c : cases) {
    auto found = host_from(c.exe, c.pid, kOwn, kOwnPid);
    EXPECT_EQ(error_of(found), c.error)
        << (c.exe ? *c.exe : "(none)") << " " << (c.pid ? *c.pid : "(none)");
    if (found) EXPECT_EQ(found->pid, 4242u);
  }
  // An empty value is enough for enabled(), but host() then refuses the empty path.
  Variable exe(kHostExeVariable, "");
  Variable pid(kHostPidVariable, "4242");
  EXPECT_TRUE(enabled()) << "present, whatever its value";
  EXPECT_EQ(error_of(host()), invalid);
}

TEST(HostUpdate, AHostAlreadyGoneEndsTheWaitAtOnceAndIsStartedWithoutTheVariables) {
  const fs::path folder = fs::path(*platform::own_executable()).parent_path();
  // host() accepts only a program with the host's name in the running executable's folder, so the
  // script has to be written there and not into the temporary folder.
  const fs::path script = folder / "vantlock";
  test_support::TempDir scratch;
  const fs::path seen = scratch / "environment";
  // The script writes to a ".part" file and renames it, so the awaited file appears only once it
  // is complete.
  test_support::write_file(script, "#!/bin/sh\nenv > '" + seen.string() + ".part'\nmv '" +
                                       seen.string() + ".part' '" + seen.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  Variable exe(kHostExeVariable, script.string());
  Variable pid(kHostPidVariable, std::to_string(gone_pid()));
  // Shows that the restart removes just the two host variables and passes the rest on.
  Variable marker("KESTROVE_TEST_MARKER", "kept");

  test_support::RecordingApp app;
  HANDOFF = false;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(test_support::run_task(wait_for_host_exit(app, true)));
  // The first test of the process comes before any pause, so a host already gone needs none of the
  // 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(HANDOFF.load()) << "the core lives on to finish";
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0], (test_support::RecordingApp::Event{"host-update-handoff",
                                                                json::object{{"restart", true}}}));

  EXPECT_TRUE(restart_host());
  // restart_host does not wait for the script, so its output is polled for up to 100 times 50 ms,
  // or 5 seconds.
  for (int i = 0; i < 100 && !fs::exists(seen); ++i) std::this_thread::sleep_for(50ms);
  const std::string environment = test_support::read_file(seen);
  fs::remove(script);
  // Lowered again, since a successful wait leaves it raised for the tests that follow in this
  // process.
  HANDOFF = false;
  EXPECT_EQ(environment.find("KESTROVE_HOST_EXE="), std::string::npos);
  EXPECT_EQ(environment.find("KESTROVE_HOST_PID="), std::string::npos);
  EXPECT_NE(environment.find("KESTROVE_TEST_MARKER=kept"), std::string::npos);
}

// The location is judged by the path's text alone, and none of these files need exist. "/VolumesX"
// must pass, which shows that a folder merely beginning with "/Volumes" is not taken for a mounted
// image.
TEST(UpdateLocation, RefusesADiskImageOrATranslocatedCopy) {
  const std::string refused(kLocationNotInstalled);
  struct Case {
    std::string_view path;
    std::string error;
  } cases[] = {
      {"/Volumes/Installer/Kestrove.app/Contents/MacOS/kestrove-quon-core", refused},
      {"/private/var/folders/x/AppTranslocation/1/d/Kestrove.app/Contents/MacOS/core", refused},
      {"/VolumesX/Kestrove.app/Contents/MacOS/kestrove-quon-core", ""},
      {"/Applications/Kestrove.app/Contents/MacOS/kestrove-quon-core", ""},
      {"/opt/kestrove/kestrove-quon-core", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(installed_location_of(c.path)), c.error) << c.path;
}

}  // namespace services::host_update
