/*
 * Builds ZIPs and folders with short Python scripts, passes them through inspection and the import
 * job, and compares the results with exact sentences or with the files on disk. The archive tests
 * call `inspect` alone, while the import tests call `import_job` through the fixture's `run`, with
 * a game folder, a recording app and a cancel flag that a test may set while the job is copying.
 * Failed imports are also checked for what they leave in the game folder, because refusing with
 * the right sentence is not enough if staged files remain.
 */
#include "core/worlds/world_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/worlds/save_lock.h"
#include "core/worlds/world_export_data.h"
#include "core/worlds/world_import_archive.h"
#include "tests/support/fake_game.h"
#include "tests/support/one_instance_state.h"
#include "tests/support/python_script.h"
#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"

namespace worlds {

namespace {

namespace fs = std::filesystem;

// Helpers for the fixtures: a level.dat, ZIPs of (name, data[, change]) and
// hand-made end records.
constexpr std::string_view kPrelude = R"(
import gzip, struct, zipfile, warnings
warnings.simplefilter('ignore')
LEVEL = gzip.compress(b'\x0a\x00\x00\x00')
def zip_of(path, entries):
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        for entry in entries:
            info = zipfile.ZipInfo(entry[0])
            info.compress_type = zipfile.ZIP_DEFLATED
            if len(entry) > 2:
                entry[2](info)
            z.writestr(info, entry[1])
def symlink(info):
    info.create_system = 3
    info.external_attr = 0o120777 << 16
def encrypted(path):
    data = bytearray(open(path, 'rb').read())
    for sig, at in ((b'PK\x03\x04', 6), (b'PK\x01\x02', 8)):
        i = data.find(sig)
        while i >= 0:
            data[i + at] |= 1
            i = data.find(sig, i + 4)
    open(path, 'wb').write(bytes(data))
def zip64_count(path, count):
    rec = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, count, count, 0, 0)
    loc = struct.pack('<IIQI', 0x07064b50, 0, 0, 1)
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    open(path, 'wb').write(rec + loc + end)
def many_entries(path, count):
    # Empty stored entries written by hand, the end record's 16-bit counts
    # wrapped as a writer without ZIP64 leaves them.
    import zlib
    body, central = bytearray(), bytearray()
    for i in range(count):
        name = b'level.dat' if i == 0 else b'f%d' % i
        data = LEVEL if i == 0 else b''
        crc = zlib.crc32(data)
        at = len(body)
        body += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 0, crc, len(data), len(data),
                            len(name), 0) + name + data
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 0, 0, 0, crc,
                               len(data), len(data), len(name), 0, 0, 0, 0, 0, at) + name
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count % 65536, count % 65536, len(central),
                      len(body), 0)
    open(path, 'wb').write(bytes(body + central + end))
def end_only(path, disk):
    open(path, 'wb').write(struct.pack('<IHHHHIIH', 0x06054b50, disk, 0, 0, 0, 0, 0, 0))
)";

// Puts the prelude before the body in one script, so a body can use LEVEL and the helpers
// directly. Callers assert the result, as a fixture that was not written would make the later
// checks meaningless.
bool python(const std::string& body) {
  return test_support::run_python(std::string(kPrelude) + body);
}

// Makes a Python string literal without escaping anything, so the path must not hold a single
// quote or a backslash.
std::string q(const fs::path& path) {
  return "'" + path.string() + "'";
}

