// The stub run as the system would run it: copied beside stand-in targets
// that write down how they were started.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/spawn.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Writes its program path, arguments and the contract's variables to started.txt.
constexpr std::string_view kTarget = R"(#!/bin/sh
{
  echo "program=$0"
  for a in "$@"; do echo "arg=$a"; done
  echo "legacy=${KESTROVE_LEGACY_GUI-unset}"
  echo "canonical=${KESTROVE_CANONICAL_HOST_EXE-unset}"
  echo "host_exe=${KESTROVE_HOST_EXE-unset}"
  echo "host_pid=${KESTROVE_HOST_PID-unset}"
} > "$(dirname "$0")/started.txt"
)";

// A status of -1 means the program could not be spawned or did not exit by itself, for instance
// because a signal ended it.
struct StubRun {
  int status = -1;
  std::string error_output;
};

// Seeds the four variables with old values, so a test can tell one the stub removed (unset) from
// one it left alone (stale, /old/host, 42) or wrote anew. The argument with spaces shows that
// arguments arrive whole.
StubRun run(const fs::path& program, const std::string& version, const fs::path& errors) {
  auto child = platform::spawn({.program = program.string(),
                                .arguments = {"--launch-offline", "id with space"},
                                .environment_changes = {{"KESTROVE_TEST_SYSTEM_VERSION", version},
                                                        {"KESTROVE_LEGACY_GUI", "stale"},
                                                        {"KESTROVE_CANONICAL_HOST_EXE", "stale"},
                                                        {"KESTROVE_HOST_EXE", "/old/host"},
                                                        {"KESTROVE_HOST_PID", "42"}},
                                .standard_error = platform::StandardStream::to_file(errors)});
  if (!child) return {};
  auto ended = platform::reap(child->pid);
  // WEXITSTATUS has a meaning only when WIFEXITED holds. The error file is read after the child is
  // reaped.
  return {.status = ended && WIFEXITED(*ended) ? WEXITSTATUS(*ended) : -1,
          .error_output = read_file(errors)};
}

class Stub : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bundle);
    // A copy, not a link: the stub looks for its targets beside its real file, and a link would
    // lead it to the folder of VANTLOCK_EXE.
    fs::copy_file(VANTLOCK_EXE, bundle / "vantlock");
    for (const char* name : {"kestrove-quon", "kestrove-quon-core"}) {
      write_file(bundle / name, kTarget);
      // Without the execute bit execv would refuse the script.
      fs::permissions(bundle / name, fs::perms::owner_all);
    }
    // This folder holds no targets, so a start through the link works only if the stub resolves it
    // to the bundle.
    fs::create_directories(home / "elsewhere");
    fs::create_symlink(bundle / "vantlock", home / "elsewhere/Kestrove");
  }
  // Must stay declared before bundle, whose initializer reads it.
  test_support::TempDir home;
  fs::path bundle = home / "Bundle/MacOS";
};

TEST_F(Stub, ThirteenAndLaterBecomeTheHostBesideTheRealFile) {
  StubRun started = run(home / "elsewhere/Kestrove", "13.0.1", home / "errors.txt");
  ASSERT_EQ(started.status, 0) << started.error_output;
  // The stub passes on a realpath result, so the expected path is made canonical too, in case the
  // temporary folder is itself reached through a link.
  std::string real = fs::canonical(bundle / "vantlock").string();
  EXPECT_EQ(read_file(bundle / "started.txt"),
            "program=" + (fs::canonical(bundle) / "kestrove-quon").string() +
                "\narg=--launch-offline\narg=id with space\nlegacy=unset\ncanonical=" + real +
                "\nhost_exe=/old/host\nhost_pid=42\n");
}

// The major of 12.7 is 12, below 13, so the core is chosen. The canonical variable stays stale
// because that branch does not touch it.
TEST_F(Stub, TwelveAndEarlierBecomeTheLegacyCoreWithoutTheHostsVariables) {
  StubRun started = run(bundle / "vantlock", "12.7", home / "errors.txt");
  ASSERT_EQ(started.status, 0) << started.error_output;
  EXPECT_EQ(read_file(bundle / "started.txt"),
            "program=" + (fs::canonical(bundle) / "kestrove-quon-core").string() +
                "\narg=--launch-offline\narg=id with space\nlegacy=1\ncanonical=stale\n"
                "host_exe=unset\nhost_pid=unset\n");
}

// The core is still in place here, so the absent started.txt shows that the stub does not fall
// back to it when execv fails.
TEST_F(Stub, AMissingHostIsReportedWithTheSystemsReason) {
  fs::remove(bundle / "kestrove-quon");
  StubRun started = run(bundle / "vantlock", "14", home / "errors.txt");
  EXPECT_EQ(started.status, 1);
  EXPECT_EQ(started.error_output, "Kestrove could not start: No such file or directory\n");
  EXPECT_FALSE(fs::exists(bundle / "started.txt"));
}

}  // namespace
