/*
 * Builds an instance on disk through the shared fixture, asks for its diagnostics and inspects the
 * JSON. The cases are an instance with no logs, one with every kind of log and more mods than the
 * limit, and one whose log is a symbolic link.
 */
#include "core/content/advice/mod_diagnostics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/base/json.h"
#include "core/base/paths.h"
#include "tests/support/catalogue_instance.h"
#include "tests/support/json_values.h"

namespace content::advice {

namespace fs = std::filesystem;
using test_support::at;
using test_support::text;
using test_support::write_file;

namespace {

// The file clock may count from another epoch than the system clock, so the Unix time is converted
// rather than stored directly.
void set_time(const fs::path& path, std::int64_t seconds) {
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(
                                std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

class ModDiagnostics : public test_support::CatalogueInstance {};

// Missing logs give an empty list and not an error, while an unknown instance id does fail.
TEST_F(ModDiagnostics, AnInstanceWithoutLogsHasAnEmptyList) {
  auto bundle = content::advice::diagnostics(*state, "inst");
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(json::compact(at(*bundle, "logs")), "[]");
  EXPECT_EQ(
      json::compact(at(*bundle, "instance")),
      R"({"id":"inst","loaders":["fabric"],"memory_mb":0,"minecraft":"1.20.1","name":"Test"})");
  EXPECT_EQ(text(at(*bundle, "notice")), content::advice::kDiagnosticsNotice);
  EXPECT_TRUE(at(*bundle, "hardware_memory").is_object());
  EXPECT_EQ(content::advice::diagnostics(*state, "nope").error(), state::kInstanceNotFound);
}

TEST_F(ModDiagnostics, LogsInOrderWithTheNewestCrashReportAndFilteredText) {
  std::string latest(9'990, 'x');
  // The file comes to 9,990 + 1 + 14 + 32 + 1 = 10,038 bytes: long enough to be cut, too short to
  // be flagged, with the token inside the kept tail.
  latest += "\n--accessToken 0123456789abcdef0123456789abcdef\n";
  write_file(game_dir / "logs/latest.log", latest);
  write_file(game_dir / "logs/debug.log", std::string(20'000, 'd'));
  // The latest time belongs to crash-d.TXT, whose upper-case suffix rules it out, so crash-a.txt
  // must win although it is neither the last name nor the last written.
  for (auto [name, time] : {std::pair{"crash-a.txt", 1'700'000'300},
                            {"crash-b.txt", 1'700'000'100},
                            {"crash-c.txt", 1'700'000'200},
                            {"crash-d.TXT", 1'700'000'900}}) {
    write_file(game_dir / "crash-reports" / name, name);
    set_time(game_dir / "crash-reports" / name, time);
  }
  write_file(dir / "data/logs/inst.log", "launcher side");
  // Fifty more than the limit; the zero-padded numbers make name order equal number order, so the
  // survivors are m000 to m199.
  for (int i = 0; i < 250; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%03d.jar", i);
    put_mod(name, "mod" + std::to_string(i));
  }

  auto bundle = content::advice::diagnostics(*state, "inst");
  ASSERT_TRUE(bundle) << bundle.error();
  const json::value& logs = at(*bundle, "logs");
  ASSERT_EQ(logs.as_array().size(), 4u) << json::compact(logs);
  EXPECT_EQ(text(at(logs, 0, "file")), "logs/latest.log");
  EXPECT_FALSE(at(logs, 0, "tail_only").as_bool());
  // The marker replaces the option together with its value: 8,192 - 32 + 21 - 14 = 8,167
  // characters remain.
  EXPECT_EQ(text(at(logs, 0, "text")).size(), 8192u - 32 +
                                                  std::string("[REDACTED_CREDENTIAL]").size() -
                                                  std::string("--accessToken ").size());
  EXPECT_EQ(text(at(logs, 0, "text")).find("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(text(at(logs, 1, "file")), "logs/debug.log");
  EXPECT_TRUE(at(logs, 1, "tail_only").as_bool());
  EXPECT_EQ(text(at(logs, 2, "file")), "crash-reports/crash-a.txt");
  EXPECT_EQ(at(logs, 2, "modified"), 1'700'000'300);
  EXPECT_EQ(text(at(logs, 3, "file")), "launcher.log");
  EXPECT_EQ(text(at(logs, 3, "text")), "launcher side");

  const json::value& mods = at(*bundle, "mods");
  ASSERT_EQ(mods.as_array().size(), 200u);
  EXPECT_EQ(text(at(mods, 0, "file")), "m000.jar");
  EXPECT_EQ(text(at(mods, 199, "file")), "m199.jar");
}

// The link points to a readable file, so the error comes from the link itself. It must surface as
// the result of the whole call, not as a log silently left out of the list.
TEST_F(ModDiagnostics, ALinkedLogFailsTheWholeCall) {
  write_file(dir / "elsewhere.log", "secret");
  fs::create_directories(game_dir / "logs");
  fs::create_symlink(dir / "elsewhere.log", game_dir / "logs/latest.log");
  EXPECT_EQ(content::advice::diagnostics(*state, "inst").error(), base::kNoSymlinks);
}

}  // namespace

}  // namespace content::advice