// The cases with a bad entry also hold a usable level.dat, so the refusal must come from the bad
// entry and not from the lack of a world.
TEST(WorldArchive, HostileZipsAreRefusedWithTheirSentence) {
  test_support::TempDir dir;
  // The sizes sit on the limits: 49 parts make 48 slashes, 100,001 entries are one too many, and a
  // signature plus 17 bytes is 21 bytes, one below the smallest ZIP. A hundred zero bytes pass the
  // size test but hold no signature. An end record alone with disk 0 is a valid empty ZIP, so it
  // gets as far as the search for worlds.
  const struct {
    std::string fixture;  // python that writes P
    std::string_view sentence;
  } cases[] = {
      {"zip_of(P, [('w/level.dat', LEVEL), ('../x', b'')])", worlds::world_import::kUnsafePath},
      {"zip_of(P, [('w/level.dat', LEVEL), ('/x', b'')])", worlds::world_import::kUnsafePath},
      {"zip_of(P, [('w/level.dat', LEVEL), ('a//b', b'')])", worlds::world_import::kUnsafePath},
      {"zip_of(P, [('w/level.dat', LEVEL), ('a\\\\b', b'')])", worlds::world_import::kUnsafePath},
      {"zip_of(P, [('w/level.dat', LEVEL), ('C:x', b'')])", worlds::world_import::kUnsafePath},
      {"zip_of(P, [('w/level.dat', LEVEL), ('a\\tb', b'')])", worlds::world_import::kUnsafePath},
      {"zip_of(P, [('w/level.dat', LEVEL), ('a\\u0085b', b'')])",
       worlds::world_import::kUnsafePath},
      {"zip_of(P, [('w/level.dat', LEVEL), ('/'.join(['d'] * 49), b'')])",
       worlds::world_import::kUnsafePath},
      {"zip_of(P, [('w/level.dat', LEVEL), ('w/con.txt', b'')])",
       worlds::world_import::kIncompatibleName},
      {"zip_of(P, [('w/level.dat', LEVEL), ('Lpt1', b'')])",
       worlds::world_import::kIncompatibleName},
      {"zip_of(P, [('w/level.dat', LEVEL), ('a.', b'')])", worlds::world_import::kIncompatibleName},
      {"zip_of(P, [('w/level.dat', LEVEL), ('a?b', b'')])",
       worlds::world_import::kIncompatibleName},
      {"zip_of(P, [('w/level.dat', LEVEL), ('link', b'level.dat', symlink)])",
       worlds::world_import::kLinkOrSpecial},
      {"zip_of(P, [('w/level.dat', LEVEL)]); encrypted(P)", worlds::world_import::kEncrypted},
      {"zip64_count(P, 100001)", worlds::world_import::kTooManyEntries},
      {"end_only(P, 1)", worlds::world_import::kMultiDisk},
      {"open(P, 'wb').write(b'PK\\x05\\x06' + bytes(17))", worlds::world_import::kZipBadSize},
      {"open(P, 'wb').write(bytes(100))", worlds::world_import::kNotZip},
      {"end_only(P, 0)", worlds::world_import::kNoWorldInZip},
      {"zip_of(P, [('w/level.dat', LEVEL)] + [('w%d/level.dat' % i, LEVEL) for i in range(32)])",
       worlds::world_import::kTooManyWorlds},
  };
  // One python run writes every fixture.
  std::string script;
  // P is assigned again before each fixture. Files are named by position in the table, so the
  // checking loop has to count in the same order.
  for (std::size_t n = 0; n < std::size(cases); ++n)
    script +=
        "P = " + q(dir / ("case" + std::to_string(n) + ".zip")) + "\n" + cases[n].fixture + "\n";
  ASSERT_TRUE(python(script));
  int n = 0;
  for (const auto& c : cases) {
    fs::path zip = dir / ("case" + std::to_string(n++) + ".zip");
    auto inspected = worlds::world_import::inspect(zip);
    // Stops the test on an unexpected success, since error() is meaningful only for a failed
    // result.
    ASSERT_FALSE(inspected) << c.fixture;
    EXPECT_EQ(inspected.error(), c.sentence) << c.fixture;
  }
  // A pipe in place of a file is refused, not waited on.
  ASSERT_EQ(::mkfifo((dir / "pipe.zip").c_str(), 0600), 0);
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a blocking
  // open would hang the test instead of failing it.
  EXPECT_EQ(worlds::world_import::inspect(dir / "pipe.zip").error(),
            worlds::world_import::kZipUnopenable);

  // Names that only look like devices, and entries without Unix mode bits, pass.
  fs::path fine = dir / "fine.zip";
  // "com10" is longer than a device name with one digit, and the stem of "console" is not "con",
  // so both must be accepted. "w/" adds a plain directory entry.
  ASSERT_TRUE(python("zip_of(" + q(fine) +
                     ", [('w/level.dat', LEVEL), ('com10', b''), ('console', b''), ('w/', b'')])"));
  auto inspected = worlds::world_import::inspect(fine);
  ASSERT_TRUE(inspected) << inspected.error();
  // The directory entry "w/" is counted along with the three files.
  EXPECT_EQ(inspected->files, 4u);
}

