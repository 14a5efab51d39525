// The bundle as a player runs it: its programs started from the bundle's
// folder (given as --bundle=FOLDER; scripts/test gives the release build's)
// with a fresh home and none of our variables, on the display the test runs
// under. Each program must find everything it opens in that folder; the
// test reads, from outside, which files each process maps, a picture of the
// window, and which processes are left once the window has closed.
//
//   tests/support/keyring-session tests/support/on-display \
//     build/test/stub/kestrove_bundle_tests --bundle=build/release/bin

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.h"
#include "tests/support/capture_text.h"
#include "tests/support/process_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/top_level_window.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::alive;
using test_support::exe_of;
using test_support::exit_of;
using test_support::left_behind;
using test_support::process_running;
using test_support::tree_of;
using test_support::wait_until;

fs::path& bundle() {
  static fs::path folder;
  return folder;
}

std::string maps_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first process of the tree under `root` that maps `file`.
std::optional<pid_t> process_mapping(pid_t root, const fs::path& file) {
  for (pid_t pid : tree_of(root))
    if (maps_of(pid).find(file.string()) != std::string::npos) return pid;
  return std::nullopt;
}

// A player's session: a home of its own and none of our variables.
class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bundle().empty()) << "give the bundle's folder: --bundle=FOLDER";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/support/on-display";
  }
  // Whatever a failed test left running goes with it.
  void TearDown() override {
    for (pid_t pid : started_) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, WNOHANG);
    }
    left_behind(5s);
  }

  platform::SpawnedProcess start(const std::string& program,
                                 const std::vector<std::string>& arguments = {}) {
    platform::SpawnRequest request{.program = (bundle() / program).string(),
                                   .arguments = arguments,
                                   .environment_changes = {},
                                   .working_dir = home.path(),
                                   .standard_input = {},
                                   .standard_output = platform::StandardStream::to_file(output),
                                   .standard_error = platform::StandardStream::to_file(output),
                                   .inherited_descriptors = {},
                                   .own_process_group = true};
    for (char** variable = environ; *variable; ++variable) {
      std::string_view entry(*variable);
      if (entry.starts_with("KESTROVE_"))
        request.environment_changes.emplace_back(std::string(entry.substr(0, entry.find('='))),
                                                 std::nullopt);
    }
    for (auto [name, folder] :
         {std::pair{"HOME", ""}, std::pair{"XDG_CONFIG_HOME", "config"},
          std::pair{"XDG_DATA_HOME", "share"}, std::pair{"XDG_CACHE_HOME", "cache"}})
      request.environment_changes.emplace_back(name, (home / folder).string());
    auto started = platform::spawn(request);
    EXPECT_TRUE(started) << program << ": " << started.error().text();
    if (started) started_.push_back(started->pid);
    return started ? std::move(*started) : platform::SpawnedProcess{};
  }

  std::string said() const { return test_support::read_file(output); }

  // Waits for the window of `pid` to show the instance page, read from a
  // picture of it.
  void expect_instance_page(pid_t pid) {
    ASSERT_TRUE(wait_until(
        [&] { return !alive(pid) || test_support::top_level_size(pid).has_value(); }, 60s));
    ASSERT_TRUE(test_support::top_level_size(pid)) << "no window\n" << said();
    const fs::path picture = home / "window.png";
    std::string read;
    const bool shown = wait_until(
        [&] {
          auto png = test_support::capture_top_level(pid);
          if (!png) return !alive(pid);
          test_support::write_file(picture, *png);
          read = test_support::read_capture(picture, "chi_sim+eng");
          return read.find("还没有实例") != std::string::npos;
        },
        60s);
    EXPECT_TRUE(shown) << "the window shows no instance page; read: " << read << "\n" << said();
  }

  // Closes the window as the window manager does; the program ends with
  // status 0 and leaves no process behind.
  void expect_clean_close(pid_t pid) {
    ASSERT_TRUE(test_support::close_top_level(pid)) << said();
    auto status = exit_of(pid, 30s);
    if (!status) {
      ::kill(-pid, SIGKILL);
      status = exit_of(pid, 5s);
      ADD_FAILURE() << "the program did not end once its window was closed\n" << said();
    }
    EXPECT_EQ(status, 0) << said();
    const auto left = left_behind(15s);
    EXPECT_TRUE(left.empty()) << "left running: " << ::testing::PrintToString(left);
  }

  test_support::TempDir home;
  fs::path output = home / "output.txt";
  std::vector<pid_t> started_;
};

TEST_F(Bundle, TheStubBecomesTheHostWhoseWindowAndCoreComeFromTheBundle) {
  auto host = start("vantlock");
  ASSERT_GT(host.pid, 0);
  expect_instance_page(host.pid);
  if (HasFatalFailure()) return;
  // The stub became the host, which keeps its data in the player's folder.
  EXPECT_EQ(exe_of(host.pid), (bundle() / "kestrove-quon").string());
  const fs::path data = home / "config/app.vantlock.launcher";
  EXPECT_TRUE(fs::is_directory(data / "quon-host")) << said();
  // The page's side of the bridge in the web process, and the Touch Bar
  // library in the host, both from the bundle.
  EXPECT_TRUE(
      process_mapping(host.pid, bundle() / "kestrove-web-process/libkestrove_web_process.so"))
      << said();
  EXPECT_TRUE(wait_until(
      [&] {
        return maps_of(host.pid).find((bundle() / "libkestrove_touchbar.so").string()) !=
               std::string::npos;
      },
      30s))
      << said();

  // A second start hands an offline launch to the running window, which asks
  // the core: the one beside the host starts and takes the instance's game
  // lock before it refuses an instance that does not exist.
  auto second = start("vantlock", {"--launch-offline", "no-such-instance"});
  EXPECT_EQ(exit_of(second.pid, 30s), 0) << said();
  EXPECT_TRUE(wait_until(
      [&] { return process_running(host.pid, bundle() / "kestrove-quon-core").has_value(); }, 30s))
      << said();
  EXPECT_TRUE(
      wait_until([&] { return fs::exists(data / "runtime/no-such-instance/game.lock"); }, 30s))
      << "the core never took up the launch\n"
      << said();
  // Closing asks the running core whether it may go ("__can_release"):
  // without its answer the host would ask the player and stay. It answers,
  // and both end.
  auto core = process_running(host.pid, bundle() / "kestrove-quon-core");
  ASSERT_TRUE(core) << "the core ended before the close\n" << said();
  expect_clean_close(host.pid);
}

TEST_F(Bundle, TheCoreStartedByItselfOpensItsOwnWindowFromTheBundle) {
  // Started with neither variable of the windowless mode, the core opens
  // its window module; the instance page's list is the core's own answer.
  auto core = start("kestrove-quon-core");
  ASSERT_GT(core.pid, 0);
  expect_instance_page(core.pid);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(fs::exists(home / "config/app.vantlock.launcher/state.json")) << said();
  EXPECT_TRUE(maps_of(core.pid).find((bundle() / "libkestrove_legacy_shell.so").string()) !=
              std::string::npos)
      << said();
  EXPECT_TRUE(
      process_mapping(core.pid, bundle() / "kestrove-web-process/libkestrove_web_process.so"))
      << said();
  expect_clean_close(core.pid);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--bundle="))
      bundle() = fs::weakly_canonical(fs::absolute(argv[i] + std::strlen("--bundle=")));
  // What the programs leave behind comes to this test, to be seen.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  return RUN_ALL_TESTS();
}
