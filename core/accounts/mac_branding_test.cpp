// The Dock repair over a Dock domain kept in a property list file, written
// from XML by plistutil, and bundles given by their executable.

#include "core/accounts/mac_branding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace accounts::mac_branding {

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_tool;
using test_support::write_file;

constexpr const char* kRunning = "/Applications/Kestrove.app/Contents/MacOS/vantlock";
// What current_bundle makes of kRunning, so a tile with this URL and the label "Kestrove" is up to
// date.
constexpr const char* kRunningUrl = "file:///Applications/Kestrove.app/";

// The arguments go into the XML unescaped, so they must not contain '&' or '<'. The two type
// entries are ones the repair neither reads nor changes.
std::string tile(const std::string& id, const std::string& label, const std::string& url) {
  return "<dict><key>tile-data</key><dict><key>bundle-identifier</key><string>" + id +
         "</string><key>file-label</key><string>" + label +
         "</string><key>file-data</key><dict><key>_CFURLString</key><string>" + url +
         "</string><key>_CFURLStringType</key><integer>15</integer></dict></dict>"
         "<key>tile-type</key><string>file-tile</string></dict>";
}

std::string ours(const std::string& label, const std::string& url) {
  return tile(std::string(kBundleIdentifier), label, url);
}

// `apps` is inserted as it is, which lets a test put something other than an array there. The
// first two keys stand for settings the repair has to leave alone.
std::string domain_xml(const std::string& apps) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>autohide</key><false/><key>tilesize</key><integer>48</integer>"
         "<key>persistent-apps</key>" +
         apps + "</dict></plist>\n";
}

// What plistutil makes of a property list file: its XML form.
std::string as_xml(const fs::path& file) {
  // Comparing XML forms compares contents, whatever byte layout the binary writer chose.
  test_support::ToolRun run = run_tool({"plistutil", "-i", file.string(), "-f", "xml"});
  EXPECT_EQ(run.status, 0) << run.errors;
  return run.output;
}

// Runs the real repair against a domain file in a temporary folder: write_apps builds the XML,
// plistutil turns it into the binary file, and `preferences` reads and writes that file. Tests
// then look at the file itself and at the backup folder.
class DockRepair : public ::testing::Test {
 protected:
  // The domain file, written in binary form by plistutil from `xml`.
  void write_domain(const std::string& xml) {
    write_file(dir / "domain.xml", xml);
    test_support::ToolRun run = run_tool(
        {"plistutil", "-i", (dir / "domain.xml").string(), "-o", domain.string(), "-f", "bin"});
    ASSERT_EQ(run.status, 0) << run.errors;
  }
  void write_apps(const std::vector<std::string>& tiles) {
    std::string apps = "<array>";
    for (const std::string& t : tiles) apps += t;
    write_domain(domain_xml(apps + "</array>"));
  }
  // The bundle is new for each call, but preferences and lock belong to the fixture, so a hook or
  // a broken lock carries over to the next call in the same test.
  Result<DockBrandingResult> repair(const char* executable = kRunning) {
    platform::FixedBundle bundle(
        {.identifier = std::string(kBundleIdentifier), .executable = fs::path(executable)});
    return native::repair(backups, preferences, bundle, lock);
  }
  std::vector<fs::path> backup_files() {
    std::vector<fs::path> out;
    std::error_code error;
    // With an error code, a missing folder gives an empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator(backups, error)) out.push_back(entry.path());
    return out;
  }

  // The order of these members matters: the paths are built from `dir`, and `preferences` from
  // `domain`. The backup folder is not created here, so its absence later proves that no backup
  // was started.
  test_support::TempDir dir;
  fs::path domain = dir / "com.apple.dock.plist";
  fs::path backups = dir / "support" / "branding-backups";
  platform::DockPreferencesFile preferences{domain};
  // One lock per test, so a repair that breaks it does not lock out the other tests through
  // REPAIR_LOCK.
  RepairLock lock;
};

