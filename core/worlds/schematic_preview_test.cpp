// The colour mesh, the grid cache, the preview and thumbnail bodies and the
// one permit they share.

#include "core/worlds/schematic_preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/base/runtime.h"
#include "core/worlds/schematic_cache.h"
#include "core/worlds/schematic_preview_mesh.h"
#include "core/worlds/schematic_thumbnail.h"
#include "tests/support/https_fake.h"
#include "tests/support/one_instance_state.h"
#include "tests/support/run_task.h"
#include "tests/support/schematic_hand_files.h"
#include "tests/support/temp_dir.h"

namespace worlds::schematics {
namespace {

namespace fs = std::filesystem;

// Colours hold red in the lowest byte. The mesh ignores the top byte and writes alpha 255 itself,
// but the whole value must be non-zero for the cell to count as filled.
constexpr CellColor kStone = 0xFF7F7F7F;

// Builds a grid without a parser. Cells index the palette, 0 for air and 1 for stone, and the
// block count follows from the colours. `faces` is taken on trust rather than counted, so a wrong
// number makes the mesh fail instead of coming out short.
Grid hand_grid(Dimensions box, std::vector<CellColor> colors, std::uint64_t faces) {
  Grid grid;
  grid.format = "Sponge v2";
  grid.dimensions = box;
  grid.palette = {"minecraft:air", "minecraft:stone"};
  for (CellColor c : colors) {
    grid.cells.push_back(c ? 1 : 0);
    grid.blocks += c != 0;
  }
  grid.colors = std::move(colors);
  grid.faces = faces;
  return grid;
}

// Assembles the value from the highest byte down, which reads little-endian data correctly on any
// host. The cast to an unsigned byte keeps a negative char from spreading its sign over the other
// bits.
float float_at(const std::string& bytes, std::size_t offset) {
  std::uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = bits << 8 | static_cast<std::uint8_t>(bytes[offset + i]);
  return std::bit_cast<float>(bits);
}

// Two touching cubes hide one side each, 2 · 6 - 2 = 10 faces, and the pairs along x, y and z
// check the neighbour lookup on every axis. An empty cell hides nothing, so the stone beside it
// keeps all 6.
TEST(SchematicMesh, HoldsOneFaceOfNinetySixBytesPerVisibleSide) {
  struct Case {
    Dimensions box;
    std::vector<CellColor> colors;
    std::uint64_t faces;
  } cases[] = {
      {{1, 1, 1}, {kStone}, 6},          {{2, 1, 1}, {kStone, kStone}, 10},
      {{2, 1, 1}, {0, kStone}, 6},       {{1, 2, 1}, {kStone, kStone}, 10},
      {{1, 1, 2}, {kStone, kStone}, 10},
  };
  for (const Case& c : cases) {
    auto text = mesh(hand_grid(c.box, c.colors, c.faces));
    ASSERT_TRUE(text) << text.error();
    auto bytes = base::decode(*text);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), c.faces * 96) << c.box.x << c.box.y << c.box.z;
  }
  auto one = mesh(hand_grid({1, 1, 1}, {kStone}, 6));
  // 6 faces of 96 bytes are 576 bytes; base64 turns every 3 into 4 characters, giving 768 with no
  // padding needed.
  EXPECT_EQ(one->size(), 768u);
}

TEST(SchematicMesh, WritesCornersAndShadedColoursInDirectionOrder) {
  // The block sits at x = 1 beside an empty cell.
  auto text = mesh(hand_grid({2, 1, 1}, {0, 0xFF2040C8}, 6));
  ASSERT_TRUE(text) << text.error();
  const std::string bytes = *base::decode(*text);
  struct Vertex {
    float x, y, z;
  };
  // West face: corners 0, 1, 2, 0, 2, 3 of (0,0,0) (0,0,1) (0,1,1) (0,1,0).
  const Vertex west[] = {{1, 0, 0}, {1, 0, 1}, {1, 1, 1}, {1, 0, 0}, {1, 1, 1}, {1, 1, 0}};
  // A vertex takes 16 bytes, so its x, y and z start at 0, 4 and 8 within it.
  for (std::size_t v = 0; v < 6; ++v) {
    EXPECT_EQ(float_at(bytes, v * 16), west[v].x) << v;
    EXPECT_EQ(float_at(bytes, v * 16 + 4), west[v].y) << v;
    EXPECT_EQ(float_at(bytes, v * 16 + 8), west[v].z) << v;
  }
  // Red 0xC8, green 0x40, blue 0x20; west shade 0.72, up 1.0, down 0.5.
  auto rgba = [&](std::size_t face) {
    // Skips the three floats of the face's first vertex to reach its colour bytes.
    const std::size_t at = face * 96 + 12;
    return std::vector<int>{
        static_cast<std::uint8_t>(bytes[at]), static_cast<std::uint8_t>(bytes[at + 1]),
        static_cast<std::uint8_t>(bytes[at + 2]), static_cast<std::uint8_t>(bytes[at + 3])};
  };
  // Faces follow the direction order, with west at 0, down at 2 and up at 3. West gives 200 · 0.72
  // = 144, 64 · 0.72 = 46.08 and 32 · 0.72 = 23.04, the last two cut to 46 and 23; alpha is not
  // shaded.
  EXPECT_EQ(rgba(0), (std::vector<int>{144, 46, 23, 255}));
  EXPECT_EQ(rgba(2), (std::vector<int>{100, 32, 16, 255}));
  EXPECT_EQ(rgba(3), (std::vector<int>{200, 64, 32, 255}));
}

