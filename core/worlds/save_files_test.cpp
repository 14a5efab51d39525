/*
 * Checks box limits, the walk over a save folder and the publishing copy against real files in
 * temporary folders. Limits are tried on both sides of the boundary, and refusals are matched with
 * their full sentence where one is defined. Most calls pass a null cancel flag, which lets the
 * work run; a flag already set to true must stop it. Copy tests also look at the destination
 * afterwards, because a failed copy must leave nothing new there.
 */
#include "core/worlds/save_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/worlds/world_export_data.h"
#include "tests/support/temp_dir.h"

namespace worlds {

namespace {

namespace fs = std::filesystem;

TEST(ExportBox, EachFormatHasItsLimits) {
  // Written out in full to check that the limit is filled in as plain digits.
  const std::string obj_limit =
      "选区过大：宽、长最多 128 格，高最多 256 格；此格式最多 262144 个方块，请缩小范围。";
  const std::string schem_limit =
      "选区过大：宽、长最多 128 格，高最多 256 格；此格式最多 1048576 个方块，请缩小范围。";
  // Ends are inclusive, so 0 to 127 is 128 blocks. With 128 x 128 layers, 16 of them reach the
  // "obj" limit of 262,144 and 64 reach the "schem" limit of 1,048,576; the next case of each adds
  // one layer. 0 to 128 fails on its side alone, although it holds just 129 blocks.
  const struct {
    Bounds box;
    std::string_view format;
    std::string sentence;  // empty: accepted
  } cases[] = {
      {{1, 0, 0, 0, 0, 0}, "zip", std::string(worlds::kBadBox)},
      {{0, 30'000'001, 0, 0, 0, 0}, "zip", std::string(worlds::kBadBox)},
      {{0, 0, -2048, 2047, 0, 0}, "zip", ""},
      {{0, 0, -2048, 2048, 0, 0}, "zip", std::string(worlds::kBadHeight)},
      {{0, 1023, -64, 319, 0, 1023}, "zip", ""},
      {{0, 1024, 0, 0, 0, 0}, "zip", std::string(worlds::kZipBoxTooWide)},
      {{0, 127, 0, 15, 0, 127}, "obj", ""},
      {{0, 127, 0, 16, 0, 127}, "obj", obj_limit},
      {{0, 127, 0, 63, 0, 127}, "schem", ""},
      {{0, 127, 0, 64, 0, 127}, "schem", schem_limit},
      {{0, 128, 0, 0, 0, 0}, "schem", schem_limit},
      {{0, 0, 0, 256, 0, 0}, "obj", obj_limit},
  };
  for (const auto& c : cases) {
    auto sizes = c.box.validate(c.format);
    if (c.sentence.empty())
      EXPECT_TRUE(sizes) << sizes.error();
    else
      EXPECT_EQ(sizes.error(), c.sentence) << c.box.max_x << " " << c.box.max_y;
  }
  EXPECT_EQ(*Bounds({-1, 0, 0, 0, 5, 5}).sizes(), (Bounds::Sizes{2, 1, 1}));
}

TEST(SaveWalk, ListsRegularFilesAndRefusesLinksAndSpecialFiles) {
  test_support::TempDir save;
  fs::create_directories(save / "region");
  fs::create_directories(save / "data" / "deep");
  for (auto name : {"level.dat", "session.lock", "region/r.0.0.mca", "data/deep/session.lock"})
    test_support::write_file(save / name, "x");
  // The save has no DIM-1 folder; the path is returned all the same.
  EXPECT_EQ(worlds::dimension(save.path(), "nether").value(), save / "DIM-1");
  EXPECT_EQ(worlds::dimension(save.path(), "sky").error(), worlds::kBadDimension);

  std::vector<worlds::SaveFile> listed;
  ASSERT_TRUE(worlds::files(save.path(), save.path(), listed, nullptr));
  std::vector<std::string> names;
  for (const auto& f : listed) names.push_back(f.relative);
  // The walk follows the file system's own order, which is not fixed, so the names are sorted
  // before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"data/deep/session.lock", "level.dat", "region/r.0.0.mca"}));

  // The link points to a regular file inside the same save and is refused even so.
  fs::create_symlink(save / "level.dat", save / "data" / "inside-link");
  // files() appends, and a refused walk leaves what it had already found in the list.
  listed.clear();
  EXPECT_EQ(worlds::files(save.path(), save.path(), listed, nullptr).error(), worlds::kWalkLink);
  // Removed first, so that the pipe is the only thing left to refuse.
  fs::remove(save / "data" / "inside-link");
  ASSERT_EQ(::mkfifo((save / "pipe").c_str(), 0600), 0);
  listed.clear();
  EXPECT_EQ(worlds::files(save.path(), save.path(), listed, nullptr).error(), worlds::kWalkSpecial);
}

TEST(SaveWalk, DepthAndCountHaveLimits) {
  test_support::TempDir save;
  fs::path deep = save.path();
  // The innermost folder sits at depth 48, the deepest allowed. It is empty, so the separate limit
  // on file paths does not come into play.
  for (int i = 0; i < 48; ++i) deep /= "d";
  fs::create_directories(deep);
  std::vector<worlds::SaveFile> listed;
  EXPECT_TRUE(worlds::files(save.path(), save.path(), listed, nullptr));
  fs::create_directories(deep / "d");
  EXPECT_EQ(worlds::files(save.path(), save.path(), listed, nullptr).error(), worlds::kWalkTooDeep);

  test_support::TempDir many;
  // 99,999 blank entries stand for files already found, which reaches the limit without creating
  // them. File "a" fills the last place; with "b" added, whichever comes second is refused.
  listed.assign(worlds::kMaxSaveFiles - 1, {});
  test_support::write_file(many / "a", "");
  ASSERT_TRUE(worlds::files(many.path(), many.path(), listed, nullptr));
  test_support::write_file(many / "b", "");
  listed.assign(worlds::kMaxSaveFiles - 1, {});
  EXPECT_EQ(worlds::files(many.path(), many.path(), listed, nullptr).error(), worlds::kWalkTooMany);

  // The list is already full here, yet the answer is kCancelled: the flag is read before the
  // folder is opened.
  base::CancelFlag cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(worlds::files(many.path(), many.path(), listed, cancel).error(),
            worlds::world_export_data::kCancelled);
}

TEST(PublishNew, NeverOverwritesAndRemovesWhatItLeftHalfDone) {
  test_support::TempDir dir;
  // More than three times kCopyPiece (65,536 bytes), so the content does not fit in a single
  // piece.
  test_support::write_file(dir / "source", std::string(200'000, 's'));
  test_support::write_file(dir / "taken", "keep me");
  auto existing = worlds::publish_new(dir / "source", dir / "taken", nullptr);
  ASSERT_FALSE(existing);
  // 17 is EEXIST on Linux.
  EXPECT_NE(existing.error().find("os error 17"), std::string::npos) << existing.error();
  EXPECT_EQ(test_support::read_file(dir / "taken"), "keep me");

  ASSERT_TRUE(worlds::publish_new(dir / "source", dir / "copy", nullptr));
  EXPECT_EQ(test_support::read_file(dir / "copy"), std::string(200'000, 's'));

  base::CancelFlag cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(worlds::publish_new(dir / "source", dir / "cancelled", cancel).error(),
            worlds::world_export_data::kCancelled);
  EXPECT_FALSE(fs::exists(dir / "cancelled"));
  // A source that cannot be opened must not leave an empty destination behind.
  EXPECT_FALSE(worlds::publish_new(dir / "missing", dir / "never", nullptr));
  EXPECT_FALSE(fs::exists(dir / "never"));
}

TEST(PublishNew, ASourceThatChangesWhileCopiedIsNotPublished) {
  // /proc files report a length of 0 and then have content: a "grown" source.
  test_support::TempDir dir;
  EXPECT_EQ(worlds::publish_new("/proc/self/status", dir / "grew", nullptr).error(),
            worlds::kSourceGrew);
  EXPECT_FALSE(fs::exists(dir / "grew"));
  // A sysfs attribute reports 4096 bytes and has fewer: a "shrunk" one.
  const fs::path shrinking = "/sys/kernel/mm/transparent_hugepage/enabled";
  // Not every kernel offers this attribute, so the shrinking case runs only where it exists.
  if (fs::exists(shrinking)) {
    EXPECT_EQ(worlds::publish_new(shrinking, dir / "shrank", nullptr).error(),
              worlds::kSourceShrank);
    EXPECT_FALSE(fs::exists(dir / "shrank"));
  }
}

}  // namespace

}  // namespace worlds