TEST(WorldArchive, InspectionListsTheWorldsOfAZipOrAFolder) {
  test_support::TempDir dir;
  fs::path two = dir / "two.zip";
  // The copy of level.dat under __MACOSX must not show up as a third world, yet it is one of the
  // four files counted below.
  ASSERT_TRUE(python("zip_of(" + q(two) +
                     ", [('a/level.dat', LEVEL), ('b/level.dat', LEVEL), ('b/region/r.0.0.mca', "
                     "b'r' * 10), ('__MACOSX/a/level.dat', LEVEL)])"));
  auto listed = worlds::world_import::inspect(two);
  ASSERT_TRUE(listed) << listed.error();
  json::value out;
  worlds::world_import::to_json(out, *listed);
  // Compares the whole compact text, so key names, key order and candidate order are all fixed by
  // this test. The byte total is taken from the result because the compressed level.dat has no
  // length written down here.
  EXPECT_EQ(
      json::compact(out),
      R"({"bytes":)" + std::to_string(listed->bytes) +
          R"(,"candidates":[{"name":"a","prefix":"a/"},{"name":"b","prefix":"b/"}],"files":4,"kind":"zip"})");

  // A level.dat at the root has no folder to take a name from, so the world is named after the ZIP
  // without its extension.
  fs::path root = dir / "My World.zip";
  ASSERT_TRUE(python("zip_of(" + q(root) + ", [('level.dat', LEVEL)])"));
  EXPECT_EQ(worlds::world_import::inspect(root)->candidates.at(0).name, "My World");

  // The same folder is inspected before and after level.dat is written, so that file alone makes
  // the difference between refusal and acceptance.
  fs::create_directories(dir / "Folder World");
  EXPECT_EQ(worlds::world_import::inspect(dir / "Folder World").error(),
            worlds::world_import::kFolderWithoutLevel);
  ASSERT_TRUE(python("open(" + q(dir / "Folder World" / "level.dat") + ", 'wb').write(LEVEL)"));
  auto folder = worlds::world_import::inspect(dir / "Folder World");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->kind, "folder");
  EXPECT_EQ(folder->candidates.at(0).name, "Folder World");
  // The chosen folder is itself the world, so there is no prefix to strip.
  EXPECT_EQ(folder->candidates.at(0).prefix, "");
}

