/*
 * Checks pack thumbnails through the public command, on real folders and ZIP files built in a
 * temporary game folder. Returned data URLs are decoded again and reduced to texts such as "16x16"
 * or "null", so giving each test picture its own dimensions shows which source was used. Cache
 * behaviour is observed from outside, by listing, replacing and dating files in the cache folder.
 * Modification times are set by hand wherever the key or the trimming order depends on them.
 */
#include "core/content/icons/pack_icons.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <utility>

#include "core/worlds/preview_images.h"
#include "tests/support/one_instance_state.h"
#include "tests/support/png_files.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace content::icons {

namespace fs = std::filesystem;

namespace {

using test_support::rgba_png;
using test_support::write_file;

constexpr std::string_view kPrefix = "data:image/png;base64,";

// The picture a data URL holds, as width x height.
std::string size_of(const std::optional<std::string>& url) {
  // Every failure becomes a text of its own, so a failed comparison shows the reason in place of
  // the dimensions.
  if (!url) return "null";
  if (!url->starts_with(kPrefix)) return "not a PNG data URL";
  const std::string text = url->substr(kPrefix.size());
  std::string bytes(text.size(), '\0');
  // Each 4 characters become 3 bytes, so a buffer as long as the text is large enough. Eight
  // characters ending in "==" report 6 bytes, of which 4 are real.
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                               reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
  if (length < 0) return "bad base64";
  // The decoder counts padding as zero bytes.
  if (text.ends_with("=="))
    length -= 2;
  else if (text.ends_with("="))
    length -= 1;
  bytes.resize(length);
  // The limits are 64 per side and 64 x 64 = 4096 pixels, so a thumbnail larger than that shows up
  // as an error text.
  auto picture = worlds::decode(bytes, 64, 4096);
  if (!picture) return picture.error();
  return std::to_string(picture->width) + "x" + std::to_string(picture->height);
}

// Entries are stored in the given order, which the archive tests depend on. An existing file at
// the path is replaced.
void write_zip(const fs::path& path,
               const std::vector<std::pair<std::string, std::string>>& entries) {
  fs::create_directories(path.parent_path());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, content] : entries) {
    // The final 0 leaves the buffer with the caller. libzip reads it only when the archive is
    // closed, so `entries` must stay alive until then.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
  }
  // Nothing reaches the disk before this call, so a failure here means that there is no usable
  // archive.
  ASSERT_EQ(zip_close(archive), 0);
}

// A missing folder counts as empty; iterating over it would throw.
std::set<fs::path> cache_files(const fs::path& cache) {
  std::set<fs::path> files;
  if (!fs::exists(cache)) return files;
  for (const auto& entry : fs::directory_iterator(cache)) files.insert(entry.path());
  return files;
}

// The file clock may have another epoch than the system clock, hence the conversion.
void set_time(const fs::path& path, std::chrono::seconds since_epoch) {
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(
                                std::chrono::sys_time<std::chrono::seconds>(since_epoch)));
}

// Sends requests for the fixture's instance "inst" and reduces the rows to images or to sizes.
class PackIconsTest : public test_support::OneInstanceState {
 protected:
  // A null image stays in the list as an empty optional, so positions still match the requested
  // names.
  std::vector<std::optional<std::string>> images(std::string kind, std::vector<std::string> names) {
    auto rows = test_support::run_task(content::icons::pack_icons(*state, "inst", kind, names));
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::optional<std::string>> out;
    if (!rows) return out;
    for (auto& row : *rows) out.push_back(row.image);
    return out;
  }
  std::vector<std::string> sizes(std::string kind, std::vector<std::string> names) {
    std::vector<std::string> out;
    for (auto& image : images(kind, names)) out.push_back(size_of(image));
    return out;
  }
  // The resource pack folder; tests of shader packs build their own path.
  fs::path packs = game_dir / "resourcepacks";
  fs::path cache = dir / "data" / "cache" / "pack-icons";
};

