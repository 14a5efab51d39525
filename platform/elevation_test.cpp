/*
 * Runs shell commands through elevated_request and spawn, with a test program in the elevator's
 * place, and checks the status, the output and the pause. The fixture points
 * KESTROVE_TEST_ELEVATOR at that program before each test and clears both variables afterwards,
 * because the environment is shared by the whole process. A test calls start() to spawn with a
 * piped standard output, then finish() to drain the pipe and reap the child.
 */
#include "platform/elevation.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/test_elevator.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ran {
  int status = -1;
  std::string out;
};

Ran finish(SpawnedProcess process) {
  Ran ran;
  char chunk[4096];
  // Drains the pipe before reaping: a child blocked on a full pipe would never exit if it were
  // waited for first.
  for (ssize_t got; (got = ::read(process.standard_output.get(), chunk, sizeof chunk)) > 0;)
    ran.out.append(chunk, static_cast<std::size_t>(got));
  auto status = reap(process.pid);
  // A failed reap or a death by signal gives -1, which no exit status can equal.
  ran.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return ran;
}

class Elevation : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTROVE_TEST_ELEVATOR", test_support::test_elevator().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KESTROVE_TEST_ELEVATOR");
    ::unsetenv("KESTROVE_TEST_ELEVATOR_PAUSE");
  }
  Expected<SpawnedProcess> start(const std::string& command) {
    SpawnRequest request = elevated_request(command);
    request.standard_output = StandardStream::pipe();
    return spawn(request);
  }
};

TEST_F(Elevation, TheCommandRunsThroughTheShellWithItsStatusAndOutput) {
  EXPECT_EQ(elevated_request("true").program, test_support::test_elevator().string());
  auto started = start("echo 'as admin'; exit 4");
  ASSERT_TRUE(started);
  Ran ran = finish(std::move(*started));
  EXPECT_EQ(ran.status, 4);
  EXPECT_EQ(ran.out, "as admin\n");
}

TEST_F(Elevation, WithoutATestElevatorTheSystemPromptIsNamed) {
  ::unsetenv("KESTROVE_TEST_ELEVATOR");
  // Only builds the request and spawns nothing, so no prompt appears.
  SpawnRequest request = elevated_request("id -u");
  EXPECT_EQ(request.program, "/usr/bin/pkexec");
  EXPECT_EQ(request.arguments, (std::vector<std::string>{"/bin/sh", "-c", "id -u"}));
}

TEST_F(Elevation, TheTestElevatorWaitsWhileItsPauseFileExists) {
  test_support::TempDir dir;
  test_support::write_file(dir / "pause", "");
  ::setenv("KESTROVE_TEST_ELEVATOR_PAUSE", (dir / "pause").c_str(), 1);
  auto started = start("echo ran > '" + (dir / "marker").string() + "'");
  ASSERT_TRUE(started);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!fs::exists(dir / "pause.waiting") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  // Gives a command that ignored the pause time to write its marker; without this the next check
  // could pass too early.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(dir / "marker"));
  // Must come before finish(), which blocks until the child's output closes.
  fs::remove(dir / "pause");
  EXPECT_EQ(finish(std::move(*started)).status, 0);
  EXPECT_EQ(test_support::read_file(dir / "marker"), "ran\n");
}

}  // namespace
}  // namespace platform
