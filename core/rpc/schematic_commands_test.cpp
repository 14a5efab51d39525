// The schematic library commands through the line protocol of the built core.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/state/app_state.h"
#include "core/worlds/schematic_library.h"
#include "core/worlds/schematic_library_import.h"
#include "tests/support/core_session.h"
#include "tests/support/json_values.h"
#include "tests/support/stored_instances.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace rpc {

namespace fs = std::filesystem;
namespace schematics = worlds::schematics;
using test_support::at;
using test_support::error_of;
using test_support::outcome;
using test_support::text;
using test_support::write_file;

namespace {

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// One managed instance with its game directory under the session's home. The tests start the core
// themselves, because some must first set a variable for it or mount a file system over the
// library folder.
class SchematicCommands : public ::testing::Test {
 protected:
  // Creates the game directory but not the schematics folder in it, so a test can meet a library
  // that has no folder yet.
  void SetUp() override {
    ASSERT_TRUE(test_support::store_instances(session.data(), {{.id = kId,
                                                                .name = "Main",
                                                                .version = "1.20.1",
                                                                .loader = "原版",
                                                                .game_dir = game.string(),
                                                                .managed = true,
                                                                .created_at = 1}}));
    fs::create_directories(game);
  }
  fs::path chosen(const std::string& name, std::string_view bytes = "schematic bytes") {
    write_file(picked / name, bytes);
    return picked / name;
  }
  json::value list() { return outcome(session.ask("schematic_list", {{"id", kId}})); }
  // Sends the paths in the order given; the tests rely on that order when they compare `names` and
  // `errors`.
  json::value import(const std::vector<fs::path>& paths) {
    json::array list;
    for (const fs::path& path : paths) list.emplace_back(path.string());
    return outcome(session.ask("schematic_import", {{"id", kId}, {"paths", list}}));
  }
  std::vector<std::string> listed_names() {
    std::vector<std::string> names;
    // Held in a local because the loop walks an array inside it; a temporary in the range
    // expression could be destroyed before the first pass.
    const json::value listing = list();
    for (const json::value& item : at(at(listing, "result"), "items").as_array())
      names.push_back(text(at(item, "name")));
    return names;
  }
  std::vector<std::string> temporaries() {
    std::vector<std::string> found;
    // With an error code, a folder that cannot be opened gives an empty range instead of an
    // exception, so a missing folder counts as having no temporaries.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
      if (entry.path().filename().string().starts_with(schematics::kTemporaryPrefix))
        found.push_back(entry.path().filename().string());
    return found;
  }

