// World import and export through the line protocol of the built core.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "core/base/json.h"
#include "core/game/versions/content_roots.h"
#include "core/state/app_state.h"
#include "core/worlds/world_export_data.h"
#include "core/worlds/world_jobs.h"
#include "tests/support/core_session.h"
#include "tests/support/fake_game.h"
#include "tests/support/json_values.h"
#include "tests/support/named_pipes.h"
#include "tests/support/nbt_peer.h"
#include "tests/support/python_script.h"
#include "tests/support/region_files.h"
#include "tests/support/stored_instances.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world_fixture.h"

namespace rpc {

namespace fs = std::filesystem;
using test_support::at;
using test_support::error_of;
using test_support::outcome;
using test_support::result_of;
using test_support::text;

namespace {

// The single instance that SetUp stores; requests with any other id, such as "nobody", must be
// refused.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Gives each test its own core session, with one stored instance, one save named World and an
// empty export folder. A test sends commands and reads job progress as events. Events of several
// jobs arrive mixed on one stream, so whoever reads one must file it in by_job under its own job
// id.
class WorldCommands : public ::testing::Test {
 protected:
  // The instance record, the save and the export folder are on disk before session.start(), so no
  // request can run ahead of them. A failed ASSERT here also keeps GoogleTest from running the
  // test body.
  void SetUp() override {
    ASSERT_TRUE(test_support::store_instances(session.data(), {{.id = kId,
                                                                .name = "Main",
                                                                .version = "1.20.1",
                                                                .loader = "原版",
                                                                .game_dir = game.string(),
                                                                .managed = true,
                                                                .created_at = 1}}));
    fs::create_directories(game);
    ASSERT_TRUE(test_support::write_three_layout_save(game / "saves" / "World"));
    fs::create_directories(out);
    session.start();
  }
  // Starts a job and answers its id.
  std::string start(std::string_view command, const json::value& request) {
    // The request is wrapped in a "request" member, so callers may pass it as an object or as an
    // array of its members. A refused start has no string result, and the whole answer is then
    // printed.
    json::value answer = session.ask(command, {{"request", request}});
    EXPECT_TRUE(at(answer, "result").is_string()) << answer;
    return text(at(answer, "result"));
  }
  // The reports of one job up to its last, keeping other jobs' for later.
  std::vector<json::value> reports(const std::string& job) {
    // Stored reports are looked at before the next event is read. If a job's last report was filed
    // while waiting for another job, this returns at once instead of waiting for an event that has
    // already been consumed.
    for (;;) {
      auto& mine = by_job[job];
      if (!mine.empty() && at(mine.back(), "done") == true) return mine;
      // A minute without an event ends the wait with whatever was collected, so a stuck job shows
      // up as a failed check in the caller rather than a hanging test.
      json::value event = session.event("job-progress", std::chrono::seconds(60));
      if (event.is_null()) return mine;
      const json::value& payload = at(event, "payload");
      // Filed under the id in the payload, not under the job asked for; the copy outlives the
      // event it came from.
      by_job[text(at(payload, "id"))].push_back(payload);
    }
  }
  // Asks the core anew on each call, so a test sees the saves as they are after its latest change.
  json::value listed_worlds() { return at(session.ask("list_worlds", {{"id", kId}}), "result"); }
  // The last report has "done" set unless the wait timed out. With no report at all the answer is
  // a null value, so label checks fail instead of reading an empty vector.
  json::value final_report(const std::string& job) {
    auto all = reports(job);
    return all.empty() ? json::value() : all.back();
  }
  // Runs a small Python script that builds the archive. The body is placed inside the "with"
  // block, so its lines need four leading spaces; it may use z, the open archive, and LEVEL, a
  // gzip stream of four bytes for level.dat entries. The path is fixed, so a second call in one
  // test would replace the first archive.
  std::string zip_source(const std::string& body) {
    const fs::path zip = session.home() / "source.zip";
    EXPECT_TRUE(test_support::run_python(
        "import gzip, zipfile\nLEVEL = gzip.compress(b'\\x0a\\x00\\x00\\x00')\n"
        "with zipfile.ZipFile('" +
        zip.string() + "', 'w', zipfile.ZIP_DEFLATED) as z:\n" + body));
    return zip.string();
  }