TEST_F(DockRepair, OnlyTheLaunchersOwnBundleIsRepairedFrom) {
  struct Case {
    const char* what;
    std::optional<platform::MainBundle> bundle;
    // Three outcomes are told apart: an error, an empty optional for a bundle that is not repaired
    // from, and a URL.
    Result<std::optional<std::string>> answer;
  } cases[] = {
      {"no main bundle", std::nullopt, std::optional<std::string>()},
      {"another identifier", platform::MainBundle{"org.example.other", fs::path(kRunning)},
       std::optional<std::string>()},
      {"no executable path", platform::MainBundle{std::string(kBundleIdentifier), std::nullopt},
       std::unexpected(std::string(kNoExecutablePath))},
      {"on a mounted volume",
       platform::MainBundle{std::string(kBundleIdentifier),
                            "/Volumes/Kestrove/Kestrove.app/Contents/MacOS/vantlock"},
       std::optional<std::string>()},
      {"translocated",
       platform::MainBundle{std::string(kBundleIdentifier),
                            "/private/var/folders/x/AppTranslocation/1A/d/Kestrove.app/Contents/"
                            "MacOS/vantlock"},
       std::optional<std::string>()},
      {"a copy number in the name",
       platform::MainBundle{std::string(kBundleIdentifier),
                            "/Applications/Kestrove 2.app/Contents/MacOS/vantlock"},
       std::optional<std::string>()},
      {"another folder layout",
       platform::MainBundle{std::string(kBundleIdentifier),
                            "/Applications/Kestrove.app/Contents/vantlock"},
       std::optional<std::string>()},
      {"capital letters",
       platform::MainBundle{std::string(kBundleIdentifier),
                            "/Applications/KESTROVE.APP/Contents/MacOS/vantlock"},
       std::optional<std::string>("file:///Applications/KESTROVE.APP/")},
      {"a space and the older name",
       platform::MainBundle{std::string(kBundleIdentifier),
                            "/Users/a b/Apps/Vantlock.app/Contents/MacOS/vantlock"},
       std::optional<std::string>("file:///Users/a%20b/Apps/Vantlock.app/")},
      {"not UTF-8",
       platform::MainBundle{std::string(kBundleIdentifier),
                            "/Users/\xff/Kestrove.app/Contents/MacOS/vantlock"},
       std::unexpected(std::string(kPathNotUtf8))},
  };
  for (const Case& c : cases) {
    // FixedBundle needs a value, so the case without a bundle gives it an empty one that is then
    // not used; `none` answers there instead.
    platform::FixedBundle bundle(c.bundle.value_or(platform::MainBundle{}));
    struct None : platform::RunningBundle {
      std::optional<platform::MainBundle> main_bundle() override { return std::nullopt; }
    } none;
    platform::RunningBundle& running =
        c.bundle ? static_cast<platform::RunningBundle&>(bundle) : none;
    // Result and optional compare as a whole, so an error where nothing was expected fails as
    // well.
    EXPECT_EQ(native::current_bundle(running), c.answer) << c.what;
  }

  // A foreign bundle touches nothing, and neither does this system's own Dock.
  write_apps({ours("Vantlock", "file:///Old/Vantlock.app/")});
  std::string before = read_file(domain);
  // The executable lies on a mounted volume, so the repair returns before its first snapshot.
  Result<DockBrandingResult> foreign = repair("/Volumes/K/Kestrove.app/Contents/MacOS/vantlock");
  ASSERT_TRUE(foreign) << foreign.error();
  // The exact text pins the order of the keys and the null for a missing backup.
  EXPECT_EQ(json::compact_ordered(to_json(*foreign)),
            R"({"status":"not-product-app-bundle","matched":0,"changed":0,"backup_path":null,)"
            R"("needs_dock_reload":false})");
  // This overload uses the system's Dock and the test program's own bundle. It has to stop at the
  // bundle check, since going further would reach the real Dock of whoever runs the tests.
  Result<DockBrandingResult> here = native::repair(backups);
  ASSERT_TRUE(here) << here.error();
  EXPECT_EQ(here->status, "not-product-app-bundle");
  EXPECT_EQ(read_file(domain), before);
  EXPECT_FALSE(fs::exists(backups));
}