// The limit is inclusive: a cube's 6 faces pass under 6 and are refused under 5. The first guard
// sits in its own block so that its budget is gone before the tighter one is installed.
TEST(SchematicMesh, RefusesOneFaceOverTheBudget) {
  const Grid grid = hand_grid({1, 1, 1}, {kStone}, 6);
  RenderBudget budget;
  budget.max_faces = 6;
  {
    BudgetGuard installed(budget);
    EXPECT_TRUE(mesh(grid));
  }
  budget.max_faces = 5;
  BudgetGuard installed(budget);
  EXPECT_EQ(mesh(grid).error(), "原理图可见面超过 5 个，为避免卡顿不生成 3D 模型；文件仍可管理。");
}

// A game folder with a schematics library.
class SchematicFiles : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(game / "schematics"); }
  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(game / "schematics" / name, std::ios::binary) << bytes;
  }
  static bool cached(const std::string& key) {
    auto keys = cached_keys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  }
  // The back of the list is the entry used most recently. The list must not be empty, so call this
  // only after a load.
  static std::string last_cached() { return cached_keys().back(); }

  test_support::TempDir dir;
  // Initialised from `dir`, so it has to stay declared after it.
  fs::path game = dir / "game";
};

// The same bytes are stored under three names. Upper and lower case extensions share a key, while
// .litematic gets another one although the content still parses, so the extension separates
// entries without deciding how the file is read.
TEST_F(SchematicFiles, KeysByContentExtensionAndVolumeLimit) {
  const std::string bytes = test_support::filled_sponge_v2(3, 1, 1);
  put("a.schem", bytes);
  put("copy of a.SCHEM", bytes);
  put("a.litematic", bytes);
  auto a = grid_file(game, "a.schem", false);
  ASSERT_TRUE(a) << a.error();
  // No guard is installed here, so the volume limit in the key is the default 262,144.
  EXPECT_EQ(a->key, cache_key(bytes, "schem", 262'144));
  EXPECT_EQ(a->key.size(), 64u);
  auto copy = grid_file(game, "copy of a.SCHEM", false);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->key, a->key);
  EXPECT_EQ(copy->grid, a->grid);  // one shared entry
  auto other = grid_file(game, "a.litematic", false);
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE(other->key, a->key);

  // A grid accepted under a wide volume limit might be refused under a narrow one, so the two must
  // not share an entry.
  RenderBudget wider;
  wider.max_volume = 1'048'576;
  BudgetGuard installed(wider);
  auto under_detail = grid_file(game, "a.schem", false);
  ASSERT_TRUE(under_detail) << under_detail.error();
  EXPECT_NE(under_detail->key, a->key);
  EXPECT_EQ(under_detail->key, cache_key(bytes, "schem", 1'048'576));
}

// After eight loads the order is f1 to f8. Asking for f1 again makes it f2 to f8, f1, so loading
// f9 drops f2 and leaves f3 to f8, f1, f9. Nothing in the fixture clears the cache, but eight new
// files are enough to push out whatever earlier tests left.
TEST_F(SchematicFiles, TheNinthFilePushesOutTheLeastRecentlyUsed) {
  std::vector<std::string> keys;
  for (std::uint16_t i = 1; i <= 9; ++i) {
    const std::string name = "f" + std::to_string(i) + ".schem";
    // The width changes with i, so the contents differ and nine separate keys result.
    put(name, test_support::filled_sponge_v2(i, 2, 7, "minecraft:oak_planks"));
    auto loaded = grid_file(game, name, false);
    ASSERT_TRUE(loaded) << loaded.error();
    keys.push_back(loaded->key);
    if (i == 8) {
      // Asking again moves the first file to the back: the second is now oldest.
      ASSERT_TRUE(grid_file(game, "f1.schem", false));
      EXPECT_EQ(last_cached(), keys[0]);
    }
  }
  EXPECT_EQ(cached_keys().size(), kCachedGrids);
  EXPECT_TRUE(cached(keys[0]));
  EXPECT_FALSE(cached(keys[1]));
  for (std::size_t i = 2; i < keys.size(); ++i) EXPECT_TRUE(cached(keys[i])) << i;
}

// A failure takes up a cache entry like a grid does. The second request returns the same sentence
// and kind, and the unchanged entry count shows that it added nothing.
TEST_F(SchematicFiles, KeepsAFailedParseAndAnswersItAgain) {
  put("broken.schem", "not a schematic at all");
  auto first = grid_file(game, "broken.schem", true);
  ASSERT_FALSE(first);
  const std::string key = cache_key("not a schematic at all", "schem", 262'144);
  EXPECT_EQ(last_cached(), key);
  // Compared with a count taken here rather than a fixed number, because entries from other tests
  // may still be present.
  const std::size_t entries = cached_keys().size();
  auto second = grid_file(game, "broken.schem", true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().sentence, first.error().sentence);
  EXPECT_EQ(second.error().kind, first.error().kind);
  EXPECT_EQ(cached_keys().size(), entries);
  EXPECT_EQ(last_cached(), key);

  // The block limit is not part of the key: a refusal under a tighter one
  // answers again under the default budget, which a second parse would pass.
  put("pair.schem", test_support::filled_sponge_v2(2, 1, 1, "minecraft:dirt"));
  RenderBudget tight;
  // The file holds two blocks, one more than this allows.
  tight.max_blocks = 1;
  {
    BudgetGuard installed(tight);
    EXPECT_EQ(grid_file(game, "pair.schem", false).error().sentence,
              "原理图非空气方块超过 1 个，不生成预览。");
  }
  EXPECT_EQ(grid_file(game, "pair.schem", false).error().sentence,
            "原理图非空气方块超过 1 个，不生成预览。");
}

// Parsing and meshing fail separately: the grid is kept when only the mesh is refused, and a later
// request with a higher face limit can still add the mesh to it.
TEST_F(SchematicFiles, AFaceLimitRefusalLeavesTheGridCachedWithoutMesh) {
  put("wall.schem", test_support::filled_sponge_v2(4, 4, 1));  // 16 + 16 + 4 · 4 faces
  RenderBudget budget;
  // One below the wall's 48 faces.
  budget.max_faces = 47;
  {
    BudgetGuard installed(budget);
    auto refused = grid_file(game, "wall.schem", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sentence,
              "原理图可见面超过 47 个，为避免卡顿不生成 3D 模型；文件仍可管理。");
  }
  // Same max_volume, so the same entry: the grid without a mesh.
  auto grid_only = grid_file(game, "wall.schem", false);
  ASSERT_TRUE(grid_only) << grid_only.error();
  EXPECT_EQ(grid_only->grid->faces, 48u);
  EXPECT_FALSE(grid_only->mesh);
  budget.max_faces = 48;
  BudgetGuard installed(budget);
  auto meshed = grid_file(game, "wall.schem", true);
  ASSERT_TRUE(meshed) << meshed.error();
  ASSERT_TRUE(meshed->mesh);
  EXPECT_EQ(base::decode(*meshed->mesh)->size(), 48u * 96);
  // The same grid object is returned, so the mesh was added to the existing entry without parsing
  // the file again.
  EXPECT_EQ(meshed->grid, grid_only->grid);
}

TEST_F(SchematicFiles, ReadsAFileOfExactlyTheInputLimit) {
  const std::string bytes = test_support::filled_sponge_v2(2, 2, 2);
  put("exact.schem", bytes);
  RenderBudget budget;
  // The limit equals the file's size, which must still be accepted.
  budget.input_bytes = bytes.size();
  {
    BudgetGuard installed(budget);
    EXPECT_TRUE(grid_file(game, "exact.schem", false));
  }
  // One byte over 3 MB. The content is no schematic at all, yet the refusal is about size and has
  // the budget kind, so the size is judged before the content.
  put("big.schem", std::string(3 * 1'048'576 + 1, '\x0a'));
  budget.input_bytes = 3 * 1'048'576;
  BudgetGuard installed(budget);
  auto refused = grid_file(game, "big.schem", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence, "文件超过 3 MB，为控制内存占用不生成预览。");
  EXPECT_EQ(refused.error().kind, Refusal::budget);
}

// `../x.schem` has an accepted extension, so it is the path in the name that is refused. A
// well-formed name with no file behind it gets the other sentence.
TEST_F(SchematicFiles, PassesTheLibraryRefusalOn) {
  EXPECT_EQ(grid_file(game, "../x.schem", false).error().sentence,
            "请选择 .schem、.schematic 或 .litematic 文件，文件名不能包含路径或特殊字符。");
  EXPECT_EQ(grid_file(game, "missing.schem", false).error().sentence,
            "找不到原理图或文件包含不安全的链接，请刷新列表。");
}

// The thumbnail under the light budget beside a detail budget of this size.
constexpr RenderBudget kDetail = kLargeDetailBudget;

// A refusal that a larger budget could lift becomes a record that still offers the detailed view;
// everything else stays an error. A count of -1, 4096 palette entries, 33 regions and plain
// garbage are errors. An array of 1,000,001 items, a width of 513, a box of 512 · 2 · 512 =
// 524,288 cells and a file one byte over 8 MB become records.
TEST_F(SchematicFiles, ThumbnailsRefuseOnlyWhatABudgetLimitStopped) {
  struct Case {
    const char* name;
    std::string bytes;
    bool refused_record;  // else the command fails with the file's sentence
  } cases[] = {
      {"negative-count.schem", test_support::nbt_with_array_count(-1), false},
      {"long-array.schem", test_support::nbt_with_array_count(1'000'001), true},
      {"palette.schem", test_support::sponge_v2_with_palette(4096), false},
      {"regions.litematic", test_support::litematica_with_regions(33), false},
      {"wide.schem", test_support::filled_sponge_v2(513, 1, 1), true},
      {"volume.schem", test_support::filled_sponge_v2(512, 2, 512), true},
      {"big.schematic", std::string(8'388'609, '\x0a'), true},
      {"garbage.schem", "garbage", false},
  };
  for (const Case& c : cases) {
    put(c.name, c.bytes);
    auto answer = thumbnail_body(game, c.name, kDetail);
    if (!c.refused_record) {
      EXPECT_FALSE(answer) << c.name << " answered a record";
      if (!answer) {
        // The parse's own sentence, as the preview would give it.
        BudgetGuard installed(kLightBudget);
        // Thumbnails load under the light budget, so the comparison needs it in force too; another
        // budget could give another sentence.
        EXPECT_EQ(answer.error(), grid_file(game, c.name, false).error().sentence) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    // Nothing was parsed, so the signature, dimensions and block count stay empty, and the format
    // falls back to the extension without its dot, such as `schematic` for big.schematic.
    EXPECT_EQ(answer->signature, "") << c.name;
    EXPECT_EQ(answer->format, fs::path(c.name).extension().string().substr(1)) << c.name;
    EXPECT_FALSE(answer->dimensions) << c.name;
    EXPECT_FALSE(answer->blocks) << c.name;
    EXPECT_EQ(answer->thumbnail_data_url, "") << c.name;
    EXPECT_TRUE(answer->previewable) << c.name;
    EXPECT_EQ(answer->reason, "超出缩略图轻量限制，可在详细查看中按需读取。") << c.name;
  }
  // A machine whose detail budget is the default one cannot preview more.
  auto on_small_machine = thumbnail_body(game, "big.schematic", kDefaultBudget);
  ASSERT_TRUE(on_small_machine) << on_small_machine.error();
  EXPECT_FALSE(on_small_machine->previewable);
}

// Both rounds draw the same picture; only the detailed view's face limit moves, from exactly the
// slab's 576 faces to one below. The flag must therefore follow the budget passed to each call and
// not be remembered with the cached grid.
TEST_F(SchematicFiles, ThumbnailsSayWhenTheDetailedViewHasTooManyFaces) {
  put("slab.schem", test_support::filled_sponge_v2(16, 1, 16));  // 256 + 256 + 64 faces
  RenderBudget detail = kDetail;
  struct Case {
    std::size_t max_faces;
    bool previewable;
  } cases[] = {{576, true}, {575, false}};
  for (const Case& c : cases) {
    detail.max_faces = c.max_faces;
    auto answer = thumbnail_body(game, "slab.schem", detail);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->name, "slab.schem");
    EXPECT_EQ(answer->format, "Sponge v2");
    EXPECT_EQ(answer->dimensions, (Dimensions{16, 1, 16}));
    EXPECT_EQ(answer->blocks, 256u);
    EXPECT_TRUE(answer->thumbnail_data_url.starts_with("data:image/png;base64,"));
    EXPECT_EQ(answer->previewable, c.previewable);
    if (c.previewable)
      EXPECT_FALSE(answer->reason);
    else
      EXPECT_EQ(answer->reason, "可见面超过本机当前 575 个面上限，只提供缩略图。");
  }
}

// The commands' asynchronous parts, with a machine whose detail budget is
// the large one.
class SchematicCommands : public test_support::OneInstanceState {
 protected:
  SchematicCommands() { endpoints.set_memory(65536, 60000); }
  void put(const std::string& name, const std::string& bytes) {
    // Repeated calls are fine: creating a directory that already exists is not an error.
    fs::create_directories(game_dir / "schematics");
    std::ofstream(game_dir / "schematics" / name, std::ios::binary) << bytes;
  }
  test_support::TestEndpoints endpoints{std::uint16_t{1}};
};

// The budget each thread of the blocking pool has in force now.
std::vector<RenderBudget> pool_budgets() {
  const unsigned threads = base::blocking_threads();
  std::latch all_busy(threads);
  std::mutex mutex;
  std::vector<RenderBudget> seen;
  std::vector<std::future<void>> done;
  for (unsigned i = 0; i < threads; ++i)
    done.push_back(boost::asio::post(base::blocking_pool(), boost::asio::use_future([&] {
                                       // Every task waits for the others, so each holds a
                                       // thread of its own.
                                       all_busy.arrive_and_wait();
                                       std::lock_guard lock(mutex);
                                       seen.push_back(BUDGET);
                                     })));
  // The tasks refer to this function's locals, so all of them must finish before it returns.
  for (auto& task : done) task.wait();
  return seen;
}

TEST_F(SchematicCommands, APreviewLeavesNoBudgetBehindOnThePoolThreads) {
  const std::string bytes = test_support::filled_sponge_v2(5, 3, 2);
  put("house.schem", bytes);
  // Guards the premise: if the detail budget were the default one, a budget left behind could not
  // be told apart from a clean thread.
  ASSERT_EQ(detail_budget(), kLargeDetailBudget);
  auto preview =
      test_support::run_task(schematic_preview(*state, "inst", "house.schem", std::nullopt));
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->limits, kLargeDetailBudget);
  EXPECT_EQ(preview->signature, cache_key(bytes, "schem", kLargeDetailBudget.max_volume));
  // Any pool thread may have run the preview, so each one is asked.
  for (const RenderBudget& budget : pool_budgets()) EXPECT_EQ(budget, kDefaultBudget);

  auto thumbnail = test_support::run_task(schematic_thumbnail(*state, "inst", "house.schem"));
  ASSERT_TRUE(thumbnail) << thumbnail.error();
  // The same file has a different signature here than in the preview, because the thumbnail's key
  // carries the light volume limit.
  EXPECT_EQ(thumbnail->signature, cache_key(bytes, "schem", kLightBudget.max_volume));
  for (const RenderBudget& budget : pool_budgets()) EXPECT_EQ(budget, kDefaultBudget);
}

TEST_F(SchematicCommands, PreviewsAndThumbnailsWaitForTheOnePermit) {
  put("tower.schem", test_support::filled_sponge_v2(1, 9, 1));
  // Taking the permit first forces both commands to stop at their acquire.
  base::AsyncSemaphore::Permit held = worker().try_acquire();
  ASSERT_TRUE(held.owns());
  boost::asio::io_context io;
  auto preview = boost::asio::co_spawn(io, schematic_preview(*state, "inst", "tower.schem", false),
                                       boost::asio::use_future);
  auto thumbnail = boost::asio::co_spawn(io, schematic_thumbnail(*state, "inst", "tower.schem"),
                                         boost::asio::use_future);
  // Runs what is ready without blocking, which carries both coroutines as far as the permit.
  io.poll();
  // A wait of zero seconds only asks whether the result is there yet.
  EXPECT_EQ(preview.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(thumbnail.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Must precede run(), or neither command could get past its wait.
  held.release();
  io.run();
  auto shown = preview.get();
  ASSERT_TRUE(shown) << shown.error();
  // A column of nine cubes shows 4 sides on each plus a top and a bottom: 9 · 4 + 2 = 38.
  EXPECT_EQ(shown->faces, 38u);
  auto pictured = thumbnail.get();
  ASSERT_TRUE(pictured) << pictured.error();
  // Both commands have given the permit back, so it is free for whatever runs next.
  EXPECT_EQ(worker().available(), 1u);
}

}  // namespace
}  // namespace worlds::schematics