// Each test gets its own recording app and an unset cancel flag. The tests drive the job body
// directly, without `world_import_start`, so the checks made there before a job exists are not
// covered here.
class WorldImport : public test_support::OneInstanceState {
 protected:
  void SetUp() override {
    // The base set-up goes first because the recording app is built on its `state`.
    OneInstanceState::SetUp();
    app = std::make_shared<test_support::RecordingApp>(state);
  }
  // Returns the job's outcome to the calling test. The default job id matters to other checks: its
  // first eight characters end the name of the imported folder, and the whole id is part of the
  // staging folder's name.
  Result<std::string> run(const fs::path& source, std::string_view prefix,
                          std::string_view job = "0123abcd-0000-4000-8000-000000000000") {
    return worlds::world_import::import_job(jobs::Reporter(*app, std::string(job)), "inst",
                                            game_dir, source, prefix, cancel);
  }
  // Nothing but published saves remains in the game folder.
  void expect_no_leftovers() {
    // Looks at the top level of the game folder, which is where the staging folder is made;
    // nothing below it is searched.
    for (const auto& entry : fs::directory_iterator(game_dir))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".kestrove-import-"))
          << entry.path();
  }
  std::shared_ptr<test_support::RecordingApp> app;
  // The job holds the same flag, and the cancel test sets it from a second thread, hence the
  // atomic.
  base::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(WorldImport, OneWorldOfAZipIsCopiedWithoutItsPrefix) {
  fs::path zip = dir / "two.zip";
  // Besides the chosen world the ZIP holds another world, a session.lock and a __MACOSX folder,
  // and none of these may reach the target. The region file's 70,000 bytes exceed 64 KiB, so a
  // copy that stopped after one block of that size would be noticed.
  ASSERT_TRUE(python("zip_of(" + q(zip) +
                     ", [('a/level.dat', LEVEL), ('a/only-a', b'a'), ('b/', b''), ('b/level.dat', "
                     "LEVEL), ('b/session.lock', b'held'), ('b/region/r.0.0.mca', b'r' * 70000), "
                     "('b/__MACOSX/junk', b'j')])"));
  auto imported = run(zip, "b/");
  ASSERT_TRUE(imported) << imported.error();
  ASSERT_TRUE(imported->starts_with("存档已导入：" + (game_dir / "saves" / "imported-").string()));
  // The success sentence ends with the target path. size() counts UTF-8 bytes, as substr does, so
  // the cut falls exactly before the path.
  fs::path target = imported->substr(std::string_view("存档已导入：").size());
  EXPECT_TRUE(target.filename().string().ends_with("-0123abcd"));
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(target))
    names.push_back(entry.path().lexically_relative(target).string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared with
  // the list.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"level.dat", "region", "region/r.0.0.mca"}));
  EXPECT_EQ(test_support::read_file(target / "region" / "r.0.0.mca"), std::string(70000, 'r'));
  expect_no_leftovers();
  // A prefix that matches nothing in the ZIP is reported as a world that is gone, not as an empty
  // import.
  EXPECT_EQ(run(zip, "c/").error(), worlds::world_import::kWorldGone);
}

TEST_F(WorldImport, ARepeatedEntryFailsWithoutTouchingTheFirstAndLeavesNothing) {
  fs::path zip = dir / "twice.zip";
  // Python's zipfile writes both entries named x and just warns, which the prelude silences, so
  // the archive really holds the name twice.
  ASSERT_TRUE(
      python("zip_of(" + q(zip) + ", [('level.dat', LEVEL), ('x', b'first'), ('x', b'second')])"));
  EXPECT_EQ(run(zip, "").error(), worlds::world_import::kDuplicateEntry);
  expect_no_leftovers();
  // The saves folder may have been created, but it must then be empty.
  EXPECT_FALSE(fs::exists(game_dir / "saves") && !fs::is_empty(game_dir / "saves"));
}

TEST_F(WorldImport, AnEntryCountThatWrappedIsRefusedWithNothingWritten) {
  // 120,000 entries; the end record says 54,464.
  fs::path zip = dir / "many.zip";
  // 120,000 - 65,536 = 54,464, which is under the limit, so the end record passes its check. The
  // refusal has to come from the reader's own count after opening.
  ASSERT_TRUE(python("many_entries(" + q(zip) + ", 120000)"));
  EXPECT_EQ(worlds::world_import::inspect(zip).error(), worlds::world_import::kTooManyEntries);
  // The job is given the ZIP directly and must refuse it itself, without relying on an earlier
  // inspection.
  EXPECT_EQ(run(zip, "").error(), worlds::world_import::kTooManyEntries);
  expect_no_leftovers();
  EXPECT_FALSE(fs::exists(game_dir / "saves") && !fs::is_empty(game_dir / "saves"));
}