TEST_F(DockRepair, StaleTilesAreRewrittenAfterABackupOfTheWholeDomain) {
  // Three of the seven tiles match: the first, whose "localhost" is dropped, the third, in lower
  // case and without a final slash, and the last. The others fail on the identifier, on a decoded
  // name of 14 bytes ("Kestrove 2.app"), on the bad escape "%zz" and on the http scheme.
  write_apps({ours("Vantlock", "file://localhost/Applications/Vantlock.app/"),
              tile("com.example.mail", "Mail", "file:///Applications/Mail.app/"),
              ours("Kestrove", "file:///Users/p/Downloads/kestrove.app"),
              ours("Kestrove", "file:///Applications/Kestrove%202.app/"),
              ours("Old", "file:///Applications/%zzKestrove.app/"),
              ours("Old", "http://example.com/Kestrove.app/"), ours("Kestrove", kRunningUrl)});
  std::string before = as_xml(domain);
  Result<DockBrandingResult> result = repair();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "updated");
  EXPECT_EQ(result->matched, 3u);
  // The last tile already has the right label and URL, so it is matched but not changed: 3 - 1 =
  // 2.
  EXPECT_EQ(result->changed, 2u);
  EXPECT_TRUE(result->needs_dock_reload);
  std::vector<fs::path> files = backup_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(result->backup_path, files[0].string());
  EXPECT_TRUE(files[0].filename().string().starts_with("dock-preferences-"));
  EXPECT_EQ(files[0].extension(), ".plist");
  struct stat info {};
  ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
  // Dock contents are personal settings, so group and others get no access to the copy.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The signature at the start of a binary property list.
  EXPECT_TRUE(read_file(files[0]).starts_with("bplist00"));
  // The backup holds the domain from before the rewrite, with the stale tiles and the unrelated
  // keys.
  EXPECT_EQ(as_xml(files[0]), before);

  std::string after = as_xml(domain);
  // Both stale URLs are gone, while the checks after these two show that refused tiles and other
  // keys survived the write.
  EXPECT_EQ(after.find("localhost"), std::string::npos);
  EXPECT_EQ(after.find("Downloads"), std::string::npos);
  EXPECT_NE(after.find("Kestrove%202.app"), std::string::npos);
  EXPECT_NE(after.find("%zzKestrove.app"), std::string::npos);
  EXPECT_NE(after.find("<key>autohide</key>"), std::string::npos);

  // Repaired, the same Dock is left alone; a second repair within the same
  // second of a changed Dock gets a backup of its own.
  Result<DockBrandingResult> again = repair();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(json::compact_ordered(to_json(*again)),
            R"({"status":"unchanged","matched":3,"changed":0,"backup_path":null,)"
            R"("needs_dock_reload":false})");
  // The same contents as in the next round, so only the file name can keep the two backups apart.
  // With the one from the first repair they make three.
  write_apps({ours("Vantlock", "file:///Old/Vantlock.app/")});
  ASSERT_TRUE(repair());
  write_apps({ours("Vantlock", "file:///Old/Vantlock.app/")});
  ASSERT_TRUE(repair());
  EXPECT_EQ(backup_files().size(), 3u);
}

