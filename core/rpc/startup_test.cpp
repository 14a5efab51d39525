// Which program the core becomes, and the start-ups that must fail before
// any ready frame.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/legacy/legacy_bootstrap.h"
#include "core/rpc/configure_provider.h"
#include "core/rpc/server.h"
#include "tests/support/core_process.h"
#include "tests/support/temp_dir.h"

namespace rpc {

namespace {

using test_support::CoreLaunch;

// Compared with the core's whole output, so a new version number or field in the ready frame has
// to be changed here too.
constexpr std::string_view kReady =
    R"({"protocol":1,"type":"ready","version":"0.6.22","windowless":true})";

// Runs the built core until it ends and returns its status, standard output and standard error.
test_support::CoreRun run_core(const CoreLaunch& launch) {
  return test_support::run_to_end(KESTROVE_CORE_EXE, launch);
}

// The first three values fail the form check made on the variable itself. The last one is absolute
// and passes it, but lies beneath a plain file, so the failure comes from creating the state.
TEST(CoreStartup, RefusesAnUnusableDataDirectoryWithoutAReadyFrame) {
  test_support::TempDir home;
  test_support::write_file(home / "plain-file", "x");
  struct Case {
    std::string data_dir;
    std::optional<std::string> error;  // nothing: the state's own message
  };
  // An empty value counts as given: its first character is not a slash, so the message is the one
  // for a path that is not absolute, not the one for a missing variable.
  const std::vector<Case> cases = {
      {"", std::string(rpc::kDataDirNotAbsolute)},
      {"relative/data", std::string(rpc::kDataDirNotAbsolute)},
      {"./data", std::string(rpc::kDataDirNotAbsolute)},
      {(home / "plain-file" / "data").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto run = run_core(
        {.env = {{"KESTROVE_CORE_DATA_DIR", c.data_dir}, {"KESTROVE_LEGACY_GUI", std::nullopt}},
         .working_dir = home.path()});
    EXPECT_NE(run.status, 0) << c.data_dir;
    EXPECT_EQ(run.output, "") << c.data_dir;
    if (c.error) {
      EXPECT_EQ(run.error, *c.error + "\n") << c.data_dir;
    } else {
      // Needed before the next check: for an empty text, find gives npos and size() - 1 wraps
      // round to the same value, so that comparison alone would pass.
      EXPECT_FALSE(run.error.empty());
      // The first newline must be the last character, so the reason is exactly one line.
      EXPECT_EQ(run.error.find('\n'), run.error.size() - 1) << run.error;
    }
  }
}

// The server needs a data directory and no KESTROVE_LEGACY_GUI at all; "0" and an empty value
// still count as set. Otherwise "--configure-provider" selects the tool, but only as the first
// argument and in this exact spelling.
TEST(CoreStartup, ChoosesTheProgramFromTheEnvironmentAndTheFirstArgument) {
  test_support::TempDir home;
  const std::string data_dir = (home / "data").string();
  const std::string legacy = std::string(legacy::kNotAvailable) + "\n";
  const std::string tool = std::string(rpc::kProviderFileMissing) + "\n";
  struct Case {
    std::optional<std::string> data_dir, legacy_gui;
    std::vector<std::string> args;
    int status;
    std::string output, error;
  };
  const std::vector<Case> cases = {
      // The server ignores the command line.
      {data_dir, std::nullopt, {"--configure-provider"}, 0, std::string(kReady) + "\n", ""},
      {data_dir, "0", {}, 1, "", legacy},
      {data_dir, "", {}, 1, "", legacy},
      {data_dir, "1", {"--configure-provider"}, 1, "", tool},
      {std::nullopt, std::nullopt, {}, 1, "", legacy},
      {std::nullopt, std::nullopt, {"x", "--configure-provider"}, 1, "", legacy},
      {std::nullopt, std::nullopt, {"--Configure-Provider"}, 1, "", legacy},
  };
  for (const auto& c : cases) {
    // XDG_CONFIG_HOME points into the temporary directory, so a provider file of the user running
    // the tests cannot change the tool's answer.
    auto run = run_core({.args = c.args,
                         .env = {{"KESTROVE_CORE_DATA_DIR", c.data_dir},
                                 {"KESTROVE_LEGACY_GUI", c.legacy_gui},
                                 {"XDG_CONFIG_HOME", home.path().string()}},
                         .working_dir = home.path()});
    std::string label = c.data_dir.value_or("-") + " / " + c.legacy_gui.value_or("-");
    EXPECT_EQ(run.status, c.status) << label;
    EXPECT_EQ(run.output, c.output) << label;
    EXPECT_EQ(run.error, c.error) << label;
  }
}

// A library that cannot be loaded stops the core at its start, with the
// loader's own message, before it announces itself and takes any work.
TEST(CoreStartup, ABrokenLibraryStopsTheStartBeforeAnyReadyFrame) {
  test_support::TempDir home;
  for (std::string_view library : {"libpng16.so.16", "libzip.so.4", "libcurl.so.4", "libssl.so.3",
                                   "libsecret-1.so.0", "libseccomp.so.2"}) {
    // A file of plain letters under the library's own name. LD_LIBRARY_PATH is searched before the
    // system directories, so the loader meets this one first.
    const auto broken = home / "lib" / library;
    test_support::write_file(broken, std::string(4096, 'x'));
    auto run = run_core({.env = {{"KESTROVE_CORE_DATA_DIR", (home / "data").string()},
                                 {"KESTROVE_LEGACY_GUI", std::nullopt},
                                 {"LD_LIBRARY_PATH", (home / "lib").string()}},
                         .working_dir = home.path()});
    // 127 is the status the dynamic loader ends with when it cannot load a library; none of the
    // core's own code has run by then.
    EXPECT_EQ(run.status, 127) << library;
    EXPECT_EQ(run.output, "") << library;
    EXPECT_NE(run.error.find("error while loading shared libraries: " + broken.string()),
              std::string::npos)
        << library << ": " << run.error;
    // Removed so that the next round has only its own broken library; otherwise the loader could
    // stop at this one again.
    std::filesystem::remove(broken);
  }
}

}  // namespace

}  // namespace rpc