// Nine names are one over the limit. The screenshots case has no names at all, so the kind alone
// must cause the refusal.
TEST_F(PackIconsTest, RefusesBeforeTouchingFiles) {
  const std::vector<std::string> nine(9, "a.zip");
  struct Case {
    std::string kind;
    std::vector<std::string> names;
    std::string_view sentence;
  } cases[] = {{"mods", {"a.zip"}, content::icons::kKindWithoutIcons},
               {"screenshots", {}, content::icons::kKindWithoutIcons},
               {"resources", nine, content::icons::kTooManyNames}};
  for (const auto& c : cases) {
    auto rows = test_support::run_task(content::icons::pack_icons(*state, "inst", c.kind, c.names));
    ASSERT_FALSE(rows) << c.kind;
    EXPECT_EQ(rows.error(), c.sentence);
  }
  // The kind is valid and the list empty here, which leaves the unknown instance as the only
  // reason to fail.
  auto unknown = test_support::run_task(content::icons::pack_icons(*state, "nope", "shaders", {}));
  EXPECT_EQ(unknown.error(), state::kInstanceNotFound);
  // No refused request may leave even an empty cache folder behind.
  EXPECT_FALSE(fs::exists(cache));
}

// "../resourcepacks/Good" leads back to an existing pack and is still refused for its slashes, and
// 241 letters are one byte over the name limit. The linked pack gets null although its target has
// a good icon.
TEST_F(PackIconsTest, BadNamesGetNullWhileOthersAreAnswered) {
  fs::create_directories(packs / "Good");
  write_file(packs / "Good" / "icon.png", rgba_png(16, 16));
  // A large pack.png is passed over for the small icon.png after it.
  fs::create_directories(packs / "Big");
  // 3,000,000 bytes exceed the 2,097,152 allowed for an icon.
  write_file(packs / "Big" / "pack.png", std::string(3'000'000, 'x'));
  write_file(packs / "Big" / "icon.png", rgba_png(8, 4));
  fs::create_directories(packs / "Empty");
  fs::create_symlink(packs / "Good", packs / "Linked");
  // Eight names are exactly the most that one request may carry.
  EXPECT_EQ(
      sizes("resources", {"Good", "../resourcepacks/Good", "", std::string(241, 'a'), "Big", "a\\b",
                          "Empty", "Linked"}),
      (std::vector<std::string>{"16x16", "null", "null", "null", "8x4", "null", "null", "null"}));
}

TEST_F(PackIconsTest, ArchiveEntriesMatchByNameInDirectoryOrder) {
  fs::create_directories(game_dir / "shaderpacks");
  const fs::path shaders = game_dir / "shaderpacks";
  write_zip(shaders / "upper.zip", {{"Pack.PNG", rgba_png(10, 10)}});
  // In a folder pack.png would win; here icon.png does, because it is stored first, and so the
  // answer is 8x8.
  write_zip(shaders / "first.zip", {{"icon.png", rgba_png(8, 8)}, {"pack.png", rgba_png(16, 16)}});
  write_zip(shaders / "nested.zip", {{"inner/pack.png", rgba_png(12, 6)}});
  // Two folders deep is one too many, so this gives null where inner/pack.png is found.
  write_zip(shaders / "deep.zip", {{"a/b/pack.png", rgba_png(12, 6)}});
  write_zip(shaders / "shader.zip", {{"shaders/PACK.png", rgba_png(5, 7)}});
  // The name matches and the signature is right, so the failure comes from decoding the picture.
  write_zip(shaders / "broken.zip", {{"pack.png", "\x89PNG\r\n\x1a\nnot really"}});
  write_file(shaders / "plain.zip", "not an archive");
  EXPECT_EQ(
      sizes("shaders", {"upper.zip", "first.zip", "nested.zip", "deep.zip", "shader.zip",
                        "broken.zip", "plain.zip", "missing.zip"}),
      (std::vector<std::string>{"10x10", "8x8", "12x6", "null", "5x7", "null", "null", "null"}));
}

// 256x128 shrinks by four to 64x32 and keeps its proportions. 1025x1 has very few pixels but is
// one over the side limit of 1024, so it gives null.
TEST_F(PackIconsTest, LargeIconsAreShrunkAndOversizedOnesRefused) {
  write_zip(packs / "wide.zip", {{"pack.png", rgba_png(256, 128)}});
  write_zip(packs / "huge.zip", {{"pack.png", rgba_png(1025, 1)}});
  EXPECT_EQ(sizes("resources", {"wide.zip", "huge.zip"}),
            (std::vector<std::string>{"64x32", "null"}));
}