  // Must stay the first member: `game` and `picked` are built from session.home() and `folder`
  // from `game`, in the order of declaration.
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  fs::path game = session.home() / "game";
  fs::path folder = game / "schematics";
  fs::path picked = session.home() / "picked";
};

// Takes one library through its whole life: empty, filled by one import of two files, refused
// requests, then a deletion. The later steps rely on the files the earlier ones left.
TEST_F(SchematicCommands, ImportListAndDelete) {
  session.start();
  const json::value first = list();
  const json::value& empty = at(first, "result");
  EXPECT_TRUE(at(empty, "items").as_array().empty());
  EXPECT_EQ(at(empty, "running"), false);
  // canonical() throws for a path that does not exist, and the test has not created the schematics
  // folder, so only the game directory is resolved and the last part is appended.
  EXPECT_EQ(text(at(empty, "folder")), (fs::canonical(game) / "schematics").string());
  const json::value& limits = at(empty, "limits");
  EXPECT_EQ(at(limits, "max_file_bytes"), 67'108'864);
  EXPECT_EQ(at(limits, "thumbnail_max_volume"), 262'144);
  EXPECT_EQ(at(limits, "thumbnail_max_bytes"), 8'388'608);
  // These four are only checked to be numbers, since this test fixes no memory size or detail
  // budget for the core; the preview tests compare the whole object against a known budget.
  for (std::string_view key : {"max_preview_bytes", "max_volume", "max_blocks", "max_faces"})
    EXPECT_TRUE(at(limits, key).is_number()) << key;

  json::value done =
      at(import({chosen("Tower.SCHEM", "tower"), chosen("hut.litematic", "hut")}), "result");
  EXPECT_EQ(at(done, "imported"), 2);
  EXPECT_EQ(at(done, "names"), (json::array{"Tower.SCHEM", "hut.litematic"}));
  EXPECT_EQ(at(done, "errors"), json::array());

  const json::value listing = list();
  const json::array& items = at(at(listing, "result"), "items").as_array();
  ASSERT_EQ(items.size(), 2u);
  // Not the order of import, nor plain byte order, which would put "Tower.SCHEM" first ('T' is
  // 0x54, 'h' is 0x68).
  EXPECT_EQ(text(at(items[0], "name")), "hut.litematic");
  // The format comes out in lower case although the name keeps its capitals. The content is the
  // five bytes "tower", which is no schematic, yet the entry is previewable: the listing does not
  // judge a file by parsing it.
  EXPECT_EQ(at(items[1], "format"), "schem");
  EXPECT_EQ(at(items[1], "bytes"), 5);
  EXPECT_EQ(at(items[1], "previewable"), true);
  EXPECT_TRUE(at(items[1], "reason").is_null());
  EXPECT_EQ(text(at(items[1], "signature")).size(), 64u);

  // When the only file is refused because its name is taken, the command itself fails instead of
  // answering with an entry in `errors`.
  EXPECT_EQ(import({chosen("hut.litematic")}),
            error_of("已存在同名文件 hut.litematic，请重命名后再导入。"));
  // A name that climbs out of the folder is refused as a name. The deletion after it still finds
  // hut.litematic, so the refusal removed nothing.
  EXPECT_EQ(outcome(session.ask("schematic_delete", {{"id", kId}, {"name", "../hut.litematic"}})),
            error_of(schematics::kBadName));
  EXPECT_EQ(outcome(session.ask("schematic_delete", {{"id", kId}, {"name", "hut.litematic"}})),
            test_support::result_of(nullptr));
  EXPECT_EQ(listed_names(), std::vector<std::string>{"Tower.SCHEM"});
  EXPECT_EQ(outcome(session.ask("schematic_list", {{"id", "missing"}})),
            error_of("找不到这个实例，请刷新列表。"));
  // A bare string is not accepted as a list of one path.
  EXPECT_EQ(outcome(session.ask("schematic_import", {{"id", kId}, {"paths", "/a.schem"}})),
            error_of("Invalid or missing argument: paths"));
}

// Opens the FIFO for writing, which returns once the core opens it for
// reading; false when that did not happen in time.
bool reach_pause(const fs::path& fifo, int& writer) {
  // Opening a FIFO for writing blocks until a reader opens it, so it runs on a thread of its own
  // and the test can stop waiting after 30 seconds.
  auto opened = std::async(std::launch::async, [&] { return ::open(fifo.c_str(), O_WRONLY); });
  if (opened.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
    writer = opened.get();
    return writer >= 0;
  }
  // Frees the helper thread after a timeout: a reader lets its blocked open() return, and
  // O_NONBLOCK keeps this open() from blocking in turn. Without it opened.get(), or the future's
  // destructor, would wait forever. The reader is closed only after get() has returned.
  const int releaser = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (int late = opened.get(); late >= 0) ::close(late);
  ::close(releaser);
  return false;
}

// The core stops at the FIFO during the import, and the test changes the sources and the library
// while it holds the write end. Closing that end lets the import go on, so the changes fall
// between the check and the copy without any timing guesses.
TEST_F(SchematicCommands, ASourceChangedAfterItsCheckFailsAloneAndLeavesNothing) {
  const fs::path pause = session.home() / "pause";
  ASSERT_EQ(::mkfifo(pause.c_str(), 0600), 0);
  session.start({{schematics::kImportPauseVariable, pause.string()}});
  const fs::path grows = chosen("grows.schem", "12345");
  const fs::path shrinks = chosen("shrinks.schem", "12345");
  const fs::path stays = chosen("stays.schem", "12345");
  // A pipe put in a file's place is refused, never read until a writer comes.
  const fs::path piped = chosen("piped.schem", "12345");
  // A file of the same name made meanwhile in the library is kept as it is.
  const fs::path raced = chosen("raced.schem", "12345");
  // The file that nobody touches comes last, so its arrival shows that four failures before it do
  // not end the import.
  json::array paths{grows.string(), shrinks.string(), piped.string(), raced.string(),
                    stays.string()};
  // send() rather than ask(): the answer cannot come before the pause is over, so it is collected
  // further down with response().
  const int request = session.send("schematic_import", {{"id", kId}, {"paths", paths}});
  int writer = -1;
  ASSERT_TRUE(reach_pause(pause, writer));
  // One byte more and one byte less than the five that were there at the start, so both directions
  // of a size change are covered.
  write_file(grows, "123456");
  write_file(shrinks, "1234");
  fs::remove(piped);
  ASSERT_EQ(::mkfifo(piped.c_str(), 0600), 0);
  write_file(folder / "raced.schem", "theirs");
  ::close(writer);
  json::value done = at(outcome(session.response(request)), "result");
  EXPECT_EQ(at(done, "imported"), 1);
  EXPECT_EQ(at(done, "names"), json::array{"stays.schem"});
  // One entry for each failed file, in the order of the request, each starting with the file's
  // name. The last ends in the system's own text for EEXIST, the error of creating a name that is
  // already there.
  EXPECT_EQ(at(done, "errors"), (json::array{"grows.schem：源文件在导入时发生变化，请重试。",
                                             "shrinks.schem：源文件在导入时发生变化，请重试。",
                                             "piped.schem：源文件类型已经改变，请重新选择。",
                                             "raced.schem：无法保存原理图（同名文件不会被覆盖）：" +
                                                 base::os_error_text(EEXIST)}));
  EXPECT_EQ(test_support::read_file(folder / "raced.schem"), "theirs");
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"raced.schem", "stays.schem"}));
  EXPECT_TRUE(temporaries().empty());
}