// Each case ends before the backup step, either with "unchanged" or with an error.
TEST_F(DockRepair, UnchangedDocksAndUnreadableOnesWriteNothing) {
  struct Case {
    const char* what;
    std::optional<std::string> xml;  // no domain file at all when absent
    // The count expected with "unchanged", or the error the repair must return.
    Result<std::uint64_t> matched;
  } cases[] = {
      {"no tile of the launcher",
       domain_xml("<array>" + tile("com.example.mail", "Mail", "file:///Applications/Mail.app/") +
                  "</array>"),
       0},
      {"every tile current",
       domain_xml("<array>" + ours("Kestrove", kRunningUrl) + ours("Kestrove", kRunningUrl) +
                  "</array>"),
       2},
      {"no list of apps",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><true/></dict></plist>", 0},
      {"a list that is not an array", domain_xml("<string>apps</string>"),
       std::unexpected(std::string(kListMalformed))},
      {"no domain", std::nullopt, std::unexpected(std::string(kCannotSynchronize))},
  };
  for (const Case& c : cases) {
    // Removes the previous case's file, so the case without XML really finds no domain. Removing a
    // file that is not there is no error.
    fs::remove(domain);
    if (c.xml) write_domain(*c.xml);
    Result<DockBrandingResult> result = repair();
    if (!c.matched) {
      EXPECT_EQ(result, std::unexpected(c.matched.error())) << c.what;
    } else {
      ASSERT_TRUE(result) << c.what << ": " << result.error();
      EXPECT_EQ(result->status, "unchanged") << c.what;
      EXPECT_EQ(result->matched, *c.matched) << c.what;
    }
  }
  // Checked once for all the cases: a single backup attempt would have left the folder behind.
  EXPECT_FALSE(fs::exists(backups));
}

TEST_F(DockRepair, ChangesByAnotherProgramAreNeverOverwritten) {
  std::string stale = ours("Vantlock", "file:///Old/Vantlock.app/");
  std::string other = tile("com.example.mail", "Mail", "file:///Applications/Mail.app/");
  // Between the backup and the second snapshot.
  write_apps({stale});
  // The count starts at 0 and rises with each synchronization: 0 is the first snapshot, 1 the
  // second, 2 the check after the write. Here the file is replaced once the backup exists, so the
  // two snapshots differ.
  preferences.before_synchronize = [&](std::size_t count) {
    if (count == 1) write_apps({stale, other});
  };
  std::string changed_meanwhile;
  Result<DockBrandingResult> skipped = repair();
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(skipped->status, "concurrent-change-skipped");
  // Comes from the plan made on the first snapshot. The planned change is not reported, because it
  // was never stored.
  EXPECT_EQ(skipped->matched, 1u);
  EXPECT_EQ(skipped->changed, 0u);
  EXPECT_FALSE(skipped->needs_dock_reload);
  ASSERT_EQ(backup_files().size(), 1u);
  EXPECT_EQ(skipped->backup_path, backup_files()[0].string());
  // The old URL is still in the file, so the planned list was not written over the other program's
  // version.
  EXPECT_NE(as_xml(domain).find("file:///Old/Vantlock.app/"), std::string::npos);

  // Between the write and the check.
  platform::DockPreferencesFile racing(domain);
  racing.before_synchronize = [&](std::size_t count) {
    // Replaces the list just stored with one lacking the launcher's tile, so the read-back differs
    // from what was written.
    if (count == 2) write_apps({other});
  };
  write_apps({stale});
  platform::FixedBundle bundle(
      {.identifier = std::string(kBundleIdentifier), .executable = fs::path(kRunning)});
  // Called directly, since the fixture's repair() would use its own preferences and not the racing
  // ones.
  Result<DockBrandingResult> raced = native::repair(backups, racing, bundle, lock);
  ASSERT_FALSE(raced);
  EXPECT_TRUE(raced.error().starts_with(kChangedWhileWriting)) << raced.error();
  // One backup from each half of the test.
  EXPECT_EQ(backup_files().size(), 2u);
  // The message ends with the backup's path, so what follows the fixed text must name an existing
  // file.
  std::string named = raced.error().substr(kChangedWhileWriting.size());
  EXPECT_TRUE(fs::exists(named)) << named;
}

TEST_F(DockRepair, ARepairThatEndsAbnormallyLocksLaterOnes) {
  write_apps({ours("Vantlock", "file:///Old/Vantlock.app/")});
  preferences.before_synchronize = [](std::size_t count) {
    // Thrown at the second snapshot, when the backup is written and the lock is held.
    if (count == 1) throw std::runtime_error("gone");
  };
  // The exception reaches the caller unchanged; breaking the lock does not swallow it.
  EXPECT_THROW(repair(), std::runtime_error);
  ASSERT_EQ(backup_files().size(), 1u);
  // With the hook gone nothing else can fail, so the refusal below can only come from the broken
  // lock.
  preferences.before_synchronize = nullptr;
  EXPECT_EQ(repair(), std::unexpected(std::string(kLocked)));
}

TEST(DockRepairCommand, TheAnswerComesFromTheBlockingStep) {
  using test_support::run_task;
  // Builds a step that ignores its folder and returns the given result, so the command is tested
  // without a Dock.
  auto answer = [](DockBrandingResult result) {
    return [result](const fs::path&) -> Result<DockBrandingResult> { return result; };
  };
  // The step would have succeeded, so the error shows that a missing data folder is noticed before
  // it runs.
  EXPECT_EQ(run_task(repair_dock_branding(std::nullopt, answer({}))),
            std::unexpected(std::string(kNoDataFolder)));
  // Filled by the step through a reference, which holds because run_task hands back the finished
  // result before `seen` is read.
  fs::path seen;
  Result<json::value> updated = run_task(repair_dock_branding(
      fs::path("/home/p/.config"), [&](const fs::path& folder) -> Result<DockBrandingResult> {
        seen = folder;
        return DockBrandingResult{.status = "updated",
                                  .matched = 2,
                                  .changed = 1,
                                  .backup_path = "/b/dock.plist",
                                  .needs_dock_reload = true};
      }));
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(seen, fs::path("/home/p/.config/app.vantlock.launcher/branding-backups"));
  EXPECT_EQ(json::compact_ordered(*updated),
            R"({"status":"updated","matched":2,"changed":1,"backup_path":"/b/dock.plist",)"
            R"("needs_dock_reload":true})");
  // An error the step returns comes out word for word.
  EXPECT_EQ(run_task(repair_dock_branding(fs::path("/s"),
                                          [](const fs::path&) -> Result<DockBrandingResult> {
                                            return std::unexpected(std::string(kBackupWriteFailed));
                                          })),
            std::unexpected(std::string(kBackupWriteFailed)));
  // A thrown exception becomes the general interruption message, and its text "ended" does not
  // appear.
  EXPECT_EQ(run_task(repair_dock_branding(fs::path("/s"),
                                          [](const fs::path&) -> Result<DockBrandingResult> {
                                            throw std::runtime_error("ended");
                                          })),
            std::unexpected(std::string(kInterrupted)));
}

}  // namespace

}  // namespace accounts::mac_branding