  // Must stay above game and out: members are initialised in the order of declaration, and both
  // paths are built from session.home().
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  fs::path game = session.home() / "game";
  fs::path out = session.home() / "out";
  // Reports by job id in order of arrival. The helpers and the tests that read events themselves
  // share it; an event read but not stored here would be lost to a later final_report().
  std::map<std::string, std::vector<json::value>> by_job;
};

// Goes from inspection to import: a prefix that the inspection offers is handed back to choose the
// world.
TEST_F(WorldCommands, AZipIsInspectedAndOneOfItsWorldsImported) {
  // Two worlds side by side, plus a copy of b under __MACOSX that must not be offered as a third.
  const std::string zip = zip_source(
      "    z.writestr('a/level.dat', LEVEL)\n    z.writestr('b/level.dat', LEVEL)\n"
      "    z.writestr('b/data/x.dat', b'x')\n    z.writestr('__MACOSX/b/level.dat', LEVEL)\n");
  json::value inspected = session.ask("world_import_inspect", {{"source", zip}});
  EXPECT_EQ(at(inspected, "result", "kind"), "zip") << inspected;
  EXPECT_EQ(at(inspected, "result", "candidates"),
            test_support::parse_json(R"([{"name":"a","prefix":"a/"},{"name":"b","prefix":"b/"}])"));
  // The count covers all entries, the __MACOSX one included: a/level.dat, b/level.dat,
  // b/data/x.dat and __MACOSX/b/level.dat make 4.
  EXPECT_EQ(at(inspected, "result", "files"), json::value(4));

  // The record may come as the array of its members.
  const std::string job = start("world_import_start", json::array{kId, zip, "b/"});
  auto all = reports(job);
  ASSERT_FALSE(all.empty());
  // The waiting label comes first even though no other job is running here.
  EXPECT_EQ(at(all.front(), "label"), "正在等待文件任务");
  const json::value& last = all.back();
  // Must be an ASSERT: the substr() below throws if the label is shorter than the sentence it cuts
  // off.
  ASSERT_TRUE(text(at(last, "label")).starts_with("存档已导入：")) << last;
  EXPECT_EQ(at(last, "error"), json::value(nullptr));
  EXPECT_EQ(at(last, "steps"),
            test_support::parse_json(R"([{"label":"检查导入存档","status":"completed"},
              {"label":"复制并校验存档","status":"completed"},
              {"label":"加入实例存档列表","status":"completed"}])"));
  // The size is in bytes, not characters: the six characters take three bytes each in UTF-8, so
  // the path begins at byte 18.
  const fs::path target = text(at(last, "label")).substr(std::string_view("存档已导入：").size());
  // The name of the new folder is not fixed by the test; it only has to lie directly in saves.
  EXPECT_EQ(target.parent_path(), game / "saves");
  // The chosen prefix is stripped: b/data/x.dat arrives as data/x.dat in the new save, with no
  // folder b in between.
  EXPECT_TRUE(fs::exists(target / "data" / "x.dat"));
  EXPECT_FALSE(fs::exists(target / "b"));
}

// Bad requests are answered with an error in the reply to the start itself, so no job id is handed
// out for them.
TEST_F(WorldCommands, ImportRequestsAreCheckedBeforeAnyJob) {
  // A world at the root of the archive, for which the prefix "" is right. Each case below
  // therefore fails for its own fault: a missing prefix, an unknown instance, a missing source,
  // and a folder that contains the instance.
  const std::string zip = zip_source("    z.writestr('level.dat', LEVEL)\n");
  const struct {
    json::value request;
    json::value answer;
  } cases[] = {
      {json::object{{"id", kId}, {"source", zip}},
       error_of("Invalid or missing argument: request")},
      {json::object{{"id", "nobody"}, {"source", zip}, {"prefix", ""}},
       error_of("找不到这个实例，请刷新列表。")},
      {json::object{
           {"id", kId}, {"source", (session.home() / "gone.zip").string()}, {"prefix", ""}},
       error_of(worlds::world_import::kSourceGone)},
      {json::object{{"id", kId}, {"source", session.home().string()}, {"prefix", ""}},
       error_of("不能将包含当前实例的文件夹导入自身，请选择具体的世界存档文件夹。")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(session.ask("world_import_start", {{"request", c.request}})), c.answer)
        << c.request;
  // The same folder gets a different error here: an inspection names no instance, so it can only
  // report that the folder holds no level.dat.
  EXPECT_EQ(outcome(session.ask("world_import_inspect", {{"source", session.home().string()}})),
            error_of(worlds::world_import::kFolderWithoutLevel));
}

// Several cases carry more than one possible complaint, and the error that comes back shows which
// check runs first.
TEST_F(WorldCommands, ExportRequestsAreCheckedInOrderAndAnExportRunsToTheEnd) {
  // Builds a complete request whose defaults are valid, so a case spells out only what it breaks.
  // A nullptr for bounds is sent as a null member, not left out.
  auto request = [&](std::string format, json::value bounds, std::string destination,
                     std::string dimension = "overworld", std::string name = "World") {
    return json::object{{"id", kId},        {"name", name},
                        {"format", format}, {"dimension", dimension},
                        {"bounds", bounds}, {"destination", destination}};
  };
  // Three pairs of low and high ends. Counting both ends, each pair spans 16 blocks, which makes
  // 16 * 16 * 16 = 4096, well under the 262144 named in the size error.
  const json::value box = json::array{0, 15, -16, -1, 0, 15};
  // The rows follow the order of the checks. The second has neither a range nor an existing save
  // and gets the error about the range; the fourth, a zip that needs no range, gets as far as the
  // missing save. In the third, 0 to 200 is longer than the 128 blocks allowed.
  const struct {
    json::value request;
    std::string error;
  } cases[] = {
      {request("ZIP", nullptr, out.string()), "请选择 ZIP、schem 或 OBJ/MTL 格式。"},
      {request("obj", nullptr, out.string(), "overworld", "Missing"),
       "原理图和三维模型必须先选择范围。"},
      {request("obj", json::array{0, 200, 0, 0, 0, 0}, out.string()),
       "选区过大：宽、长最多 128 格，高最多 256 格；此格式最多 262144 个方块，请缩小范围。"},
      {request("zip", nullptr, out.string(), "overworld", "Missing"), "不是有效的 Java 版存档"},
      {request("zip", nullptr, (out / "none").string()), "请选择存在的导出文件夹。"},
      {request("zip", nullptr, (game / "saves" / "World" / "region").string()),
       "导出位置须为存档外的文件夹。"},
      {request("zip", box, out.string(), "sky"), "请选择有效的世界维度。"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(session.ask("world_export_start", {{"request", c.request}})),
              error_of(c.error))
        << c.request;
  // A box without all six members is no box.
  EXPECT_EQ(outcome(session.ask("world_export_start",
                                {{"request", request("zip", json::array{0, 1}, out.string())}})),
            error_of("Invalid or missing argument: request"));

  // The same builder with nothing broken: this request must yield a job and a file.
  const std::string job = start("world_export_start", request("schem", box, out.string()));
  const json::value last = final_report(job);
  // The label carries the full path of the result. Only its folder, the start "world-" and the
  // extension are checked, so the middle of the file name is free to vary.
  ASSERT_TRUE(text(at(last, "label")).starts_with("导出完成：" + out.string() + "/world-")) << last;
  EXPECT_TRUE(text(at(last, "label")).ends_with(".schem"));
  // Steps are indexed from zero, so this is the third one.
  EXPECT_EQ(at(last, "steps", 2, "status"), "completed");
}

// Opening a named pipe for reading blocks until a writer appears. An export that opened one
// plainly would hang while holding the lock, so it has to recognise the pipe and fail instead.
TEST_F(WorldCommands, PipesInASaveEndAnExportAtOnceAndFreeTheFileTaskLock) {
  using namespace std::chrono_literals;
  const fs::path region = game / "saves" / "World" / "region";
  // The setup text selects the preparation of a case and also labels its failures.
  const struct {
    std::string_view setup;
    fs::path pipe;
    std::string_view sentence;
  } cases[] = {
      {"region file", region / "r.0.0.mca", worlds::world_export_data::kRegionUnreadable},
      {"external chunk", region / "c.1.0.mcc", worlds::world_export_data::kExternalMissing},
  };
  for (const auto& c : cases) {
    // Clears the path for mkfifo, which fails if a file is already there. In the second case the
    // file is gone already, and fs::remove accepts that.
    fs::remove(region / "r.0.0.mca");
    // The region file has an entry for chunk 1, whose data is to come from the separate file
    // c.1.0.mcc, and that path is the pipe.
    if (c.setup == "external chunk")
      test_support::write_file(region / "r.0.0.mca", test_support::region_file({{1, "", 0x82}}));
    ASSERT_EQ(::mkfifo(c.pipe.c_str(), 0600), 0);
    // The first pair, 0 to 31, covers two chunks of 16 blocks: 0 to 15 and 16 to 31. The second
    // case needs the latter, since only chunk 1 leads to the pipe.
    const std::string job =
        start("world_export_start", json::object{{"id", kId},
                                                 {"name", "World"},
                                                 {"format", "obj"},
                                                 {"dimension", "overworld"},
                                                 {"bounds", json::array{0, 31, -16, -1, 0, 15}},
                                                 {"destination", out.string()}});
    // A job that waits on the pipe ends only once something opens it for
    // writing: that is done once, when the reports stop coming.
    bool released = false;
    // References into a std::map stay valid when other keys are added, so filing another job's
    // reports below does not disturb this one.
    auto& mine = by_job[job];
    while (mine.empty() || at(mine.back(), "done") != true) {
      // Ten seconds of silence counts as a job stuck on the pipe.
      json::value event = session.event("job-progress", 10s);
      if (event.is_null()) {
        // Silence even after the release means the job will not end by itself; leaving the loop
        // lets the checks below report it.
        if (released) break;
        released = true;
        test_support::release_readers({c.pipe});
        continue;
      }
      const json::value& payload = at(event, "payload");
      by_job[text(at(payload, "id"))].push_back(payload);
    }
    // An export that finished only after the release still fails here: it had been waiting on the
    // pipe.
    EXPECT_FALSE(released) << c.setup;
    // Guards the back() below, which is undefined on an empty vector.
    ASSERT_FALSE(mine.empty()) << c.setup;
    EXPECT_EQ(at(mine.back(), "error"), json::value(c.sentence)) << c.setup;
    // The lock is free: a listing that waits for it answers (here that the
    // bare game folder has no mods folder).
    EXPECT_FALSE(session.ask("instance_content", {{"id", kId}, {"kind", "mods"}}, 10s).is_null())
        << c.setup;
    fs::remove(c.pipe);
  }
  // Neither failed export may leave a partial file behind.
  EXPECT_TRUE(fs::is_empty(out));
}

// Contrasts two cancels: one while a job still waits for the lock, and one in the middle of its
// work. They end with different labels and step states.
TEST_F(WorldCommands, AJobWaitingForTheFileTaskLockIsCancelledWithNothingWritten) {
  // A long import holds the lock: half a gibibyte of zeros to unpack.
  const std::string zip = zip_source(
      "    z.writestr('level.dat', LEVEL)\n"
      "    with z.open('big', 'w') as big:\n"
      "        for _ in range(512):\n"
      "            big.write(bytes(1 << 20))\n");
  // The test relies on this job taking the lock before the two started after it.
  const std::string holder = start("world_import_start", json::array{kId, zip, ""});
  const std::string waiting_import = start("world_import_start", json::array{kId, zip, ""});
  // No bounds member at all: a zip export is accepted without one.
  const std::string waiting_export =
      start("world_export_start", json::object{{"id", kId},
                                               {"name", "World"},
                                               {"format", "zip"},
                                               {"dimension", "overworld"},
                                               {"destination", out.string()}});
  // The null result only acknowledges the request; the end of each job arrives separately as its
  // last report.
  for (const auto& job : {waiting_import, waiting_export})
    EXPECT_EQ(at(session.ask("cancel_job", {{"id", job}}), "result"), json::value(nullptr));

  // While this waits, reports of the other jobs are filed too, and that is what the later check on
  // the holder reads.
  const json::value import_end = final_report(waiting_import);
  EXPECT_EQ(at(import_end, "label"), "存档导入已取消");
  EXPECT_EQ(at(import_end, "error"), "已取消，原有存档保留。");
  // The first step never left "pending", so the job did none of its work.
  EXPECT_EQ(at(import_end, "steps", 0, "status"), "pending");
  const json::value export_end = final_report(waiting_export);
  EXPECT_EQ(at(export_end, "label"), "存档导出已取消");
  EXPECT_EQ(at(export_end, "error"), "已取消，原有存档保留。");
  // Both ended while the first still held the lock.
  EXPECT_TRUE(by_job[holder].empty() || at(by_job[holder].back(), "done") == false);
  EXPECT_TRUE(fs::is_empty(out));

  // A cancel during the body ends it as unfinished, its running step failed.
  // The body is the second step: the cancel waits until it has begun, so a
  // quick machine that is still checking the archive does not end it first.
  auto body_runs = [&] {
    // Looks only at the newest stored report, and index 1 is the second step. Reports filed during
    // the earlier waits count, so the loop below may not need to read any event.
    const auto& mine = by_job[holder];
    return !mine.empty() && at(mine.back(), "steps", 1, "status") == "running";
  };
  while (!body_runs()) {
    json::value event = session.event("job-progress", std::chrono::seconds(60));
    // Stops the test here, since a cancel sent before the body runs would lead to other labels
    // than those checked below.
    ASSERT_FALSE(event.is_null()) << "the holder's body never began";
    const json::value& payload = at(event, "payload");
    by_job[text(at(payload, "id"))].push_back(payload);
  }
  EXPECT_EQ(at(session.ask("cancel_job", {{"id", holder}}), "result"), json::value(nullptr));
  const json::value holder_end = final_report(holder);
  // "Unfinished", not the "cancelled" that the waiting import ended with: this job had already
  // begun its work.
  EXPECT_EQ(at(holder_end, "label"), "存档导入未完成");
  EXPECT_EQ(at(holder_end, "error"), "已取消导出，原存档保留。");
  EXPECT_EQ(at(holder_end, "steps", 1, "status"), "failed");
  // A cancelled import must also remove its working folder; nothing with this prefix may remain in
  // the game folder.
  for (const auto& entry : fs::directory_iterator(game))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kestrove-import-"));
}

// Measures how fast a cancel gets through to a waiting job. A job that noticed it only when the
// lock came free would fail the time limit.
TEST_F(WorldCommands, ACancelReachesAJobWaitingForTheLockAtOnce) {
  const std::string zip = zip_source(
      "    z.writestr('level.dat', LEVEL)\n"
      "    with z.open('big', 'w') as big:\n"
      "        for _ in range(512):\n"
      "            big.write(bytes(1 << 20))\n");
  const std::string holder = start("world_import_start", json::array{kId, zip, ""});
  const std::string waiting =
      start("world_export_start", json::object{{"id", kId},
                                               {"name", "World"},
                                               {"format", "zip"},
                                               {"dimension", "overworld"},
                                               {"destination", out.string()}});
  // Its first report says it waits for the lock.
  while (by_job[waiting].empty()) {
    // Waiting for the first report makes sure the job is already queued, so the time measured
    // later does not include its start.
    json::value event = session.event("job-progress", std::chrono::seconds(60));
    ASSERT_FALSE(event.is_null());
    const json::value& payload = at(event, "payload");
    by_job[text(at(payload, "id"))].push_back(payload);
  }
  EXPECT_EQ(at(by_job[waiting].front(), "label"), "正在等待文件任务");

  // Taken before the request is sent, so the figure covers the reply and the last report together.
  // A steady clock is not moved by changes to the system time.
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_EQ(at(session.ask("cancel_job", {{"id", waiting}}), "result"), json::value(nullptr));
  const json::value end = final_report(waiting);
  const auto waited = std::chrono::steady_clock::now() - cancelled_at;
  EXPECT_EQ(at(end, "label"), "存档导出已取消");
  EXPECT_LT(waited, std::chrono::milliseconds(100));
  // The holder is not done, so the waiting job ended through its cancel and not because the lock
  // was released.
  EXPECT_TRUE(by_job[holder].empty() || at(by_job[holder].back(), "done") == false);

  // Spares the test the rest of the unpacking. The label shows that the holder was at work; a job
  // still waiting would have ended as cancelled.
  EXPECT_EQ(at(session.ask("cancel_job", {{"id", holder}}), "result"), json::value(nullptr));
  EXPECT_EQ(at(final_report(holder), "label"), "存档导入未完成");
}

// A save that allows cheats, with one rule of each editable kind, written by
// the independent NBT peer.
void write_rules_save(const fs::path& save) {
  fs::create_directories(save);
  // The types matter: one rule is stored as a string and the other as an int, and the listing must
  // turn both into text with the right kind.
  test_support::write_file(save / "level.json", R"({"type":"compound","name":"","value":{"Data":
    {"type":"compound","value":{"LevelName":{"type":"string","value":"Rules"},
     "LastPlayed":{"type":"long","value":"5"},"allowCommands":{"type":"byte","value":1},
     "GameRules":{"type":"compound","value":{"keepInventory":{"type":"string","value":"false"},
       "spawnRadius":{"type":"int","value":10}}}}}}})");
  // Turns the JSON description into a gzipped level.dat. ASSERT_TRUE works only in a function that
  // returns void, so this helper cannot hand back a value.
  ASSERT_TRUE(test_support::nbt_peer(
      {"write", (save / "level.json").string(), (save / "level.dat").string(), "gz"}));
  // The description was only input for the peer; the save keeps nothing but level.dat.
  fs::remove(save / "level.json");
}

// One sequence in which each part builds on the last: the rules of Rules are edited, World is
// moved out, Rules is deleted, and the list must then be empty.
TEST_F(WorldCommands, SavesAreListedRuledMovedAndDeleted) {
  write_rules_save(game / "saves" / "Rules");
  json::value list = listed_worlds();
  // An ASSERT because the entries are read by index next; the later checks also count on Rules
  // being the first.
  ASSERT_EQ(list.as_array().size(), 2u) << list;
  EXPECT_EQ(at(list, 0, "folder"), "Rules");
  // A listed name is not the folder: this entry shows "Three", while requests address the same
  // save as "World".
  EXPECT_EQ(at(list, 1, "name"), "Three");

  // Every value of changes must be text.
  EXPECT_EQ(
      outcome(session.ask("save_world_rules",
                          {{"id", kId}, {"name", "Rules"}, {"changes", {{"spawnRadius", 3}}}})),
      error_of("Invalid or missing argument: changes"));
  // Both values are sent as text, whatever type the save stores them in, and a negative number is
  // allowed.
  EXPECT_EQ(outcome(session.ask("save_world_rules",
                                {{"id", kId},
                                 {"name", "Rules"},
                                 {"changes", {{"keepInventory", "true"}, {"spawnRadius", "-7"}}}})),
            result_of(nullptr));
  // "3.5" is text and passes the argument check, but is refused as a rule value. The listing below
  // still shows -7, so the refusal changed nothing.
  EXPECT_EQ(
      outcome(session.ask("save_world_rules",
                          {{"id", kId}, {"name", "Rules"}, {"changes", {{"spawnRadius", "3.5"}}}})),
      error_of("游戏规则数值应为整数"));
  list = listed_worlds();
  EXPECT_EQ(at(list, 0, "rules"), test_support::parse_json(R"([
      {"key":"keepInventory","value":"true","kind":"bool"},
      {"key":"spawnRadius","value":"-7","kind":"number"}])"));

  EXPECT_EQ(outcome(session.ask("move_world", {{"id", kId}, {"name", "World"}})),
            error_of("Invalid or missing argument: destination"));
  // The destination is the parent folder; the save keeps its name below it, so moving World to out
  // gives out/World.
  EXPECT_EQ(outcome(session.ask("move_world",
                                {{"id", kId}, {"name", "World"}, {"destination", out.string()}})),
            result_of(json::string((out / "World").string())));
  EXPECT_TRUE(fs::exists(out / "World" / "level.dat"));
  // Moving a save into the folder it already lies in makes the save its own obstacle, and the
  // answer is the error for a name already taken.
  EXPECT_EQ(outcome(session.ask(
                "move_world",
                {{"id", kId}, {"name", "Rules"}, {"destination", (game / "saves").string()}})),
            error_of("目标已有同名存档，未覆盖。"));

  // The expected text is taken from the path check itself, so this holds if its wording changes.
  // What matters is that ".." cannot reach a folder above the saves.
  EXPECT_EQ(outcome(session.ask("delete_world", {{"id", kId}, {"name", ".."}})).at("error"),
            json::value(game::versions::plain_relative(game, "saves/..").error()));
  EXPECT_EQ(outcome(session.ask("delete_world", {{"id", kId}, {"name", "Rules"}})),
            result_of("存档已永久删除"));
  // World was moved away and Rules deleted, so nothing is left to list.
  EXPECT_EQ(listed_worlds(), json::array());

  // The extension is in capitals on purpose: "shot.PNG" is accepted below, while "shot.gif" is
  // refused for its name.
  test_support::write_file(game / "screenshots" / "shot.PNG", "png");
  EXPECT_EQ(outcome(session.ask("delete_screenshot", {{"id", kId}, {"name", "shot.gif"}})),
            error_of("截图文件名无效"));
  EXPECT_EQ(outcome(session.ask("delete_screenshot", {{"id", kId}, {"name", "shot.PNG"}})),
            result_of("截图已永久删除"));
  EXPECT_FALSE(fs::exists(game / "screenshots" / "shot.PNG"));
}

// Reports what a client needs to build an export request: the height range and the ids to send as
// the dimension.
TEST_F(WorldCommands, ExportInformationNamesTheHeightsAndDimensions) {
  const json::value info =
      at(session.ask("world_export_info", {{"id", kId}, {"name", "World"}}), "result");
  EXPECT_EQ(at(info, "data_version"), 3465);
  // Both limits are block heights that belong to the range: -64 to 319 makes 384 layers.
  EXPECT_EQ(at(info, "min_y"), -64);
  EXPECT_EQ(at(info, "max_y"), 319);
  EXPECT_EQ(at(info, "dimensions"),
            test_support::parse_json(R"([{"id":"overworld","name":"主世界"}])"));
  // A missing argument and a missing save are told apart by their errors.
  EXPECT_EQ(outcome(session.ask("world_export_info", {{"id", kId}})),
            error_of("Invalid or missing argument: name"));
  EXPECT_EQ(outcome(session.ask("world_export_info", {{"id", kId}, {"name", "Missing"}})),
            error_of("不是有效的 Java 版存档"));
}

TEST_F(WorldCommands, MapPreviewArgumentsAreThirtyTwoBitIntegers) {
  // Only the x centre and the span vary; the z centre stays at 64.
  auto ask = [&](json::value x, json::value span) {
    return outcome(session.ask("world_export_preview", {{"id", kId},
                                                        {"name", "World"},
                                                        {"dimension_id", "overworld"},
                                                        {"center_x", x},
                                                        {"center_z", 64},
                                                        {"span", span}}));
  };
  EXPECT_EQ(ask(2.5, 128), error_of("Invalid or missing argument: center_x"));
  // 4294967296 is one past the unsigned 32-bit range. Cut down to 32 bits it would become 0, a
  // valid centre, so the error shows that the value is not wrapped.
  EXPECT_EQ(ask(std::int64_t{1} << 32, 128), error_of("Invalid or missing argument: center_x"));
  // A negative span is refused as an argument, whereas 192 passes that stage and is refused by the
  // preview itself.
  EXPECT_EQ(ask(64, -128), error_of("Invalid or missing argument: span"));
  EXPECT_EQ(ask(64, 192), error_of("地图预览范围无效。"));
  // A negative centre is a centre like any other: the region starts left of 0.
  const json::value preview = at(ask(-64, 128), "result");
  // The region begins half a span before the centre: -64 - 128 / 2 = -128 for x, and 64 - 64 = 0
  // for z.
  EXPECT_EQ(at(preview, "min_x"), -128);
  EXPECT_EQ(at(preview, "min_z"), 0);
  // From -128 the region ends just before 0, left of the save's chunks. With the centre at 64 it
  // starts at 0 and takes in three.
  EXPECT_EQ(at(preview, "known_chunks"), 0);
  EXPECT_TRUE(text(at(preview, "image")).starts_with("data:image/png;base64,"));
  EXPECT_EQ(at(at(ask(64, 128), "result"), "known_chunks"), 3);
}

// A rename cannot cross file systems, so this move has to copy the save and then delete the
// source.
TEST_F(WorldCommands, AMoveToAnotherFileSystemCopiesChecksAndRemovesTheSave) {
  struct stat here {
  }, there{};
  // Equal device numbers would mean that a plain rename is enough and the copy is never tested, so
  // the test is skipped then, as it is when either path cannot be read.
  if (::stat(game.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
      here.st_dev == there.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  test_support::TempDir volume(fs::path("/dev/shm"));
  const fs::path save = game / "saves" / "World";
  // Read now, because the source is gone by the time the copy is compared with it.
  const std::string region = test_support::read_file(save / "region" / "r.0.0.mca");
  {
    // While a game holds the save, nothing moves.
    test_support::OutsideGame holder(game, "lock saves/World/session.lock\nwait\n");
    // The move is requested only once the other process confirms its lock; asking earlier would be
    // a race. The lock ends with this block, before the second attempt.
    ASSERT_EQ(holder.wait_for("LOCKED"), "LOCKED saves/World/session.lock");
    EXPECT_EQ(outcome(session.ask(
                  "move_world",
                  {{"id", kId}, {"name", "World"}, {"destination", volume.path().string()}})),
              error_of("存档正被其他游戏进程使用，请先退出游戏。"));
  }
  EXPECT_EQ(
      outcome(session.ask(
          "move_world", {{"id", kId}, {"name", "World"}, {"destination", volume.path().string()}})),
      result_of(json::string((volume.path() / "World").string())));
  EXPECT_FALSE(fs::exists(save));
  // Compares the contents, not just the presence of the file.
  EXPECT_EQ(test_support::read_file(volume.path() / "World" / "region" / "r.0.0.mca"), region);
  EXPECT_TRUE(fs::exists(volume.path() / "World" / "level.dat"));
  // The lock file belongs to the old place and must not travel with the save.
  EXPECT_FALSE(fs::exists(volume.path() / "World" / "session.lock"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(volume.path()))
    names.push_back(entry.path().filename().string());
  // World is the only entry at the destination, so the copy left no temporary folder beside it.
  EXPECT_EQ(names, std::vector<std::string>{"World"});
}

TEST_F(WorldCommands, TrashRecordsAreListedAndRestored) {
  EXPECT_EQ(at(session.ask("list_trash"), "result"), json::array());
  const std::string id = "6f1c2a4e-3b5d-4c7e-9f10-112233445566";
  // A record is a folder named by its id: info.json holds the original path, and data holds the
  // content that was deleted.
  const fs::path entry = session.data() / "trash" / id;
  const fs::path original = game / "saves" / "Back";
  test_support::write_file(entry / "info.json",
                           json::compact(json::object{{"original", original.string()}}));
  test_support::write_file(entry / "data" / "level.dat", "level");
  // info.json has no id, so the one listed comes from the folder name.
  EXPECT_EQ(at(session.ask("list_trash"), "result"),
            (json::array{json::object{{"original", original.string()}, {"id", id}}}));

  EXPECT_EQ(outcome(session.ask("restore_trash", {{"id", "nope"}})), error_of("回收站记录无效"));
  // The content of data becomes the original folder: data/level.dat returns as
  // saves/Back/level.dat, and the record disappears from the list.
  EXPECT_EQ(outcome(session.ask("restore_trash", {{"id", id}})), result_of(nullptr));
  EXPECT_EQ(test_support::read_file(original / "level.dat"), "level");
  EXPECT_EQ(at(session.ask("list_trash"), "result"), json::array());
}

// Sends five changes while an import holds the lock, reads the state, and only then frees the lock
// to let the changes through.
TEST_F(WorldCommands, ChangesWaitForTheFileTaskLockWhileListingsAnswer) {
  write_rules_save(game / "saves" / "Rules");
  // Waiting requests may reach the lock in any order, so each change has a
  // save of its own.
  fs::copy(game / "saves" / "Rules", game / "saves" / "Away", fs::copy_options::recursive);
  const std::string trash_id = "6f1c2a4e-3b5d-4c7e-9f10-112233445566";
  const fs::path entry = session.data() / "trash" / trash_id;
  test_support::write_file(
      entry / "info.json",
      json::compact(json::object{{"original", (game / "saves" / "Back").string()}}));
  test_support::write_file(entry / "data" / "level.dat", "level");
  test_support::write_file(game / "screenshots" / "shot.png", "png");
  const std::string zip = zip_source(
      "    z.writestr('level.dat', LEVEL)\n"
      "    with z.open('big', 'w') as big:\n"
      "        for _ in range(512):\n"
      "            big.write(bytes(1 << 20))\n");
  const std::string holder = start("world_import_start", json::array{kId, zip, ""});
  // The holder has the lock once it reports its first step.
  while (by_job[holder].size() < 2) {
    // The first report says that the job is waiting, so a second one is needed to show that it got
    // past the lock.
    json::value event = session.event("job-progress", std::chrono::seconds(60));
    ASSERT_FALSE(event.is_null());
    const json::value& payload = at(event, "payload");
    by_job[text(at(payload, "id"))].push_back(payload);
  }
  // send() returns a request number without waiting for the answer. Using ask() here would wait
  // for a reply that cannot come while the holder has the lock.
  const int ruling = session.send(
      "save_world_rules", {{"id", kId}, {"name", "Rules"}, {"changes", {{"spawnRadius", "1"}}}});
  const int moving =
      session.send("move_world", {{"id", kId}, {"name", "Away"}, {"destination", out.string()}});
  const int deleting = session.send("delete_world", {{"id", kId}, {"name", "World"}});
  const int restoring = session.send("restore_trash", {{"id", trash_id}});
  const int shooting = session.send("delete_screenshot", {{"id", kId}, {"name", "shot.png"}});
  // Listings take no lock: they answer now, with nothing changed yet.
  const json::value list = listed_worlds();
  const json::value trash = at(session.ask("list_trash"), "result");
  // Kept in a variable and checked later: the state has to be read before the cancel, but it
  // proves something only once the holder is known to have had the lock all along.
  const bool shot_kept = fs::exists(game / "screenshots" / "shot.png");
  EXPECT_EQ(at(session.ask("cancel_job", {{"id", holder}}), "result"), json::value(nullptr));
  // The holder ran until the cancel, so it held the lock while those were read.
  ASSERT_EQ(at(final_report(holder), "label"), "存档导入未完成");
  // World, Rules and Away; the import still in progress must not be listed.
  ASSERT_EQ(list.as_array().size(), 3u) << list;
  // Keyed by folder, so the checks do not depend on the order of the list.
  std::map<std::string, json::value> by_folder;
  for (const json::value& save : list.as_array()) by_folder[text(at(save, "folder"))] = save;
  // Index 1 is spawnRadius, still at the 10 it was written with, although the change to 1 has been
  // sent.
  EXPECT_EQ(at(by_folder["Rules"], "rules", 1, "value"), "10");
  EXPECT_TRUE(by_folder.contains("Away"));
  EXPECT_TRUE(by_folder.contains("World"));
  EXPECT_EQ(trash.as_array().size(), 1u);
  EXPECT_TRUE(shot_kept);

  // Then each runs.
  EXPECT_EQ(outcome(session.response(ruling)), result_of(nullptr));
  // Answers are fetched by request number, so the order in which the changes got the lock does not
  // matter.
  EXPECT_EQ(outcome(session.response(moving)), result_of(json::string((out / "Away").string())));
  EXPECT_EQ(outcome(session.response(deleting)), result_of("存档已永久删除"));
  EXPECT_EQ(outcome(session.response(restoring)), result_of(nullptr));
  EXPECT_EQ(outcome(session.response(shooting)), result_of("截图已永久删除"));
  EXPECT_FALSE(fs::exists(game / "saves" / "World"));
  EXPECT_TRUE(fs::exists(game / "saves" / "Back" / "level.dat"));
  EXPECT_FALSE(fs::exists(game / "screenshots" / "shot.png"));
  EXPECT_TRUE(fs::exists(out / "Away" / "level.dat"));
  // Away and World are gone and Back has returned, so Rules is looked up by its folder instead of
  // by a fixed position.
  const json::value after = listed_worlds();
  for (const json::value& save : after.as_array())
    if (text(at(save, "folder")) == "Rules") EXPECT_EQ(at(save, "rules", 1, "value"), "1");
}

}  // namespace

}  // namespace rpc
