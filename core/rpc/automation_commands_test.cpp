// The automation commands through the line protocol of the built core: the
// data-folder listing, theme export, the access probe, the privacy pane and
// the Java preparation.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/assistant/automation/java_install.h"
#include "core/assistant/automation/privacy_access.h"
#include "core/assistant/automation/theme_export.h"
#include "core/assistant/automation/workspace_tree.h"
#include "core/base/result.h"
#include "core/net/connectivity.h"
#include "platform/platform_identity.h"
#include "tests/support/core_session.h"
#include "tests/support/https_fake.h"
#include "tests/support/java_package_fake.h"
#include "tests/support/json_values.h"

namespace rpc {
namespace {

namespace fs = std::filesystem;
using test_support::at;
using test_support::error_of;
using test_support::read_file;
using test_support::result_of;
using test_support::text;
using test_support::write_file;

namespace automation = assistant::automation;

// Starts the built core on a temporary home for each test, asks it a command and compares the
// answer with a value worked out here or with the constants of the automation code. What the core
// finds is arranged through the files in that home and through the environment it is started with.
// Where a plain start is not enough, the core runs under a wrapper that changes its user or takes
// its network away. The Java package comes from a local HTTPS fake, which has to be set up before
// the core starts.
TEST(AutomationCommands, TheTreeListsTwoHundredEntriesLeavingOutPrivateOnesAndLinks) {
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  session.start();
  const fs::path& data = session.data();
  fs::create_directories(data / ".git");
  write_file(data / "provider.json", "{}");
  fs::create_symlink(data / "provider.json", data / "link");
  // With 250 files the folder holds more entries than the listing looks at, so the limit takes
  // effect.
  for (int i = 0; i < 250; ++i) write_file(data / ("file-" + std::to_string(i)), "x");
  fs::create_directories(data / "instances");

  json::value answer = session.ask("automation_tree");
  const json::array& entries = at(answer, "result", "entries").as_array();
  EXPECT_EQ(at(answer, "result", "folder"), "data");
  // The folder's own order, its first 200 entries, private ones and links out.
  json::array expected;
  std::size_t looked_at = 0;
  // Directory order is unspecified but stays the same while the folder is unchanged, so the test
  // walks the folder itself instead of sorting.
  for (const auto& entry : fs::directory_iterator(data)) {
    // The limit counts entries before the filter. If `.git`, `provider.json` and `link` are all
    // among the first 200, the list has 197 names and is not filled up from later ones.
    if (looked_at++ == automation::kTreeEntriesLookedAt) break;
    std::string name = entry.path().filename().string();
    if (name == ".git" || name == "provider.json" || name == "link") continue;
    expected.push_back(json::object{{"directory", entry.is_directory()}, {"name", name}});
  }
  EXPECT_EQ(json::value(entries), json::value(expected));
  EXPECT_LE(entries.size(), automation::kTreeEntriesLookedAt);
}

// The folder is named after the directory the link leads to, here "real-data", and not after the
// link.
TEST(AutomationCommands, TheTreeOfALinkedDataDirectoryNamesItsTarget) {
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  fs::create_directories(session.home() / "real-data/instances");
  // The link has to take the data directory's place before the core starts and uses that path.
  fs::create_directory_symlink(session.home() / "real-data", session.data());
  session.start();
  json::value answer = session.ask("automation_tree");
  EXPECT_EQ(at(answer, "result", "folder"), "real-data") << answer;
  // The name is searched for, since the order is unspecified and the folder may hold other entries
  // too.
  bool instances = false;
  for (const auto& entry : at(answer, "result", "entries").as_array())
    instances = instances || text(at(entry, "name")) == "instances";
  EXPECT_TRUE(instances) << answer;
}

// One export succeeds and is stored byte for byte. The refused ones must leave no file behind and
// the core's own data unchanged.
TEST(AutomationCommands, ThemesAreExportedOnlyWhenWellFormedAndOutsideTheData) {
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  session.start();
  const fs::path out = session.home() / "exports";
  fs::create_directories(out);
  // By its text a path through this link lies outside the data folder, though it ends up inside.
  // Comparing path texts alone would let it pass.
  fs::create_directory_symlink(session.data(), out / "data-link");
  const std::string theme = R"({"schemaVersion": 1, "colors": {"accent": "#112233"}})";
  const std::string state_before = read_file(session.data() / "state.json");
  auto export_to = [&](const fs::path& path, const std::string& content) {
    return session.ask("export_theme", {{"path", path.string()}, {"content", content}});
  };

  EXPECT_EQ(export_to(out / "mine.json", theme), result_of(nullptr));
  EXPECT_EQ(read_file(out / "mine.json"), theme);

  // The expected error also shows the order of the checks: "shape before extension" breaks both
  // rules and must report the shape. The rows for the data folder use a valid theme and a `.json`
  // name, so their place is the one thing left to refuse.
  struct Case {
    const char* what;
    fs::path path;
    std::string content;
    std::string_view error;
  } cases[] = {
      {"not JSON", out / "a.json", "{", automation::kThemeNotJson},
      {"version 2", out / "a.json", R"({"schemaVersion":2,"colors":{}})", automation::kThemeShape},
      {"version 1.0", out / "a.json", R"({"schemaVersion":1.0,"colors":{}})",
       automation::kThemeShape},
      {"colors a list", out / "a.json", R"({"schemaVersion":1,"colors":[]})",
       automation::kThemeShape},
      {"a list", out / "a.json", "[]", automation::kThemeShape},
      {"shape before extension", out / "a.txt", R"({"schemaVersion":1})", automation::kThemeShape},
      {"capital extension", out / "a.JSON", theme, automation::kThemeExtension},
      {"text file", out / "a.txt", theme, automation::kThemeExtension},
      {"state file", session.data() / "state.json", theme, automation::kThemeIntoDataDir},
      {"through a link", out / "data-link/software-updates/ready.json", theme,
       automation::kThemeIntoDataDir},
      {"parent steps", session.data() / "instances/../x.json", theme,
       automation::kThemeIntoDataDir},
  };
  // Several rows share `a.json`; since none may write it, a single look after the loop is enough.
  for (const Case& c : cases) EXPECT_EQ(export_to(c.path, c.content), error_of(c.error)) << c.what;
  EXPECT_FALSE(fs::exists(out / "a.json"));
  EXPECT_EQ(read_file(session.data() / "state.json"), state_before);
  EXPECT_FALSE(fs::exists(session.data() / "software-updates/ready.json"));

  // A failed write leaves the old file as it was.
  fs::create_directories(out / "blocked.json");
  // A directory of that name makes the write fail for root as well, which file permissions would
  // not. The error's wording is left open.
  json::value blocked = export_to(out / "blocked.json", theme);
  EXPECT_TRUE(at(blocked, "error").is_string()) << blocked;
  EXPECT_TRUE(fs::is_directory(out / "blocked.json"));
}

// Two protected places exist and can be listed, which gives two accessible, none restricted and
// "granted". With both removed there is nothing to judge by, and the answer is "unknown" and not a
// refusal.
TEST(AutomationCommands, PermissionStatusCountsTheProtectedPlacesItCanList) {
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  write_file(session.home() / ".Trash/old.txt", "x");
  fs::create_directories(session.home() / "Library/Safari");
  // HOME leads the probe to the folders made above instead of those of the user who runs the
  // tests.
  session.start({{"HOME", session.home().string()}});
  json::value answer = session.ask("permission_status");
  EXPECT_EQ(answer, result_of(json::object{{"accessible_locations", 2},
                                           {"elevated", ::geteuid() == 0},
                                           {"full_disk_access", "granted"},
                                           {"note", automation::kPermissionNote},
                                           {"platform", "linux"},
                                           {"restricted_locations", 0}}));

  fs::remove_all(session.home() / ".Trash");
  fs::remove_all(session.home() / "Library/Safari");
  session.start({{"HOME", session.home().string()}});
  EXPECT_EQ(at(session.ask("permission_status"), "result", "full_disk_access"), "unknown");
}

// One place that exists but refuses to be listed is enough for "required".
TEST(AutomationCommands, PermissionStatusOfARefusedPlaceAsksForAccess) {
  // Root can list a directory whatever its mode, so the refusal needs a core that runs as someone
  // else, and switching to another user needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the core as another user";
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  fs::create_directories(session.home() / "Library/Mail");
  fs::create_directories(session.data());
  // The core's later user must own the home to be able to work in it. This comes before the next
  // two steps, because the recursive change would otherwise give it the mail folder as well.
  ASSERT_EQ(std::system(("chown -R 65534:65534 '" + session.home().string() + "'").c_str()), 0);
  fs::permissions(session.home() / "Library/Mail", fs::perms::none);
  ASSERT_EQ(::chown((session.home() / "Library/Mail").c_str(), 0, 0), 0);
  // The core gets user and group 65534 and no supplementary groups, so no group of root's can open
  // the folder to it.
  session.start_wrapped("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups"},
                        {{"HOME", session.home().string()}});
  json::value answer = session.ask("permission_status");
  EXPECT_EQ(at(answer, "result", "full_disk_access"), "required") << answer;
  EXPECT_EQ(at(answer, "result", "restricted_locations"), 1);
  EXPECT_EQ(at(answer, "result", "accessible_locations"), 0);
  EXPECT_EQ(at(answer, "result", "elevated"), false);
}

TEST(AutomationCommands, ThePrivacyPaneDoesNotExistHere) {
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  session.start();
  // On this platform the command fails with the system's own text for an unsupported operation.
  EXPECT_EQ(session.ask("open_privacy_settings"), error_of(base::os_error_text(EOPNOTSUPP)));
}

// Installs from the fake package host and expects the answer to name the Java program inside the
// data folder.
TEST(AutomationCommands, JavaTwentyOneIsInstalledFromTheVendorsPackage) {
  std::vector<std::string> hosts = test_support::java_package_hosts();
  hosts.insert(hosts.end(), {"www.baidu.com", "www.google.com"});
  test_support::HttpsFake web{hosts};
  // Both connectivity hosts belong to the fake but one of them has a route; the installation goes
  // ahead with that.
  web.route("www.baidu.com", "/", test_support::FakeRoute{});
  test_support::TempDir scratch;
  const test_support::OfferedJava offered =
      test_support::offer_linux_java(web, scratch / "a.tar.gz");
  test_support::TestEndpoints endpoints{web};
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  // No Java 21 of the machine's own, nor of an earlier install, is found.
  session.start({{"HOME", session.home().string()},
                 {"XDG_CONFIG_HOME", (session.home() / ".config").string()},
                 {"JAVA_HOME", std::nullopt}});
  // The answer holds the path with links resolved, so the expected one is resolved too. That
  // requires an existing data folder, which is why it is worked out after the start.
  const fs::path java = fs::canonical(session.data()) /
                        ("runtimes/java-21-" + platform::this_platform().java_arch) /
                        offered.java_in_runtime;
  // Download and unpacking happen before the command answers, hence the wait of up to 60 seconds.
  EXPECT_EQ(session.ask("install_java", json::object(), std::chrono::seconds(60)),
            result_of(json::value(std::string(automation::kJavaReadyPrefix) + java.string())));
  // The archive is the last thing fetched; requests to find it come earlier.
  EXPECT_EQ(web.urls().back(), offered.archive_url);
}

TEST(AutomationCommands, JavaIsNotPreparedOffline) {
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  // The core gets a network namespace of its own without a way out, so it is offline while the
  // machine is not.
  session.start_wrapped("/usr/bin/unshare", {"--net"});
  EXPECT_EQ(session.ask("install_java"), error_of(net::kOffline));
}

}  // namespace
}  // namespace rpc