TEST_F(WorldImport, ACancelDuringALargeEntryStopsWithinOneRead) {
  fs::path zip = dir / "large.zip";
  // 256 MiB of zeros compress to a small ZIP that is quick to write, yet unpacking them lasts long
  // enough for the watcher to step in.
  ASSERT_TRUE(python("zip_of(" + q(zip) + ", [('level.dat', LEVEL), ('big', bytes(256 << 20))])"));
  // Has to match the staging name used by the job, built from the default job id; with another
  // path the watcher would see no file.
  const fs::path staged =
      game_dir / ".kestrove-import-0123abcd-0000-4000-8000-000000000000" / "big";
  std::atomic<std::uintmax_t> at_cancel = 0, largest = 0;
  // Polls the staged file's size. Before the file exists the lookup fails with the flag unset, so
  // the loop goes on; once the flag is set, a failed lookup means the file was removed and ends
  // the thread.
  std::thread watcher([&] {
    for (;;) {
      std::error_code error;
      auto size = fs::file_size(staged, error);
      if (!error) {
        largest = std::max<std::uintmax_t>(largest, size);
        // Waits for 1 MiB so that the cancel falls inside the entry. Testing the flag keeps
        // `at_cancel` at the size first seen.
        if (size >= (1u << 20) && !cancel->load()) {
          at_cancel = size;
          cancel->store(true);
        }
      } else if (cancel->load()) {
        return;  // removed
      }
    }
  });
  auto imported = run(zip, "");
  // The watcher ends after the staged file has disappeared, and its two sizes are final only after
  // the join.
  watcher.join();
  EXPECT_EQ(imported.error(), worlds::world_export_data::kCancelled);
  ASSERT_GT(at_cancel.load(), 0u);
  // The file may still grow by up to 131,072 bytes, two blocks of 64 KiB, to allow for writing
  // that goes on between the size being read and the job seeing the flag.
  EXPECT_LE(largest.load(), at_cancel.load() + 2 * 65536);
  expect_no_leftovers();
}

TEST_F(WorldImport, AFolderOpenInAGameIsRefusedAndTakenTargetsAreNeverReplaced) {
  fs::path world = dir / "source" / "World";
  fs::create_directories(world / "region");
  ASSERT_TRUE(python("open(" + q(world / "level.dat") + ", 'wb').write(LEVEL)"));
  test_support::write_file(world / "region" / "r.0.0.mca", "chunks");
  {
    test_support::OutsideGame game(dir / "source", "lock World/session.lock\nwait\n");
    // The import must not begin before the lock is really held, or it could succeed by being
    // early. The lock lasts until this block ends, and the same folder can then be imported.
    ASSERT_EQ(game.wait_for("LOCKED"), "LOCKED World/session.lock");
    EXPECT_EQ(run(world, "").error(), worlds::kSaveInUse);
    expect_no_leftovers();
  }
  auto first = run(world, "", "aaaaaaaa-0000-4000-8000-000000000001");
  ASSERT_TRUE(first) << first.error();
  // Both imports may fall in the same second, so the differing start of the job id has to keep
  // their names apart.
  auto other = run(world, "", "bbbbbbbb-0000-4000-8000-000000000002");
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE(*first, *other);

  // The same id8 within the same second: whichever second the import lands
  // in, its name is taken, and the folder there stays as it was.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The target name holds the second and the id's first eight characters. Taking this second and
  // the next two makes a collision certain as long as the import picks its name within that time.
  for (auto second : {now, now + 1, now + 2}) {
    fs::path taken = game_dir / "saves" / ("imported-" + std::to_string(second) + "-cccccccc");
    fs::create_directories(taken);
    test_support::write_file(taken / "mine", "untouched");
  }
  EXPECT_EQ(run(world, "", "cccccccc-0000-4000-8000-000000000003").error(),
            worlds::world_import::kTargetExists);
  // The sentence alone would not show that the folder kept its content, so the marker file is read
  // back.
  EXPECT_EQ(test_support::read_file(game_dir / "saves" /
                                    ("imported-" + std::to_string(now) + "-cccccccc") / "mine"),
            "untouched");
  expect_no_leftovers();

  (**state->running_games.lock())["inst"] = state::RunningGame{.pid = 42};
  // The running game is entered under "inst", the instance id that `run` passes. This check stands
  // last because the entry stays and would block further imports.
  EXPECT_EQ(run(world, "").error(), worlds::world_import::kInstanceRunning);
}

}  // namespace

}  // namespace worlds