// A FAT file system on an image file, mounted through FUSE: it has no hard links.
class FatFolder {
 public:
  // Uses EXPECT, as GoogleTest's ASSERT macros cannot be used in a constructor. The test must
  // therefore check mounted() itself before it goes on. Each tool runs under `timeout`, so one
  // that hangs fails after 20 seconds.
  explicit FatFolder(const fs::path& mount_point) : mount_point_(mount_point) {
    fs::create_directories(mount_point_);
    const std::string image = (image_dir_ / "fat.img").string();
    write_file(image, "");
    // Grows the empty file to 64 MiB before formatting; resize_file needs a file that exists,
    // hence the empty write before it.
    fs::resize_file(image, 64 * 1024 * 1024);
    auto made = test_support::run_tool({"timeout", "20", "mkfs.vfat", image});
    EXPECT_EQ(made.status, 0) << made.errors;
    auto mounted =
        test_support::run_tool({"timeout", "20", "fusefat", "-o", "rw+", image, mount_point_});
    mounted_ = mounted.status == 0;
    EXPECT_TRUE(mounted_) << mounted.errors;
  }
  // Unmounts only what was mounted. Members are destroyed after this body, so the image in
  // `image_dir_` still exists while the file system on it is being released.
  ~FatFolder() {
    if (!mounted_) return;
    auto unmounted =
        test_support::run_tool({"timeout", "20", "fusermount", "-u", mount_point_.string()});
    EXPECT_EQ(unmounted.status, 0) << unmounted.errors;
  }
  bool mounted() const { return mounted_; }

 private:
  test_support::TempDir image_dir_;
  fs::path mount_point_;
  bool mounted_ = false;
};

TEST_F(SchematicCommands, WithoutHardLinksTheFilesArriveByExclusiveCopy) {
  FatFolder fat(folder);
  ASSERT_TRUE(fat.mounted());
  write_file(folder / "probe.tmp", "p");
  // Proves that this mount really refuses hard links with EPERM. If it allowed them, the test
  // would pass without reaching the copy it is meant for.
  ASSERT_NE(::link((folder / "probe.tmp").c_str(), (folder / "probe.schem").c_str()), 0);
  ASSERT_EQ(errno, EPERM);
  fs::remove(folder / "probe.tmp");
  session.start();
  // 3 MiB and 17 bytes, 3145745 in all, so a copy in power-of-two chunks of 32 bytes or more ends
  // with a partial one.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // i * 7 alone would repeat every 256 bytes; i / 4096 shifts each 4096-byte block by one. Byte 0
  // is 0 and byte 4096 is 1 (28672 + 1, cut to eight bits), so swapped or repeated blocks less
  // than 1 MiB apart show up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  json::value done =
      at(import({chosen("castle.schem", big), chosen("wall.schematic", "wall")}), "result");
  EXPECT_EQ(at(done, "imported"), 2);
  EXPECT_EQ(at(done, "errors"), json::array());
  EXPECT_EQ(test_support::read_file(folder / "castle.schem"), big);
  EXPECT_EQ(test_support::read_file(folder / "wall.schematic"), "wall");
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"castle.schem", "wall.schematic"}));
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(import({chosen("wall.schematic", "again")}),
            error_of("已存在同名文件 wall.schematic，请重命名后再导入。"));
  EXPECT_EQ(outcome(session.ask("schematic_delete", {{"id", kId}, {"name", "castle.schem"}})),
            test_support::result_of(nullptr));
  EXPECT_EQ(listed_names(), std::vector<std::string>{"wall.schematic"});
}

}  // namespace

}  // namespace rpc