TEST_F(PackIconsTest, CacheServesUntilThePackChanges) {
  fs::create_directories(packs);
  write_zip(packs / "p.zip", {{"pack.png", rgba_png(32, 32)}});
  // A fixed time makes sure that the later change to another time really alters the key.
  set_time(packs / "p.zip", std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(sizes("resources", {"p.zip"}), std::vector<std::string>{"32x32"});
  auto first = cache_files(cache);
  ASSERT_EQ(first.size(), 1u);

  // The cached thumbnail answers, not the pack: replace it and see it served.
  write_file(*first.begin(), rgba_png(3, 3));
  EXPECT_EQ(sizes("resources", {"p.zip"}), std::vector<std::string>{"3x3"});

  // An oversized cache file is rebuilt in place.
  write_file(*first.begin(), std::string(65'537, 'x'));
  EXPECT_EQ(sizes("resources", {"p.zip"}), std::vector<std::string>{"32x32"});
  // The same set of names means that the rebuild used the same key.
  EXPECT_EQ(cache_files(cache), first);
  EXPECT_LT(fs::file_size(*first.begin()), 65'537u);

  // A touched pack has a new key; the old file stays until trimming.
  set_time(packs / "p.zip", std::chrono::seconds(1'700'000'100));
  EXPECT_EQ(sizes("resources", {"p.zip"}), std::vector<std::string>{"32x32"});
  auto second = cache_files(cache);
  // One file for each key; two small files are far below the trimming limits.
  EXPECT_EQ(second.size(), 2u);
  EXPECT_TRUE(second.contains(*first.begin()));
}

TEST_F(PackIconsTest, ReplacingAFolderPacksIconChangesTheKey) {
  fs::create_directories(packs / "F");
  write_file(packs / "F" / "pack.png", rgba_png(4, 4));
  set_time(packs / "F", std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(sizes("resources", {"F"}), std::vector<std::string>{"4x4"});
  write_file(packs / "F" / "pack.png", rgba_png(6, 6));
  // The folder gets its former time back, so the new key has to come from the icon file's own size
  // and time.
  set_time(packs / "F", std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(sizes("resources", {"F"}), std::vector<std::string>{"6x6"});
}

// 300 old files and the new thumbnail make 301, and 256 may stay. The 45 oldest go, old-0 to
// old-44, so old-45 is the first survivor.
TEST_F(PackIconsTest, BuildingOneMoreTrimsTheCacheOldestFirst) {
  fs::create_directories(cache);
  for (int i = 0; i < 300; ++i) {
    const fs::path file = cache / ("old-" + std::to_string(i) + ".png");
    // One byte each keeps the total far below 8 MiB, so the file count alone drives the trimming.
    write_file(file, "x");
    set_time(file, std::chrono::seconds(1'600'000'000 + i));
  }
  write_zip(packs / "p.zip", {{"pack.png", rgba_png(2, 2)}});
  EXPECT_EQ(sizes("resources", {"p.zip"}), std::vector<std::string>{"2x2"});
  auto left = cache_files(cache);
  EXPECT_EQ(left.size(), 256u);
  EXPECT_FALSE(left.contains(cache / "old-44.png"));
  EXPECT_TRUE(left.contains(cache / "old-45.png"));
}

// The three files hold 9,000,000 bytes, over the limit of 8,388,608. Removing one leaves
// 6,000,000, which is enough.
TEST(PackIconsTrim, KeepsTheByteBoundAndSkipsOtherEntries) {
  test_support::TempDir dir;
  for (int i = 0; i < 3; ++i) {
    const fs::path file = dir / ("f" + std::to_string(i));
    write_file(file, std::string(3'000'000, 'x'));
    // Times run backwards here: f2 is written last but dated oldest, so its removal shows that the
    // modification time decides and not the name or the order of writing.
    set_time(file, std::chrono::seconds(1'600'000'000 - i));
  }
  fs::create_directories(dir / "folder");
  content::icons::trim(dir.path());
  EXPECT_FALSE(fs::exists(dir / "f2"));
  EXPECT_TRUE(fs::exists(dir / "f1"));
  EXPECT_TRUE(fs::exists(dir / "f0"));
  EXPECT_TRUE(fs::exists(dir / "folder"));
}

}  // namespace

}  // namespace content::icons
